// The output set: a recording's files replaced all together or not at
// all, the earlier ones kept under second names until the set is in place
// and put back when it fails, and the commit of a group of sets.
#include "output/output_set.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "output/output_names.h"
#include "output/resolve.h"

namespace {

void resetFile(OutputFile& file) {
    resetTemporary(file.temporary, -1);
    file.name.clear();
    file.role = 0;
    file.directory = nullptr;
    file.entry.clear();
    file.handle = -1;
    file.unnamed = false;
    file.absentAssumed = false;
    file.copy.clear();
    file.earlier = EARLIER_UNKNOWN;
    file.earlierFacts = EntryFacts{};
    file.targetFacts = EntryFacts{};
    file.followed = false;
    file.replaced = false;
    file.grantsFrom = EntryFacts{};
    file.grantsSettled = false;
    file.made = EntryFacts{};
}

// A named file that is to replace one is readable by the run's user alone
// while it is written, as the earlier file may be; where none stands, it
// is made as any new file is, under the umask or the default ACL.
bool madePrivately(const OutputFile& file) {
    return file.targetFacts.type != ENTRY_NONE;
}

// Whether the grants the new file took before the commit are those of
// what stands under its name now: the same file, changed no time since.
bool grantsHold(const OutputFile& file, const EntryFacts& facts) {
    const EntryFacts& from = file.grantsFrom;
    return file.grantsSettled && facts.type == ENTRY_REGULAR && from.type == ENTRY_REGULAR &&
           facts.device == from.device && facts.inode == from.inode && facts.changed == from.changed &&
           facts.mode == from.mode && facts.owner == from.owner && facts.group == from.group;
}

// The look of the commit, which is not looked at again.
constexpr int64_t FINAL_LOOK = INT64_MIN;

// Gives the new file the grants of what stands under its name, facts,
// looked at after the change clock read lookedAt: the earlier file's, or
// where none stands what a new file gets. The one rule of the worker's
// look and the commit's: grants taken earlier stand only where they still
// hold; else the file is as it was made again first.
void takeGrants(OutputFile& file, const EntryFacts& facts, int64_t lookedAt) {
    if (grantsHold(file, facts))
        return;
    if (file.grantsFrom.type != ENTRY_NONE)
        giveBackOwnerAndMode(file.handle, file.made);
    file.grantsFrom = EntryFacts{};
    file.grantsSettled = false;
    if (facts.type == ENTRY_REGULAR) {
        bool whole = takeOwnerAndMode(file.handle, folderOf(file), file.entry, facts);
        file.grantsFrom = facts;
        file.grantsSettled = whole && laterChangesShow(facts.changed, lookedAt);
    } else if (!file.unnamed && madePrivately(file)) {
        // an unnamed file where no file stood was made with the mode a new
        // one gets
        giveNewFileMode(file.handle, folderOf(file));
    }
}

// Finds what would stop a rename before any earlier output is touched, and
// gives the new file its final owner and mode. An unnamed file where no
// file stood when it was added is not looked at again with mayAssume: it is
// linked under its name, which fails if a file was put there meanwhile, and
// that one is looked at then.
bool checkReplaceable(OutputFile& file, bool mayAssume, int64_t lookedAt, MessageLog& log) {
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
        reportError(file.name, "cannot replace", error, log);
        return false;
    }
    // a device or a pipe, such as a FIFO under an output's name, is not
    // ours to replace by a file: for root the rename would succeed; nor is
    // a link made since the name was followed
    if (facts.type == ENTRY_OTHER || facts.type == ENTRY_SYMLINK) {
        reportProblem(file.name,
                      facts.type == ENTRY_SYMLINK ? "cannot replace: it became a symbolic link while girconv ran"
                                                  : "cannot replace: not a regular file",
                      log);
        return false;
    }
    // before the commit, an earlier file's grants alone: a new file's mode
    // waits for the commit's look, the last
    if (facts.type == ENTRY_REGULAR || lookedAt == FINAL_LOOK)
        takeGrants(file, facts, lookedAt);
    return true;
}

