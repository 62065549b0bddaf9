// The output set: the files one recording makes, each written under a
// temporary name of its own and then put in place together with the others,
// or not at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "output/directories.h"
#include "output/temporary.h"
#include "platform/platform.h"
#include "report/message_log.h"

// Calling sequence
//
//   OutputSet sets[N];                      (all a run may use at once)
//   watchOutputSets(sets, N);
//   OutputDirectories directories;          (kept for several sets)
//   beginOutputSet(directories, sets[0]);
//   int movie = addOutput(sets[0], "runs/level1.gmv", role, log);  (-1: failed)
//   createOutputs(sets[0], log);            (false: failed)
//   ... write through sets[0].files[movie].handle, checking each write ...
//   syncOutputSets(sets, outcomes, logs, count);  (optional, on any thread)
//   commitOutputSets(sets, outcomes, logs, count, sync, log);  (one set, or a group)
//   endOutputSet(set);                      (or abandonOutputSet if not replaced)
//   releaseOutputDirectories(directories);
//   unwatchOutputSets(sets);
//
// commitOutputSets syncs the sets' files (unless told not to, or
// syncOutputSets synced them while others were committed), takes the
// locks of every directory they replace files in, replaces each set, lets
// the locks go and syncs those directories once (one that can only be
// synced through its lock file, before): a lock is never held longer than
// one commit's renames. Any step that fails before is followed by
// abandonOutputSet(set), which removes what the set made; nothing earlier
// has changed. The first output added is the main one (the movie, which
// players look for): it is checked first and replaces its earlier file
// last, after the others. Outputs may be created in any order.
//
// Names
//
// An output is named as the user gave it. A symbolic link under that name
// is followed to its final target, which is replaced there (a dangling
// link gets its target made), but only where the system would follow it
// for this process: each link on the way is first opened by the system
// itself, so that a link another user planted in a sticky directory such
// as /tmp (fs.protected_symlinks) is refused as cp would refuse it,
// "cannot replace: Permission denied", before anything is made. Each file
// is made in the directory it is to replace a file in: with no name where
// the file system can (then no one can open it, and it vanishes with the
// process), else as NAME.girconv-XXXXXXXX.tmp (X random), or
// .girconv-XXXXXXXX.tmp where the long form would pass the file system's
// longest name. At the commit a file with no name goes straight under its
// output's name where none stands, else it takes the temporary name first
// and replaces as a named one does. While the set is replaced, an earlier
// file is kept: where the file system swaps two names in one step, it
// swaps with the new file and so takes its temporary name; elsewhere it
// keeps a second name of the same form ending .bak. The set's last file
// (the main one) needs no copy: once it has replaced, the set is in. The named
// temporary files are readable by this user alone until they replace:
// then a replaced file takes the earlier file's permission bits,
// and its owner and group where this process may set them, and a new one
// gets 0666 less the umask. Where the system would not let this process
// write over a file (a sticky directory's rules, fs.protected_regular for
// root), the set is refused too.
//
// On POSIX systems every file operation is relative to the directory held
// open, and the files go by the handles made with them, so a directory
// renamed meanwhile strands nothing. Windows has no such calls: there,
// creating, linking, renaming, removing and looking up a file build its
// name from the directory's path as it was given, each time; only the
// directory's lock and the files' data go by handle.
//
// States of a set, and what moves it on
//
//   begun      beginOutputSet: no file yet
//   named      addOutput: its directories are open
//   writing    createOutputs: temporary files exist; a signal that ends
//              the process removes the named ones first
//   replacing  in commitOutputSets: locked, signals held; earlier files
//              swapped out or kept under second names, the new ones in
//   replaced   every output is new, no copy or temporary file is left
//   ended      endOutputSet after replaced, or abandonOutputSet from any
//              state (a set that was replaced is then left as it is)
//
// The files tell the states apart (directory set, exists set, earlier
// reached, replaced); the set keeps no word of its own for them.
//
// Errors
//
// Every function that fails has said one line first in the log it is
// handed, "girconv: NAME: cannot create|cannot write|cannot replace:
// REASON", NAME being the output as it was given, and left the system's
// reason in the set's error; further lines follow only for files that
// could not be put back or removed, each named. A set that fails to be
// replaced has put every earlier file back. Warnings (a directory that
// cannot be synced or locked, a copy that cannot be removed) leave the
// result true, and the commit's outcome says the set was warned of.
//
// Locks and signals
//
// Runs writing into one directory take turns at the commit
// (directories.h); a neighbour can make a run wait, or fail naming the
// file in the way, never go on unlocked in silence, mix a set or lose a
// file. From the first named temporary file on, an ending signal removes
// the temporary files of every watched set (temporary.h); from the moment
// a commit's locks are had until its directories are synced, the signals
// wait, so a run ends with the earlier set or the whole new one. Only
// SIGKILL, or a crash inside the commit, can leave a .tmp or .bak file
// (and then possibly a mix of earlier and new outputs, and a lock file).

// What stood under an output's name when the set was replaced.
enum EarlierFile {
    EARLIER_UNKNOWN,     // not reached
    EARLIER_NONE,        // there was no file
    EARLIER_LINKED,      // the earlier file has its second name, copy
    EARLIER_MOVED,       // the earlier file was moved to copy
    EARLIER_TO_SWAP,     // the earlier file is to swap names with the new one
    EARLIER_SWAPPED,     // the earlier file has the new one's temporary name, copy
    EARLIER_OVERWRITTEN, // the set's last file renames over it: once it has, the set is in
};

