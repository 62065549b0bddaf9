// Reads a GIR recording, plain or gzip-compressed: its header and blocks,
// then its frames a block at a time, each record's first group copied out
// as the movie frame and the block's last record decoded into the pad table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gir/gzip_source.h"
#include "pads/pad_table.h"

// A GIR recording, little-endian throughout:
//
//   offset size field
//        0    4 magic          the bytes "GMV\0"
//        4    4 version        1
//        8    4 flags          GIR_FLAG_*; other bits are ignored
//       12    4 frameCount     frames the movie is to hold
//       16    4 frameRate      handed on to the movie writer
//       20    8 padTypes       one byte per pad table record, in index order
//       28    4 saveStateSize  length of the save-state block
//       32    4 sramSize       length of the SRAM block
//
// then the save-state block (with GIR_FLAG_SAVESTATE), the SRAM block (with
// GIR_FLAG_SRAM) and one frame record per frame: 3 bytes, or 12 with
// GIR_FLAG_EIGHT_PADS. A record is one or four 3-byte groups; group g holds
// pads P = record 2g and Q = record 2g + 1 (bit 7 first):
//
//   first   P start c b a right left down up
//   second  Q start c b a right left down up
//   third   Q mode z y x, P mode z y x
struct GirHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
    uint32_t frameCount;
    uint32_t frameRate;
    uint8_t padTypes[8];
    uint32_t saveStateSize;
    uint32_t sramSize;
};

constexpr std::size_t GIR_HEADER_SIZE = 36;
static_assert(sizeof(GirHeader) == GIR_HEADER_SIZE);

constexpr uint32_t GIR_MAGIC = 0x00564D47;
constexpr uint32_t GIR_VERSION = 1;

constexpr uint32_t GIR_FLAG_SAVESTATE = 0x01;
constexpr uint32_t GIR_FLAG_EIGHT_PADS = 0x02;
constexpr uint32_t GIR_FLAG_SRAM = 0x04;

// The blocks follow the header in the data, save state first; a size
// counts only where its flag makes it a block.
inline uint64_t sramOffset(const GirHeader& header) {
    return GIR_HEADER_SIZE + ((header.flags & GIR_FLAG_SAVESTATE) != 0 ? header.saveStateSize : 0);
}
inline uint64_t blockBytes(const GirHeader& header) {
    return sramOffset(header) - GIR_HEADER_SIZE + ((header.flags & GIR_FLAG_SRAM) != 0 ? header.sramSize : 0);
}

// A frame record is one group, or four with GIR_FLAG_EIGHT_PADS.
constexpr std::size_t GIR_GROUP_SIZE = 3;
constexpr std::size_t GIR_EIGHT_PAD_RECORD_SIZE = 4 * GIR_GROUP_SIZE;

// Frame records are taken in pieces of up to this many bytes, inflated or
// read straight into the reader's buffer: compressed and plain data alike.
constexpr std::size_t READER_PIECE_SIZE = std::size_t{256} * 1024;

constexpr std::size_t SAVE_STATE_CAPACITY = 1593088;
constexpr std::size_t SRAM_CAPACITY = 65536;

// The reader's one state, RecordingReader::state, and its moves (the
// function that makes each):
//
//   READER_CLOSED  -> READER_READING, or a rejection       openRecording
//   READER_READING -> READER_DRAINED                       a short read
//   READER_READING,
//   READER_DRAINED -> an end                               readRecordingFrames
//   READER_READING,
//   READER_DRAINED -> READER_CLOSED                        closeRecording
//
// Outside openRecording the source is open in READER_READING and
// READER_DRAINED, and only there. A rejection or an end stays until the
// next openRecording.
enum ReaderState {
    READER_CLOSED,  // nothing open: before openRecording, or after closeRecording
    READER_READING, // accepted; frames follow
    READER_DRAINED, // accepted; the data gave less than asked, so only the frame bytes held remain
    // rejections, by openRecording
    READER_CANNOT_OPEN,  // detail: the system's reason
    READER_READ_ERROR,   // detail: the system's reason
    READER_SHORT_HEADER, // count: header bytes that arrived
    READER_BAD_SIGNATURE,
    READER_GMV_MOVIE,         // a movie, where a recording was wanted; count: bytes in movieStart
    READER_BAD_VERSION,       // version: the version found
    READER_SAVESTATE_TOO_BIG, // count: the declared size
    READER_SRAM_TOO_BIG,      // count: the declared size
    READER_SAVESTATE_SHORT,   // count bytes arrived, total declared
    READER_SRAM_SHORT,        // count bytes arrived, total declared
    // ends, by readRecordingFrames
    READER_ENDED,             // frames cover frameCount
    READER_ENDED_EARLY,       // data ends before frameCount
    READER_DAMAGED,           // compressed data is damaged before frameCount records arrived
    READER_DAMAGED_AFTER_END, // all frameCount records arrived; the data after them is damaged
};

// For the ends count is the number of frames decoded before the end (the
// frames a movie keeps) and total is frameCount. A short block caused by
// damaged data carries zlib's message in detail.

