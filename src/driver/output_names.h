// Every name girconv gives a file: the outputs' names without -o, the
// extensions that -o's stem takes, and the suffixes of the files a run
// makes beside an output until the set is replaced.
#pragma once

constexpr const char* MOVIE_PATH = "output.gmv";
constexpr const char* SAVE_STATE_PATH = "output.gst";
constexpr const char* SRAM_PATH = "output.srm";

constexpr const char* MOVIE_EXTENSION = ".gmv";
constexpr const char* SAVE_STATE_EXTENSION = ".gst";
constexpr const char* SRAM_EXTENSION = ".srm";

// an output's new content, and the earlier file kept until the new set is in
// place; a crash can leave either
constexpr const char* TEMPORARY_SUFFIX = ".tmp";
constexpr const char* COPY_SUFFIX = ".bak";
