// Names folded as a case-insensitive file system compares them: every
// letter meets its other case, whatever its script, and nothing else meets.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
