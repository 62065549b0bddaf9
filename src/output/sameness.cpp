// Whether two names are one file, as the file system that holds them says.
#include "output/sameness.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "output/output_names.h"
#include "output/temporary.h"

namespace {

bool sameFile(const EntryFacts& first, const EntryFacts& second) {
    return first.device == second.device && first.inode == second.inode;
}

// One file seen under two spellings that each got an inode number of its
// own.
bool sameContentAndTimes(const EntryFacts& first, const EntryFacts& second) {
    return first.type == second.type && first.size == second.size && first.modified == second.modified &&
           first.changed == second.changed;
}

// One directory, or two spellings of one where the file system gives each
// an inode number of its own.
bool sameDirectory(const OutputDirectory& first, const OutputDirectory& second) {
    return &first == &second || sameFile(first.facts, second.facts) ||
           (first.facts.device == second.facts.device && sameContentAndTimes(first.facts, second.facts) &&
            spellOneFile(first.folder.path, second.folder.path));
}

std::string upperAscii(std::string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return name;
}

// A file there under one spelling that looks like one file under the
// other: the directory then decides.
bool existsAsOne(OutputDirectory& directory, const EntryFacts& first, const EntryFacts& second) {
    return (sameFile(first, second) || sameContentAndTimes(first, second)) && foldsCase(directory);
}

// Names in one case but for ASCII letters, which every file system that
// folds case folds.
bool asciiCaseVariants(const std::string& one, const std::string& other) {
    return one.size() == other.size() && upperAscii(one) == upperAscii(other);
}

} // namespace

bool foldsPair(OutputDirectory& directory, const std::string& entry, const std::string& other) {
    holdSignals();
    bool shortened = false;
    std::string probe;
    intptr_t file = -1;
    int error = tryFreeNames(entry, directory.longestName, TEMPORARY_SUFFIX, [&](const std::string& free, bool cut) {
        shortened = cut;
        probe = free;
        return cut ? 0 : directory.calls->create(directory.folder, probe, true, file);
    });
    // a name too long to carry the pair, or a directory where nothing can
    // be made: the directory's own rule
    bool folded = true;
    if (error == 0 && !shortened) {
        closeFile(file);
        std::string otherProbe = other + probe.substr(entry.size());
        EntryFacts made;
        EntryFacts found;
        folded = directory.calls->stat(directory.folder, probe, made) == 0 &&
                 directory.calls->stat(directory.folder, otherProbe, found) == 0 && found.type != ENTRY_NONE &&
                 (sameFile(made, found) || sameContentAndTimes(made, found));
        (void)directory.calls->remove(directory.folder, probe);
    }
    releaseSignals();
    return folded;
}

bool foldsCase(OutputDirectory& directory) {
    int known = directory.caseRule.load();
    if (known != CASE_UNKNOWN)
        return known == CASE_FOLDED;
    // signals wait while the probe exists, so that none can strand it
    holdSignals();
    std::string name;
    intptr_t file = -1;
    int error = tryFreeNames("", directory.longestName, TEMPORARY_SUFFIX, [&](const std::string& free, bool) {
        name = free;
        return directory.calls->create(directory.folder, name, true, file);
    });
    EntryFacts made;
    EntryFacts found;
    // threads that ask at once each make a probe of their own, and find
    // the same
    int rule = CASE_KEPT;
    if (error == 0) {
        closeFile(file);
        bool looked = directory.calls->stat(directory.folder, name, made) == 0 &&
                      directory.calls->stat(directory.folder, upperAscii(name), found) == 0;
        bool folded = found.type != ENTRY_NONE && (sameFile(made, found) || sameContentAndTimes(made, found));
        rule = looked && folded ? CASE_FOLDED : CASE_KEPT;
        (void)directory.calls->remove(directory.folder, name);
    }
    releaseSignals();
    directory.caseRule.store(rule);
    return rule == CASE_FOLDED;
}

bool sameEntry(OutputDirectory& first, const std::string& entry, OutputDirectory& second, const std::string& other) {
    if (!sameDirectory(first, second))
        return false;
    if (entry == other)
        return true;
    if (foldCase(entry) != foldCase(other))
        return false;
    EntryFacts one;
    EntryFacts two;
    if (first.calls->stat(first.folder, entry, one) != 0 || first.calls->stat(first.folder, other, two) != 0)
        return foldsCase(first);
    if (one.type != ENTRY_NONE && two.type != ENTRY_NONE)
        return existsAsOne(first, one, two);
    // the file system found a file under one spelling and none under the
    // other: it tells them apart
    if (one.type != ENTRY_NONE || two.type != ENTRY_NONE)
        return false;
    // every file system that folds case folds ASCII letters; beyond them
    // each has a table of its own, so the pair is asked of it
    return foldsCase(first) && (asciiCaseVariants(entry, other) || foldsPair(first, entry, other));
}

RecordingFile lookUpRecording(const std::string& recording) {
    RecordingFile file;
    file.path = recording;
    // standard input redirected from a file: that file, by identity alone
    if (recording == STANDARD_INPUT) {
        FileIdentity input;
        file.found = identifyStandardInput(input);
        file.facts.device = input.device;
        file.facts.inode = input.file;
        return file;
    }
    file.found = pathFacts(recording, file.facts) == 0;
    return file;
}

bool sameRecording(const RecordingFile& first, const RecordingFile& second) {
    return first.found && second.found &&
           (sameFile(first.facts, second.facts) ||
            (sameContentAndTimes(first.facts, second.facts) && spellOneFile(first.path, second.path)));
}

namespace {

// The same for the facts of what stands at entry, looked up already.
bool isRecordingFileAs(const RecordingFile& recording, OutputDirectory& directory, const std::string& entry,
                       const EntryFacts& facts) {
    if (!recording.found || facts.type == ENTRY_NONE)
        return false;
    if (sameFile(facts, recording.facts))
        return true;
    return sameContentAndTimes(facts, recording.facts) &&
           spellOneFile(pathIn(directory.folder.path, entry), recording.path);
}

} // namespace

bool isRecordingFile(const RecordingFile& recording, OutputDirectory& directory, const std::string& entry) {
    EntryFacts facts;
    return recording.found && directory.calls->stat(directory.folder, entry, facts) == 0 &&
           isRecordingFileAs(recording, directory, entry, facts);
}

bool checkRecordingIsNoOutput(const std::string& recording, const OutputSet& set, MessageLog& log) {
    // an output that does not exist yet is no recording
    if (std::none_of(set.files, set.files + set.count,
                     [](const OutputFile& output) { return output.targetFacts.type != ENTRY_NONE; }))
        return true;
    RecordingFile file = lookUpRecording(recording);
    // what stands at each output was looked up as it was added
    for (std::size_t i = 0; i < set.count; i++) {
        const OutputFile& output = set.files[i];
        if (isRecordingFileAs(file, *output.directory, output.entry, output.targetFacts)) {
            reportProblem(set.files[i].name, "is the recording being converted; not replaced", log);
            return false;
        }
    }
    return true;
}

bool checkOutputsAreDistinct(const OutputSet& set, MessageLog& log) {
    for (std::size_t i = 1; i < set.count; i++) {
        const OutputFile& later = set.files[i];
        for (std::size_t k = 0; k < i; k++) {
            const OutputFile& first = set.files[k];
            if (sameEntry(*first.directory, first.entry, *later.directory, later.entry)) {
                reportProblem(later.name, "is the same file as " + first.name + "; neither is replaced", log);
                return false;
            }
        }
    }
    return true;
}
