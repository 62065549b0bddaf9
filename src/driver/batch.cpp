// A batch: names each recording's outputs, refuses those that clash, then
// converts the others in groups whose sets reach the disk and their places
// together, and counts what became of them.
#include "driver/batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "driver/messages.h"
#include "driver/output_set.h"
#include "driver/outputs.h"
#include "driver/run.h"
#include "driver/sameness.h"
#include "platform/platform.h"

namespace {

// One recording's settings, its outputs named after it in directory.
ConversionSettings entrySettings(const ConversionSettings& settings, const std::string& directory,
                                 const std::string& recording) {
    ConversionSettings entry = settings;
    std::string stem = pathIn(directory, recordingStem(recording));
    entry.recording = recording;
    for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT; role++)
        entry.outputs[role] = stem + OUTPUT_KINDS[role].extension;
    // the batch compared every output with every other before
    entry.checkedAhead = true;
    return entry;
}

// What becomes of a recording before any is converted.
enum Verdict {
    CONVERT,
    REFUSED,  // told why; counts as failed
    REPEATED, // the same file as a recording before it, converted once
};

// A key and what it belongs to, sorted by key.
struct Keyed {
    uint64_t key;
    std::size_t index;
    bool operator<(const Keyed& other) const {
        return key != other.key ? key < other.key : index < other.index;
    }
};

// Mixes value into seed, as boost's hash_combine does, in 64 bits on every
// system.
uint64_t combined(uint64_t seed, uint64_t value) {
    return seed ^ (value * 0xff51afd7ed558ccdu + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2));
}

// Equal for one file, however it was reached or spelled.
uint64_t factsKey(const EntryFacts& facts) {
    return combined(combined(combined(facts.size, uint64_t(facts.modified)), uint64_t(facts.changed)), facts.type);
}

// Calls same(first, later) for every two items of equal key, first sorted
// before later, until it is true for later: each is paired with one that
// came before it at most.
template <typename Same> void forEqualKeys(std::vector<Keyed>& keys, Same same) {
    std::sort(keys.begin(), keys.end());
    for (std::size_t end = 0, start = 0; start < keys.size(); start = end) {
        for (end = start + 1; end < keys.size() && keys[end].key == keys[start].key; end++) {
        }
        for (std::size_t later = start + 1; later < end; later++) {
            for (std::size_t first = start; first < later && !same(keys[first].index, keys[later].index); first++) {
            }
        }
    }
}

// Where one output of a recording would go: its final target.
// A few words for each output of the batch: its name as given is made
// again from the recording when a message needs it.
struct Target {
    OutputDirectory* directory;
    std::string entry;
    uint32_t recording;
    uint8_t role;
    bool exists;  // a file stood there when it was resolved
    uint64_t key; // factsKey of that file
};

// Two recordings whose outputs are one file, told in the order of the
// later recording.
struct Clash {
    std::size_t later;
    std::size_t first;
    std::string file;
    std::string what;
    bool operator<(const Clash& other) const {
        return later != other.later ? later < other.later : first < other.first;
    }
};

// Every output of every recording, resolved to its final target as the
// conversion will: a link followed, another directory opened and held.
// The save state and SRAM count whether or not the recording has their
// blocks: its header is read only when it is converted. A recording with
// an output that cannot be resolved is refused, told once by addOutput.
std::vector<Target> resolveTargets(const ConversionSettings& settings, const std::string& directory,
                                   const std::vector<std::string>& recordings, OutputDirectories& directories,
                                   std::vector<Verdict>& verdicts) {
    std::vector<Target> targets;
    // grown at once, not by doubling: its peak is the batch's
    targets.reserve(recordings.size() * OUTPUT_ROLE_COUNT);
    OutputSet sets[1];
    OutputSet& set = sets[0];
    watchOutputSets(sets, 1);
    for (std::size_t i = 0; i < recordings.size(); i++) {
        if (verdicts[i] != CONVERT)
            continue;
        ConversionSettings entry = entrySettings(settings, directory, recordings[i]);
        beginOutputSet(directories, set);
        for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT; role++) {
            if (addOutput(set, entry.outputs[role], role) < 0) {
                verdicts[i] = REFUSED;
                break;
            }
        }
        for (std::size_t k = 0; k < set.count && verdicts[i] == CONVERT; k++) {
            const OutputFile& file = set.files[k];
            bool exists = file.targetFacts.type != ENTRY_NONE;
            targets.push_back({file.directory, file.entry, uint32_t(i), uint8_t(file.role), exists,
                               exists ? factsKey(file.targetFacts) : 0});
        }
        abandonOutputSet(set);
    }
    unwatchOutputSets(sets);
    return targets;
}