// Whether a name of the file's directory may still stand (directories.h).
bool stillStands(const OutputFile& file, const std::string& name) {
    return mayStand(*file.directory, name);
}

// Gives the earlier file the second name copy: a hard link, or where the
// file system refuses one, the file itself moved there.
int linkOrMoveEarlier(OutputFile& file, const std::string& copy, bool shortened) {
    file.copy = copy;
    int linked = callsOf(file).link(folderOf(file), file.entry, file.copy);
    if (linked == 0 || linked == ENOENT || linked == EEXIST || (linked == ENAMETOOLONG && !shortened))
        return linked;
    EntryFacts taken;
    int looked = callsOf(file).stat(folderOf(file), file.copy, taken);
    if (looked != 0)
        return looked;
    // a link that failed half-way, as under a file system turning
    // read-only, may leave the name: it is this run's
    if (taken.type != ENTRY_NONE)
        return taken.device == file.earlierFacts.device && taken.inode == file.earlierFacts.inode ? linked : EEXIST;
    int moved = callsOf(file).rename(folderOf(file), file.entry, file.copy);
    if (moved == 0)
        file.earlier = EARLIER_MOVED;
    return moved;
}

// Keeps the earlier file until the set is in: the set's last file needs
// no copy, since a rename that fails leaves the earlier file where it
// was; where the file system swaps names, the swap keeps it (putInPlace);
// else it gets a second name: a hard link, or where there can be none,
// the file itself, moved onto a name that is free.
bool keepEarlier(OutputFile& file, bool overwrite, MessageLog& log) {
    if (file.earlierFacts.type == ENTRY_NONE) {
        file.earlier = EARLIER_NONE;
        return true;
    }
    if (overwrite || !file.directory->exchangeRefused) {
        file.earlier = overwrite ? EARLIER_OVERWRITTEN : EARLIER_TO_SWAP;
        return true;
    }
    int error =
        tryFreeNames(file.entry, file.directory->longestName, COPY_SUFFIX,
                     [&](const std::string& name, bool shortened) { return linkOrMoveEarlier(file, name, shortened); });
    if (error == ENOENT) {
        file.earlier = EARLIER_NONE;
        return true;
    }
    if (error != 0) {
        reportError(file.name, "cannot replace", error, log);
        // a copy the failure may have left is removed, or told of, with the
        // rest of the set's (a name another has is none of ours)
        if (error != EEXIST && error != ENAMETOOLONG && !file.copy.empty() && stillStands(file, file.copy))
            file.earlier = stillStands(file, file.entry) ? EARLIER_LINKED : EARLIER_MOVED;
        return false;
    }
    if (file.earlier != EARLIER_MOVED)
        file.earlier = EARLIER_LINKED;
    return true;
}

// Whether the file renames over its earlier one: the set's last does,
// unless its earlier file is left to be removed later and can be swapped
// out; then freeing it, which can wait for the disk, holds up no commit.
bool overwrites(const OutputFile& file, bool last, bool leaveCopies) {
    return last && (!leaveCopies || file.directory->exchangeRefused);
}

