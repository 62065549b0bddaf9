// What a run is asked to do, as the command line says it: a unit below
// the command line reads it without taking in the units above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output/output_names.h"
#include "output/output_set.h"

constexpr int EXIT_USAGE = 255;

// What one conversion reads and writes; the defaults are those of a run
// without options.
struct ConversionSettings {
    std::string recording;
    std::string outputName;                                                            // as -o gave it; empty without
    std::string outputs[OUTPUT_ROLE_COUNT] = {MOVIE_PATH, SRAM_PATH, SAVE_STATE_PATH}; // by OutputRole
    bool sync = true; // outputs reach the disk before they replace anything
    uint32_t rerecords = 0;
    std::optional<std::string> comment; // at most GMV_COMMENT_SIZE bytes; none: the writer's own
    const OutputSetCalls* fileCalls = &OUTPUT_SET_SYSTEM_CALLS; // a test's own, to make them fail
    unsigned jobs = 0;         // threads a batch converts with; 0: one per usable processor
    bool checkedAhead = false; // its outputs were compared with one another before
};
