// Every name girconv gives a file: the table of a recording's outputs, with
// their names without -o and the extensions that -o's stem takes, the names
// a batch gives them, and the suffixes of the files a run makes beside an
// output until the set is replaced.
#pragma once

#include <cstddef>
#include <string>

// A recording's outputs, in the order a set adds them: the movie first, the
// main one, which replaces its earlier file last.
enum OutputRole : std::size_t { OUTPUT_MOVIE, OUTPUT_SRAM, OUTPUT_SAVE_STATE, OUTPUT_ROLE_COUNT };

struct OutputKind {
    const char* extension;   // after -o's stem, or a batch's
    const char* defaultName; // without -o
    const char* words;       // what -v calls it beside the movie
};

constexpr OutputKind OUTPUT_KINDS[OUTPUT_ROLE_COUNT] = {
    {".gmv", "output.gmv", nullptr},
    {".srm", "output.srm", "SRAM"},
    {".gst", "output.gst", "save state"},
};

constexpr const char* MOVIE_PATH = OUTPUT_KINDS[OUTPUT_MOVIE].defaultName;
constexpr const char* SAVE_STATE_PATH = OUTPUT_KINDS[OUTPUT_SAVE_STATE].defaultName;
constexpr const char* SRAM_PATH = OUTPUT_KINDS[OUTPUT_SRAM].defaultName;
constexpr const char* MOVIE_EXTENSION = OUTPUT_KINDS[OUTPUT_MOVIE].extension;

// an output's new content, and the earlier file kept until the new set is in
// place; a crash can leave either
constexpr const char* TEMPORARY_SUFFIX = ".tmp";
constexpr const char* COPY_SUFFIX = ".bak";

// Names every output after stem: stem + each kind's extension.
void nameOutputsAfter(const std::string& stem, std::string (&outputs)[OUTPUT_ROLE_COUNT]);

// Names the movie and puts the save state and SRAM beside it, with the
// movie's stem: "runs/level1.gmv" and "runs/level1" both give
// runs/level1.gmv, runs/level1.gst and runs/level1.srm.
void nameOutputs(const std::string& movie, std::string (&outputs)[OUTPUT_ROLE_COUNT]);

// The name a batch gives a recording's outputs: its file name without
// .gir, .giz, .gz or .gir.gz (any case), else without its last extension;
// "runs/take.gir.gz" gives "take".
std::string recordingStem(const std::string& recording);
