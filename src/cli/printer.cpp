// The one place girconv prints, so that every message stays one line.
#include "cli/printer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

std::size_t progressWidth = 0; // columns of the progress line shown, 0: none
Verbosity verbosity = VERBOSITY_NORMAL;

// Text to a stream: a Windows console takes UTF-16, which it shows whatever
// its code page; anywhere else the UTF-8 bytes go as they are.
bool writeText(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
    if (isConsole(stream))
        return writeConsole(stream, text);
#endif
    return std::fputs(text.c_str(), stream) >= 0;
}

// Columns a UTF-8 text takes at most: a character beyond ASCII may be wide.
std::size_t columnsOf(const std::string& text) {
    std::size_t columns = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        columns += byte < 0x80 ? 1 : byte >= 0xc0 ? 2 : 0;
    }
    return columns;
}

// The width of the terminal standard error is on, asked at each update so
// that a resized one is followed; COLUMNS where the terminal tells none.
std::size_t terminalWidth() {
    std::size_t columns = terminalColumns(stderr);
    if (columns == 0) {
        const char* set = std::getenv("COLUMNS");
        char* end = nullptr;
        unsigned long value = set != nullptr ? std::strtoul(set, &end, 10) : 0;
        columns = end != set && end != nullptr && *end == '\0' && value <= 10000 ? std::size_t(value) : 0;
    }
    return columns != 0 ? columns : 80;
}

void showProgress(const std::string& line) {
    if (verbosity == VERBOSITY_QUIET || !isTerminal(stderr))
        return;
    // one terminal line, its last column left free: a wrapped line, or one
    // that leaves the cursor past the edge, would not be redrawn in place
    const std::size_t limit = terminalWidth() - 1;
    std::string shown;
    std::size_t width = 0;
    std::string escaped = escapeControls(line);
    for (std::size_t at = 0; at < escaped.size();) {
        std::size_t end = at + 1;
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
    if (progressWidth > width)
        text += std::string(progressWidth - width, ' ');
    progressWidth = width;
    (void)writeText(stderr, text);
    (void)std::fflush(stderr);
}

void printLine(const std::string& line) {
    clearProgress();
    // stderr is looked up at each call: the fuzz entry swaps it
    (void)writeText(stderr, escapeControls(line) + "\n");
}

void printMessage(const MessageLine& message) {
    switch (message.kind) {
    case MESSAGE_ERROR:
        printLine(message.line);
        break;
    case MESSAGE_NOTICE:
        if (verbosity != VERBOSITY_QUIET)
            printLine(message.line);
        break;
    case MESSAGE_VERBOSE:
        if (verbosity == VERBOSITY_VERBOSE)
            printLine(message.line);
        break;
    case MESSAGE_PROGRESS:
        showProgress(message.line);
        break;
    }
}

void printNow(const MessageLine& line, void* /*context*/) {
    printMessage(line);
}

} // namespace

void setVerbosity(Verbosity level) {
    verbosity = level;
}

MessageLog printingLog() {
    MessageLog log;
    log.tell = printNow;
    return log;
}

void printLog(const MessageLog& log) {
    for (const MessageLine& line : log.lines)
        printMessage(line);
}

void clearProgress() {
    if (progressWidth == 0)
        return;
    std::string text(progressWidth + 2, ' ');
    text.front() = text.back() = '\r';
    progressWidth = 0;
    (void)writeText(stderr, text);
    (void)std::fflush(stderr);
}

bool printOutput(const std::string& text) {
    errno = 0;
    if (writeText(stdout, text) && std::fflush(stdout) == 0)
        return true;
    MessageLog log;
    reportError("standard output", "cannot write", errno, log);
    printLog(log);
    return false;
}
