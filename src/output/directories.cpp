// The directories outputs go into: opened once, listed where that saves
// looking names up, locked in one order, synced once a group is in place.
#include "output/directories.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

const OutputSetCalls OUTPUT_SET_SYSTEM_CALLS = {
    createFileIn,  createUnnamedFileIn, nameFileIn,    linkIn,           renameIn,   exchangeIn,   removeIn,
    syncFile,      syncFileSystemOf,    syncFolder,    lockFolder,       entryFacts, openFolderIn, folderFacts,
    forEachNameIn, readLinkIn,          mayFollowLink, lockFolderByFile,
};

namespace {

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
    if (directory.calls->listNames(directory.folder, listName, &listing) != 0 || !listing.usable)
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

// Tries each directory's own lock, in the shared order; LOCK_BUSY with
// busy set when another run holds one, the locks had until then let go, so
// that this run waits holding none. A lock the file system refuses is
// warned of once (warned keeps which), and the run goes on without it.
int tryDirectories(const std::vector<OutputDirectory*>& wanted, std::vector<bool>& warned, std::size_t& busy,
                   MessageLog& log) {
    for (std::size_t d = 0; d < wanted.size(); d++) {
        OutputDirectory& directory = *wanted[d];
        int error = directory.calls->lock(directory.folder, directory.lock);
        if (error == LOCK_BUSY) {
            busy = d;
            for (std::size_t taken = 0; taken < d; taken++) {
                unlockFolder(wanted[taken]->lock);
                wanted[taken]->locked = false;
            }
            return LOCK_BUSY;
        }
        // where the file system has no locks, nothing can be done or said
        if (error != 0 && error != NO_LOCK_HERE && !warned[d]) {
            warned[d] = true;
            reportWarning(directory.folder.path, "cannot lock the directory", error,
                          "runs at once may mix their outputs", log);
        }
        directory.locked = true;
    }
    return 0;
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
// had; LOCK_BUSY with busy set when one is another's, or else, after a
// message, when a name holds something that is no lock or the lock cannot
// be made.
int tryLockFiles(const std::vector<OutputDirectory*>& wanted, OutputDirectory*& busy, MessageLog& log) {
    holdSignals();
    int error = 0;
    for (OutputDirectory* directory : wanted) {
        if (!directory->needsLockFile)
            continue;
        error = directory->calls->lockByFile(directory->folder, directory->lock);
        if (error == NO_LOCK_HERE)
            error = 0;
        if (error != 0) {
            busy = directory;
            break;
        }
    }
    if (error == 0)
        return 0;
    unlockFiles(wanted);
    releaseSignals();
    std::string lockFile = pathIn(busy->folder.path, LOCK_FILE_NAME);
    if (error == LOCK_FILE_IN_THE_WAY)
        reportProblem(lockFile,
                      "is not a lock file of girconv's and stands where runs lock the directory; "
                      "nothing is replaced",
                      log);
    else if (error != LOCK_BUSY)
        reportError(lockFile, "cannot lock the directory", error, "nothing is replaced", log);
    return error;
}

// Whether path, whose directory has facts, is another spelling of the held
// directory: names the same but for case, the same size and times, and
// the file system's listings say so.
bool spelledAsHeld(const OutputDirectory& held, const std::string& path, const EntryFacts& facts) {
    return held.facts.size == facts.size && held.facts.modified == facts.modified &&
           held.facts.changed == facts.changed && held.folder.path != path &&
           foldCase(nameOf(held.folder.path)) == foldCase(nameOf(path)) && spellOneFile(held.folder.path, path);
}

OutputDirectory& holdDirectory(OutputDirectory& directory, bool named) {
    directory.users++;
    directory.named = directory.named || named;
    return directory;
}

// Directories reached through links kept open once idle, in case the next
// recordings link there too: the few let go last.
constexpr std::size_t IDLE_KEPT = 16;

// Closes the idle directories reached through links, the longest idle
// first, until at most kept are left; whether any was closed. The guard is
// held.
bool closeIdle(OutputDirectories& directories, std::size_t kept) {
    auto idle = [](const OutputDirectory& directory) { return directory.users == 0 && !directory.named; };
    auto& held = directories.directories;
    std::size_t count = std::size_t(std::count_if(held.begin(), held.end(), idle));
    bool closed = false;
    for (; count > kept; count--) {
        auto oldest = held.end();
        for (auto at = held.begin(); at != held.end(); ++at) {
            if (idle(*at) && (oldest == held.end() || at->idleSince < oldest->idleSince))
                oldest = at;
        }
        closeFolder(oldest->folder);
        held.erase(oldest);
        closed = true;
    }
    return closed;
}

} // namespace

bool surelyAbsent(const OutputDirectory& directory, const std::string& entry) {
    uint64_t key = 0;
    return directory.listed && listingKey(entry.c_str(), key, true) &&
           !std::binary_search(directory.listedNames.begin(), directory.listedNames.end(), key);
}

bool mayStand(const OutputDirectory& directory, const std::string& entry) {
    EntryFacts facts;
    if (directory.calls->stat(directory.folder, entry, facts) != 0 || facts.type != ENTRY_NONE)
        return true;
    struct Search {
        const std::string& entry;
        bool found = false;
    } search{entry};
    // a directory that cannot be listed is taken at the look-up's word
    auto seek = [](const char* name, void* context) {
        auto& sought = *static_cast<Search*>(context);
        sought.found = sought.found || sought.entry == name;
    };
    return directory.calls->listNames(directory.folder, seek, &search) == 0 && search.found;
}

OutputDirectory* openDirectory(OutputDirectories& directories, const OutputDirectory* base, const std::string& relative,
                               const std::string& path, bool named, int& error) {
    std::lock_guard<std::mutex> lock(directories.guard);
    for (OutputDirectory& directory : directories.directories) {
        if (directory.folder.path == path)
            return &holdDirectory(directory, named);
    }
    Folder folder;
    EntryFacts facts;
    const Folder& from = base != nullptr ? base->folder : Folder{};
    error = directories.calls->openFolder(from, relative, path, folder);
    // handles that idle directories hold are given back rather than refused
    if ((error == EMFILE || error == ENFILE) && closeIdle(directories, 0))
        error = directories.calls->openFolder(from, relative, path, folder);
    if (error == 0)
        error = directories.calls->folderFacts(folder, facts);
    if (error != 0) {
        closeFolder(folder);
        return nullptr;
    }
    for (OutputDirectory& directory : directories.directories) {
        // a second lock of one directory through another handle would wait
        // for this run itself; a file system that gives each spelling of a
        // name an inode number of its own shows one directory as two, alike
        // in all but that
        if (directory.facts.device == facts.device &&
            (directory.facts.inode == facts.inode || spelledAsHeld(directory, path, facts))) {
            closeFolder(folder);
            return &holdDirectory(directory, named);
        }
    }
    OutputDirectory& directory = holdDirectory(directories.directories.emplace_back(), named);
    directory.calls = directories.calls;
    directory.folder = folder;
    directory.facts = facts;
    directory.longestName = longestNameIn(folder);
    directory.needsLockFile = needsLockFile(folder);
    if (worthListing(directories.namesToResolve, facts))
        listDirectory(directory);
    return &directory;
}

void leaveDirectory(OutputDirectories& directories, OutputDirectory* directory) {
    std::lock_guard<std::mutex> lock(directories.guard);
    if (--directory->users != 0 || directory->named)
        return;
    directory->idleSince = ++directories.ticks;
    closeIdle(directories, IDLE_KEPT);
}

bool closeIdleDirectories(OutputDirectories& directories) {
    std::lock_guard<std::mutex> lock(directories.guard);
    return closeIdle(directories, 0);
}

bool holdsDirectory(OutputDirectories& directories, const std::string& path) {
    std::lock_guard<std::mutex> lock(directories.guard);
    return std::any_of(directories.directories.begin(), directories.directories.end(),
                       [&](const OutputDirectory& held) { return held.folder.path == path; });
}

void sortDirectories(std::vector<OutputDirectory*>& wanted) {
    std::sort(wanted.begin(), wanted.end(), [](const OutputDirectory* a, const OutputDirectory* b) {
        return a->facts.device != b->facts.device ? a->facts.device < b->facts.device : a->facts.inode < b->facts.inode;
    });
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
}

void unlockDirectories(const std::vector<OutputDirectory*>& wanted) {
    for (OutputDirectory* directory : wanted) {
        unlockFolder(directory->lock);
        directory->locked = false;
    }
}

bool lockDirectories(const std::vector<OutputDirectory*>& wanted, MessageLog& log) {
    // each wait said once, after a second: for a directory's own lock, for
    // the lock files
    std::vector<Waiting> waitingFor(wanted.size());
    Waiting waitingForFile;
    std::vector<bool> warned(wanted.size(), false);
    // paused only before a try again, never with a lock held; the directory
    // locks are tried again and again rather than waited for in the system,
    // where a signal could wait (a sanitizer's runtime, for one, takes
    // signals only between calls)
    for (int pauseFor = FIRST_PAUSE;; backOff(pauseFor)) {
        std::size_t busy = 0;
        if (tryDirectories(wanted, warned, busy, log) == LOCK_BUSY) {
            if (waitedASecond(waitingFor[busy]))
                reportProblem(wanted[busy]->folder.path, "waiting for another run in this directory", log);
            continue;
        }
        OutputDirectory* busyFile = nullptr;
        int error = tryLockFiles(wanted, busyFile, log);
        if (error == 0)
            return true;
        unlockDirectories(wanted);
        if (error != LOCK_BUSY)
            return false;
        if (waitedASecond(waitingForFile))
            reportProblem(pathIn(busyFile->folder.path, LOCK_FILE_NAME),
                          "waiting for the run that holds this lock (if no run is left, remove it)", log);
    }
}

bool syncOutputDirectories(const std::vector<OutputDirectory*>& wanted, bool readable, MessageLog& log) {
    bool warned = false;
    for (OutputDirectory* directory : wanted) {
        if (!directory->changed || directory->folder.readable != readable)
            continue;
        directory->changed = false;
        int error = directory->calls->syncFolder(directory->folder, directory->lock);
        if (error != 0) {
            reportWarning(directory->folder.path, "cannot sync the directory", error,
                          "the outputs may not survive a crash", log);
            warned = true;
        }
    }
    return warned;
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
