// The process's pad table, initialised as static data.
#include "pads/pad_table.h"

PadTable padTable = {{
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
    PAD_RELEASED,
}};

void resetPadTable() {
    for (PadState& pad : padTable.pads)
        pad = PAD_RELEASED;
}
