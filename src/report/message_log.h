// The messages a room has to say, kept in the order they are said. Lower
// rooms fill a log they are handed and return what happened; only the top
// prints (cli/printer.h), and nothing is decided from what a log holds.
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

// An error prints whatever -q says; a notice (a warning, the counts of a
// batch that did not fail) is what -q silences; a verbose line is printed
// only with -v; a progress line is redrawn in place on a terminal.
enum MessageKind { MESSAGE_ERROR, MESSAGE_NOTICE, MESSAGE_VERBOSE, MESSAGE_PROGRESS };
struct MessageLine {
    MessageKind kind;
    std::string line;
};

// A log keeps its lines until its owner passes them on (a recording's, in
// its turn), or, with tell set, hands each on as it is said: the top's own
// log, whose lines cannot wait (a run that waits for another says so
// while it waits).
struct MessageLog {
    std::vector<MessageLine> lines;
    void (*tell)(const MessageLine& line, void* context) = nullptr;
    void* context = nullptr;
};

// Adds one line to log, as it is.
void addMessage(MessageKind kind, const std::string& line, MessageLog& log);
// Adds every line of from to log, in order.
void passMessages(const MessageLog& from, MessageLog& log);

// "girconv: <file>: <what>"; a what that starts "warning: " is a warning,
// a notice.
void reportProblem(const std::string& file, const std::string& what, MessageLog& log);
// "girconv: <file>: <doing>: <the system's reason>", and "; <after>" when
// after is not empty. An error of 0 is told as EIO.
void reportError(const std::string& file, const std::string& doing, int error, MessageLog& log);
void reportError(const std::string& file, const std::string& doing, int error, const std::string& after,
                 MessageLog& log);
// The same as a warning: "girconv: <file>: warning: <doing>: <reason>".
void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after,
                   MessageLog& log);
