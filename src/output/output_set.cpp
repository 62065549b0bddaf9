// The output set: temporary files, their sync, the replacing step with its
// rollback, the directories' locks and the clean-up on a signal.
#include "output/output_set.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "report/messages.h"
#include "output/output_names.h"

const OutputSetCalls OUTPUT_SET_SYSTEM_CALLS = {
    createFileIn, createUnnamedFileIn, nameFileIn, linkIn,     renameIn,   removeIn,
    syncFile,     syncFileSystemOf,    syncFolder, lockFolder, entryFacts,
};

namespace {

// Tries for a name that is free, as often as a run could meet one taken.
constexpr int NAME_ATTEMPTS = 100;
// Links followed from one name, as the kernel's own limit.
constexpr int LINK_HOPS = 40;

// The sets the signal handler looks through, in the few areas watched at
// once: the batch's ring of records, a single run's one set.
constexpr std::size_t WATCHED_AREAS = 4;
struct WatchedArea {
    std::atomic<OutputSet*> sets{nullptr};
    std::atomic<std::size_t> count{0};
};
WatchedArea watchedAreas[WATCHED_AREAS];
// Set by the handler before it looks: no thread makes a file after.
std::atomic<int> ending{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<OutputSet*>::is_always_lock_free,
              "the signal handler reads them");

// A thread in the middle of making a file finishes that first, for a
// while: a thread that makes files with signals open holds them meanwhile,
// so it is never the one waited for.
void waitForCreators(OutputSet* sets, std::size_t count) {
    for (std::size_t k = 0; k < count; k++) {
        for (long spins = 0; spins < 100000000L && sets[k].creating.load() != 0; spins++) {
        }
    }
}

void removeTemporariesOnSignal() {
    ending.store(1);
    for (const WatchedArea& area : watchedAreas) {
        OutputSet* sets = area.sets.load();
        std::size_t count = area.count.load();
        if (sets == nullptr)
            continue;
        waitForCreators(sets, count);
        for (std::size_t k = 0; k < count; k++) {
            for (OutputFile& file : sets[k].files) {
                if (file.exists.exchange(0) != 0)
                    removeInQuietly(file.folderHandle, file.removable, file.removable);
            }
        }
    }
}

void resetFile(OutputFile& file) {
    file.exists.store(0);
    file.name.clear();
    file.role = 0;
    file.directory = nullptr;
    file.entry.clear();
    file.temporary.clear();
    file.temporaryPath.clear();
    file.handle = -1;
    file.unnamed = false;
    file.absentAssumed = false;
    file.folderHandle = -1;
    file.removable[0] = '\0';
    file.copy.clear();
    file.earlier = EARLIER_UNKNOWN;
    file.earlierFacts = EntryFacts{};
    file.targetFacts = EntryFacts{};
    file.replaced = false;
}

const Folder& folderOf(const OutputFile& file) {
    return file.directory->folder;
}

const OutputSetCalls& callsOf(const OutputFile& file) {
    return *file.directory->calls;
}

std::string pathOf(const OutputFile& file, const std::string& entry) {
    return pathIn(folderOf(file).path, entry);
}

// entry + ".girconv-XXXXXXXX" + suffix, X random, or without entry where
// that would be longer than the file system allows, which then sets
// shortened for the next tries.
std::string temporaryName(const OutputFile& file, const char* suffix, bool& shortened) {
    char random[16];
    (void)std::snprintf(random, sizeof random, "%08x", unsigned(randomWord()));
    std::string tail = std::string(".girconv-") + random + suffix;
    if (!shortened && file.entry.size() + tail.size() > file.directory->longestName)
        shortened = true;
    return shortened ? tail : file.entry + tail;
}

// Gives file a temporary name that is free, by make(name), which creates
// the file under it or names the unnamed one. The name is set for the
// signal handler before the file is marked as existing, and the mark before
// the file is made.
template <typename Make> int takeTemporaryName(OutputFile& file, Make make) {
    bool shortened = false;
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; attempt++) {
        file.temporary = temporaryName(file, TEMPORARY_SUFFIX, shortened);
        file.temporaryPath = pathOf(file, file.temporary);
#ifdef _WIN32
        const std::string& removable = file.temporaryPath;
#else
        const std::string& removable = file.temporary;
#endif
        if (removable.size() >= sizeof file.removable)
            return ENAMETOOLONG;
        std::memcpy(file.removable, removable.c_str(), removable.size() + 1);
        file.exists.store(1);
        error = make(file.temporary);
        if (error != 0)
            file.exists.store(0);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
    }
    return error;
}

