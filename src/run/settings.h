// What the user asked a run to do, as the command line says it; the run's
// own facts (its threads, its file calls, what its batch checked ahead)
// are in its plan (run.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output/output_names.h"

constexpr int EXIT_USAGE = 255;

// The defaults are those of a run without options.
struct ConversionSettings {
    std::string recording;
    std::string outputName;                                                            // as -o gave it; empty without
    std::string outputs[OUTPUT_ROLE_COUNT] = {MOVIE_PATH, SRAM_PATH, SAVE_STATE_PATH}; // by OutputRole
    bool sync = true; // outputs reach the disk before they replace anything
    uint32_t rerecords = 0;
    std::optional<std::string> comment; // at most GMV_COMMENT_SIZE bytes; none: the writer's own
    unsigned jobs = 0;                  // threads to convert with; 0: one per usable processor
    // gzip data through the faster inflater first, where the build has one;
    // false: zlib alone, whose results the faster one must give
    bool fastInflate = true;
};
