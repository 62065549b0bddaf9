// girconv -d DIR: many recordings in one run, each converted into DIR under
// its own name, each its own all-or-nothing set of outputs.
#pragma once

#include <string>
#include <vector>

#include "driver/conversion.h"

// Converts every recording into directory, as recordingStem names it, with
// the options of settings (its recording and output names are not used).
// Recordings whose outputs would be the same files, or one that another's
// outputs would replace, are refused before anything is written for them;
// one that fails is told and the rest go on. With more than one recording
// the last line gives the counts. Returns 0 when all were converted, 1 when
// any failed.
int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 const std::vector<std::string>& recordings);
