// The eight control pads as the recording reader decodes them: each pad's
// kind and the level of its twelve button lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Button fields hold line levels: 1 released, 0 pressed, as a frame's bits
// do. Every field is exactly 0 or 1, so that it reads as that bit.
struct PadState {
    uint32_t type; // the recording's pad-type byte; bit 0 PAD_TYPE_SIX_BUTTON
    uint32_t up;
    uint32_t down;
    uint32_t left;
    uint32_t right;
    uint32_t start;
    uint32_t mode;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

constexpr uint32_t PAD_TYPE_SIX_BUTTON = 0x01;
// Set on records 1A and 2A when a four-pad adaptor sits on that port.
constexpr uint32_t PAD_TYPE_ADAPTOR = 0x10;

constexpr std::size_t PAD_COUNT = 8;

// Record order, shared with the recording's pad-type bytes and frame groups:
// both A pads first, then port 1's adaptor pads, then port 2's.
enum PadIndex : std::size_t {
    PAD_1A = 0,
    PAD_2A = 1,
    PAD_1B = 2,
    PAD_1C = 3,
    PAD_1D = 4,
    PAD_2B = 5,
    PAD_2C = 6,
    PAD_2D = 7,
};

// A 3-button pad with every button released.
constexpr PadState PAD_RELEASED = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One thread's table: the reader's work holds it (gir_reader.h). It starts
// as eight released 3-button pads; opening a recording gives them the
// header's kinds, and each block of frames read leaves in it the buttons of
// the block's last record.
//
// The movie's frames do not pass through it. A GMV frame has the layout of
// a record's first group, pads 1A and 2A, so the reader copies that group
// byte for byte into the block it hands the movie writer, and the writer
// writes the block as it is. The table is the same records decoded: the
// pads' state for whoever wants buttons rather than bytes, and the account
// the tests hold those copied bytes to.
struct PadTable {
    PadState pads[PAD_COUNT] = {PAD_RELEASED, PAD_RELEASED, PAD_RELEASED, PAD_RELEASED,
                                PAD_RELEASED, PAD_RELEASED, PAD_RELEASED, PAD_RELEASED};
};