// What a system or file system that swaps no names at all says.
bool refusesToSwap(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Puts the file, under its temporary name, in place of its earlier one:
// swapped with it, which then has the temporary name, or renamed over.
// Where the file system will not swap, the earlier file is linked or
// moved instead, and no other file of the directory tries a swap again.
int putInPlace(OutputFile& file, bool last, bool& told, MessageLog& log) {
    if (file.earlier == EARLIER_TO_SWAP) {
        int error = callsOf(file).exchange(folderOf(file), file.temporary.name, file.entry);
        if (error == 0) {
            file.earlier = EARLIER_SWAPPED;
            file.copy = file.temporary.name;
            return 0;
        }
        // gone since it was looked at: nothing is to be kept
        file.earlier = error == ENOENT ? EARLIER_NONE : EARLIER_UNKNOWN;
        if (error != ENOENT && !refusesToSwap(error))
            return error;
        if (error != ENOENT) {
            file.directory->exchangeRefused = true;
            if (!keepEarlier(file, last, log)) {
                told = true;
                return -1;
            }
        }
    }
    return callsOf(file).rename(folderOf(file), file.temporary.name, file.entry);
}

// An unnamed file goes straight under its name where no file stood; else
// it takes a temporary name first and is put in place, as a named one is.
bool replaceFile(OutputFile& file, bool last, bool leaveCopies, MessageLog& log) {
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
            if (!checkReplaceable(file, false, FINAL_LOOK, log) ||
                !keepEarlier(file, overwrites(file, last, leaveCopies), log))
                return false;
            error = 0;
        }
        if (!placed && (error == 0 || error == EEXIST)) {
            error = takeTemporaryName(
                file.temporary, folderOf(file).path, file.entry, file.directory->longestName,
                [&](const std::string& name) { return callsOf(file).name(file.handle, folderOf(file), name); });
        }
        closeFile(file.handle);
        file.handle = -1;
        file.unnamed = false;
    }
    bool told = false;
    if (error == 0 && !placed)
        error = putInPlace(file, last, told, log);
    if (error != 0) {
        if (!told)
            reportError(file.name, "cannot replace", error, log);
        return false;
    }
    file.temporary.exists.store(0);
    file.replaced = true;
    return true;
}

// Puts back every earlier file: the set is as it was before the run.
// Whatever cannot be put back is told, with both its names.
void rollBack(OutputSet& set, MessageLog& log) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        int error = 0;
        if (file.earlier == EARLIER_MOVED || file.earlier == EARLIER_SWAPPED ||
            (file.replaced && file.earlier == EARLIER_LINKED))
            error = callsOf(file).rename(folderOf(file), file.copy, file.entry);
        else if (file.earlier == EARLIER_LINKED)
            error = callsOf(file).remove(folderOf(file), file.copy);
        else if (file.replaced && file.earlier == EARLIER_NONE)
            error = callsOf(file).remove(folderOf(file), file.entry);
        // a copy that is not there is not left
        if (error == 0 || (!file.replaced && file.earlier == EARLIER_LINKED && !stillStands(file, file.copy)))
            continue;
        std::string copy = pathOf(file, file.copy);
        if (file.earlier == EARLIER_NONE)
            reportError(file.name, "cannot remove the new file, where no file stood before", error, log);
        else if (file.replaced || file.earlier == EARLIER_MOVED)
            reportError(file.name, "cannot put the earlier file back from " + copy, error,
                        file.replaced ? "this name holds the new file" : "", log);
        else
            reportError(copy, "cannot remove this copy of " + file.name, error, log);
    }
}

// Removes the copies of the earlier files, but with leaveSwapped those
// swapped out, which are marked for the signal handler under the names
// it knows, for removeKeptFiles. True when a copy could not be removed,
// after a warning.
bool removeCopies(OutputSet& set, bool leaveSwapped, MessageLog& log) {
    bool warned = false;
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.earlier == EARLIER_SWAPPED && leaveSwapped) {
            file.temporary.exists.store(1);
            continue;
        }
        if (file.earlier != EARLIER_LINKED && file.earlier != EARLIER_MOVED && file.earlier != EARLIER_SWAPPED)
            continue;
        int error = callsOf(file).remove(folderOf(file), file.copy);
        if (error != 0 && stillStands(file, file.copy)) {
            reportWarning(pathOf(file, file.copy), "cannot remove this copy of the earlier " + file.name, error, "",
                          log);
            warned = true;
        }
    }
    return warned;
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
bool syncOutputSet(OutputSet& set, MessageLog& log) {
    startSyncingOutputSet(set);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        int error = file.handle != -1 ? callsOf(file).sync(file.handle) : 0;
        if (error != 0) {
            reportError(file.name, "cannot write", error, log);
            set.error = error;
            return false;
        }
    }
    return true;
}

