// The directories a run's outputs go into: held open for the whole run,
// their names listed where that saves looking them up, their locks taken
// in one order every run shares, and their entries synced once a group is
// in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/message_log.h"

// Locks
//
// Runs writing into one directory take turns at the commit. Every lock a
// commit needs is taken in one order that every run shares (by device and
// inode), with signals open: a run waiting for another says so after a
// second ("DIR: waiting for another run in this directory") and ends at
// once on an ending signal, its temporary files removed. A directory that
// someone may write but not list also gets a lock file, .girconv.lock
// (platform.h tells how it is made, tested and removed). A run that
// cannot have every lock it needs lets go of those it took before it
// waits, so that it never waits while it holds one: a lock file planted in
// one directory delays only the runs into that directory. Only SIGKILL or a crash inside the commit can leave a lock
// file; no run then gets past it until it is removed.

// The file operations the output room makes, in one table that a run is
// handed (as its directories' calls) and a test may give its own to make
// any of them fail; OUTPUT_SET_SYSTEM_CALLS are the system's own.
struct OutputSetCalls {
    int (*create)(const Folder& folder, const std::string& name, bool privately, intptr_t& file);
    int (*createUnnamed)(const Folder& folder, intptr_t& file);
    int (*name)(intptr_t file, const Folder& folder, const std::string& name);
    int (*link)(const Folder& folder, const std::string& existing, const std::string& name);
    int (*rename)(const Folder& folder, const std::string& from, const std::string& to);
    int (*exchange)(const Folder& folder, const std::string& one, const std::string& other);
    int (*remove)(const Folder& folder, const std::string& name);
    int (*sync)(intptr_t file);
    int (*syncFileSystem)(intptr_t file);
    int (*syncFolder)(const Folder& folder, const FolderLock& lock);
    int (*lock)(const Folder& folder, FolderLock& lock);
    int (*stat)(const Folder& folder, const std::string& name, EntryFacts& facts);
    int (*openFolder)(const Folder& base, const std::string& relative, const std::string& path, Folder& folder);
    int (*folderFacts)(const Folder& folder, EntryFacts& facts);
    int (*listNames)(const Folder& folder, void (*each)(const char* name, void* context), void* context);
    int (*readLink)(const Folder& folder, const std::string& name, std::string& target);
    int (*mayFollowLink)(const Folder& folder, const std::string& name);
    int (*lockByFile)(const Folder& folder, FolderLock& lock);
};
extern const OutputSetCalls OUTPUT_SET_SYSTEM_CALLS;

// Whether a directory's file system tells names apart by case; asked only
// when two names differ by case alone (see output/sameness.h).
enum CaseRule { CASE_UNKNOWN, CASE_KEPT, CASE_FOLDED };

// A directory outputs are made in, held open with its lock.
struct OutputDirectory {
    const OutputSetCalls* calls = &OUTPUT_SET_SYSTEM_CALLS;
    Folder folder;
    EntryFacts facts;
    std::atomic<int> caseRule{CASE_UNKNOWN}; // a CaseRule; threads may ask at once
    std::size_t longestName = 0;             // bytes, as its file system allows
    bool needsLockFile = false;              // someone may write in it who cannot list it
    bool listed = false;                     // its names as they were when it was opened:
    std::vector<uint64_t> listedNames;       // a key of each, sorted (see OutputDirectories)
    std::atomic<bool> namedOnly{false};      // its file system makes no unnamed files
    FolderLock lock;
    bool locked = false;
    bool changed = false; // a set was replaced in it since its last sync
    // guarded by the directories' guard: the sets and look-ups that hold
    // it, and whether an output was named in it (not reached by a link)
    std::size_t users = 0;
    bool named = false;
    uint64_t idleSince = 0;       // when its last user let it go, in the directories' ticks
    bool exchangeRefused = false; // its file system swaps no names: earlier files are linked
};

// With namesToResolve many, each directory not much larger than their
// count is read once as it is opened, and a name that is surely not among
// its names then is not looked up: for a batch's names, resolved at once,
// most of which do not exist yet. Only where every name
// in it is ASCII, and for ASCII names without '~' (a FAT short name's
// mark), compared in one case: no file system takes two such names for
// one file unless they differ by ASCII case alone.
//
// Handles: a directory an output is named in (a batch's DIR) is held until
// the directories are released, so that renamed meanwhile it still takes
// the rest. One reached only through a link is let go once no set needs it
// and a few others have become idle since, or at once where the process
// is refused a handle: a batch with links into many directories holds
// about as many as its sets in flight, under any limit on open files.
struct OutputDirectories {
    const OutputSetCalls* calls = &OUTPUT_SET_SYSTEM_CALLS;
    std::size_t namesToResolve = 0;
    std::mutex guard;                       // threads open directories at once
    std::list<OutputDirectory> directories; // an element never moves while held
    uint64_t ticks = 0;                     // directories let go so far
};

// The directory at relative, a path from base (null: from the current
// directory), called path, opened once however often it is named, even
// under another spelling, and listed as OutputDirectories says; held for
// the caller until leaveDirectory. named: an output is named in it, so it
// is held until the directories are released. Null with error set when it
// cannot be opened.
OutputDirectory* openDirectory(OutputDirectories& directories, const OutputDirectory* base, const std::string& relative,
                               const std::string& path, bool named, int& error);
// One user of directory fewer; it may be closed once it has none.
void leaveDirectory(OutputDirectories& directories, OutputDirectory* directory);
// Closes every directory reached through a link that no one holds; whether
// there was any.
bool closeIdleDirectories(OutputDirectories& directories);

// Whether directories holds the directory named path open, as it was
// named: renamed meanwhile, it is still the one outputs go to.
bool holdsDirectory(OutputDirectories& directories, const std::string& path);

// No file had the name entry when the directory was listed.
bool surelyAbsent(const OutputDirectory& directory, const std::string& entry);

// Whether entry may stand in directory now: a look-up finds it or cannot
// tell, or a listing shows it. A file system that turns read-only inside
// a link can leave a name that its listing shows and no look-up finds.
bool mayStand(const OutputDirectory& directory, const std::string& entry);

// Sorts directories as every run sorts them, each once, so that no two
// runs ever wait for each other.
void sortDirectories(std::vector<OutputDirectory*>& wanted);

// Locks each directory itself, then the lock files (platform.h tells how
// they are made), all of them or none: where one is another run's, those
// taken are let go before the wait, so that a run never waits while it
// holds one; signals are held once all are had, until the caller releases
// them. A wait for another run is said in log after a second, as long as
// it lasts. False after a message, nothing locked.
bool lockDirectories(const std::vector<OutputDirectory*>& wanted, MessageLog& log);
void unlockDirectories(const std::vector<OutputDirectory*>& wanted);

// Syncs every directory a set was replaced in since its last sync, those
// that can be read or those that cannot (synced through their lock file,
// so before it goes). True when one could not be synced, after a warning.
bool syncOutputDirectories(const std::vector<OutputDirectory*>& wanted, bool readable, MessageLog& log);

// Unlocks and closes every directory.
void releaseOutputDirectories(OutputDirectories& directories);
