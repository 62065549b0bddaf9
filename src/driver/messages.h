// The one place girconv prints: messages on standard error, one line each,
// and what an option asks for on standard output.
#pragma once

#include <string>
#include <vector>

// text with each control character spelled out (\n, \t, \x1b), so that a
// file name cannot break a message in two or drive the terminal
std::string escapeControls(const std::string& text);

// Prints "girconv: <file>: <what>".
void reportProblem(const std::string& file, const std::string& what);

// Prints "girconv: <file>: <doing>: <the system's reason>", and "; <after>"
// when after is not empty. An error of 0 is told as EIO.
void reportError(const std::string& file, const std::string& doing, int error, const std::string& after = "");
// The same as a warning: "girconv: <file>: warning: <doing>: <reason>".
void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after);

// Prints one line, escaped, as it is.
void printMessage(const std::string& line);

// A line redrawn in place at the foot of a terminal, for a long batch;
// every message erases it first, and clearProgress at the end.
void showProgress(const std::string& line);
void clearProgress();

// Messages printed so far on this thread (kept ones too), to tell a run
// that warned.
unsigned long messagesPrinted();

// The messages of one recording, kept instead of printed while a batch
// decides what to do with them: print them in the recording's turn, or
// drop them when it tries the recording once more. lastError is the
// system's reason of the last error told.
struct MessageLog {
    std::vector<std::string> lines;
    int lastError = 0;
};
// This thread's messages go to log from now on; null: printed again.
void keepMessages(MessageLog* log);
// Tells the kept log the system's reason of a message printed without one.
void noteError(int error);
void printKeptMessages(const MessageLog& log);

// Writes text to standard output; false, after a message, when it cannot.
bool printOutput(const std::string& text);
