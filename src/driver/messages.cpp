// The one place girconv prints, so that every message stays one line.
#include "driver/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns reports into single lines on standard error, or keeps them for later. The report functions
// build a line and hand it to printMessage, which either appends it to the thread's kept log or
// erases the progress line, then escapes and writes it. Escaping goes byte by byte and lets bytes
// from 0x80 up through, so UTF-8 names stay whole while an ESC byte becomes \x1b.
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

namespace {

std::size_t progressWidth = 0; // columns of the progress line shown, 0: none
thread_local unsigned long messageCount = 0;
thread_local MessageLog* keptMessages = nullptr;

// Columns a UTF-8 text takes at most: a character beyond ASCII may be wide.
std::size_t columnsOf(const std::string& text) {
    std::size_t columns = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // A lead byte counts 2 and its continuation bytes 0, so a three-byte character adds 2.
        columns += byte < 0x80 ? 1 : byte >= 0xc0 ? 2 : 0;
    }
    return columns;
}

} // namespace

void showProgress(const std::string& line) {
    // one terminal line: a wrapped one would not be redrawn in place
    constexpr std::size_t limit = 79;
    std::string shown;
    std::size_t width = 0;
    std::string escaped = escapeControls(line);
    for (std::size_t at = 0; at < escaped.size();) {
        std::size_t end = at + 1;
        // Continuation bytes stay with their lead byte, so the cut at the limit cannot split a
        // character.
        while (end < escaped.size() && (static_cast<unsigned char>(escaped[end]) & 0xc0) == 0x80)
            end++;
        std::string character = escaped.substr(at, end - at);
        if (width + columnsOf(character) > limit)
            break;
        width += columnsOf(character);
        shown += character;
        at = end;
    }
    std::string text = "\r";
    text += shown;
    // Blanks wipe the rest of a longer earlier line: 25 columns after 30 get 5 spaces.
    if (progressWidth > width)
        text += std::string(progressWidth - width, ' ');
    progressWidth = width;
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
}

void clearProgress() {
    if (progressWidth == 0)
        return;
    std::string text(progressWidth + 2, ' ');
    text.front() = text.back() = '\r';
    progressWidth = 0;
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
}

unsigned long messagesPrinted() {
    return messageCount;
}

// Only the pointer is kept, so log must outlive its use here.
void keepMessages(MessageLog* log) {
    keptMessages = log;
}

void noteError(int error) {
    if (keptMessages != nullptr)
        keptMessages->lastError = error;
}

void printKeptMessages(const MessageLog& log) {
    // log must no longer be the one this thread keeps, or printMessage would append to the vector
    // being walked. Each line counts again in messageCount.
    for (const std::string& line : log.lines)
        printMessage(line);
}

void printMessage(const std::string& line) {
    messageCount++;
    if (keptMessages != nullptr) {
        // Kept unescaped, since printing it later escapes it once.
        keptMessages->lines.push_back(line);
        return;
    }
    clearProgress();
    // stderr is looked up at each call: the fuzz entry swaps it
    std::string text = escapeControls(line) + "\n";
    (void)std::fputs(text.c_str(), stderr);
}

void reportProblem(const std::string& file, const std::string& what) {
    printMessage("girconv: " + file + ": " + what);
}

void reportError(const std::string& file, const std::string& doing, int error, const std::string& after) {
    // Stores the error as given, so a 0 told as EIO stays 0 in the log.
    noteError(error);
    std::string reason = std::strerror(error != 0 ? error : EIO);
    reportProblem(file, doing + ": " + reason + (after.empty() ? "" : "; " + after));
}

void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after) {
    reportError(file, "warning: " + doing, error, after);
}

bool printOutput(const std::string& text) {
    // Cleared so that a failure that sets no errno is not told with a stale reason.
    errno = 0;
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0)
        return true;
    reportError("standard output", "cannot write", errno);
    return false;
}