// A name's key in a directory's listing: its bytes, ASCII letters in one
// case (FNV-1a); false for a name that a listing cannot tell of.
bool listingKey(const char* name, uint64_t& key, bool lookedUp) {
    key = 0xcbf29ce484222325u;
    for (const char* at = name; *at != '\0'; at++) {
        auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x80 || (lookedUp && byte == '~'))
            return false;
        key = (key ^ uint64_t(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte)) * 0x100000001b3u;
    }
    return true;
}

struct Listing {
    std::vector<uint64_t> keys;
    bool usable = true;
};

void listName(const char* name, void* context) {
    auto& listing = *static_cast<Listing*>(context);
    uint64_t key = 0;
    if (!listingKey(name, key, false))
        listing.usable = false;
    else if (listing.usable)
        listing.keys.push_back(key);
}

// Reads the directory's names; left unlisted where it cannot be read, or
// holds a name a listing cannot tell of.
void listDirectory(OutputDirectory& directory) {
    Listing listing;
    if (forEachNameIn(directory.folder, listName, &listing) != 0 || !listing.usable)
        return;
    std::sort(listing.keys.begin(), listing.keys.end());
    directory.listedNames = std::move(listing.keys);
    directory.listed = true;
}

// Reading a directory costs about what looking up as many names as it
// holds does; its size in bytes tells roughly how many it holds (some 16 to
// 32 bytes a name on ext4 and tmpfs), and one of a block or two is read in
// a call or two.
bool worthListing(std::size_t names, const EntryFacts& facts) {
    constexpr std::size_t FEWEST_NAMES = 16;
    constexpr uint64_t SMALL = 8192;
    return names >= FEWEST_NAMES && (facts.size <= SMALL || facts.size / 64 <= names);
}

// No file had the name when the directory was listed.
bool surelyAbsent(const OutputDirectory& directory, const std::string& entry) {
    uint64_t key = 0;
    return directory.listed && listingKey(entry.c_str(), key, true) &&
           !std::binary_search(directory.listedNames.begin(), directory.listedNames.end(), key);
}

// The directory at path, opened once however often it is named, even under
// another spelling; null with error set when it cannot be opened.
OutputDirectory* openDirectory(OutputDirectories& directories, const std::string& path, int& error) {
    std::lock_guard<std::mutex> lock(directories.guard);
    for (OutputDirectory& directory : directories.directories) {
        if (directory.folder.path == path)
            return &directory;
    }
    Folder folder;
    EntryFacts facts;
    error = openFolder(path, folder);
    if (error == 0)
        error = folderFacts(folder, facts);
    if (error != 0) {
        closeFolder(folder);
        return nullptr;
    }
    for (OutputDirectory& directory : directories.directories) {
        // a second lock of one directory through another handle would wait
        // for this run itself
        if (directory.facts.device == facts.device && directory.facts.inode == facts.inode) {
            closeFolder(folder);
            return &directory;
        }
    }
    OutputDirectory& directory = directories.directories.emplace_back();
    directory.calls = directories.calls;
    directory.folder = folder;
    directory.facts = facts;
    directory.longestName = longestNameIn(folder);
    directory.needsLockFile = needsLockFile(folder);
    if (worthListing(directories.namesToResolve, facts))
        listDirectory(directory);
    return &directory;
}

// A wait for another run: said once, after a second, as long as it lasts.
struct Waiting {
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool told = false;
};

bool waitedASecond(Waiting& waiting) {
    using namespace std::chrono_literals;
    if (waiting.told || std::chrono::steady_clock::now() - waiting.since < 1s)
        return false;
    waiting.told = true;
    return true;
}

