// The pad table starts as eight released 3-button pads.
#include "pads/pad_table.h"

#include <gtest/gtest.h>

namespace {

// Copied before main runs, so the check holds whatever other tests in the
// same process did to the table since.
const PadTable tableAtStart = padTable;

} // namespace

TEST(PadTable, StartsAsEightReleasedThreeButtonPads) {
    for (const PadState& pad : tableAtStart.pads) {
        EXPECT_EQ(pad.type, 0u);
        const uint32_t buttons[] = {pad.up, pad.down, pad.left, pad.right, pad.start, pad.mode,
                                    pad.a,  pad.b,    pad.c,    pad.x,     pad.y,     pad.z};
        for (uint32_t level : buttons)
            EXPECT_EQ(level, 1u);
    }
}
