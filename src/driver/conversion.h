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
};

// A recording converted into the temporary files of its output set, not
// yet put in place. It must not move while the set is open: the signal
// handler finds the set by its address.
struct PreparedConversion {
    OutputSet set;
    RecordingReader reader; // closed; tells how the frames ended
    std::string movie;      // its name, and what came beside it, for -v
    bool saveState = false;
    bool sram = false;
};

// Converts settings.recording into the temporary files of prepared.set,
// whose directories directories holds: all is written and closed, nothing
// is synced or replaced. False after a message, with nothing left behind.
bool prepareConversion(const ConversionSettings& settings, OutputDirectories& directories,
                       PreparedConversion& prepared);

// Once a recording's outputs are in place: warns, and returns true, when
// its frames were short or damaged.
bool warnAboutFrames(const std::string& recording, const RecordingReader& reader);

// With -v, once a recording's outputs are in place: tells the movie's name,
// its frames and the files beside it.
void tellConverted(const std::string& recording, const PreparedConversion& prepared);

// Converts settings.recording into the three output paths, as one output
// set (output_set.h): all are replaced, or none. Returns the exit status: 0
// done, 1 failed (one line on standard error).
int convertRecording(const ConversionSettings& settings);