// A commit holds its locks for a millisecond or so: the pause starts
// shorter, and grows to one, a try a thousandth of a second at most.
constexpr int FIRST_PAUSE = 100; // microseconds
constexpr int LONGEST_PAUSE = 1000;

void backOff(int& microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    microseconds = std::min(microseconds * 2, LONGEST_PAUSE);
}

// The directory's own lock, waited for with signals open: tried again and
// again rather than waited for in the system, where a signal could wait
// (a sanitizer's runtime, for one, takes signals only between calls).
void lockItself(OutputDirectory& directory) {
    Waiting waiting;
    int error = directory.calls->lock(directory.folder, directory.lock);
    // paused only before a try again, never with the lock held
    for (int pauseFor = FIRST_PAUSE; error == LOCK_BUSY;) {
        if (waitedASecond(waiting))
            reportProblem(directory.folder.path, "waiting for another run in this directory");
        backOff(pauseFor);
        error = directory.calls->lock(directory.folder, directory.lock);
    }
    // where the file system has no locks, nothing can be done or said
    if (error != 0 && error != NO_LOCK_HERE)
        reportWarning(directory.folder.path, "cannot lock the directory", error, "runs at once may mix their outputs");
}

void unlockFiles(const std::vector<OutputDirectory*>& wanted) {
    for (OutputDirectory* directory : wanted) {
        if (directory->lock.file == -1)
            continue;
        FolderLock file = directory->lock;
        file.folder = -1;
        unlockFolder(file);
        directory->lock.file = -1;
    }
}

// The lock files of every directory that needs one, all of them or none, so
// that no run ever waits while it holds one. Signals are held once they are
// had; false after a message when a name holds something that is no lock.
bool lockFiles(const std::vector<OutputDirectory*>& wanted) {
    Waiting waiting;
    for (int pauseFor = FIRST_PAUSE;; backOff(pauseFor)) {
        holdSignals();
        OutputDirectory* busy = nullptr;
        int error = 0;
        for (OutputDirectory* directory : wanted) {
            if (!directory->needsLockFile)
                continue;
            error = lockFolderByFile(directory->folder, directory->lock);
            if (error == NO_LOCK_HERE)
                error = 0;
            if (error != 0) {
                busy = directory;
                break;
            }
        }
        if (error == 0)
            return true;
        unlockFiles(wanted);
        releaseSignals();
        std::string lockFile = pathIn(busy->folder.path, LOCK_FILE_NAME);
        if (error == LOCK_FILE_IN_THE_WAY) {
            reportProblem(lockFile, "is not a lock file of girconv's and stands where runs lock the directory; "
                                    "nothing is replaced");
            return false;
        }
        if (error != LOCK_BUSY) {
            reportError(lockFile, "cannot lock the directory", error, "nothing is replaced");
            return false;
        }
        if (waitedASecond(waiting))
            reportProblem(lockFile, "waiting for the run that holds this lock (if no run is left, remove it)");
    }
}

// Every directory the sets replace files in, sorted as every run sorts
// them, so that no two runs ever wait for each other.
std::vector<OutputDirectory*> directoriesOf(OutputSet* const sets[], const CommitOutcome outcomes[],
                                            std::size_t count) {
    std::vector<OutputDirectory*> wanted;
    for (std::size_t k = 0; k < count; k++) {
        for (std::size_t i = 0; outcomes[k].ready && i < sets[k]->count; i++)
            wanted.push_back(sets[k]->files[i].directory);
    }
    std::sort(wanted.begin(), wanted.end(), [](const OutputDirectory* a, const OutputDirectory* b) {
        return a->facts.device != b->facts.device ? a->facts.device < b->facts.device : a->facts.inode < b->facts.inode;
    });
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    return wanted;
}

void unlockDirectories(const std::vector<OutputDirectory*>& wanted) {
    for (OutputDirectory* directory : wanted) {
        unlockFolder(directory->lock);
        directory->locked = false;
    }
}

