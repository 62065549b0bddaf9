// The conversion run: a GIR recording in, output.gmv (and output.gst,
// output.srm when the recording carries them) out.
#pragma once

#include <cstdint>
#include <string>

#include "driver/output_names.h"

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
};

// Converts settings.recording into the three output paths, as one output
// set (output_set.h): all are replaced, or none. Returns the exit status: 0
// done, 1 failed (one line on standard error).
int convertRecording(const ConversionSettings& settings);
