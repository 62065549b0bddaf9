// Reads a GIR recording: copies its frames out a block at a time and
// decodes each block's last record into the pad table of the work.
#include "gir/gir_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

// Every GMV movie starts so, then its version letter; GIR's own signature
// is the same first three letters and a zero byte.
constexpr char GMV_MOVIE_START[] = "Gens Movie TEST";
constexpr std::size_t GMV_MOVIE_START_SIZE = sizeof GMV_MOVIE_START - 1;

// Returns whether the header's bytes are a GMV movie's start.
bool isMovie(const uint8_t* bytes) {
    return std::memcmp(bytes, GMV_MOVIE_START, GMV_MOVIE_START_SIZE) == 0;
}

// Returns the little-endian 32-bit value at p.
uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns nothing; sets every field of header from the 36 bytes at bytes.
void decodeHeader(const uint8_t* bytes, GirHeader& header) {
    header.magic = loadLe32(bytes + 0);
    header.version = loadLe32(bytes + 4);
    header.flags = loadLe32(bytes + 8);
    header.frameCount = loadLe32(bytes + 12);
    header.frameRate = loadLe32(bytes + 16);
    std::memcpy(header.padTypes, bytes + 20, sizeof header.padTypes);
    header.saveStateSize = loadLe32(bytes + 28);
    header.sramSize = loadLe32(bytes + 32);
}

// A pad's twelve button fields in the order PadState holds them.
struct PadLines {
    uint32_t level[12];
};

// The fields a buttons byte sets (start c b a right left down up), and those
// an extra nibble sets (mode z y x), each 0 in the other's fields: a pad is
// then two table rows ored together, which the compiler does a run of fields
// at a time.
constexpr std::size_t FIELD_UP = 0, FIELD_DOWN = 1, FIELD_LEFT = 2, FIELD_RIGHT = 3, FIELD_START = 4, FIELD_MODE = 5,
                      FIELD_A = 6, FIELD_B = 7, FIELD_C = 8, FIELD_X = 9, FIELD_Y = 10, FIELD_Z = 11;
constexpr std::size_t BUTTON_FIELDS[8] = {FIELD_UP, FIELD_DOWN, FIELD_LEFT, FIELD_RIGHT,
                                          FIELD_A,  FIELD_B,    FIELD_C,    FIELD_START};
constexpr std::size_t EXTRA_FIELDS[4] = {FIELD_X, FIELD_Y, FIELD_Z, FIELD_MODE};

// Returns the levels each value of a BITS-bit field gives the fields named.
template <std::size_t BITS> constexpr std::array<PadLines, 1u << BITS> lineTable(const std::size_t (&fields)[BITS]) {
    std::array<PadLines, 1u << BITS> table{};
    for (std::size_t row = 0; row < table.size(); row++)
        for (std::size_t bit = 0; bit < BITS; bit++)
            table[row].level[fields[bit]] = uint32_t(row >> bit & 1);
    return table;
}

constexpr auto BUTTON_LINES = lineTable(BUTTON_FIELDS);
constexpr auto EXTRA_LINES = lineTable(EXTRA_FIELDS);

// Returns nothing; sets the twelve button fields of pad from a buttons byte
// and an extra nibble (mode z y x).
void decodePad(unsigned buttons, unsigned extra, PadState& pad) {
    const uint32_t* b = BUTTON_LINES[buttons].level;
    const uint32_t* e = EXTRA_LINES[extra].level;
    pad.up = b[FIELD_UP] | e[FIELD_UP];
    pad.down = b[FIELD_DOWN] | e[FIELD_DOWN];
    pad.left = b[FIELD_LEFT] | e[FIELD_LEFT];
    pad.right = b[FIELD_RIGHT] | e[FIELD_RIGHT];
    pad.start = b[FIELD_START] | e[FIELD_START];
    pad.mode = b[FIELD_MODE] | e[FIELD_MODE];
    pad.a = b[FIELD_A] | e[FIELD_A];
    pad.b = b[FIELD_B] | e[FIELD_B];
    pad.c = b[FIELD_C] | e[FIELD_C];
    pad.x = b[FIELD_X] | e[FIELD_X];
    pad.y = b[FIELD_Y] | e[FIELD_Y];
    pad.z = b[FIELD_Z] | e[FIELD_Z];
}

// Returns nothing; sets the buttons of pads p and q from one 3-byte group.
void decodeGroup(const uint8_t* group, PadState& p, PadState& q) {
    decodePad(group[0], group[2] & 15u, p);
    decodePad(group[1], group[2] >> 4, q);
}

