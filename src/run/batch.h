// girconv -d DIR: many recordings in one run, each converted into DIR under
// its own name, each its own all-or-nothing set of outputs.
#pragma once

#include <span>
#include <string>

#include "output/directories.h"
#include "report/message_log.h"
#include "run/settings.h"

// Converts every recording into directory, as recordingStem names it, with
// the options of settings (its recording and output names are not used).
// Recordings whose outputs would be the same files, or one that another's
// outputs would replace, are refused before anything is written for them;
// one that fails is told and the rest go on. With more than one recording
// the last line gives the counts. What the batch says goes to log. Returns
// 0 when all were converted, 1 when any failed.
// The names are read where they stand, for the whole batch. The check
// sorts by hashes of what it compares, of which it keeps keptHashBits: with
// fewer, more of them meet, and the names, looked up again, tell them apart
// (tests keep none).
int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 std::span<const char* const> recordings, MessageLog& log,
                 const OutputSetCalls& calls = OUTPUT_SET_SYSTEM_CALLS, unsigned keptHashBits = 64);
