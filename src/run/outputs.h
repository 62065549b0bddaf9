// The names of a run's outputs and the checks made on them before anything
// is written.
#pragma once

#include <string>

#include "output/output_names.h"
#include "output/output_set.h"
#include "run/settings.h"

// Names the movie and puts the save state and SRAM beside it, with the
// movie's stem: "runs/level1.gmv" and "runs/level1" both give
// runs/level1.gmv, runs/level1.gst and runs/level1.srm.
void nameOutputs(const std::string& movie, ConversionSettings& settings);

// The name a batch gives a recording's outputs: its file name without
// .gir, .giz, .gz or .gir.gz (any case), else without its last extension;
// "runs/take.gir.gz" gives "take".
std::string recordingStem(const std::string& recording);

// The directory exists; false after one message.
bool checkDirectory(const std::string& directory);

// Before anything is made: the outputs' directory exists (one that
// directories holds open is taken as it is, whatever its name now), and -o
// names no device, pipe or socket. False after one message.
bool checkOutputs(const ConversionSettings& settings, OutputDirectories& directories);