// The pad table's one decode: returns nothing; sets the buttons of the pads
// a record of size bytes carries, 1A and 2A or all eight.
void decodeRecord(const uint8_t* record, std::size_t size, PadTable& table) {
    for (std::size_t g = 0; g < size / GIR_GROUP_SIZE; g++)
        decodeGroup(record + g * GIR_GROUP_SIZE, table.pads[2 * g], table.pads[2 * g + 1]);
}

// Returns nothing; writes the first group of each of count 12-byte records
// to out, back to back.
void copyFirstGroups(uint8_t* out, const uint8_t* records, uint32_t count) {
    uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // four records' groups in two stores rather than twelve bytes
        for (; i + 4 <= count; i += 4, records += 4 * GIR_EIGHT_PAD_RECORD_SIZE, out += 4 * GIR_GROUP_SIZE) {
            uint32_t r[4];
            for (std::size_t k = 0; k < 4; k++)
                std::memcpy(&r[k], records + k * GIR_EIGHT_PAD_RECORD_SIZE, sizeof r[k]);
            uint64_t low = (r[0] & 0xFFFFFFu) | uint64_t(r[1] & 0xFFFFFFu) << 24 | uint64_t(r[2] & 0xFFFFu) << 48;
            uint32_t high = (r[2] >> 16 & 0xFFu) | (r[3] & 0xFFFFFFu) << 8;
            std::memcpy(out, &low, sizeof low);
            std::memcpy(out + sizeof low, &high, sizeof high);
        }
    }
    for (; i < count; i++, records += GIR_EIGHT_PAD_RECORD_SIZE, out += GIR_GROUP_SIZE)
        std::memcpy(out, records, GIR_GROUP_SIZE);
}

// After the data stopped short: returns whether something other than its
// end stopped it, and sets reader.detail to zlib's words when it did.
bool noteReadError(RecordingReader& reader) {
    const RecordingSource& source = reader.work->source;
    if (source.error == Z_OK)
        return false;
    reader.detail = source.message;
    return true;
}

// Returns false, having closed the recording and set reader.state to the
// rejection state with its count and total.
bool reject(RecordingReader& reader, ReaderState state, uint64_t count, uint64_t total) {
    (void)closeRecording(reader);
    reader.state = state;
    reader.count = count;
    reader.total = total;
    return false;
}

// Reads a piece of the recording whole into buffer. Returns whether it
// arrived; on a short read rejects the recording with state (or
// READER_READ_ERROR), counting the bytes that arrived, and sets detail to
// zlib's reason where it gives one.
bool readBlock(RecordingReader& reader, uint8_t* buffer, uint32_t size, ReaderState state) {
    RecordingSource& source = reader.work->source;
    std::size_t got = readSource(source, buffer, size);
    if (got == size)
        return true;
    if (source.error == Z_ERRNO) {
        reader.detail = source.message;
        return reject(reader, READER_READ_ERROR, 0, 0);
    }
    (void)noteReadError(reader);
    return reject(reader, state, got, size);
}

// Where the caller may leave a plain file's blocks in it and the file holds
// them whole, passes over them: what the input buffer holds of them, then
// the file's position. A file that seems short is read as before, which
// tells how much arrived. Returns false when the recording was rejected;
// sets stayed when the blocks stayed.
bool leaveBlocks(RecordingReader& reader, const GirHeader& header, const char* path, bool& stayed) {
    stayed = false;
    RecordingSource& source = reader.work->source;
    uint64_t size = 0;
    uint64_t blocks = blockBytes(header);
    // standard input may not start at the file's start
    if (!reader.blocksMayStay || blocks == 0 || source.mode != SOURCE_PLAIN || std::strcmp(path, STANDARD_INPUT) == 0 ||
        copyableInputSize(source.file, size) != 0 || size < GIR_HEADER_SIZE + blocks)
        return true;
    int error = skipPlainSource(source, blocks, GIR_HEADER_SIZE + blocks);
    if (error != 0) {
        reader.detail = std::strerror(error);
        return reject(reader, READER_READ_ERROR, 0, 0);
    }
    reader.blocksInFile = true;
    stayed = true;
    return true;
}

