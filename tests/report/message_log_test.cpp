// The message log: the kind each report takes, the order lines keep on
// their way to the top, and the escaping of what a name may hold.
#include "report/message_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a log that tells as it goes was handed, in order.
void keep(const MessageLine& line, void* context) {
    static_cast<std::vector<MessageLine>*>(context)->push_back(line);
}

// A warning is a notice, which -q silences; anything else an error. Kept
// lines reach a telling log in the order they were said.
TEST(MessageLog, ReportsKeepTheirKindAndOrder) {
    MessageLog kept;
    reportProblem("take.gir", "warning: recording ends after 5 of 9 frames", kept);
    reportError("out.gmv", "cannot write", ENOSPC, kept);
    reportError("out.gmv", "cannot write", 0, "nothing is replaced", kept);
    reportWarning("out", "cannot sync the directory", EIO, "the outputs may not survive a crash", kept);
    addMessage(MESSAGE_VERBOSE, "girconv: take.gir: out.gmv, 5 frames", kept);
    const std::vector<MessageLine> expected = {
        {MESSAGE_NOTICE, "girconv: take.gir: warning: recording ends after 5 of 9 frames"},
        {MESSAGE_ERROR, "girconv: out.gmv: cannot write: " + std::string(std::strerror(ENOSPC))},
        // no reason given is told as an input/output error
        {MESSAGE_ERROR, "girconv: out.gmv: cannot write: " + std::string(std::strerror(EIO)) + "; nothing is replaced"},
        {MESSAGE_NOTICE, "girconv: out: warning: cannot sync the directory: " + std::string(std::strerror(EIO)) +
                             "; the outputs may not survive a crash"},
        {MESSAGE_VERBOSE, "girconv: take.gir: out.gmv, 5 frames"},
    };
    ASSERT_EQ(kept.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(kept.lines[i].kind, expected[i].kind) << i;
        EXPECT_EQ(kept.lines[i].line, expected[i].line) << i;
    }
    std::vector<MessageLine> told;
    MessageLog telling;
    telling.tell = keep;
    telling.context = &told;
    addMessage(MESSAGE_ERROR, "girconv: first", telling);
    passMessages(kept, telling);
    EXPECT_TRUE(telling.lines.empty()) << "a telling log keeps nothing";
    ASSERT_EQ(told.size(), expected.size() + 1);
    EXPECT_EQ(told.front().line, "girconv: first");
    for (std::size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(told[i + 1].line, expected[i].line) << i;
}

TEST(MessageLog, ControlCharactersAreSpelledOut) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain name.gir", "plain name.gir"},
        {"a\nb\tc", "a\\nb\\tc"},
        {std::string("\x01\x1b\x7f\r", 4), "\\x01\\x1b\\x7f\\x0d"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        // UTF-8 and backslashes (Windows paths) pass as they are
        {"C:\\runs\\\xe2\x98\x83.gir", "C:\\runs\\\xe2\x98\x83.gir"},
        // C1 controls in UTF-8 and as bytes that are no UTF-8; the
        // bidirectional controls; a character whose bytes hold 0x80 stays
        {"a\u0085b\u009b2J", "a\\u0085b\\u009b2J"},
        {"a\x85\x9b\xe9", "a\\x85\\x9b\xe9"},
        {"x\u202ey\u2066z\u200f\u061c", "x\\u202ey\\u2066z\\u200f\\u061c"},
        {"\u2026 \u2028 \U0001f600", "\u2026 \u2028 \U0001f600"},
        // an overlong or cut UTF-8 form is bytes, each its own character
        {"\xc1\x81\xe2\x80", "\xc1\\x81\xe2\\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeControls(c.text), c.escaped);
}

} // namespace
