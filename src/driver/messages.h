// The one place girconv prints: messages on standard error, one line each,
// and what an option asks for on standard output.
#pragma once

#include <string>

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

// Writes text to standard output; false, after a message, when it cannot.
bool printOutput(const std::string& text);
