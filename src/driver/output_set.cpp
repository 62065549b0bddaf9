// The output set: temporary files, their sync, the replacing step with its
// rollback, the directories' locks and the clean-up on a signal.
#include "driver/output_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "driver/messages.h"
#include "driver/output_names.h"

const OutputSetCalls OUTPUT_SET_SYSTEM_CALLS = {
    createFileIn, linkIn, renameIn, removeIn, syncFile, syncFolder, lockFolder, entryFacts,
};
OutputSetCalls outputSetCalls = OUTPUT_SET_SYSTEM_CALLS;

namespace {

// Tries for a name that is free, as often as a run could meet one taken.
constexpr int NAME_ATTEMPTS = 100;
// Links followed from one name, as the kernel's own limit.
constexpr int LINK_HOPS = 40;

// The sets begun and not ended, newest first; the signal handler walks
// it, so it changes only while signals are held.
OutputSet* volatile activeSets = nullptr;

void removeTemporariesOnSignal() {
    for (OutputSet* set = activeSets; set != nullptr; set = set->next) {
        for (std::size_t i = 0; i < set->count; i++) {
            OutputFile& file = set->files[i];
            if (file.exists != 0)
                removeInQuietly(file.folderHandle, file.temporary.c_str(), file.temporaryPath.c_str());
            file.exists = 0;
        }
    }
}

void forgetSet(OutputSet& set) {
    holdSignals();
    for (OutputSet* volatile* link = &activeSets; *link != nullptr; link = &(*link)->next) {
        if (*link == &set) {
            *link = set.next;
            break;
        }
    }
    set.next = nullptr;
    releaseSignals();
}

const Folder& folderOf(const OutputFile& file) {
    return file.directory->folder;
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

// The directory at path, opened once however often it is named, even under
// another spelling; null with error set when it cannot be opened.
OutputDirectory* openDirectory(OutputDirectories& directories, const std::string& path, int& error) {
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
    directory.folder = folder;
    directory.facts = facts;
    directory.longestName = longestNameIn(folder);
    return &directory;
}

// Locks the set's directories that are not locked yet, in one order for
// every run, so that two runs never wait for each other's.
void lockDirectories(OutputSet& set) {
    std::vector<OutputDirectory*> wanted;
    for (std::size_t i = 0; i < set.count; i++) {
        OutputDirectory* directory = set.files[i].directory;
        if (!directory->locked && std::find(wanted.begin(), wanted.end(), directory) == wanted.end())
            wanted.push_back(directory);
    }
    std::sort(wanted.begin(), wanted.end(), [](const OutputDirectory* a, const OutputDirectory* b) {
        return a->facts.device != b->facts.device ? a->facts.device < b->facts.device : a->facts.inode < b->facts.inode;
    });
    for (OutputDirectory* directory : wanted) {
        int error = outputSetCalls.lock(directory->folder, directory->lock);
        // where the file system has no locks, nothing can be done or said
        if (error != 0 && error != NO_LOCK_HERE)
            reportWarning(directory->folder.path, "cannot lock the directory", error,
                          "runs at once may mix their outputs");
        directory->locked = true;
    }
}

// Finds what would stop a rename before any earlier output is touched, and
// gives the new file the earlier one's owner and mode.
bool checkReplaceable(OutputFile& file) {
    EntryFacts& facts = file.earlierFacts;
    int error = outputSetCalls.stat(folderOf(file), file.entry, facts);
    if (error == 0 && facts.type == ENTRY_DIRECTORY)
        error = EISDIR;
    else if (error == 0 && facts.type != ENTRY_NONE && stickyForbids(file.directory->facts, facts))
        error = EPERM;
    if (error != 0) {
        reportError(file.name, "cannot replace", error);
        return false;
    }
    // a device or a pipe, such as a FIFO under an output's name, is not
    // ours to replace by a file: for root the rename would succeed
    if (facts.type == ENTRY_OTHER) {
        reportProblem(file.name, "cannot replace: not a regular file");
        return false;
    }
    if (facts.type == ENTRY_REGULAR)
        takeOwnerAndMode(file.handle, facts);
    return true;
}

// Gives the earlier file its second name: a hard link, or where there can
// be none, the file itself, moved onto a name that is free.
bool keepEarlier(OutputFile& file) {
    bool shortened = false;
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; attempt++) {
        file.copy = temporaryName(file, COPY_SUFFIX, shortened);
        error = outputSetCalls.link(folderOf(file), file.entry, file.copy);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
        if (error == 0 || error == ENOENT || error == EEXIST)
            continue;
        EntryFacts taken;
        error = outputSetCalls.stat(folderOf(file), file.copy, taken);
        if (error == 0 && taken.type != ENTRY_NONE) {
            error = EEXIST;
            continue;
        }
        if (error == 0)
            error = outputSetCalls.rename(folderOf(file), file.entry, file.copy);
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

bool replaceFile(OutputFile& file) {
    int error = outputSetCalls.rename(folderOf(file), file.temporary, file.entry);
    if (error != 0) {
        reportError(file.name, "cannot replace", error);
        return false;
    }
    file.exists = 0;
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
            error = outputSetCalls.rename(folderOf(file), file.copy, file.entry);
        else if (file.earlier == EARLIER_LINKED)
            error = outputSetCalls.remove(folderOf(file), file.copy);
        else if (file.replaced && file.earlier == EARLIER_NONE)
            error = outputSetCalls.remove(folderOf(file), file.entry);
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
        int error = outputSetCalls.remove(folderOf(file), file.copy);
        if (error != 0)
            reportWarning(pathOf(file, file.copy), "cannot remove this copy of the earlier " + file.name, error, "");
    }
}

void closeHandles(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.handle != -1)
            closeFile(file.handle);
        file.handle = -1;
    }
}

} // namespace

