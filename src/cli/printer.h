// The one place girconv prints: messages on standard error, one line each,
// and what an option asks for on standard output.
#pragma once

#include <string>

#include "report/message_log.h"

// What -q and -v make of the messages: quiet drops notices and the
// progress line, verbose adds a line per recording converted.
enum Verbosity { VERBOSITY_QUIET, VERBOSITY_NORMAL, VERBOSITY_VERBOSE };
void setVerbosity(Verbosity level);

// A log whose every line is printed as it is said, as its kind and the
// verbosity have it: the one a run is handed.
MessageLog printingLog();

// Prints each line of log, escaped, as its kind and the verbosity have it.
void printLog(const MessageLog& log);

// A progress line, redrawn in place at the foot of a terminal (nothing
// elsewhere, or with -q); every message erases it first, and
// clearProgress at the end.
void clearProgress();

// Writes text to standard output; false, after a message, when it cannot.
bool printOutput(const std::string& text);