// Tops up the frame bytes held from pass index on, to at most the records
// before pass frameCount: the movie's records, and no more. Returns
// nothing; moves aheadNext and aheadEnd, and sets state to READER_DRAINED
// when the data gives less than asked.
void fillAhead(RecordingReader& reader, uint32_t index, uint32_t frameCount) {
    RecordingSource& source = reader.work->source;
    uint8_t* ahead = reader.work->ahead;
    std::size_t size = reader.recordSize;
    std::size_t held = reader.aheadEnd - reader.aheadNext;
    std::memmove(ahead, ahead + reader.aheadNext, held);
    reader.aheadNext = 0;
    reader.aheadEnd = held;
    uint64_t wanted = uint64_t(frameCount - index) * size - held;
    std::size_t room = READER_PIECE_SIZE - held;
    std::size_t ask = std::size_t(std::min<uint64_t>(wanted, room));
    std::size_t got = readSource(source, ahead + held, ask);
    reader.aheadEnd += got;
    if (got < ask)
        reader.state = READER_DRAINED;
}

// Closes the recording after its frames. Returns true when the data was
// found damaged, and then sets reader.detail to zlib's reason; notes a
// trailer that does not match in reader.trailer.
bool closeFrames(RecordingReader& reader) {
    bool damaged = noteReadError(reader);
    RecordingSource& source = reader.work->source;
    reader.trailer = source.trailer;
    // the blocks left in the file are copied from it after the frames
    if (reader.blocksInFile) {
        reader.blockFile = source.file;
        source.file = -1;
    }
    int closed = closeRecording(reader);
    if (!damaged && closed != Z_OK) {
        reader.detail = "cannot close the file";
        damaged = true;
    }
    return damaged;
}

// Ends the recording at pass index, before frameCount, whose record is
// incomplete. Returns nothing; sets state to the end. zlib gave less than
// asked, so it has read all there is.
void endEarly(RecordingReader& reader) {
    reader.state = closeFrames(reader) ? READER_DAMAGED : READER_ENDED_EARLY;
}

// Ends the recording at pass frameCount, once its last frame is read: a
// gzip recording is inflated on to its end and the rest discarded, for zlib
// to check the stream's checksum and length; plain data has nothing to
// check. Returns nothing; sets state to the end.
void endAfterLastFrame(RecordingReader& reader) {
    if (!reader.plain) {
        while (readSource(reader.work->source, reader.work->ahead, READER_PIECE_SIZE) > 0) {
        }
    }
    reader.state = closeFrames(reader) ? READER_DAMAGED_AFTER_END : READER_ENDED;
}

// Returns the next record of pass index in the frame bytes held, or null
// when it is incomplete; tops them up first when they hold less than a
// record.
const uint8_t* nextRecord(RecordingReader& reader, uint32_t index, uint32_t frameCount) {
    std::size_t size = reader.recordSize;
    if (reader.aheadEnd - reader.aheadNext < size && reader.state == READER_READING)
        fillAhead(reader, index, frameCount);
    if (reader.aheadEnd - reader.aheadNext < size)
        return nullptr;
    return reader.work->ahead + reader.aheadNext;
}

// The one path of every frame record: makes up to max passes from index on
// and before pass frameCount, taking each record from the bytes held, its
// first group into frames, and decodes the last record taken into the pad
// table. Returns the number of passes made, fewer than asked when a record
// is incomplete; moves aheadNext past the records taken.
uint32_t takeRecords(RecordingReader& reader, uint32_t index, uint32_t frameCount, uint8_t* frames, uint32_t max) {
    std::size_t size = reader.recordSize;
    uint32_t passes = 0;
    // a copy, since the next top-up moves what the buffer holds
    uint8_t last[GIR_EIGHT_PAD_RECORD_SIZE] = {};
    while (passes < max && index + passes < frameCount) {
        const uint8_t* record = nextRecord(reader, index + passes, frameCount);
        if (record == nullptr)
            break;
        // as many records as are held, fit the block and precede frameCount
        uint64_t held = (reader.aheadEnd - reader.aheadNext) / size;
        uint32_t count = uint32_t(std::min<uint64_t>({held, max - passes, frameCount - (index + passes)}));
        uint8_t* out = frames + std::size_t(passes) * GIR_GROUP_SIZE;
        if (size == GIR_GROUP_SIZE)
            std::memcpy(out, record, std::size_t(count) * GIR_GROUP_SIZE);
        else
            copyFirstGroups(out, record, count);
        std::memcpy(last, record + std::size_t(count - 1) * size, size);
        reader.aheadNext += std::size_t(count) * size;
        passes += count;
    }
    if (passes > 0)
        decodeRecord(last, size, reader.work->pads);
    return passes;
}

} // namespace

int closeRecording(RecordingReader& reader) {
    if (reader.source == nullptr)
        return Z_OK;
    checkFastBytes(*reader.source);
    reader.diverged = reader.diverged || reader.source->diverged;
    int result = closeSource(*reader.source);
    reader.source = nullptr;
    if (recordingOpen(reader))
        reader.state = READER_CLOSED;
    reader.aheadNext = 0;
    reader.aheadEnd = 0;
    return result;
}

