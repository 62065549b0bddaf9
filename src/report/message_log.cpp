// The message log and its words: what every room says, one line each.
#include "report/message_log.h"

#include <cerrno>
#include <cstring>

namespace {

// One character of text at text[at]: its length in bytes, and its code
// point in point. A byte that starts no valid UTF-8 character is one
// character whose code point is its value, as in Latin-1.
std::size_t characterAt(const std::string& text, std::size_t at, char32_t& point) {
    auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byteAt(at);
    point = first;
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    // A character cut short by the end of text counts as a single byte, which also keeps the reads
    // below within text.
    if (length == 1 || at + length > text.size())
        return 1;
    // Keeps the payload bits of the first byte. For U+009F, stored as c2 9f, the mask is 0x7f >> 2
    // = 0x1f, leaving 2, and the loop makes 2 << 6 | 0x1f = 0x9f.
    char32_t decoded = first & (0x7fu >> length);
    for (std::size_t i = 1; i < length; i++) {
        if ((byteAt(at + i) & 0xc0) != 0x80)
            return 1;
        decoded = decoded << 6 | (byteAt(at + i) & 0x3fu);
    }
    // the shortest form only, and no surrogate
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // least is indexed by length. The pair c0 8a would decode to 0x0a, below 0x80, so c0 stands
    // alone and 8a is looked at next, as a C1 control.
    if (decoded < least[length] || decoded > 0x10ffff || (decoded >= 0xd800 && decoded <= 0xdfff))
        return 1;
    point = decoded;
    return length;
}

// No code point here is above 0xffff, which escapeControls relies on when it writes four digits.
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

void addMessage(MessageKind kind, const std::string& line, MessageLog& log) {
    if (log.tell != nullptr)
        log.tell({kind, line}, log.context);
    else
        log.lines.push_back({kind, line});
}

// from keeps its lines. It must not be log itself, whose vector could grow during the loop.
void passMessages(const MessageLog& from, MessageLog& log) {
    for (const MessageLine& line : from.lines)
        addMessage(line.kind, line.line, log);
}

void reportProblem(const std::string& file, const std::string& what, MessageLog& log) {
    std::string line = "girconv: " + file + ": " + what;
    // Tests what, not line, which starts with "girconv: "; rfind from 0 matches at the start only.
    addMessage(what.rfind("warning: ", 0) == 0 ? MESSAGE_NOTICE : MESSAGE_ERROR, line, log);
}

void reportError(const std::string& file, const std::string& doing, int error, const std::string& after,
                 MessageLog& log) {
    // Copied at once, since a later strerror call may overwrite its buffer.
    std::string reason = std::strerror(error != 0 ? error : EIO);
    reportProblem(file, doing + ": " + reason + (after.empty() ? "" : "; " + after), log);
}

void reportError(const std::string& file, const std::string& doing, int error, MessageLog& log) {
    reportError(file, doing, error, "", log);
}

void reportWarning(const std::string& file, const std::string& doing, int error, const std::string& after,
                   MessageLog& log) {
    // The prefix goes before doing so that it starts the what that reportProblem tests, which
    // makes the line a notice.
    reportError(file, "warning: " + doing, error, after, log);
}
