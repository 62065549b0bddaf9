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
#include "platform/platform.h"

namespace {

// One recording's settings, its outputs named after it in directory.
ConversionSettings entrySettings(const ConversionSettings& settings, const std::string& directory,
                                 const std::string& recording) {
    ConversionSettings entry = settings;
    std::string stem = pathIn(directory, recordingStem(recording));
    entry.recording = recording;
    entry.moviePath = stem + MOVIE_EXTENSION;
    entry.saveStatePath = stem + SAVE_STATE_EXTENSION;
    entry.sramPath = stem + SRAM_EXTENSION;
    return entry;
}

// A key and the recording it belongs to, sorted by key: a few bytes for
// each recording of the batch, however long its name.
struct Keyed {
    uint64_t key;
    uint64_t second;
    std::size_t index;
    bool operator<(const Keyed& other) const {
        return key != other.key         ? key < other.key
               : second != other.second ? second < other.second
                                        : index < other.index;
    }
};

void refuse(std::vector<bool>& refused, std::size_t first, std::size_t second, const std::string& recording,
            const std::string& what) {
    refused[first] = refused[second] = true;
    reportProblem(recording, what + "; neither is converted");
}

// Two recordings with the same outputs, or one whose outputs would replace
// another recording: neither is converted, whichever came first.
std::vector<bool> refuseClashes(const ConversionSettings& settings, const std::string& directory,
                                const std::vector<std::string>& recordings) {
    std::vector<bool> refused(recordings.size(), false);
    auto movieOf = [&](std::size_t i) {
        return comparableName(entrySettings(settings, directory, recordings[i]).moviePath);
    };
    std::vector<Keyed> names;
    names.reserve(recordings.size());
    for (std::size_t i = 0; i < recordings.size(); i++)
        names.push_back({std::hash<std::string>{}(movieOf(i)), 0, i});
    std::sort(names.begin(), names.end());
    for (std::size_t at = 0; at < names.size(); at++) {
        // the first of a run of equal hashes that has the same name
        for (std::size_t before = at; before > 0 && names[before - 1].key == names[at].key; before--) {
            std::size_t first = names[before - 1].index;
            std::size_t later = names[at].index;
            if (movieOf(first) != movieOf(later))
                continue;
            if (first > later)
                std::swap(first, later);
            refuse(refused, first, later, recordings[later],
                   "has the same outputs as " + recordings[first] + " (" +
                       entrySettings(settings, directory, recordings[later]).moviePath + ")");
            break;
        }
    }

    std::vector<Keyed> files;
    files.reserve(recordings.size());
    for (std::size_t i = 0; i < recordings.size(); i++) {
        FileIdentity identity;
        if (identifyFile(recordings[i], identity))
            files.push_back({identity.device, identity.file, i});
    }
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < recordings.size(); i++) {
        ConversionSettings entry = entrySettings(settings, directory, recordings[i]);
        for (const std::string* output : {&entry.moviePath, &entry.saveStatePath, &entry.sramPath}) {
            FileIdentity identity;
            if (!identifyFile(*output, identity))
                continue;
            auto found = std::lower_bound(files.begin(), files.end(), Keyed{identity.device, identity.file, 0});
            // its own recording is refused as in a single run, by
            // prepareConversion; a pair already refused is told once
            if (found == files.end() || found->key != identity.device || found->second != identity.file ||
                found->index == i || (refused[i] && refused[found->index]))
                continue;
            refuse(refused, i, found->index, recordings[i],
                   "its output " + *output + " would replace the recording " + recordings[found->index]);
            break;
        }
    }
    return refused;
}

} // namespace

int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 const std::vector<std::string>& recordings) {
    if (!checkDirectory(directory))
        return 1;
    RunPlan plan;
    plan.count = recordings.size();
    plan.entry = [&](std::size_t i) { return entrySettings(settings, directory, recordings[i]); };
    plan.name = [&](std::size_t i) { return recordings[i]; };
    plan.refused = refuseClashes(settings, directory, recordings);
    plan.jobs = settings.jobs != 0 ? settings.jobs : usableProcessors();
    plan.countsLine = recordings.size() > 1;
    plan.sync = settings.sync;
    plan.fileCalls = settings.fileCalls;
    return runConversions(plan);
}
