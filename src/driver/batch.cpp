// A batch: names each recording's outputs, refuses those that clash, then
// converts the others one after another and counts what became of them.
#include "driver/batch.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "driver/messages.h"
#include "driver/outputs.h"
#include "platform/platform.h"

namespace {

struct BatchEntry {
    ConversionSettings settings;
    bool refused = false; // its outputs clash with another recording's
};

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

// Two recordings with the same outputs, or one whose outputs would replace
// another recording: neither is converted, whichever came first.
void refuseClashes(std::vector<BatchEntry>& entries) {
    std::unordered_map<std::string, std::size_t> byMovie;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const ConversionSettings& settings = entries[i].settings;
        auto [first, added] = byMovie.emplace(comparableName(settings.moviePath), i);
        if (added)
            continue;
        entries[first->second].refused = entries[i].refused = true;
        reportProblem(settings.recording, "has the same outputs as " + entries[first->second].settings.recording +
                                              " (" + settings.moviePath + "); neither is converted");
    }

    std::map<std::pair<uint64_t, uint64_t>, std::size_t> byFile;
    for (std::size_t i = 0; i < entries.size(); i++) {
        FileIdentity identity;
        if (identifyFile(entries[i].settings.recording, identity))
            byFile.emplace(std::pair{identity.device, identity.file}, i);
    }
    for (std::size_t i = 0; i < entries.size(); i++) {
        const ConversionSettings& settings = entries[i].settings;
        for (const std::string* output : {&settings.moviePath, &settings.saveStatePath, &settings.sramPath}) {
            FileIdentity identity;
            if (!identifyFile(*output, identity))
                continue;
            auto found = byFile.find(std::pair{identity.device, identity.file});
            // its own recording is refused as in a single run, by checkOutputs
            if (found == byFile.end() || found->second == i)
                continue;
            entries[found->second].refused = entries[i].refused = true;
            reportProblem(settings.recording, "its output " + *output + " would replace the recording " +
                                                  entries[found->second].settings.recording +
                                                  "; neither is converted");
            break;
        }
    }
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

} // namespace

int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 const std::vector<std::string>& recordings) {
    if (!checkDirectory(directory))
        return 1;
    // a message into a closed pipe between two conversions fails like any
    // other write, as it does during one
    ignoreClosedPipe();

    std::vector<BatchEntry> entries;
    entries.reserve(recordings.size());
    for (const std::string& recording : recordings)
        entries.push_back({entrySettings(settings, directory, recording)});
    refuseClashes(entries);

    Progress progress;
    progress.shown = isTerminal(stderr);
    std::size_t converted = 0, warned = 0, failed = 0;
    for (std::size_t i = 0; i < entries.size(); i++) {
        tellProgress(progress, i, entries.size(), entries[i].settings.recording);
        if (entries[i].refused) {
            failed++;
            continue;
        }
        unsigned long messages = messagesPrinted();
        if (convertRecording(entries[i].settings) != 0) {
            failed++;
            continue;
        }
        converted++;
        warned += messagesPrinted() != messages ? 1 : 0;
    }
    clearProgress();
    if (entries.size() > 1)
        printMessage("girconv: " + std::to_string(converted) + " converted (" + std::to_string(warned) +
                     " with warnings), " + std::to_string(failed) + " failed");
    return failed == 0 ? 0 : 1;
}