void beginOutputSet(OutputDirectories& directories, OutputSet& set) {
    if (!directories.catching)
        catchSignals(removeTemporariesOnSignal);
    directories.catching = true;
    set.directories = &directories;
    for (OutputFile& file : set.files)
        file = OutputFile{};
    set.count = 0;
    holdSignals();
    set.next = activeSets;
    activeSets = &set;
    releaseSignals();
}

int addOutput(OutputSet& set, const std::string& name) {
    if (set.count == OUTPUT_SET_MAX_FILES) {
        reportError(name, "cannot create", EMFILE);
        return -1;
    }
    std::string path = name;
    OutputDirectory* directory = nullptr;
    std::string entry;
    int error = 0;
    for (int hop = 0; error == 0; hop++) {
        entry = nameOf(path);
        if (entry.empty() || entry == "." || entry == "..") {
            error = EISDIR;
            break;
        }
        directory = openDirectory(*set.directories, directoryOf(path), error);
        EntryFacts facts;
        if (directory == nullptr || (error = outputSetCalls.stat(directory->folder, entry, facts)) != 0)
            break;
        if (facts.type != ENTRY_SYMLINK)
            break;
        std::string target;
        error = hop == LINK_HOPS ? ELOOP : readLinkIn(directory->folder, entry, target);
        path = isAbsolutePath(target) ? target : pathIn(directory->folder.path, target);
    }
    if (error != 0) {
        reportError(name, "cannot create", error);
        return -1;
    }
    OutputFile& file = set.files[set.count];
    file = OutputFile{};
    file.name = name;
    file.directory = directory;
    file.entry = entry;
    file.folderHandle = directory->folder.handle;
    return int(set.count++);
}

std::string outputTarget(const OutputSet& set, int index) {
    const OutputFile& file = set.files[index];
    return pathOf(file, file.entry);
}

std::FILE* createOutput(OutputSet& set, int index) {
    OutputFile& file = set.files[index];
    bool shortened = false;
    int error = EEXIST;
    // the names are set before the file exists: the signal handler may
    // read them as soon as it does
    holdSignals();
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; attempt++) {
        file.temporary = temporaryName(file, TEMPORARY_SUFFIX, shortened);
        file.temporaryPath = pathOf(file, file.temporary);
        error = outputSetCalls.create(folderOf(file), file.temporary, file.handle);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
    }
    file.exists = error == 0 ? 1 : 0;
    releaseSignals();
    if (error != 0) {
        file.handle = -1;
        reportError(file.name, "cannot create", error);
        return nullptr;
    }
    std::FILE* stream = streamOnFile(file.handle, error);
    if (stream == nullptr)
        reportError(file.name, "cannot create", error);
    return stream;
}

void startSyncingOutputSet(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        if (set.files[i].handle != -1)
            startSyncingFile(set.files[i].handle);
    }
}

bool syncOutputSet(OutputSet& set) {
    startSyncingOutputSet(set);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        int error = file.handle != -1 ? outputSetCalls.sync(file.handle) : 0;
        if (error != 0) {
            reportError(file.name, "cannot write", error);
            return false;
        }
    }
    return true;
}

bool replaceOutputSet(OutputSet& set) {
    lockDirectories(set);
    holdSignals();
    bool ok = true;
    for (std::size_t i = 0; i < set.count && ok; i++)
        ok = checkReplaceable(set.files[i]);
    // Windows will not rename over a file that is still open, which a
    // rollback does with a new file
    closeHandles(set);
    for (std::size_t i = set.count; i > 0 && ok; i--)
        ok = keepEarlier(set.files[i - 1]) && replaceFile(set.files[i - 1]);
    if (ok) {
        removeCopies(set);
        for (std::size_t i = 0; i < set.count; i++)
            set.files[i].directory->changed = true;
    } else {
        rollBack(set);
    }
    releaseSignals();
    return ok;
}

void syncOutputDirectories(OutputDirectories& directories) {
    for (OutputDirectory& directory : directories.directories) {
        if (!directory.changed)
            continue;
        directory.changed = false;
        int error = outputSetCalls.syncFolder(directory.folder);
        if (error != 0)
            reportWarning(directory.folder.path, "cannot sync the directory", error,
                          "the outputs may not survive a crash");
    }
}

void endOutputSet(OutputSet& set) {
    closeHandles(set);
    forgetSet(set);
}

void abandonOutputSet(OutputSet& set) {
    // closed first: Windows removes an open file only once it is closed
    closeHandles(set);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.exists == 0)
            continue;
        int error = outputSetCalls.remove(folderOf(file), file.temporary);
        file.exists = 0;
        if (error != 0 && error != ENOENT)
            reportError(file.temporaryPath, "cannot remove this unfinished " + file.name, error);
    }
    forgetSet(set);
}

void releaseOutputDirectories(OutputDirectories& directories) {
    for (OutputDirectory& directory : directories.directories) {
        if (directory.locked)
            unlockFolder(directory.lock);
        directory.locked = false;
        closeFolder(directory.folder);
    }
    directories.directories.clear();
    if (directories.catching && activeSets == nullptr)
        restoreSignals();
    directories.catching = activeSets != nullptr;
}
