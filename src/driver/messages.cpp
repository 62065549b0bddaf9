// The one place girconv prints, so that every message stays one line.
#include "driver/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string escapeControls(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 15];
        }
    }
    return escaped;
}

void printMessage(const std::string& line) {
    // stderr is looked up at each call: the fuzz entry swaps it
    std::string text = escapeControls(line) + "\n";
    (void)std::fputs(text.c_str(), stderr);
}

void reportProblem(const std::string& file, const std::string& what) {
    printMessage("girconv: " + file + ": " + what);
}

void reportError(const std::string& file, const std::string& doing, int error, const std::string& after) {
    std::string reason = std::strerror(error != 0 ? error : EIO);
    reportProblem(file, doing + ": " + reason + (after.empty() ? "" : "; " + after));
}

void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after) {
    reportError(file, "warning: " + doing, error, after);
}

bool printOutput(const std::string& text) {
    errno = 0;
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0)
        return true;
    reportError("standard output", "cannot write", errno);
    return false;
}