// Replaces the earlier outputs by the new ones, all of them or none; false
// after a message, with every earlier file back in place. Its directories
// are locked and signals held. warned is set when a warning was said.
bool replaceOutputSet(OutputSet& set, bool leaveCopies, bool& warned, MessageLog& log) {
    bool ok = true;
    for (std::size_t i = 0; i < set.count && ok; i++)
        ok = checkReplaceable(set.files[i], true, FINAL_LOOK, log);
    // Windows will not rename over a file that is still open, which a
    // rollback does with a new file
    closeHandles(set, false);
    for (std::size_t i = set.count; i > 0 && ok; i--)
        ok = keepEarlier(set.files[i - 1], overwrites(set.files[i - 1], i == 1, leaveCopies), log) &&
             replaceFile(set.files[i - 1], i == 1, leaveCopies, log);
    if (ok) {
        warned = removeCopies(set, leaveCopies, log);
        for (std::size_t i = 0; i < set.count; i++)
            set.files[i].directory->changed = true;
    } else {
        rollBack(set, log);
    }
    return ok;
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
    sortDirectories(wanted);
    return wanted;
}

// A group with fewer files than this fsyncs each: fsync waits for this
// run's files alone, syncfs for all that any program wrote to the file
// system too. With 256 MiB of another program's data pending, an fsync of
// each file cost 0.01 x one syncfs at 3 files, 0.16 x at 96 and 0.7 to
// 1.4 x at 384 (ext4, 15 cores, bench_sync_crossover); on a quiet file
// system syncfs is the cheaper at any size (1.3 x at 3 files, 8 x at 96),
// so the line is drawn at 32 sets of three: a single run and a small
// group never wait for another program, and a large group's one syncfs
// costs little beside its own data.
constexpr std::size_t SYNCFS_FROM_FILES = 96;

// Syncs the files of the ready sets not synced yet by one syncfs for each
// file system they are on; false, after no message, where that cannot
// tell whether all went well, or where the group has too few files for
// syncfs to pay.
bool syncFileSystems(OutputSet* const sets[], const CommitOutcome outcomes[], std::size_t count) {
    std::vector<std::pair<uint64_t, OutputFile*>> systems;
    std::size_t files = 0;
    for (std::size_t k = 0; k < count; k++) {
        for (std::size_t i = 0; outcomes[k].ready && !outcomes[k].synced && i < sets[k]->count; i++) {
            OutputFile& file = sets[k]->files[i];
            uint64_t device = file.directory->facts.device;
            bool known =
                std::any_of(systems.begin(), systems.end(), [&](const auto& each) { return each.first == device; });
            files += file.handle != -1 ? 1 : 0;
            if (file.handle != -1 && !known)
                systems.emplace_back(device, &file);
        }
    }
    if (files < SYNCFS_FROM_FILES)
        return false;
    return std::all_of(systems.begin(), systems.end(), [](const auto& system) {
        return callsOf(*system.second).syncFileSystem(system.second->handle) == 0;
    });
}

// Gives each file of the set that wants one a temporary name of its own:
// made under it, or where it is open unnamed, named so; the errno of the
// first that fails, at failed. An unnamed file that fails stays unnamed.
int takeTemporaryNames(OutputSet& set, bool (*wants)(const OutputFile&), std::size_t& failed) {
    int error = 0;
    // held here, where the handler could interrupt a making; caught only
    // once a run makes a named file: one that fails before, or makes none,
    // costs no call for them
    catchEndingSignals();
    holdSignals();
    set.creating.store(1);
    for (std::size_t i = 0; i < set.count && error == 0 && !runIsEnding(); i++) {
        OutputFile& file = set.files[i];
        if (!wants(file))
            continue;
        error = takeTemporaryName(
            file.temporary, folderOf(file).path, file.entry, file.directory->longestName, [&](const std::string& name) {
                return file.unnamed ? callsOf(file).name(file.handle, folderOf(file), name)
                                    : callsOf(file).create(folderOf(file), name, madePrivately(file), file.handle);
            });
        if (error == 0) {
            file.unnamed = false;
        } else {
            file.handle = file.unnamed ? file.handle : -1;
            failed = i;
        }
    }
    set.creating.store(0);
    releaseSignals();
    return error;
}