// Locks each directory itself, then the lock files; signals are held once
// all are had. False after a message, nothing locked.
bool lockDirectories(const std::vector<OutputDirectory*>& wanted) {
    for (OutputDirectory* directory : wanted) {
        lockItself(*directory);
        directory->locked = true;
    }
    if (lockFiles(wanted))
        return true;
    unlockDirectories(wanted);
    return false;
}

// Finds what would stop a rename before any earlier output is touched, and
// gives the new file its final owner and mode. An unnamed file where no
// file stood when it was added is not looked at again with mayAssume: it is
// linked under its name, which fails if a file was put there meanwhile, and
// that one is looked at then.
bool checkReplaceable(OutputFile& file, bool mayAssume) {
    EntryFacts& facts = file.earlierFacts;
    file.absentAssumed = mayAssume && file.unnamed && file.targetFacts.type == ENTRY_NONE;
    if (file.absentAssumed) {
        facts = EntryFacts{};
        return true;
    }
    int error = callsOf(file).stat(folderOf(file), file.entry, facts);
    if (error == 0 && facts.type == ENTRY_DIRECTORY)
        error = EISDIR;
    else if (error == 0)
        error = replaceForbidden(file.directory->facts, facts);
    if (error != 0) {
        reportError(file.name, "cannot replace", error);
        return false;
    }
    // a device or a pipe, such as a FIFO under an output's name, is not
    // ours to replace by a file: for root the rename would succeed; nor is
    // a link made since the name was followed
    if (facts.type == ENTRY_OTHER || facts.type == ENTRY_SYMLINK) {
        reportProblem(file.name, facts.type == ENTRY_SYMLINK
                                     ? "cannot replace: it became a symbolic link while girconv ran"
                                     : "cannot replace: not a regular file");
        return false;
    }
    // an unnamed file was made with the mode a new one gets
    if (facts.type == ENTRY_REGULAR)
        takeOwnerAndMode(file.handle, facts);
    else if (!file.unnamed)
        giveNewFileMode(file.handle);
    return true;
}

// Gives the earlier file its second name: a hard link, or where there can
// be none, the file itself, moved onto a name that is free.
bool keepEarlier(OutputFile& file) {
    if (file.earlierFacts.type == ENTRY_NONE) {
        file.earlier = EARLIER_NONE;
        return true;
    }
    bool shortened = false;
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; attempt++) {
        file.copy = temporaryName(file, COPY_SUFFIX, shortened);
        error = callsOf(file).link(folderOf(file), file.entry, file.copy);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
        if (error == 0 || error == ENOENT || error == EEXIST)
            continue;
        EntryFacts taken;
        error = callsOf(file).stat(folderOf(file), file.copy, taken);
        if (error == 0 && taken.type != ENTRY_NONE) {
            error = EEXIST;
            continue;
        }
        if (error == 0)
            error = callsOf(file).rename(folderOf(file), file.entry, file.copy);
        if (error == 0)
            file.earlier = EARLIER_MOVED;
    }
    if (error == ENOENT) {
        file.earlier = EARLIER_NONE;
        return true;
    }
    if (error != 0) {
        reportError(file.name, "cannot replace", error);
        return false;
    }
    if (file.earlier != EARLIER_MOVED)
        file.earlier = EARLIER_LINKED;
    return true;
}

// An unnamed file goes straight under its name where no file stood; else
// it takes a temporary name first and is renamed over, as a named one is.
bool replaceFile(OutputFile& file) {
    int error = 0;
    bool placed = false;
    if (file.unnamed) {
        if (file.earlier == EARLIER_NONE) {
            error = callsOf(file).name(file.handle, folderOf(file), file.entry);
            placed = error == 0;
        }
        // a file put there since the name was added is an earlier file, to
        // be kept until the set is in place; one put there since it was
        // looked at is replaced, as a rename would
        if (error == EEXIST && file.absentAssumed) {
            if (!checkReplaceable(file, false) || !keepEarlier(file))
                return false;
            error = 0;
        }
        if (!placed && (error == 0 || error == EEXIST)) {
            error = takeTemporaryName(
                file, [&](const std::string& name) { return callsOf(file).name(file.handle, folderOf(file), name); });
        }
        closeFile(file.handle);
        file.handle = -1;
        file.unnamed = false;
    }
    if (error == 0 && !placed)
        error = callsOf(file).rename(folderOf(file), file.temporary, file.entry);
    if (error != 0) {
        reportError(file.name, "cannot replace", error);
        return false;
    }
    file.exists.store(0);
    file.replaced = true;
    return true;
}

