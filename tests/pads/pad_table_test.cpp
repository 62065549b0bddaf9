// The pad table starts as eight released 3-button pads.
#include "pads/pad_table.h"

#include <memory>

#include <gtest/gtest.h>

TEST(PadTable, StartsAsEightReleasedThreeButtonPads) {
    // made where it is used, and on the heap as a reader's work is
    const PadTable onStack;
    const auto onHeap = std::make_unique<PadTable>();
    for (const PadTable* table : {&onStack, static_cast<const PadTable*>(onHeap.get())}) {
        for (const PadState& pad : table->pads) {
            EXPECT_EQ(pad.type, 0u);
            const uint32_t buttons[] = {pad.up, pad.down, pad.left, pad.right, pad.start, pad.mode,
                                        pad.a,  pad.b,    pad.c,    pad.x,     pad.y,     pad.z};
            for (uint32_t level : buttons)
                EXPECT_EQ(level, 1u);
        }
    }
}
