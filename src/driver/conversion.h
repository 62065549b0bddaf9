// The conversion run: a GIR recording in, output.gmv (and output.gst,
// output.srm when the recording carries them) out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/output_names.h"
#include "driver/output_set.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"

constexpr int EXIT_USAGE = 255;

// What one conversion reads and writes; the defaults are those of a run
// without options.
struct ConversionSettings {
    std::string recording;
    std::string outputName; // as -o gave it; empty without
    std::string moviePath = MOVIE_PATH;
    std::string saveStatePath = SAVE_STATE_PATH;
    std::string sramPath = SRAM_PATH;
    bool sync = true; // outputs reach the disk before they replace anything
    uint32_t rerecords = 0;
    std::optional<std::string> comment; // at most GMV_COMMENT_SIZE bytes; none: the writer's own
    const OutputSetCalls* fileCalls = &OUTPUT_SET_SYSTEM_CALLS; // a test's own, to make them fail
    unsigned jobs = 0; // threads a batch converts with; 0: one per usable processor
};

// Converts settings.recording into the temporary files of set, begun here
// in directories, and leaves reader closed, telling how the frames ended:
// all is written and closed, nothing is synced or replaced. The set must be
// watched (watchOutputSets). False after a message, with nothing left
// behind.
bool prepareConversion(const ConversionSettings& settings, OutputDirectories& directories, OutputSet& set,
                       RecordingReader& reader);

// Once a recording's outputs are in place: warns, and returns true, when
// its frames were short or damaged.
bool warnAboutFrames(const std::string& recording, const RecordingReader& reader);

// Converts settings.recording into the three output paths, as one output
// set (output_set.h): all are replaced, or none. Returns the exit status: 0
// done, 1 failed (one line on standard error).
int convertRecording(const ConversionSettings& settings);
