// The conversion run: a GIR recording in, output.gmv (and output.gst,
// output.srm when the recording carries them) out.
#pragma once

#include <cstdint>
#include <string>

#include "gmv/movie_writer.h"

constexpr const char* SAVE_STATE_PATH = "output.gst";
constexpr const char* SRAM_PATH = "output.srm";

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
// set (output_set.h): all are replaced, or none. Returns the exit status: 0 done, 1 failed (one line on standard
// error).
int convertRecording(const ConversionSettings& settings);

// Runs girconv's command line (command_line.cpp): converts the recording it
// names, or does what its options ask. Returns the exit status: 0 done (a
// warning on standard error when frames were missing), 1 failed (one line on
// standard error), EXIT_USAGE when the command line is wrong.
int runConversion(int argc, char** argv);