void closeRecordingBlocks(RecordingReader& reader) {
    if (reader.blockFile != -1)
        (void)closeInputFile(reader.blockFile);
    reader.blockFile = -1;
}

namespace {

// A reader as new, but for what its caller asked of it.
void restartReader(RecordingReader& reader, const char* path) {
    ReaderWork& work = *reader.work;
    bool blocksMayStay = reader.blocksMayStay;
    bool movieMayStay = reader.movieMayStay;
    bool fastInflate = reader.fastInflate;
    reader = RecordingReader{};
    reader.work = &work;
    reader.blocksMayStay = blocksMayStay;
    reader.movieMayStay = movieMayStay;
    reader.fastInflate = fastInflate;
    reader.path = path;
    // every recording is read as the first of a process would be
    for (PadState& pad : work.pads.pads)
        pad = PAD_RELEASED;
}

// Whether the header's bytes begin a movie that the caller asked to keep
// open; a movie shorter than this header is still a movie, cut short.
bool keepsMovie(RecordingReader& reader, const uint8_t* bytes, bool whole, const GirHeader& header) {
    bool shortMovie =
        !whole && reader.state == READER_SHORT_HEADER && reader.detail.empty() && reader.count >= GMV_MOVIE_START_SIZE;
    if (!(whole || shortMovie) || header.magic == GIR_MAGIC || !isMovie(bytes) || !reader.movieMayStay)
        return false;
    std::memcpy(reader.movieStart, bytes, sizeof reader.movieStart);
    reader.count = whole ? GIR_HEADER_SIZE : reader.count;
    reader.state = READER_GMV_MOVIE;
    return true;
}

} // namespace

bool openRecording(const char* path, GirHeader& header, RecordingReader& reader) {
    (void)closeRecording(reader);
    closeRecordingBlocks(reader);
    restartReader(reader, path);
    ReaderWork& work = *reader.work;

    RecordingSource& source = work.source;
    source.fastWanted = reader.fastInflate;
    int error = openSource(path, source);
    if (error != 0) {
        reader.detail = error == ENOMEM ? "out of memory" : std::strerror(error);
        reader.state = error == EISDIR ? READER_READ_ERROR : READER_CANNOT_OPEN;
        return false;
    }
    reader.source = &source;

    // header: on a short read it holds the bytes that arrived
    uint8_t bytes[GIR_HEADER_SIZE] = {};
    bool whole = readBlock(reader, bytes, GIR_HEADER_SIZE, READER_SHORT_HEADER);
    decodeHeader(bytes, header);
    if (keepsMovie(reader, bytes, whole, header) || !whole)
        return false;
    if (header.magic != GIR_MAGIC)
        return reject(reader, isMovie(bytes) ? READER_GMV_MOVIE : READER_BAD_SIGNATURE, 0, 0);
    if (header.version != GIR_VERSION) {
        reader.version = header.version;
        return reject(reader, READER_BAD_VERSION, 0, 0);
    }

    // A declared size is checked only where its flag makes it a block, and
    // before anything is read, so no buffer is filled past its end.
    bool hasSaveState = (header.flags & GIR_FLAG_SAVESTATE) != 0;
    bool hasSram = (header.flags & GIR_FLAG_SRAM) != 0;
    if (hasSaveState && header.saveStateSize > SAVE_STATE_CAPACITY)
        return reject(reader, READER_SAVESTATE_TOO_BIG, header.saveStateSize, SAVE_STATE_CAPACITY);
    if (hasSram && header.sramSize > SRAM_CAPACITY)
        return reject(reader, READER_SRAM_TOO_BIG, header.sramSize, SRAM_CAPACITY);

    // blocks, save state first, unless a plain file keeps them
    bool stayed = false;
    if (!leaveBlocks(reader, header, path, stayed))
        return false;
    if (!stayed && hasSaveState && !readBlock(reader, work.saveState, header.saveStateSize, READER_SAVESTATE_SHORT))
        return false;
    if (!stayed && hasSram) {
        std::memset(work.sram, 0, sizeof work.sram);
        if (!readBlock(reader, work.sram, header.sramSize, READER_SRAM_SHORT))
            return false;
    }

    for (std::size_t i = 0; i < PAD_COUNT; i++)
        work.pads.pads[i].type = header.padTypes[i];
    reader.state = READER_READING;
    reader.recordSize = (header.flags & GIR_FLAG_EIGHT_PADS) != 0 ? GIR_EIGHT_PAD_RECORD_SIZE : GIR_GROUP_SIZE;
    reader.count = 0;
    reader.total = header.frameCount;
    reader.version = header.version;
    reader.plain = source.mode == SOURCE_PLAIN;
    reader.aheadNext = 0;
    reader.aheadEnd = 0;
    return true;
}