// What one thread reads recordings with, made once and reused from each
// recording to the next, so that none allocates: the pad table the frames
// are decoded into, the blocks' buffers, the file under the open recording
// and the frame bytes read ahead of it. Made with new, the buffers are not
// cleared, so that only the pages a recording uses are touched: each
// recording writes what it uses.
struct ReaderWork {
    PadTable pads;
    // filled only by openRecording; written out by the conversion
    uint8_t saveState[SAVE_STATE_CAPACITY];
    uint8_t sram[SRAM_CAPACITY];
    RecordingSource source;
    // frame bytes of the open recording, RecordingReader::aheadNext on,
    // after at most a record's part held back
    alignas(4096) uint8_t ahead[READER_PIECE_SIZE + 2 * GIR_EIGHT_PAD_RECORD_SIZE];
};

// The reader's state for one recording; the conversion owns it, and it reads
// through the work a thread owns. A closed reader keeps telling how its
// frames ended.
struct RecordingReader {
    ReaderWork* work = nullptr; // set by the caller before openRecording
    // Set by the caller before openRecording: the blocks of a plain file the
    // system can copy from may stay in it, unread, for the caller to copy to
    // their outputs from GIR_HEADER_SIZE on. The frames' end then hands the
    // file over in blockFile, open until closeRecordingBlocks.
    bool blocksMayStay = false;
    bool blocksInFile = false; // they stayed
    // Set by the caller before openRecording: a GMV movie, rejected as
    // READER_GMV_MOVIE, stays open in source after the count bytes kept in
    // movieStart, for the caller to read on; closeRecording closes it. One
    // that ended inside the recording's header has no source left.
    bool movieMayStay = false;
    uint8_t movieStart[GIR_HEADER_SIZE] = {};
    intptr_t blockFile = -1;
    // Set by the caller before openRecording: gzip data may be inflated by
    // the faster inflater, where the build has one. Where it gave bytes zlib
    // does not give, the recording ends with diverged set, and only a
    // reading again without it tells what zlib makes of the recording.
    bool fastInflate = false;
    bool diverged = false;
    RecordingSource* source = nullptr; // the open recording's, in work; null: none open
    ReaderState state = READER_CLOSED;
    std::size_t recordSize = GIR_GROUP_SIZE; // bytes per frame record, once accepted
    uint64_t count = 0;
    uint64_t total = 0;
    uint32_t version = 0; // the header's, once read
    std::string detail;   // the system's or zlib's reason, where there is one
    std::string path;     // as given
    bool plain = false;   // not gzip data: the file is read as it is
    // the first trailer fault found, once the recording ended; the ends
    // READER_ENDED and READER_ENDED_EARLY tell it too
    TrailerFault trailer = TRAILER_SOUND;
    // Frame bytes read but not yet used, aheadNext to aheadEnd. Never more is
    // asked than the frameCount records the movie may hold, so nothing is
    // read that one read per movie frame would not have read.
    std::size_t aheadNext = 0;
    std::size_t aheadEnd = 0;
};

// Returns whether another frame pass follows: the recording is open.
inline bool recordingOpen(const RecordingReader& reader) {
    return reader.state == READER_READING || reader.state == READER_DRAINED;
}

// Opens and checks the recording at path, with reader.work, which must be
// set: loads its blocks into the work's buffers and gives its pad table
// eight released pads of the header's kinds. Returns whether it was
// accepted; sets every field of reader but work, state to READER_READING or
// to the rejection that tells why, and fills header with the bytes that
// arrived.
bool openRecording(const char* path, GirHeader& header, RecordingReader& reader);

// Makes up to max passes from index on (max at least 1), pass i taking
// record i. Each record's first group, which is the movie frame byte for
// byte, goes into frames, 3 bytes a pass, and the last record taken is
// decoded into the work's pad table. Returns the number of passes made.
//
// Fewer than max means the recording ended at the pass after them, which
// takes no record: pass frameCount, or the first whose record is
// incomplete. That pass closes the recording and sets state to an end, and
// count to the frames a movie keeps; pass frameCount reads a gzip recording
// on to its end first, so that zlib checks all of it, trailers included.
// While the recording stays open, count is the last pass made. Sets total
// to frameCount; may set state to READER_DRAINED. A reader not open makes
// no pass.
uint32_t readRecordingFrames(RecordingReader& reader, uint32_t index, uint32_t frameCount, uint8_t* frames,
                             uint32_t max);

// Closes the recording early; the frame loop closes it by itself. Returns
// zlib's code for the close, as gzclose would give it; sets source to none
// and an open state to READER_CLOSED.
int closeRecording(RecordingReader& reader);

// Closes the file a plain recording's blocks stayed in, once they are
// copied or the conversion failed. Returns nothing: the file was only read.
void closeRecordingBlocks(RecordingReader& reader);

// Returns one line on why the reader stopped, without the file name;
// changes nothing.
std::string readerMessage(const RecordingReader& reader);

// What a trailer fault says of the frames, in the two places it is told.
struct TrailerWords {
    const char* info;    // after --info's "complete" or "short"; empty when sound
    const char* warning; // in readerMessage, and so in the conversion's warning
};

// Returns the words for a trailer fault; changes nothing.
const TrailerWords& trailerWords(TrailerFault fault);