bool madeNamed(const OutputFile& file) {
    return !file.unnamed;
}

// An unnamed file that took an earlier file's grants is to replace it,
// under a temporary name first.
bool namedToReplace(const OutputFile& file) {
    return file.unnamed && file.grantsFrom.type == ENTRY_REGULAR;
}

// The set needs its directories no more; each file's is let go once.
void leaveDirectories(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.directory != nullptr)
            leaveDirectory(*set.directories, file.directory);
        file.directory = nullptr;
    }
}

// What an ending signal does to a watched area of sets: waits for any
// thread that is making a file in one, then removes every temporary file.
void sweepOutputSets(void* area, std::size_t count) {
    auto* sets = static_cast<OutputSet*>(area);
    for (std::size_t k = 0; k < count; k++)
        waitWhileMaking(sets[k].creating);
    for (std::size_t k = 0; k < count; k++) {
        for (OutputFile& file : sets[k].files)
            removeTemporaryQuietly(file.temporary);
    }
}

} // namespace

bool watchOutputSets(OutputSet sets[], std::size_t count) {
    return watchTemporaries(sets, count, sweepOutputSets);
}

void unwatchOutputSets(OutputSet sets[]) {
    unwatchTemporaries(sets);
}

void beginOutputSet(OutputDirectories& directories, OutputSet& set) {
    set.directories = &directories;
    for (OutputFile& file : set.files)
        resetFile(file);
    set.count = 0;
    set.error = 0;
}

int addOutput(OutputSet& set, const std::string& name, std::size_t role, MessageLog& log) {
    if (set.count == OUTPUT_SET_MAX_FILES) {
        reportError(name, "cannot create", EMFILE, log);
        set.error = EMFILE;
        return -1;
    }
    OutputTarget target = resolveOutput(*set.directories, name);
    if (target.error != 0) {
        reportError(name, target.doing, target.error, log);
        set.error = target.error;
        return -1;
    }
    OutputFile& file = set.files[set.count];
    file.name = name;
    file.directory = target.directory;
    file.entry = std::move(target.entry);
    file.role = role;
    file.targetFacts = target.facts;
    file.followed = target.followed;
    resetTemporary(file.temporary, target.directory->folder.handle);
    return int(set.count++);
}

bool createOutputs(OutputSet& set, MessageLog& log) {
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
        error = takeTemporaryNames(set, madeNamed, failed);
    if (error != 0) {
        reportError(set.files[failed].name, "cannot create", error, log);
        set.error = error;
    }
    return error == 0;
}

void syncOutputSets(OutputSet* const sets[], CommitOutcome outcomes[], MessageLog* const logs[], std::size_t count) {
    // a large group syncs each file system once, faster than each file; a
    // small one, or where syncfs cannot say that all went well, syncs each
    // file, which names the one that failed
    bool synced = syncFileSystems(sets, outcomes, count);
    for (std::size_t k = 0; k < count; k++) {
        if (!outcomes[k].ready || outcomes[k].synced)
            continue;
        outcomes[k].ready = synced || syncOutputSet(*sets[k], *logs[k]);
        outcomes[k].synced = outcomes[k].ready;
    }
}