uint32_t readRecordingFrames(RecordingReader& reader, uint32_t index, uint32_t frameCount, uint8_t* frames,
                             uint32_t max) {
    if (!recordingOpen(reader))
        return 0;
    uint32_t passes = takeRecords(reader, index, frameCount, frames, max);
    reader.total = frameCount;
    if (passes == max) {
        reader.count = index + passes - 1;
        return passes;
    }
    // the next pass ends the recording, and takes no record: the movie
    // keeps the frames before it
    uint32_t end = index + passes;
    reader.count = end;
    if (end < frameCount)
        endEarly(reader);
    else
        endAfterLastFrame(reader);
    return passes;
}

namespace {

// indexed by TrailerFault
constexpr TrailerWords TRAILER_WORDS[] = {
    {"", "the recording's trailers match"},
    {", checksum does not match", "the recording's checksum does not match: its frames may be damaged anywhere"},
    {", stored length does not match",
     "the recording's stored length does not match: its frames may be damaged anywhere"},
    {", trailer cut short", "the recording's gzip trailer is cut short, so its checksum cannot be checked: its frames "
                            "may be damaged anywhere"},
};
static_assert(std::size(TRAILER_WORDS) == TRAILER_CUT + 1, "a row for every fault");

} // namespace

const TrailerWords& trailerWords(TrailerFault fault) {
    return std::size_t(fault) < std::size(TRAILER_WORDS) ? TRAILER_WORDS[fault] : TRAILER_WORDS[TRAILER_SOUND];
}

std::string readerMessage(const RecordingReader& reader) {
    auto number = [](uint64_t value) { return std::to_string(value); };
    auto damage = [&reader]() {
        return reader.detail.empty() ? std::string() : ": compressed data is damaged: " + reader.detail;
    };
    switch (reader.state) {
    case READER_CLOSED:
        return "no recording was opened";
    case READER_READING:
    case READER_DRAINED:
        return "recording is open";
    case READER_CANNOT_OPEN:
        return "cannot open: " + reader.detail;
    case READER_READ_ERROR:
        return "cannot read: " + reader.detail;
    case READER_SHORT_HEADER:
        if (!reader.detail.empty())
            return "compressed data is damaged before the header ends (" + number(reader.count) + " of " +
                   number(GIR_HEADER_SIZE) + " bytes): " + reader.detail;
        return "not a GIR recording: data ends inside the header (" + number(reader.count) + " of " +
               number(GIR_HEADER_SIZE) + " bytes)";
    case READER_BAD_SIGNATURE:
        return "not a GIR recording (wrong signature)";
    case READER_GMV_MOVIE:
        return "is a GMV movie, not a recording: give the .gir or .giz it was made from";
    case READER_BAD_VERSION:
        return "unsupported GIR version " + number(reader.version) + " (only version 1 is known)";
    case READER_SAVESTATE_TOO_BIG:
        return "save-state block of " + number(reader.count) + " bytes is larger than supported (" +
               number(reader.total) + " bytes)";
    case READER_SRAM_TOO_BIG:
        return "SRAM block of " + number(reader.count) + " bytes is larger than supported (" + number(reader.total) +
               " bytes)";
    case READER_SAVESTATE_SHORT:
        return "save-state block is shorter than declared (" + number(reader.count) + " of " + number(reader.total) +
               " bytes)" + damage();
    case READER_SRAM_SHORT:
        return "SRAM block is shorter than declared (" + number(reader.count) + " of " + number(reader.total) +
               " bytes)" + damage();
    case READER_ENDED:
        if (reader.trailer != TRAILER_SOUND)
            return trailerWords(reader.trailer).warning;
        return "recording ends after " + number(reader.count) + " frames";
    case READER_ENDED_EARLY:
        return "recording ends after " + number(reader.count) + " of " + number(reader.total) + " frames" +
               (reader.trailer != TRAILER_SOUND ? std::string(", and ") + trailerWords(reader.trailer).warning
                                                : std::string());
    case READER_DAMAGED:
        return "compressed data is damaged after " + number(reader.count) + " frames: " + reader.detail;
    case READER_DAMAGED_AFTER_END:
        return "compressed data is damaged after the last frame: " + reader.detail;
    }
    return "unknown reader status";
}
