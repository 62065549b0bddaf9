// A batch: names each recording's outputs, refuses those that clash, then
// converts the others in groups whose sets reach the disk and their places
// together, and counts what became of them.
#include "driver/batch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "driver/messages.h"
#include "driver/output_set.h"
#include "driver/outputs.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

// Recordings written before their sets are synced and replaced together:
// a group's files reach the disk in one pass, and its directory is synced
// once. Each pending set holds its files open.
constexpr std::size_t GROUP_SIZE = 32;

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

// The progress line, on a terminal only, once the batch has run a second.
struct Progress {
    bool shown = false; // on a terminal
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn{};
};

void tellProgress(Progress& progress, std::size_t done, std::size_t total, const std::string& current) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::now();
    if (!progress.shown || now - progress.started < 1s || now - progress.drawn < 100ms)
        return;
    progress.drawn = now;
    showProgress("girconv: " + std::to_string(done) + "/" + std::to_string(total) + " " + current);
}

struct Counts {
    std::size_t converted = 0;
    std::size_t warned = 0;
    std::size_t failed = 0;
};

// The sets of a group, written and waiting; each recording's name for its
// warnings.
struct Group {
    PreparedConversion pending[GROUP_SIZE];
    const std::string* recordings[GROUP_SIZE] = {};
    std::size_t count = 0;
};

// Syncs the group's files (each was started when it was written), then
// replaces the sets, then syncs the directory once; a set that fails is
// told and abandoned, and the others go on.
void commitGroup(Group& group, OutputDirectories& directories, bool sync, Counts& counts) {
    bool ok[GROUP_SIZE] = {};
    for (std::size_t k = 0; k < group.count; k++)
        ok[k] = !sync || syncOutputSet(group.pending[k].set);
    unsigned long messages[GROUP_SIZE] = {};
    holdSignals();
    for (std::size_t k = 0; k < group.count; k++) {
        messages[k] = messagesPrinted();
        ok[k] = ok[k] && replaceOutputSet(group.pending[k].set);
        messages[k] = messagesPrinted() - messages[k];
    }
    unsigned long before = messagesPrinted();
    if (sync)
        syncOutputDirectories(directories);
    bool directoryWarned = messagesPrinted() != before;
    releaseSignals();
    for (std::size_t k = 0; k < group.count; k++) {
        PreparedConversion& pending = group.pending[k];
        if (!ok[k]) {
            abandonOutputSet(pending.set);
            counts.failed++;
            continue;
        }
        endOutputSet(pending.set);
        counts.converted++;
        bool warned = warnAboutFrames(*group.recordings[k], pending.reader);
        counts.warned += warned || messages[k] != 0 || directoryWarned ? 1 : 0;
        tellConverted(*group.recordings[k], pending);
    }
    group.count = 0;
}

} // namespace

int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 const std::vector<std::string>& recordings) {
    if (!checkDirectory(directory))
        return 1;
    // a message into a closed pipe after the last set fails like any other
    // write, as it does during the batch
    ignoreClosedPipe();
    std::vector<bool> refused = refuseClashes(settings, directory, recordings);

    // one directory, opened and locked once for the whole batch
    OutputDirectories directories;
    auto group = std::make_unique<Group>();
    Progress progress;
    progress.shown = isTerminal(stderr);
    Counts counts;
    for (std::size_t i = 0; i < recordings.size(); i++) {
        tellProgress(progress, i, recordings.size(), recordings[i]);
        if (refused[i]) {
            counts.failed++;
            continue;
        }
        // every recording is read as the first of a process would be
        resetPadTable();
        PreparedConversion& pending = group->pending[group->count];
        if (!prepareConversion(entrySettings(settings, directory, recordings[i]), directories, pending)) {
            counts.failed++;
            continue;
        }
        if (settings.sync)
            startSyncingOutputSet(pending.set);
        group->recordings[group->count++] = &recordings[i];
        if (group->count == GROUP_SIZE)
            commitGroup(*group, directories, settings.sync, counts);
    }
    commitGroup(*group, directories, settings.sync, counts);
    releaseOutputDirectories(directories);
    clearProgress();
    // -q keeps the counts of a batch that failed
    if (recordings.size() > 1)
        (counts.failed != 0 ? printMessage : printNotice)(
            "girconv: " + std::to_string(counts.converted) + " converted (" + std::to_string(counts.warned) +
            " with warnings), " + std::to_string(counts.failed) + " failed");
    return counts.failed == 0 ? 0 : 1;
}