void commitOutputSets(OutputSet* const sets[], CommitOutcome outcomes[], MessageLog* const logs[], std::size_t count,
                      bool sync, bool leaveCopies, MessageLog& log) {
    for (std::size_t k = 0; k < count; k++) {
        outcomes[k].replaced = false;
        outcomes[k].warned = false;
    }
    if (sync)
        syncOutputSets(sets, outcomes, logs, count);
    std::vector<OutputDirectory*> wanted = directoriesOf(sets, outcomes, count);
    if (wanted.empty() || !lockDirectories(wanted, log))
        return;
    // signals are held from here until the directories are synced
    for (std::size_t k = 0; k < count; k++) {
        if (!outcomes[k].ready)
            continue;
        outcomes[k].replaced = replaceOutputSet(*sets[k], leaveCopies, outcomes[k].warned, *logs[k]);
    }
    // a directory that cannot be read is synced through its lock file,
    // before that goes; the others once their locks are let go, so that
    // runs into one directory sync it at once, in one pass of the journal
    bool warned = sync && syncOutputDirectories(wanted, false, log);
    unlockDirectories(wanted);
    warned = (sync && syncOutputDirectories(wanted, true, log)) || warned;
    if (warned) {
        for (std::size_t k = 0; k < count; k++)
            outcomes[k].warned = outcomes[k].warned || outcomes[k].replaced;
    }
    releaseSignals();
}

void endOutputSet(OutputSet& set) {
    closeHandles(set, true);
    for (std::size_t i = 0; i < set.count; i++) {
        if (set.files[i].earlier != EARLIER_SWAPPED)
            set.files[i].temporary.exists.store(0);
    }
    // the earlier files swapped out are removed from their directories
    // later, by removeKeptFiles or an ending signal's sweep
    if (!leftEarlierFiles(set))
        leaveDirectories(set);
}

bool leftEarlierFiles(const OutputSet& set) {
    return std::any_of(set.files, set.files + set.count, [](const OutputFile& file) {
        return file.earlier == EARLIER_SWAPPED && file.temporary.exists.load() != 0;
    });
}

bool removeKeptFiles(OutputSet& set, MessageLog& log) {
    bool removed = false;
    if (!leftEarlierFiles(set))
        return false;
    // as a file is made: the signal handler waits, or has swept already
    holdSignals();
    set.creating.store(1);
    for (std::size_t i = 0; i < set.count && !runIsEnding(); i++) {
        OutputFile& file = set.files[i];
        if (file.earlier != EARLIER_SWAPPED || file.temporary.exists.exchange(0) == 0)
            continue;
        file.earlier = EARLIER_UNKNOWN;
        removed = true;
        int error = callsOf(file).remove(folderOf(file), file.copy);
        if (error != 0)
            reportWarning(pathOf(file, file.copy), "cannot remove this copy of the earlier " + file.name, error, "",
                          log);
    }
    set.creating.store(0);
    releaseSignals();
    if (!leftEarlierFiles(set))
        leaveDirectories(set);
    return removed;
}

void abandonOutputSet(OutputSet& set, MessageLog& log) {
    // closed first: Windows removes an open file only once it is closed
    closeHandles(set, true);
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        if (file.temporary.exists.load() == 0)
            continue;
        int error = callsOf(file).remove(folderOf(file), file.temporary.name);
        file.temporary.exists.store(0);
        // a file that may have been made half-way is looked for
        if (error != 0 && stillStands(file, file.temporary.name))
            reportError(file.temporary.path, "cannot remove this unfinished " + file.name, error, log);
    }
    leaveDirectories(set);
}

bool prepareReplacing(OutputSet& set, MessageLog& log) {
    bool unnamed = false;
    for (std::size_t i = 0; i < set.count; i++) {
        OutputFile& file = set.files[i];
        // where no file stood, nothing is to be done before the commit
        if (file.targetFacts.type != ENTRY_REGULAR || openFileFacts(file.handle, file.made) != 0)
            continue;
        // the clock is read before the look: a change after it shows
        if (!checkReplaceable(file, false, changeClockNow(), log))
            return false;
        unnamed = unnamed || namedToReplace(file);
    }
    std::size_t failed = 0;
    int error = unnamed ? takeTemporaryNames(set, namedToReplace, failed) : 0;
    if (error != 0) {
        reportError(set.files[failed].name, "cannot replace", error, log);
        set.error = error;
    }
    return error == 0;
}

void startSyncingOutputSet(OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        if (set.files[i].handle != -1)
            startSyncingFile(set.files[i].handle);
    }
}