// Marks each recording that is a file named before it as repeated; returns
// the others that were found, sorted by what they are.
std::vector<Keyed> markRepeated(const std::vector<RecordingFile>& files, std::vector<Verdict>& verdicts) {
    std::vector<Keyed> keys;
    for (std::size_t i = 0; i < files.size(); i++) {
        if (files[i].found)
            keys.push_back({factsKey(files[i].facts), i});
    }
    forEqualKeys(keys, [&](std::size_t first, std::size_t later) {
        if (verdicts[first] == REPEATED || !sameRecording(files[first], files[later]))
            return false;
        verdicts[later] = REPEATED;
        return true;
    });
    std::vector<Keyed> kept;
    for (const Keyed& keyed : keys) {
        if (verdicts[keyed.index] != REPEATED)
            kept.push_back(keyed);
    }
    return kept;
}

// The output a target is, named as the batch names it.
std::string nameOf(const Target& target, const ConversionSettings& settings, const std::string& directory,
                   const std::vector<std::string>& recordings) {
    return entrySettings(settings, directory, recordings[target.recording]).outputs[target.role];
}

// Two targets that are one file: told by the later recording, or by the
// recording whose own outputs they both are.
Clash clashOf(const Target& one, const Target& other, const ConversionSettings& settings, const std::string& directory,
              const std::vector<std::string>& recordings) {
    std::string oneName = nameOf(one, settings, directory, recordings);
    std::string otherName = nameOf(other, settings, directory, recordings);
    if (one.recording == other.recording)
        return {one.recording, one.recording, otherName, "is the same file as " + oneName + "; neither is replaced"};
    bool oneFirst = one.recording < other.recording;
    const Target& earlier = oneFirst ? one : other;
    const Target& latter = oneFirst ? other : one;
    const std::string& earlierName = oneFirst ? oneName : otherName;
    const std::string& latterName = oneFirst ? otherName : oneName;
    if (foldCase(earlierName) == foldCase(latterName))
        return {latter.recording, earlier.recording, recordings[latter.recording],
                "has the same outputs as " + recordings[earlier.recording] + " (" +
                    entrySettings(settings, directory, recordings[latter.recording]).outputs[OUTPUT_MOVIE] +
                    "); neither is converted"};
    return {latter.recording, earlier.recording, latterName,
            "is the same file as " + earlierName + " (an output of " + recordings[earlier.recording] +
                "); neither is converted"};
}

// Refuses the recordings whose outputs are one file, each pair told once.
void refuseSharedTargets(const ConversionSettings& settings, const std::string& directory,
                         const std::vector<std::string>& recordings, const std::vector<Target>& targets,
                         std::vector<Verdict>& verdicts) {
    std::vector<Keyed> names;
    names.reserve(targets.size());
    for (std::size_t t = 0; t < targets.size(); t++) {
        const EntryFacts& held = targets[t].directory->facts;
        uint64_t name = std::hash<std::string>{}(foldCase(targets[t].entry));
        names.push_back({combined(combined(name, held.device), held.inode), t});
    }
    std::vector<Clash> clashes;
    forEqualKeys(names, [&](std::size_t first, std::size_t later) {
        const Target& one = targets[first];
        const Target& other = targets[later];
        if (!sameEntry(*one.directory, one.entry, *other.directory, other.entry))
            return false;
        clashes.push_back(clashOf(one, other, settings, directory, recordings));
        return true;
    });
    std::sort(clashes.begin(), clashes.end());
    for (const Clash& clash : clashes) {
        if (verdicts[clash.later] == REFUSED && verdicts[clash.first] == REFUSED)
            continue;
        verdicts[clash.later] = verdicts[clash.first] = REFUSED;
        reportProblem(clash.file, clash.what);
    }
}

