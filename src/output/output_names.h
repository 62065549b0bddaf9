// Every name girconv gives a file: the table of a recording's outputs, with
// their names without -o and the extensions that -o's stem takes, and the
// suffixes of the files a run makes beside an output until the set is
// replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gir/gir_reader.h"

// A recording's outputs, in the order a set adds them: the movie first, the
// main one, which replaces its earlier file last.
enum OutputRole : std::size_t { OUTPUT_MOVIE, OUTPUT_SRAM, OUTPUT_SAVE_STATE, OUTPUT_ROLE_COUNT };

struct OutputKind {
    const char* extension;   // after -o's stem, or a batch's
    const char* defaultName; // without -o
    uint32_t flag;           // the header's flag that calls for it; 0: always made
    const char* words;       // what -v calls it beside the movie
};

constexpr OutputKind OUTPUT_KINDS[OUTPUT_ROLE_COUNT] = {
    {".gmv", "output.gmv", 0, nullptr},
    {".srm", "output.srm", GIR_FLAG_SRAM, "SRAM"},
    {".gst", "output.gst", GIR_FLAG_SAVESTATE, "save state"},
};

constexpr const char* MOVIE_PATH = OUTPUT_KINDS[OUTPUT_MOVIE].defaultName;
constexpr const char* SAVE_STATE_PATH = OUTPUT_KINDS[OUTPUT_SAVE_STATE].defaultName;
constexpr const char* SRAM_PATH = OUTPUT_KINDS[OUTPUT_SRAM].defaultName;
constexpr const char* MOVIE_EXTENSION = OUTPUT_KINDS[OUTPUT_MOVIE].extension;

// an output's new content, and the earlier file kept until the new set is in
// place; a crash can leave either
constexpr const char* TEMPORARY_SUFFIX = ".tmp";
constexpr const char* COPY_SUFFIX = ".bak";