// Puts back every earlier file: the set is as it was before the run.
// Whatever cannot be put back is told, with both its names.
void rollBack(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        int error = 0;
        if (file.earlier == EARLIER_MOVED || (file.replaced && file.earlier == EARLIER_LINKED))
            error = callsOf(file).rename(folderOf(file), file.copy, file.entry);
        else if (file.earlier == EARLIER_LINKED)
            error = callsOf(file).remove(folderOf(file), file.copy);
        else if (file.replaced && file.earlier == EARLIER_NONE)
            error = callsOf(file).remove(folderOf(file), file.entry);
        if (error == 0)
            continue;
        std::string copy = pathOf(file, file.copy);
        if (file.replaced || file.earlier == EARLIER_MOVED)
            reportError(file.name, "cannot put the earlier file back from " + copy, error,
                        file.replaced ? "this name holds the new file" : "");
        else
            reportError(copy, "cannot remove this copy of " + file.name, error);
    }
}

void removeCopies(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.earlier != EARLIER_LINKED && file.earlier != EARLIER_MOVED)
            continue;
        int error = callsOf(file).remove(folderOf(file), file.copy);
        if (error != 0)
            reportWarning(pathOf(file, file.copy), "cannot remove this copy of the earlier " + file.name, error, "");
    }
}

// An unnamed file is left open with unnamedToo false: closed, it is gone.
void closeHandles(OutputSet& set, bool unnamedToo) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.handle == -1 || (file.unnamed && !unnamedToo))
            continue;
        closeFile(file.handle);
        file.handle = -1;
        file.unnamed = false;
    }
}

// Waits until every temporary file of the set is on the disk; false after
// a message.
bool syncOutputSet(OutputSet& set) {
    startSyncingOutputSet(set);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        int error = file.handle != -1 ? callsOf(file).sync(file.handle) : 0;
        if (error != 0) {
            reportError(file.name, "cannot write", error);
            return false;
        }
    }
    return true;
}

// Replaces the earlier outputs by the new ones, all of them or none; false
// after a message, with every earlier file back in place. Its directories
// are locked and signals held.
bool replaceOutputSet(OutputSet& set) {
    bool ok = true;
    for (std::size_t i = 0; i < set.count && ok; i++)
        ok = checkReplaceable(set.files[i], true);
    // Windows will not rename over a file that is still open, which a
    // rollback does with a new file
    closeHandles(set, false);
    for (std::size_t i = set.count; i > 0 && ok; i--)
        ok = keepEarlier(set.files[i - 1]) && replaceFile(set.files[i - 1]);
    if (ok) {
        removeCopies(set);
        for (std::size_t i = 0; i < set.count; i++)
            set.files[i].directory->changed = true;
    } else {
        rollBack(set);
    }
    return ok;
}

// Syncs every directory a set was replaced in since the last sync, those
// that can be read or those that cannot; a directory that cannot be synced
// gets a warning, and true is returned.
bool syncOutputDirectories(const std::vector<OutputDirectory*>& wanted, bool readable) {
    bool warned = false;
    for (OutputDirectory* directory : wanted) {
        if (!directory->changed || directory->folder.readable != readable)
            continue;
        directory->changed = false;
        int error = directory->calls->syncFolder(directory->folder, directory->lock);
        if (error != 0) {
            reportWarning(directory->folder.path, "cannot sync the directory", error,
                          "the outputs may not survive a crash");
            warned = true;
        }
    }
    return warned;
}

