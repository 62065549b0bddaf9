// The one place girconv prints, so that every message stays one line.
#include "report/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// One character of text at text[at]: its length in bytes, and its code
// point in point. A byte that starts no valid UTF-8 character is one
// character whose code point is its value, as in Latin-1.
std::size_t characterAt(const std::string& text, std::size_t at, char32_t& point) {
    auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byteAt(at);
    point = first;
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    if (length == 1 || at + length > text.size())
        return 1;
    char32_t decoded = first & (0x7fu >> length);
    for (std::size_t i = 1; i < length; i++) {
        if ((byteAt(at + i) & 0xc0) != 0x80)
            return 1;
        decoded = decoded << 6 | (byteAt(at + i) & 0x3fu);
    }
    // the shortest form only, and no surrogate
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (decoded < least[length] || decoded > 0x10ffff || (decoded >= 0xd800 && decoded <= 0xdfff))
        return 1;
    point = decoded;
    return length;
}

bool isControl(char32_t point) {
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x61c || point == 0x200e || point == 0x200f ||
           (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

bool containsControl(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        at += characterAt(text, at, point);
        if (isControl(point))
            return true;
    }
    return false;
}

std::string escapeControls(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        std::size_t length = characterAt(text, at, point);
        if (!isControl(point)) {
            escaped.append(text, at, length);
        } else if (point == '\n') {
            escaped += "\\n";
        } else if (point == '\t') {
            escaped += "\\t";
        } else if (length == 1) {
            escaped += "\\x";
            escaped += digits[point >> 4];
            escaped += digits[point & 15];
        } else {
            escaped += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                escaped += digits[(point >> shift) & 15];
        }
        at += length;
    }
    return escaped;
}

namespace {

std::size_t progressWidth = 0; // columns of the progress line shown, 0: none
thread_local unsigned long messageCount = 0;
thread_local MessageLog* keptMessages = nullptr;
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

} // namespace

void setVerbosity(Verbosity level) {
    verbosity = level;
}

Verbosity currentVerbosity() {
    return verbosity;
}

void showProgress(const std::string& line) {
    if (verbosity == VERBOSITY_QUIET)
        return;
    // one terminal line: a wrapped one would not be redrawn in place
    constexpr std::size_t limit = 79;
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

void clearProgress() {
    if (progressWidth == 0)
        return;
    std::string text(progressWidth + 2, ' ');
    text.front() = text.back() = '\r';
    progressWidth = 0;
    (void)writeText(stderr, text);
    (void)std::fflush(stderr);
}

unsigned long messagesPrinted() {
    return messageCount;
}

void keepMessages(MessageLog* log) {
    keptMessages = log;
}

void noteError(int error) {
    if (keptMessages != nullptr)
        keptMessages->lastError = error;
}

namespace {

void printLine(const std::string& line) {
    clearProgress();
    // stderr is looked up at each call: the fuzz entry swaps it
    (void)writeText(stderr, escapeControls(line) + "\n");
}

} // namespace

// Keeps the line when this thread keeps its messages; false when it does.
bool printedNow(MessageKind kind, const std::string& line) {
    if (keptMessages == nullptr)
        return true;
    keptMessages->lines.push_back({kind, line});
    return false;
}

void printMessage(const std::string& line) {
    messageCount++;
    if (printedNow(MESSAGE_ERROR, line))
        printLine(line);
}

void printNotice(const std::string& line) {
    messageCount++;
    if (printedNow(MESSAGE_NOTICE, line) && verbosity != VERBOSITY_QUIET)
        printLine(line);
}

void printVerbose(const std::string& line) {
    if (printedNow(MESSAGE_VERBOSE, line) && verbosity == VERBOSITY_VERBOSE)
        printLine(line);
}

void printKeptMessages(const MessageLog& log) {
    for (const KeptLine& kept : log.lines) {
        if (kept.kind == MESSAGE_ERROR)
            printMessage(kept.line);
        else if (kept.kind == MESSAGE_NOTICE)
            printNotice(kept.line);
        else
            printVerbose(kept.line);
    }
}

void reportProblem(const std::string& file, const std::string& what) {
    std::string line = "girconv: " + file + ": " + what;
    if (what.rfind("warning: ", 0) == 0)
        printNotice(line);
    else
        printMessage(line);
}

void reportError(const std::string& file, const std::string& doing, int error, const std::string& after) {
    noteError(error);
    std::string reason = std::strerror(error != 0 ? error : EIO);
    reportProblem(file, doing + ": " + reason + (after.empty() ? "" : "; " + after));
}

void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after) {
    reportError(file, "warning: " + doing, error, after);
}

bool printOutput(const std::string& text) {
    errno = 0;
    if (writeText(stdout, text) && std::fflush(stdout) == 0)
        return true;
    reportError("standard output", "cannot write", errno);
    return false;
}
