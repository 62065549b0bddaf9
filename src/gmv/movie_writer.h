// Writes the GMV movie: its header, then its frames a block at a time as the
// reader copied them from the recording, through a file handle and a buffer
// of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pads/pad_table.h"

// A GMV movie, little-endian, a 64-byte header and then 3-byte frames:
//
//   offset size field
//        0   16 signature      "Gens Movie TESTA", no terminator
//       16    4 rerecordCount  always 0
//       20    1 pad1Kind       '6' when pad 1A is a 6-button pad, else '3'
//       21    1 pad2Kind       the same for pad 2A
//       22    1 movieFlags     GMV_FLAG_*
//       23    1                0
//       24   40 comment        zero-filled
//
// Frame i sits at 64 + 3i and has the layout of a GIR frame record's first
// group (bit 7 first), so the movie's frames are those groups, byte for byte:
//
//   0  1A start c b a right left down up
//   1  2A start c b a right left down up
//   2  2A mode z y x, 1A mode z y x
//
// The header holds no frame count: it is (length - 64) / 3.

constexpr std::size_t GMV_HEADER_SIZE = 64;
constexpr std::size_t GMV_FRAME_SIZE = 3;
constexpr std::size_t GMV_SIGNATURE_SIZE = 16;
constexpr std::size_t GMV_COMMENT_SIZE = 40;
constexpr long GMV_RERECORD_OFFSET = 16;
constexpr long GMV_PAD_KIND_OFFSET = 20;
constexpr long GMV_FLAGS_OFFSET = 22;
constexpr long GMV_COMMENT_OFFSET = 24;

constexpr uint8_t GMV_FLAG_RATE50 = 0x80; // clear: 60 frames per second
constexpr uint8_t GMV_FLAG_SAVESTATE = 0x40;

// Returns the frames per second the movie plays at: 50 for a recording's
// rate of 50, else 60, the only rates a movie tells.
uint32_t movieFrameRate(uint32_t recordingRate);

// What the movie's header tells, given by value: the recording's facts and
// the two fields a recording does not store.
struct MovieFacts {
    uint32_t pad1Type = 0;  // pad table type of 1A: '6' with PAD_TYPE_SIX_BUTTON, else '3'
    uint32_t pad2Type = 0;  // the same for 2A
    bool saveState = false; // the movie starts from the recording's save state
    uint32_t rerecordCount = 0;
    const char* comment = nullptr; // at most GMV_COMMENT_SIZE bytes, copied; null: the converter's own
    uint32_t frameRate = 60;       // the recording's, which finishMovie is given again
};

// Frames move from reader to writer in blocks of up to this many. The
// writer's buffer gathers blocks into large writes, so a block need only make
// calls rare; a small one stays in the cache between its two copies.
constexpr uint32_t FRAME_BLOCK_SIZE = 8192;
constexpr std::size_t FRAME_BLOCK_BYTES = FRAME_BLOCK_SIZE * GMV_FRAME_SIZE;

// Frames are written in order, so a large buffer turns them into a write
// per buffer-full. Blocks of frames pass through it too: which output meets
// a full disk first depends on how much of the movie it holds back.
constexpr std::size_t MOVIE_BUFFER_SIZE = std::size_t{256} * 1024;

// The movie being written. The buffer belongs to the thread that writes it
// and is kept from movie to movie; the caller sets it before createMovie,
// which keeps it. The buffer holds the bytes from offset bufferStart on
// that are not written yet; what lies before it is in the file, and nothing
// is read back from there.
struct MovieWriter {
    char* buffer = nullptr; // MOVIE_BUFFER_SIZE bytes
    intptr_t file = -1;     // the movie's, as platform.h's calls take it; -1: no movie
    char signature[GMV_SIGNATURE_SIZE + 1] = {};
    uint32_t rerecordCount = 0;
    char comment[GMV_COMMENT_SIZE + 1] = {};
    uint32_t saveStatePresent = 0;
    uint8_t padKinds[2] = {}; // '6' or '3', for 1A and 2A
    uint64_t bufferStart = 0; // the file offset of buffer[0]
    std::size_t buffered = 0; // bytes in the buffer
    uint8_t flags = 0;        // the header's movieFlags as written
    int error = 0;            // errno of the first failed operation
};

// Starts the movie in file, a new empty file open for writing, with its
// whole header from facts. Sets every field of writer; the writer writes
// file until finishMovie but never closes it: its owner does. False when
// it fails (EINVAL with no buffer).
bool createMovie(const MovieFacts& facts, intptr_t file, MovieWriter& writer);

// Writes count frames, 3 bytes each, as they are, as frames index to
// index + count - 1: the first groups of recording records, copied by
// readRecordingFrames (gir_reader.h). These are all the movie's frames; a
// failure shows in writer.error. Without a movie it keeps nothing.
void writeMovieFrames(uint32_t index, const uint8_t* frames, uint32_t count, MovieWriter& writer);

// Completes the header (its flags, if the recording's rate is not the one
// it was created with), writes what is left in the buffer and ends the
// movie: writer.file is -1 again, the file itself still open. The movie
// holds every frame written, and ends with the last frame of the highest
// index. False when no movie was open or anything failed (see
// writer.error); the movie then is incomplete.
bool finishMovie(uint32_t recordingRate, MovieWriter& writer);