// Makes the temporary files of the set that could not be made unnamed,
// each under a name of its own; the errno of the first that fails, at
// failed.
int createNamedOutputs(OutputSet& set, std::size_t& failed) {
    int error = 0;
    // held here, where the handler could interrupt a making; caught only
    // once a run makes a named file: one that fails before, or makes none,
    // costs no call for them
    catchEndingSignals();
    holdSignals();
    set.creating.store(1);
    for (std::size_t i = 0; i < set.count && error == 0 && ending.load() == 0; i++) {
        OutputFile& file = set.files[i];
        if (file.unnamed)
            continue;
        error = takeTemporaryName(
            file, [&](const std::string& name) { return callsOf(file).create(folderOf(file), name, file.handle); });
        if (error != 0) {
            file.handle = -1;
            failed = i;
        }
    }
    set.creating.store(0);
    releaseSignals();
    return error;
}

} // namespace

// An area's count is set before its sets, which the handler looks at first.
std::mutex watching;

void catchEndingSignals() {
    static std::mutex catching;
    std::lock_guard<std::mutex> lock(catching);
    catchSignals(removeTemporariesOnSignal);
}

void watchOutputSets(OutputSet sets[], std::size_t count) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& area : watchedAreas) {
        if (area.sets.load() == nullptr) {
            area.count.store(count);
            area.sets.store(sets);
            return;
        }
    }
}

void unwatchOutputSets(OutputSet sets[]) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& area : watchedAreas) {
        if (area.sets.load() == sets) {
            area.sets.store(nullptr);
            area.count.store(0);
        }
    }
}

void beginOutputSet(OutputDirectories& directories, OutputSet& set) {
    set.directories = &directories;
    for (OutputFile& file : set.files)
        resetFile(file);
    set.count = 0;
}

int addOutput(OutputSet& set, const std::string& name, std::size_t role) {
    if (set.count == OUTPUT_SET_MAX_FILES) {
        reportError(name, "cannot create", EMFILE);
        return -1;
    }
    const OutputSetCalls& calls = *set.directories->calls;
    std::string path = name;
    OutputDirectory* directory = nullptr;
    std::string entry;
    const char* doing = "cannot create";
    int error = 0;
    EntryFacts facts;
    for (int hop = 0; error == 0; hop++) {
        entry = nameOf(path);
        if (entry.empty() || entry == "." || entry == "..") {
            error = EISDIR;
            break;
        }
        directory = openDirectory(*set.directories, directoryOf(path), error);
        if (directory == nullptr)
            break;
        if (surelyAbsent(*directory, entry)) {
            facts = EntryFacts{};
            break;
        }
        if ((error = calls.stat(directory->folder, entry, facts)) != 0)
            break;
        if (facts.type != ENTRY_SYMLINK)
            break;
        // the system decides which links this process may follow
        error = mayFollowLink(directory->folder, entry);
        if (error != 0) {
            doing = "cannot replace";
            break;
        }
        std::string target;
        error = hop == LINK_HOPS ? ELOOP : readLinkIn(directory->folder, entry, target);
        path = isAbsolutePath(target) ? target : pathIn(directory->folder.path, target);
    }
    if (error != 0) {
        reportError(name, doing, error);
        return -1;
    }
    OutputFile& file = set.files[set.count];
    file.name = name;
    file.directory = directory;
    file.entry = entry;
    file.role = role;
    file.targetFacts = facts;
    file.folderHandle = directory->folder.handle;
    return int(set.count++);
}

bool createOutputs(OutputSet& set) {
    int error = 0;
    std::size_t failed = 0;
    bool named = false;
    // an unnamed file needs no clean-up: no one sees it, and it vanishes
    // with the process
    for (std::size_t i = 0; i < set.count && error == 0; i++) {
        OutputFile& file = set.files[i];
        OutputDirectory& directory = *file.directory;
        error = directory.namedOnly.load() ? ENOTSUP : directory.calls->createUnnamed(directory.folder, file.handle);
        file.unnamed = error == 0;
        if (error == ENOTSUP) {
            directory.namedOnly.store(true);
            named = true;
            error = 0;
        } else if (error != 0) {
            file.handle = -1;
            failed = i;
        }
    }
    if (error == 0 && named)
        error = createNamedOutputs(set, failed);
    if (error != 0)
        reportError(set.files[failed].name, "cannot create", error);
    return error == 0;
}