// Refuses each recording whose output would replace another recording,
// with that recording; each pair told once.
void refuseTargetsThatAreRecordings(const ConversionSettings& settings, const std::string& directory,
                                    const std::vector<std::string>& recordings, const std::vector<RecordingFile>& files,
                                    const std::vector<Keyed>& byFacts, const std::vector<Target>& targets,
                                    std::vector<Verdict>& verdicts) {
    for (const Target& target : targets) {
        if (verdicts[target.recording] == REFUSED || !target.exists)
            continue;
        uint64_t key = target.key;
        for (auto found = std::lower_bound(byFacts.begin(), byFacts.end(), Keyed{key, 0});
             found != byFacts.end() && found->key == key; found++) {
            std::size_t other = found->index;
            // its own recording is refused as in a single run, by
            // prepareConversion; a recording refused already is still
            // not to be replaced
            if (other == target.recording || !isRecordingFile(files[other], *target.directory, target.entry))
                continue;
            verdicts[target.recording] = verdicts[other] = REFUSED;
            reportProblem(recordings[target.recording],
                          "its output " + nameOf(target, settings, directory, recordings) +
                              " would replace the recording " + recordings[other] + "; neither is converted");
            break;
        }
    }
}

// Two recordings whose outputs are one file, or one whose outputs would
// replace another recording: neither is converted, whichever came first.
// A recording named twice, through a link or another spelling too, is
// converted once. Each name is resolved and looked up as the conversion
// will, in directories held open for this check.
std::vector<Verdict> refuseClashes(const ConversionSettings& settings, const std::string& directory,
                                   const std::vector<std::string>& recordings) {
    std::vector<Verdict> verdicts(recordings.size(), CONVERT);
    std::vector<RecordingFile> files;
    files.reserve(recordings.size());
    for (const std::string& recording : recordings)
        files.push_back(describeRecording(recording));
    std::vector<Keyed> byFacts = markRepeated(files, verdicts);
    OutputDirectories directories;
    directories.calls = settings.fileCalls;
    directories.namesToResolve = recordings.size() * OUTPUT_ROLE_COUNT;
    std::vector<Target> targets = resolveTargets(settings, directory, recordings, directories, verdicts);
    refuseSharedTargets(settings, directory, recordings, targets, verdicts);
    refuseTargetsThatAreRecordings(settings, directory, recordings, files, byFacts, targets, verdicts);
    releaseOutputDirectories(directories);
    return verdicts;
}

} // namespace

int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 const std::vector<std::string>& recordings) {
    if (!checkDirectory(directory))
        return 1;
    std::vector<Verdict> verdicts = refuseClashes(settings, directory, recordings);
    // a recording named again is left out, converted and counted once
    std::vector<std::size_t> kept;
    std::vector<bool> refused;
    for (std::size_t i = 0; i < recordings.size(); i++) {
        if (verdicts[i] == REPEATED)
            continue;
        kept.push_back(i);
        refused.push_back(verdicts[i] == REFUSED);
    }
    RunPlan plan;
    plan.count = kept.size();
    plan.entry = [&](std::size_t i) { return entrySettings(settings, directory, recordings[kept[i]]); };
    plan.name = [&](std::size_t i) { return recordings[kept[i]]; };
    plan.refused = refused;
    plan.jobs = settings.jobs != 0 ? settings.jobs : usableProcessors();
    plan.countsLine = recordings.size() > 1;
    plan.sync = settings.sync;
    plan.fileCalls = settings.fileCalls;
    return runConversions(plan);
}
