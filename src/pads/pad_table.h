// The eight control pads through which the recording reader and the movie
// writer meet: each pad's kind and the level of its twelve button lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Button fields hold line levels: 1 released, 0 pressed. Every field is
// exactly 0 or 1, since encoders shift and combine them into frame bits.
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

// One thread's table: the reader's work holds it (gir_reader.h), and the
// movie writer reads pads 1A and 2A of it. It starts as eight released
// 3-button pads.
struct PadTable {
    PadState pads[PAD_COUNT] = {PAD_RELEASED, PAD_RELEASED, PAD_RELEASED, PAD_RELEASED,
                                PAD_RELEASED, PAD_RELEASED, PAD_RELEASED, PAD_RELEASED};
};
