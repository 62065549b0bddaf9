// Reads a GIR recording and decodes its frames into the pad table.
#include "gir/gir_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "pads/pad_table.h"
#include "platform/platform.h"

uint8_t saveStateBuffer[SAVE_STATE_CAPACITY];
uint8_t sramBuffer[SRAM_CAPACITY];

namespace {

// zlib's input buffer; it reads the file in pieces of this size and twice
// that for plain data, so a frame costs no system call. Its output buffer,
// twice the size, sets how much inflated data a damaged stream loses, so
// that the frames kept from it depend on this size.
constexpr unsigned GIR_READ_BUFFER = 128 * 1024;
// zlib decompresses a request of twice its buffer or more straight into the
// caller's memory, and copies plain data straight from the file: compressed
// pieces stay below that, so a damaged stream loses what it always lost;
// plain pieces reach it.
static_assert(READER_PIECE_SIZE < std::size_t{2} * GIR_READ_BUFFER);
static_assert(READER_PLAIN_PIECE_SIZE >= std::size_t{2} * GIR_READ_BUFFER);

// frame bytes of the open recording, RecordingReader::aheadNext on; a plain
// piece comes after a record's part held back, and may start with what
// zlib still holds
uint8_t ahead[READER_PLAIN_PIECE_SIZE + 2 * GIR_EIGHT_PAD_RECORD_SIZE];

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
void decodeRecord(const uint8_t* record, std::size_t size) {
    for (std::size_t g = 0; g < size / GIR_GROUP_SIZE; g++)
        decodeGroup(record + g * GIR_GROUP_SIZE, padTable.pads[2 * g], padTable.pads[2 * g + 1]);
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

// zlib prefixes its messages with the path it was given; the driver names
// the file itself. Returns zlib's message for handle without that prefix and
// sets *code to zlib's error code.
std::string zlibMessage(gzFile handle, const char* path, int* code) {
    const char* message = gzerror(handle, code);
    std::size_t length = std::strlen(path);
    if (std::strncmp(message, path, length) == 0 && std::strncmp(message + length, ": ", 2) == 0)
        message += length + 2;
    // standard input, opened by its descriptor, is "<fd:N>" to zlib
    const char* named = std::strstr(message, ">: ");
    if (std::strncmp(message, "<fd:", 4) == 0 && named != nullptr)
        message = named + 3;
    return message;
}

// After a short read: returns whether zlib holds an error, and sets
// reader.detail to its message when it does.
bool noteReadError(RecordingReader& reader) {
    int code = Z_OK;
    std::string message = zlibMessage(reader.handle, reader.path.c_str(), &code);
    if (code == Z_OK)
        return false;
    reader.detail = message;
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
    z_off_t start = gztell(reader.handle);
    if (gzread(reader.handle, buffer, size) == int(size))
        return true;
    int code = Z_OK;
    std::string message = zlibMessage(reader.handle, reader.path.c_str(), &code);
    if (code == Z_ERRNO) {
        reader.detail = message;
        return reject(reader, READER_READ_ERROR, 0, 0);
    }
    if (code != Z_OK)
        reader.detail = message;
    return reject(reader, state, uint64_t(gztell(reader.handle) - start), size);
}

// zlib copies plain data straight from the file only while it holds none
// of it: what it holds (read from the file, not yet handed out) goes first,
// in a piece of its own when that completes a record, else with a whole
// piece after it. Returns the size of the next plain piece; changes nothing.
std::size_t plainPiece(const RecordingReader& reader, std::size_t held, std::size_t size) {
    z_off_t buffered = gzoffset(reader.handle) - gztell(reader.handle);
    if (buffered <= 0 || buffered >= z_off_t(READER_PLAIN_PIECE_SIZE))
        return READER_PLAIN_PIECE_SIZE;
    return held + std::size_t(buffered) >= size ? std::size_t(buffered)
                                                : std::size_t(buffered) + READER_PLAIN_PIECE_SIZE;
}

// Tops up the frame bytes held to at most the records up to index
// frameCount, the last one the frame loop asks for. Returns nothing; moves
// aheadNext and aheadEnd, and sets state to READER_DRAINED when zlib gives
// less than asked. A short or failed gzread leaves zlib's error state as one
// gzread per record would have.
void fillAhead(RecordingReader& reader, uint32_t index, uint32_t frameCount) {
    std::size_t size = reader.recordSize;
    std::size_t held = reader.aheadEnd - reader.aheadNext;
    std::memmove(ahead, ahead + reader.aheadNext, held);
    reader.aheadNext = 0;
    reader.aheadEnd = held;
    uint64_t records = index < frameCount ? uint64_t(frameCount - index) + 1 : 1;
    uint64_t wanted = records * size - held;
    std::size_t room = reader.plain ? plainPiece(reader, held, size) : READER_PIECE_SIZE - held;
    unsigned ask = unsigned(wanted < room ? wanted : room);

    z_off_t start = gztell(reader.handle);
    int got = gzread(reader.handle, ahead + held, ask);
    if (got == int(ask)) {
        reader.aheadEnd += ask;
        return;
    }
    // a failed gzread may still have delivered bytes before the failure
    z_off_t delivered = got >= 0 ? z_off_t(got) : gztell(reader.handle) - start;
    if (start >= 0 && delivered > 0 && uint64_t(delivered) <= ask)
        reader.aheadEnd += std::size_t(delivered);
    reader.state = READER_DRAINED;
}

// Closes the recording after its frames. Returns true when zlib found the
// data damaged, and then sets reader.detail to its reason. A stream cut
// short shows in gzerror and again in gzclose's result, not as a failed
// gzread.
bool closeFrames(RecordingReader& reader) {
    bool damaged = noteReadError(reader);
    int closed = closeRecording(reader);
    if (!damaged && closed != Z_OK) {
        reader.detail = closed == Z_BUF_ERROR ? "unexpected end of file" : "cannot close the file";
        damaged = true;
    }
    return damaged;
}

// Ends the recording at pass index, whose record is incomplete. Returns
// nothing; sets state to the end. zlib gave less than asked, so it has read
// all there is; once every one of frameCount records arrived, damage is
// after the last frame.
void endFrames(RecordingReader& reader, uint32_t index, uint32_t frameCount) {
    bool damaged = closeFrames(reader);
    if (index < frameCount)
        reader.state = damaged ? READER_DAMAGED : READER_ENDED_EARLY;
    else
        reader.state = damaged ? READER_DAMAGED_AFTER_END : READER_ENDED;
}

// Ends the recording once its last frame is read: a gzip recording is
// inflated on to its end and the rest discarded, for zlib to check the
// stream's checksum and length; plain data has nothing to check. Returns
// nothing; sets state to the end.
void endAfterLastFrame(RecordingReader& reader) {
    if (!reader.plain) {
        while (gzread(reader.handle, ahead, unsigned(READER_PIECE_SIZE)) > 0) {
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
    return ahead + reader.aheadNext;
}

// The one path of every frame record: makes up to max passes from index on
// and before pass stop, taking each record from the bytes held, its first
// group into frames, and decodes the last record taken into the pad table.
// Returns the number of passes made, fewer than asked when a record is
// incomplete; moves aheadNext past the records taken.
uint32_t takeRecords(RecordingReader& reader, uint32_t index, uint32_t frameCount, uint8_t* frames, uint32_t max,
                     uint64_t stop) {
    std::size_t size = reader.recordSize;
    uint32_t passes = 0;
    // a copy, since the next top-up moves what the buffer holds
    uint8_t last[GIR_EIGHT_PAD_RECORD_SIZE] = {};
    while (passes < max && index + passes < stop) {
        const uint8_t* record = nextRecord(reader, index + passes, frameCount);
        if (record == nullptr)
            break;
        // as many records as are held, fit the block and precede stop
        uint64_t held = (reader.aheadEnd - reader.aheadNext) / size;
        uint32_t count = uint32_t(std::min<uint64_t>({held, max - passes, stop - (index + passes)}));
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
        decodeRecord(last, size);
    return passes;
}

} // namespace

int closeRecording(RecordingReader& reader) {
    if (reader.handle == nullptr)
        return Z_OK;
    int result = gzclose(reader.handle);
    reader.handle = nullptr;
    if (recordingOpen(reader))
        reader.state = READER_CLOSED;
    reader.aheadNext = 0;
    reader.aheadEnd = 0;
    return result;
}

bool openRecording(const char* path, GirHeader& header, RecordingReader& reader) {
    (void)closeRecording(reader);
    reader = RecordingReader{};
    reader.path = path;

    errno = 0;
    reader.handle = openGzip(path);
    if (reader.handle == nullptr) {
        int error = errno;
        if (error == EISDIR) {
            reader.detail = std::strerror(error);
            reader.state = READER_READ_ERROR;
            return false;
        }
        reader.detail = error != 0 ? std::strerror(error) : "out of memory";
        reader.state = READER_CANNOT_OPEN;
        return false;
    }
    (void)gzbuffer(reader.handle, GIR_READ_BUFFER);

    // header: on a short read it holds the bytes that arrived
    uint8_t bytes[GIR_HEADER_SIZE] = {};
    bool whole = readBlock(reader, bytes, GIR_HEADER_SIZE, READER_SHORT_HEADER);
    decodeHeader(bytes, header);
    if (!whole)
        return false;
    if (header.magic != GIR_MAGIC)
        return reject(reader, READER_BAD_SIGNATURE, 0, 0);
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

    // blocks, save state first
    if (hasSaveState && !readBlock(reader, saveStateBuffer, header.saveStateSize, READER_SAVESTATE_SHORT))
        return false;
    if (hasSram) {
        std::memset(sramBuffer, 0, sizeof sramBuffer);
        if (!readBlock(reader, sramBuffer, header.sramSize, READER_SRAM_SHORT))
            return false;
    }

    for (std::size_t i = 0; i < PAD_COUNT; i++)
        padTable.pads[i].type = header.padTypes[i];
    reader.state = READER_READING;
    reader.recordSize = (header.flags & GIR_FLAG_EIGHT_PADS) != 0 ? GIR_EIGHT_PAD_RECORD_SIZE : GIR_GROUP_SIZE;
    reader.count = 0;
    reader.total = header.frameCount;
    reader.version = header.version;
    reader.plain = gzdirect(reader.handle) != 0;
    reader.aheadNext = 0;
    reader.aheadEnd = 0;
    return true;
}

void readRecordingFrame(RecordingReader& reader, uint32_t index, uint32_t frameCount) {
    // the pass that ends the recording is handed to the writer too, which
    // cuts that frame off again: the movie keeps index frames
    reader.count = index;
    reader.total = frameCount;
    uint8_t frame[GIR_GROUP_SIZE];
    if (takeRecords(reader, index, frameCount, frame, 1, uint64_t(index) + 1) == 0)
        endFrames(reader, index, frameCount);
    else if (index >= frameCount)
        endAfterLastFrame(reader);
}

uint32_t readRecordingFrames(RecordingReader& reader, uint32_t index, uint32_t frameCount, uint8_t* frames,
                             uint32_t max) {
    // pass frameCount ends the recording, so the block stops before it
    uint32_t passes = takeRecords(reader, index, frameCount, frames, max, frameCount);
    if (passes > 0) {
        reader.count = index + passes - 1;
        reader.total = frameCount;
    }
    return passes;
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
        // zlib drops what it inflated when it finds damage, so a small file
        // with a bad checksum fails here, and is no less a GIR recording
        if (!reader.detail.empty())
            return "compressed data is damaged before the header ends (" + number(reader.count) + " of " +
                   number(GIR_HEADER_SIZE) + " bytes): " + reader.detail;
        return "not a GIR recording: data ends inside the header (" + number(reader.count) + " of " +
               number(GIR_HEADER_SIZE) + " bytes)";
    case READER_BAD_SIGNATURE:
        return "not a GIR recording (wrong signature)";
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
        return "recording ends after " + number(reader.count) + " frames";
    case READER_ENDED_EARLY:
        return "recording ends after " + number(reader.count) + " of " + number(reader.total) + " frames";
    case READER_DAMAGED:
        return "compressed data is damaged after " + number(reader.count) + " frames: " + reader.detail;
    case READER_DAMAGED_AFTER_END:
        return "compressed data is damaged after the last frame: " + reader.detail;
    }
    return "unknown reader status";
}
