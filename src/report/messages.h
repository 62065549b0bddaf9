// The one place girconv prints: messages on standard error, one line each,
// and what an option asks for on standard output.
#pragma once

#include <string>
#include <vector>

// Whether text holds a control character: C0 and DEL, C1 (U+0080 to U+009F, in UTF-8 or as a byte
// that starts no UTF-8 character) and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which make a
// terminal show text in another order than it is stored.
bool containsControl(const std::string& text);

// text with each control character spelled out (\n, \t, \x1b, \u202e), so
// that a file name cannot break a message in two, drive the terminal or
// reorder the line
std::string escapeControls(const std::string& text);

// What -q and -v make of the messages: quiet drops warnings and the progress
// line, verbose adds a line per recording converted.
enum Verbosity { VERBOSITY_QUIET, VERBOSITY_NORMAL, VERBOSITY_VERBOSE };
void setVerbosity(Verbosity level);
Verbosity currentVerbosity();

// Prints "girconv: <file>: <what>"; a what that starts "warning: " is a
// warning, which -q silences.
void reportProblem(const std::string& file, const std::string& what);

// Prints "girconv: <file>: <doing>: <the system's reason>", and "; <after>"
// when after is not empty. An error of 0 is told as EIO.
void reportError(const std::string& file, const std::string& doing, int error, const std::string& after = "");
// The same as a warning: "girconv: <file>: warning: <doing>: <reason>".
void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after);

// Prints one line, escaped, as it is.
void printMessage(const std::string& line);
// The same for a line that -q silences: a warning, or the counts of a batch
// that did not fail.
void printNotice(const std::string& line);
// The same for a line that only -v prints; it is not counted.
void printVerbose(const std::string& line);

// A line redrawn in place at the foot of a terminal, for a long batch;
// every message erases it first, and clearProgress at the end.
void showProgress(const std::string& line);
void clearProgress();

// Messages printed so far on this thread (kept ones and those -q silenced
// too), to tell a run that warned.
unsigned long messagesPrinted();

// The messages of one recording, kept instead of printed while a batch
// decides what to do with them: print them in the recording's turn, or
// drop them when it tries the recording once more. lastError is the
// system's reason of the last error told.
enum MessageKind { MESSAGE_ERROR, MESSAGE_NOTICE, MESSAGE_VERBOSE };
struct KeptLine {
    MessageKind kind;
    std::string line;
};
struct MessageLog {
    std::vector<KeptLine> lines;
    int lastError = 0;
};
// This thread's messages go to log from now on; null: printed again.
void keepMessages(MessageLog* log);
// Tells the kept log the system's reason of a message printed without one.
void noteError(int error);
void printKeptMessages(const MessageLog& log);

// Writes text to standard output; false, after a message, when it cannot.
bool printOutput(const std::string& text);
