// The pad table starts as eight released 3-button pads.
#include "pads/pad_table.h"

#include <gtest/gtest.h>

// Runs in a process of its own under ctest, before anything touched the table.
TEST(PadTable, StartsAsEightReleasedThreeButtonPads) {
    for (const PadState& pad : padTable.pads) {
        EXPECT_EQ(pad.type, 0u);
        const uint32_t buttons[] = {pad.up, pad.down, pad.left, pad.right, pad.start, pad.mode,
                                    pad.a,  pad.b,    pad.c,    pad.x,     pad.y,     pad.z};
        for (uint32_t level : buttons)
            EXPECT_EQ(level, 1u);
    }
}