void startSyncingOutputSet(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        if (set.files[i].handle != -1)
            startSyncingFile(set.files[i].handle);
    }
}

// Syncs the ready sets' files by one syncfs for each file system they are
// on; false, after no message, where that cannot tell whether all went well.
bool syncFileSystems(OutputSet* const sets[], const CommitOutcome outcomes[], std::size_t count) {
    std::vector<std::pair<uint64_t, OutputFile*>> systems;
    for (std::size_t k = 0; k < count; k++) {
        for (std::size_t i = 0; outcomes[k].ready && i < sets[k]->count; i++) {
            OutputFile& file = sets[k]->files[i];
            uint64_t device = file.directory->facts.device;
            bool known =
                std::any_of(systems.begin(), systems.end(), [&](const auto& each) { return each.first == device; });
            if (file.handle != -1 && !known)
                systems.emplace_back(device, &file);
        }
    }
    return std::all_of(systems.begin(), systems.end(), [](const auto& system) {
        return callsOf(*system.second).syncFileSystem(system.second->handle) == 0;
    });
}

void commitOutputSets(OutputSet* const sets[], CommitOutcome outcomes[], MessageLog* const logs[], std::size_t count,
                      bool sync) {
    for (std::size_t k = 0; k < count; k++) {
        outcomes[k].replaced = false;
        outcomes[k].warned = false;
    }
    // one sync of each file system is faster than one of each file; where
    // it cannot say that all went well, each file is synced, which names
    // the one that failed
    if (sync && !syncFileSystems(sets, outcomes, count)) {
        for (std::size_t k = 0; k < count; k++) {
            keepMessages(logs != nullptr ? logs[k] : nullptr);
            outcomes[k].ready = outcomes[k].ready && syncOutputSet(*sets[k]);
        }
        keepMessages(nullptr);
    }
    std::vector<OutputDirectory*> wanted = directoriesOf(sets, outcomes, count);
    if (wanted.empty() || !lockDirectories(wanted))
        return;
    // signals are held from here until the directories are synced
    for (std::size_t k = 0; k < count; k++) {
        if (!outcomes[k].ready)
            continue;
        unsigned long before = messagesPrinted();
        keepMessages(logs != nullptr ? logs[k] : nullptr);
        outcomes[k].replaced = replaceOutputSet(*sets[k]);
        keepMessages(nullptr);
        outcomes[k].warned = messagesPrinted() != before;
    }
    // a directory that cannot be read is synced through its lock file,
    // before that goes; the others once their locks are let go, so that
    // runs into one directory sync it at once, in one pass of the journal
    bool warned = sync && syncOutputDirectories(wanted, false);
    unlockDirectories(wanted);
    warned = (sync && syncOutputDirectories(wanted, true)) || warned;
    if (warned) {
        for (std::size_t k = 0; k < count; k++)
            outcomes[k].warned = outcomes[k].warned || outcomes[k].replaced;
    }
    releaseSignals();
}

void endOutputSet(OutputSet& set) {
    closeHandles(set, true);
    for (std::size_t i = 0; i < set.count; i++)
        set.files[i].exists.store(0);
}

void abandonOutputSet(OutputSet& set) {
    // closed first: Windows removes an open file only once it is closed
    closeHandles(set, true);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.exists.load() == 0)
            continue;
        int error = callsOf(file).remove(folderOf(file), file.temporary);
        file.exists.store(0);
        if (error != 0 && error != ENOENT)
            reportError(file.temporaryPath, "cannot remove this unfinished " + file.name, error);
    }
}

void releaseOutputDirectories(OutputDirectories& directories) {
    for (OutputDirectory& directory : directories.directories) {
        if (directory.locked)
            unlockFolder(directory.lock);
        directory.locked = false;
        closeFolder(directory.folder);
    }
    directories.directories.clear();
}