struct OutputFile {
    std::string name;     // as given, for messages
    std::size_t role = 0; // what the caller calls it
    OutputDirectory* directory = nullptr;
    std::string entry;          // the final target's name in directory
    EntryFacts targetFacts;     // what stood there when it was added
    bool followed = false;      // a symbolic link under its name led there
    TemporaryFile temporary;    // its name, once it has one
    intptr_t handle = -1;       // the new file, open
    bool unnamed = false;       // it has no name yet: it is named as it replaces
    bool absentAssumed = false; // no file was looked for at the commit: none stood there before
    std::string copy;
    EarlierFile earlier = EARLIER_UNKNOWN;
    EntryFacts earlierFacts;
    bool replaced = false;
    // the earlier file whose grants the new file took before the commit, as
    // it was then (ENTRY_NONE: it has its own, made's), and whether any
    // change to it since would show in its change time
    EntryFacts grantsFrom;
    bool grantsSettled = false;
    EntryFacts made;
};

constexpr std::size_t OUTPUT_SET_MAX_FILES = 3;

// The signal handler finds a set in the watched area it is part of, and
// reads its files (all of them, whatever count says) for their temporary
// files; one thread at a time works on a set.
struct OutputSet {
    OutputDirectories* directories = nullptr;
    OutputFile files[OUTPUT_SET_MAX_FILES];
    std::size_t count = 0;
    std::atomic<int> creating{0}; // a file is being made
    int error = 0;                // the system's reason of the failure that stopped it; 0: none, or none given
};

// The directory, file calls and paths of a file of a set.
inline const Folder& folderOf(const OutputFile& file) {
    return file.directory->folder;
}
inline const OutputSetCalls& callsOf(const OutputFile& file) {
    return *file.directory->calls;
}
inline std::string pathOf(const OutputFile& file, const std::string& entry) {
    return pathIn(folderOf(file).path, entry);
}

// The sets whose named temporary files an ending signal removes
// (temporary.h): every set a run uses, from before its first file is made
// until its last is gone. False, with nothing watched, when too many areas
// are watched at once.
bool watchOutputSets(OutputSet sets[], std::size_t count);
void unwatchOutputSets(OutputSet sets[]);

// Starts an empty set, in a watched area, whose files go into directories.
void beginOutputSet(OutputDirectories& directories, OutputSet& set);

// Adds the output named name, which the caller calls role, resolved to its
// final target (resolve.h); nothing is made yet. Returns its index, or -1
// after a message when its directory cannot be opened or its link cannot
// be followed.
int addOutput(OutputSet& set, const std::string& name, std::size_t role, MessageLog& log);

// Creates the temporary file of every output added; false after a message.
bool createOutputs(OutputSet& set, MessageLog& log);

// Once the set's files are written, does what of replacing them needs no
// lock, on the thread that wrote them: each new file whose name an earlier
// file held when it was added takes that file's grants, and an unnamed one
// its temporary name. The commit looks at each earlier file again, and
// takes its grants anew unless it is the same file, unchanged since. False
// after the message the commit would give (an earlier file it would not
// replace, a name that cannot be given); the caller abandons the set.
bool prepareReplacing(OutputSet& set, MessageLog& log);

// Starts writing the set's temporary files to the disk without waiting.
void startSyncingOutputSet(OutputSet& set);

// What became of one set of a commit. ready: it goes in (false: left out);
// replaced: all its files are in place (false: every earlier file is back,
// after a message); warned: a warning was said on its way.
struct CommitOutcome {
    bool ready = true;
    bool replaced = false;
    bool warned = false;
    bool synced = false; // its files are on the disk already: the commit syncs its directories alone
};

// Puts the files of the ready sets that are not synced yet on the disk, as
// commitOutputSets would, so that another thread may do it ahead of their
// commit: each is then synced, or no longer ready after a message in its
// log. Touches the sets' files and logs alone, never a directory.
void syncOutputSets(OutputSet* const sets[], CommitOutcome outcomes[], MessageLog* const logs[], std::size_t count);

// Puts count sets of one OutputDirectories in place, each all or nothing:
// with sync, syncs their files first and the directories once after. With
// leaveCopies, the earlier files swapped out stay under the temporary
// names, for the signal handler to remove or for removeKeptFiles, which
// another thread may call: their removal holds up no commit.
// Takes and lets go the locks (directories.h); when a lock cannot be had,
// no set is replaced, after one message. What concerns set k alone goes
// into logs[k], to be told in its turn; what concerns them all (a wait, a
// lock or directory sync that fails) into log, as it happens.
void commitOutputSets(OutputSet* const sets[], CommitOutcome outcomes[], MessageLog* const logs[], std::size_t count,
                      bool sync, bool leaveCopies, MessageLog& log);

// Forgets a replaced set: its files are the outputs now, and any earlier
// file it left is marked for the signal handler until removeKeptFiles.
void endOutputSet(OutputSet& set);

// Removes the earlier files a replaced set left (see commitOutputSets),
// before the set is begun anew; where one cannot be removed, a warning
// goes to log. True when any was there. Not once an ending signal has come,
// whose handler removes them. leftEarlierFiles tells whether any is left.
bool removeKeptFiles(OutputSet& set, MessageLog& log);
bool leftEarlierFiles(const OutputSet& set);

// Removes what the set made and did not put in place, telling what it
// cannot remove; the set is then ended.
void abandonOutputSet(OutputSet& set, MessageLog& log);
