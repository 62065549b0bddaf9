// Names folded as a case-insensitive file system compares them: every
// letter meets its other case, whatever its script, and nothing else meets.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A change made after the clock reads now is stamped at now or later, cut
// to its file system's grain: it shows in the change time only once that
// grain has passed since the stamp there is, guessed from its digits.
TEST(ChangeTime, ALaterChangeShowsOnceTheStampsGrainHasPassed) {
    constexpr int64_t SECOND = 1000000000;
    struct Case {
        const char* what;
        int64_t changed;
        int64_t now;
        bool shows;
    };
    const Case cases[] = {
        {"nanoseconds, the same instant", 5 * SECOND + 123, 5 * SECOND + 123, false},
        {"nanoseconds, one later", 5 * SECOND + 123, 5 * SECOND + 124, true},
        {"hundredths, within the grain", 5 * SECOND + 10000000, 5 * SECOND + 19999999, false},
        {"hundredths, past it", 5 * SECOND + 10000000, 5 * SECOND + 20000000, true},
        {"whole seconds, as FAT's two", 6 * SECOND, 7 * SECOND + 999999999, false},
        {"whole seconds, past two", 6 * SECOND, 8 * SECOND, true},
        {"a clock the system does not tell", 6 * SECOND, INT64_MIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(laterChangesShow(c.changed, c.now), c.shows) << c.what;
}

TEST(FoldCase, EachLetterMeetsItsOtherCase) {
    const char* const same[][2] = {
        {"Take.GMV", "take.gmv"},
        {"ｒｅｃ.gmv", "ＲＥＣ.gmv"}, // fullwidth
        {"ա", "Ա"},                   // Armenian
        {"ⴀ", "Ⴀ"},                   // Georgian
        {"ƀ", "Ƀ"},
        {"ǆ", "Ǆ"},
#ifndef _WIN32
        {"ǅ", "ǆ"}, // a title case, which Unicode folds; Windows has its own table
#endif
        {"ⅰ", "Ⅰ"}, // Roman numerals
        {"ⓐ", "Ⓐ"}, // circled letters
        {"Über День", "üBER дЕНЬ"},
        {"σ", "Σ"},
    };
    for (const auto& pair : same) {
        SCOPED_TRACE(std::string(pair[0]) + " " + pair[1]);
        EXPECT_EQ(foldCase(pair[0]), foldCase(pair[1]));
    }
    // no file system folds one letter into two, nor a letter into its
    // decomposed form
    const char* const apart[][2] = {
        {"a.gmv", "b.gmv"}, {"ß", "ss"}, {"é", "e\u0301"}, {"ａ", "a"},
#ifndef _WIN32
        {"\xff", "\xfe"}, // no UTF-8: Windows takes no such name
#endif
    };
    for (const auto& pair : apart) {
        SCOPED_TRACE(std::string(pair[0]) + " " + pair[1]);
        EXPECT_NE(foldCase(pair[0]), foldCase(pair[1]));
    }
}

} // namespace
