// The recording reader: which recordings it accepts, what it leaves in the
// header, the buffers and the pad table, how frames decode, and why it ends.
#include "gir/gir_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "fixture.h"
#include "gmv/movie_writer.h"
#include "pads/pad_table.h"

namespace {

// Marks a count or total that a row leaves unchecked. Both are compared as 64-bit values, so even
// a declared size of 0xFFFFFFFF stays distinct from it.
constexpr uint64_t ANY = UINT64_MAX;
// A nonzero fill laid over the SRAM buffer before opening. It tells a buffer the reader left
// alone, still all 0xEE, from one it cleared, all zero.
constexpr uint8_t SRAM_MARK = 0xEE;

// Where each bit of a 3-byte group goes; q selects the group's second pad.
struct GroupBit {
    // Offset within the 3-byte group, 0 to 2; callers add 3 * g to reach group g of a longer
    // record.
    std::size_t byte;
    unsigned bit;
    bool q;
    // A pointer to member, so that one loop can visit each button of a pad without a switch; it is
    // applied as pad.*button.
    uint32_t PadState::*button;
    const char* name;
};

// The expected layout, spelled out row by row so that the tests do not lean on the reader's own
// decoding. Byte 0 belongs to the first pad and byte 1 to the second, while byte 2 is shared: its
// low four bits are the first pad's x, y, z and mode, its high four the second's. The 24 rows
// cover each bit of a group once.
const GroupBit GROUP_BITS[] = {
    {0, 0, false, &PadState::up, "P up"},     {0, 1, false, &PadState::down, "P down"},
    {0, 2, false, &PadState::left, "P left"}, {0, 3, false, &PadState::right, "P right"},
    {0, 4, false, &PadState::a, "P a"},       {0, 5, false, &PadState::b, "P b"},
    {0, 6, false, &PadState::c, "P c"},       {0, 7, false, &PadState::start, "P start"},
    {1, 0, true, &PadState::up, "Q up"},      {1, 1, true, &PadState::down, "Q down"},
    {1, 2, true, &PadState::left, "Q left"},  {1, 3, true, &PadState::right, "Q right"},
    {1, 4, true, &PadState::a, "Q a"},        {1, 5, true, &PadState::b, "Q b"},
    {1, 6, true, &PadState::c, "Q c"},        {1, 7, true, &PadState::start, "Q start"},
    {2, 0, false, &PadState::x, "P x"},       {2, 1, false, &PadState::y, "P y"},
    {2, 2, false, &PadState::z, "P z"},       {2, 3, false, &PadState::mode, "P mode"},
    {2, 4, true, &PadState::x, "Q x"},        {2, 5, true, &PadState::y, "Q y"},
    {2, 6, true, &PadState::z, "Q z"},        {2, 7, true, &PadState::mode, "Q mode"},
};

// The twelve button fields of a pad without their bit positions, for checks that walk a whole
// table and must also notice a button that changed when it should not have.
uint32_t PadState::*const BUTTONS[] = {&PadState::up,    &PadState::down, &PadState::left, &PadState::right,
                                       &PadState::start, &PadState::mode, &PadState::a,    &PadState::b,
                                       &PadState::c,     &PadState::x,    &PadState::y,    &PadState::z};

// The record of size bytes that the table's button fields stand for.
Bytes tableRecord(const PadTable& table, std::size_t size) {
    // Starts at zero because the loop below only ORs bits in; GROUP_BITS covers whole groups, so
    // each bit of a record whose size is a multiple of 3 gets its value from the table.
    Bytes record(size, 0);
    // A 3-byte record is one group, pads 0 and 1; a 12-byte record is four groups, pads 0 to 7.
    for (std::size_t g = 0; g < size / 3; g++) {
        for (const GroupBit& bit : GROUP_BITS) {
            // Group g carries pads 2g and 2g + 1, so group 1 of a 12-byte record is pads 2 and 3.
            const PadState& pad = table.pads[2 * g + (bit.q ? 1 : 0)];
            // A field is 1 while released and 0 while pressed, the same sense as the bit in the
            // file, so it goes in without inversion. For example, Q x in group 1 is read from pad
            // 3 and lands in byte 3 * 1 + 2 = 5, bit 4. The mask keeps a stray higher bit of a
            // field from spilling into its neighbours.
            record[3 * g + bit.byte] = uint8_t(record[3 * g + bit.byte] | (pad.*bit.button & 1) << bit.bit);
        }
    }
    return record;
}

// Compares the range with itself shifted by one byte: if the first byte is value and each byte
// equals the one after it, all of them are value. The size test must come first, since with size 0
// there is no data[0] and size - 1 would wrap around.
bool allBytes(const uint8_t* data, std::size_t size, uint8_t value) {
    return size == 0 || (data[0] == value && std::memcmp(data, data + 1, size - 1) == 0);
}

// The buffer holds prefix and then only value up to its end.
void expectBuffer(const uint8_t* buffer, std::size_t capacity, const Bytes& prefix, uint8_t value) {
    // Must be fatal: with a prefix longer than the buffer, the comparison below would read past
    // its end and the subtraction after it would wrap. A fatal assertion leaves this helper only;
    // the calling test goes on.
    ASSERT_LE(prefix.size(), capacity);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), buffer)) << "block content differs";
    EXPECT_TRUE(allBytes(buffer + prefix.size(), capacity - prefix.size(), value))
        << "bytes after the first " << prefix.size() << " are not all " << int(value);
}

// Turns a parsed header back into its bytes in the file, so that a single comparison with the
// bytes written covers all the fields at once, their order and byte order included.
Bytes headerBytesOf(const GirHeader& header) {
    GirFields fields;
    fields.magic = header.magic;
    fields.version = header.version;
    fields.flags = header.flags;
    fields.frameCount = header.frameCount;
    fields.frameRate = header.frameRate;
    std::memcpy(fields.padTypes, header.padTypes, sizeof fields.padTypes);
    fields.saveStateSize = header.saveStateSize;
    fields.sramSize = header.sramSize;
    return girHeaderBytes(fields);
}

// A size beyond the data is clamped, so asking for the first 36 bytes of a 10-byte file gives
// those 10 rather than running past the end.
Bytes prefix(const Bytes& data, std::size_t size) {
    return Bytes(data.begin(), data.begin() + std::ptrdiff_t(std::min(size, data.size())));
}

// Works on a copy of a, so the shared header and frame bytes that callers pass can be reused for
// the next case.
Bytes concat(const Bytes& a, const Bytes& b) {
    return ByteWriter{a}.raw(b).bytes;
}

// Runs the frame loop a pass at a time; returns the calls made, the last
// one the call that ends the recording. The bound only stops a reader that
// never ends.
uint32_t playToEnd(RecordingReader& reader, uint32_t frameCount) {
    // Doubles as the pass index handed to the reader: each call asks for one pass, so call number
    // n is also frame index n. A recording that ends after N frames therefore returns N + 1.
    uint32_t calls = 0;
    // One group is enough even for 12-byte records, because the reader copies out just the first
    // group of each record.
    uint8_t frame[GIR_GROUP_SIZE];
    // The reader itself closes the recording when it meets its end, and that is what normally
    // stops the loop.
    while (recordingOpen(reader) && calls < 10'000'000) {
        (void)readRecordingFrames(reader, calls, frameCount, frame, 1);
        calls++;
    }
    return calls;
}

// A different value in every header field, so a misplaced or misread field shows.
GirFields distinctFields() {
    // Magic, version and flags keep their defaults, which make a recording that opens with 3-byte
    // frames and no blocks; tests that need flags set them on the copy they get.
    GirFields fields;
    fields.frameCount = 0x04030201;
    fields.frameRate = 0x0D0C0B0A;
    // Values above 0x7F are there on purpose: read through a signed type, 0xFF would come out as
    // -1 and 0x80 as -128 instead of 255 and 128.
    const uint8_t types[8] = {0x01, 0xFF, 0x10, 0x11, 0xFE, 0x02, 0x80, 0x7F};
    std::memcpy(fields.padTypes, types, sizeof types);
    // Both sizes are nonzero although no flag announces a block, so a reader that went by the size
    // alone would swallow frames as block data.
    fields.saveStateSize = 0x00000ABC;
    fields.sramSize = 0x00000DEF;
    return fields;
}

// Holds what the tests share: a temporary directory for the recordings and the work that readers
// fill. A reader keeps a raw pointer to that work, so it must be finished with before the work is
// renewed.
class GirReader : public ::testing::Test {
  protected:
    // A new work for the next case, its buffers zero, as a process's
    // static ones would be.
    void renewWork() {
        // Frees the previous work, which leaves any reader opened on it with a dangling pointer.
        // Call it before opening the next reader, not while one is still in use.
        work = std::make_unique<ReaderWork>();
    }

    // Writes data as it is or compressed, and returns the path to open. Tests that damage a gzip
    // stream pass bytes already compressed with gzip false; the reader must then recognise
    // compression by content, as the name ends in .gir.
    std::string store(const Bytes& data, bool gzip) {
        // The running number gives each call its own name, so a file stored earlier in the same
        // test is not overwritten.
        std::filesystem::path path = dir.path / ("recording" + std::to_string(files++) + (gzip ? ".giz" : ".gir"));
        if (gzip)
            writeGzipFile(path, data);
        else
            writeFile(path, data);
        return path.string();
    }

    // Returns the bytes per frame record of an accepted recording, else 0.
    std::size_t open(const std::string& path, GirHeader& header, RecordingReader& reader) {
        // Has to be set before opening, since opening already writes the blocks and the pad kinds
        // into the work.
        reader.work = work.get();
        bool accepted = openRecording(path.c_str(), header, reader);
        // Checked here for each opening in the tests: the returned result and the reader's own
        // state must agree on whether the recording was accepted.
        EXPECT_EQ(accepted, recordingOpen(reader));
        return accepted ? reader.recordSize : 0;
    }

    std::unique_ptr<ReaderWork> work = std::make_unique<ReaderWork>();
    ScopedTempDir dir;
    int files = 0;
};

// One recording and all that opening it should leave behind. Members from count on have defaults,
// so a row spells out only the results it cares about.
struct OpenCase {
    std::string what;
    // The content before compression; the test stores each row once plain and once as gzip and
    // expects the same outcome from both.
    Bytes file;
    std::size_t recordSize; // 0: rejected
    ReaderState state;
    // With total, the two numbers behind the state. For a cut header or block they are bytes
    // arrived and bytes declared; for a block too big they are the declared size and the capacity.
    uint64_t count = ANY;
    uint64_t total = ANY;
    Bytes saveState = {};           // the work's save-state buffer's start; zero after it
    // Three outcomes matter: no value means the buffer must keep its marker fill, an empty value
    // means it was cleared to zero throughout, and content means that content followed by zeros.
    std::optional<Bytes> sram = {}; // its SRAM buffer's start, zero after it; none: not touched
    std::string message = {};       // empty: not checked
};

// Builds the table of openings: accepted recordings first, then bad headers, oversized blocks and
// blocks cut short. Order does not matter to the test, as each row gets a new work.
std::vector<OpenCase> openCases() {
    const GirFields base = distinctFields();
    const Bytes header = girHeaderBytes(base);
    // 24 bytes divide evenly into eight 3-byte records or two 12-byte ones, so the same frames
    // serve both layouts.
    const Bytes frames = ByteWriter{}.fill(24, 0x5C).bytes;
    const Bytes stateData = blockContent(300, 1);
    const Bytes sramData = blockContent(500, 2);
    // Returns a changed copy and leaves base alone, so no row inherits the flags or sizes of
    // another.
    auto with = [&base](uint32_t flags, uint32_t saveStateSize, uint32_t sramSize) {
        GirFields fields = base;
        fields.flags = flags;
        fields.saveStateSize = saveStateSize;
        fields.sramSize = sramSize;
        return fields;
    };
    const uint32_t both = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;

    std::vector<OpenCase> cases;
    // accepted
    cases.push_back({"no blocks, 3-byte frames", concat(header, frames), GIR_GROUP_SIZE, READER_READING});
    // The eight-pads flag alone decides the record size; nothing else in this header differs from
    // the row before.
    cases.push_back({"eight pads: 12-byte frames", girRecording(with(GIR_FLAG_EIGHT_PADS, 0, 0), {}, {}, frames),
                     GIR_EIGHT_PAD_RECORD_SIZE, READER_READING});
    // The two blocks have different content and lengths, so swapping them or starting the second
    // at the wrong offset shows up in the buffers.
    cases.push_back({"both blocks, save state first", girRecording(with(both, 300, 500), stateData, sramData, frames),
                     GIR_GROUP_SIZE, READER_READING, ANY, ANY, stateData, sramData});
    // If the undeclared 999 bytes were skipped all the same, the 500 bytes of SRAM and 24 of
    // frames would run out and the opening would fail.
    cases.push_back({"SRAM without save state follows the header; saveStateSize ignored",
                     girRecording(with(GIR_FLAG_SRAM, 999, 500), {}, sramData, frames),
                     GIR_GROUP_SIZE,
                     READER_READING,
                     ANY,
                     ANY,
                     {},
                     sramData});
    // The trailing Bytes{} is not the same as leaving the member out: it demands that the marker
    // fill is gone, although the block brings no byte to replace it.
    cases.push_back({"zero-size blocks; SRAM still cleared",
                     girRecording(with(both, 0, 0), {}, {}, frames),
                     GIR_GROUP_SIZE,
                     READER_READING,
                     ANY,
                     ANY,
                     {},
                     Bytes{}});
    // 0xFFFFFFF8 leaves bits 0 to 2 clear, so this must open exactly like flags of zero, without
    // blocks and with 3-byte records, in spite of the sizes declared.
    cases.push_back({"flag bits above bit 2 ignored", girRecording(with(0xFFFFFFF8, 300, 500), {}, {}, frames),
                     GIR_GROUP_SIZE, READER_READING});
    cases.push_back({"flag bits above bit 2 beside all three flags",
                     girRecording(with(0xFFFFFFFF, 300, 500), stateData, sramData, frames), GIR_EIGHT_PAD_RECORD_SIZE,
                     READER_READING, ANY, ANY, stateData, sramData});
    // The capacity check must apply only to a block whose flag is set; here both sizes are too
    // large and neither counts.
    cases.push_back({"sizes over capacity ignored while their flags are clear",
                     girRecording(with(GIR_FLAG_EIGHT_PADS, SAVE_STATE_CAPACITY + 1, 0xFFFFFFFF), {}, {}, frames),
                     GIR_EIGHT_PAD_RECORD_SIZE, READER_READING});
    // The capacity itself is the last size accepted. The rows further down take one byte more and
    // must be refused, which pins the comparison on both sides.
    const Bytes fullState = blockContent(SAVE_STATE_CAPACITY, 3);
    const Bytes fullSram = blockContent(SRAM_CAPACITY, 4);
    cases.push_back({"blocks of exactly the buffers' capacity",
                     girRecording(with(both, SAVE_STATE_CAPACITY, SRAM_CAPACITY), fullState, fullSram, frames),
                     GIR_GROUP_SIZE, READER_READING, ANY, ANY, fullState, fullSram});

    // the header
    for (std::size_t length = 0; length < GIR_HEADER_SIZE; length++)
        cases.push_back({"header cut to " + std::to_string(length) + " bytes", prefix(header, length), 0,
                         READER_SHORT_HEADER, length, GIR_HEADER_SIZE});
    // Reused by the signature rows below, each of which replaces the magic and leaves the other
    // fields valid, so the signature is the sole reason for refusal.
    GirFields fields = base;
    // The field is stored with its low byte first: 0x01564D47 becomes 47 4D 56 01, the letters GMV
    // and then 01. The fourth byte is part of the signature and must match too.
    fields.magic = 0x01564D47;
    cases.push_back(
        {"\"GMV\" and a fourth byte 0x01", concat(girHeaderBytes(fields), frames), 0, READER_BAD_SIGNATURE});
    fields.magic = 0xFF564D47;
    cases.push_back(
        {"\"GMV\" and a fourth byte 0xFF", concat(girHeaderBytes(fields), frames), 0, READER_BAD_SIGNATURE});
    // Bytes 67 4D 56 00: a lower-case first letter must not pass.
    fields.magic = 0x00564D67;
    cases.push_back({"\"gMV\"", concat(girHeaderBytes(fields), frames), 0, READER_BAD_SIGNATURE});
    // Stored as 00 56 4D 47, the signature back to front.
    fields.magic = 0x474D5600;
    cases.push_back(
        {"signature in the wrong byte order", concat(girHeaderBytes(fields), frames), 0, READER_BAD_SIGNATURE});
    // The text is 16 bytes and the zeros 48, so these 64 bytes are more than a GIR header needs.
    // The refusal must come from recognising the text, not from running out of data.
    const Bytes movie = ByteWriter{}.text("Gens Movie TESTA").fill(48, 0).raw(frames).bytes;
    cases.push_back({"a GMV movie",
                     movie,
                     0,
                     READER_GMV_MOVIE,
                     ANY,
                     ANY,
                     {},
                     std::nullopt,
                     "is a GMV movie, not a recording: give the .gir or .giz it was made from"});
    Bytes otherVersion = movie;
    // Byte 15 is the last of the 16 characters of text. A movie that differs there must still be
    // named as a movie instead of falling back to the bad-signature answer.
    otherVersion[15] = '9';
    cases.push_back({"a GMV movie of another version", otherVersion, 0, READER_GMV_MOVIE});
    // Below and above the one known version, and 0x01000000, which is 1 with its bytes reversed
    // and would pass if the field were read in the wrong order.
    for (uint32_t version : {0u, 2u, 0x01000000u}) {
        fields = base;
        fields.version = version;
        // The version appears in decimal, so 0x01000000 is reported as 16777216.
        std::string message = "unsupported GIR version " + std::to_string(version) + " (only version 1 is known)";
        cases.push_back({"version " + std::to_string(version),
                         concat(girHeaderBytes(fields), frames),
                         0,
                         READER_BAD_VERSION,
                         ANY,
                         ANY,
                         {},
                         std::nullopt,
                         message});
    }

    // declared sizes over capacity: rejected before any block is read
    const Bytes filler = ByteWriter{}.fill(4096, 0xAB).bytes;
    cases.push_back({"save state one byte over capacity",
                     concat(girHeaderBytes(with(GIR_FLAG_SAVESTATE, SAVE_STATE_CAPACITY + 1, 0)), filler),
                     0,
                     READER_SAVESTATE_TOO_BIG,
                     SAVE_STATE_CAPACITY + 1,
                     SAVE_STATE_CAPACITY,
                     {},
                     std::nullopt,
                     "save-state block of 1593089 bytes is larger than supported (1593088 bytes)"});
    // The largest size the field can hold: a check that added to it in 32 bits would wrap and let
    // it through. The SRAM size beside it is fine and must not change the verdict.
    cases.push_back({"save state of 0xFFFFFFFF bytes", concat(girHeaderBytes(with(both, 0xFFFFFFFF, 16)), filler), 0,
                     READER_SAVESTATE_TOO_BIG, 0xFFFFFFFF, SAVE_STATE_CAPACITY});
    // The save state is acceptable here, yet its buffer must stay zero: both sizes are checked
    // before the first block is read, not each just before its own block.
    cases.push_back({"SRAM over capacity, save state not read either",
                     concat(girHeaderBytes(with(both, 300, SRAM_CAPACITY + 1)), filler), 0, READER_SRAM_TOO_BIG,
                     SRAM_CAPACITY + 1, SRAM_CAPACITY});
    cases.push_back({"SRAM of 0xFFFFFFFF bytes", concat(girHeaderBytes(with(GIR_FLAG_SRAM, 0, 0xFFFFFFFF)), filler), 0,
                     READER_SRAM_TOO_BIG, 0xFFFFFFFF, SRAM_CAPACITY});

    // short blocks
    Bytes file = girRecording(with(both, 300, 500), stateData, sramData, {});
    // 36 is the header size, so 120 bytes of the block remain. They stay in the buffer though the
    // recording is refused, and the SRAM keeps its marker because the reader stops before getting
    // to it.
    cases.push_back({"save state cut after 120 of 300 bytes; SRAM not read", prefix(file, 36 + 120), 0,
                     READER_SAVESTATE_SHORT, 120, 300, prefix(stateData, 120), std::nullopt,
                     "save-state block is shorter than declared (120 of 300 bytes)"});
    cases.push_back({"save state missing entirely", prefix(file, 36), 0, READER_SAVESTATE_SHORT, 0, 300});
    // The save state arrived whole and stays. The SRAM buffer has the 77 bytes that came and zeros
    // after them, so none of the marker survives a short block.
    cases.push_back({"SRAM cut after 77 of 500 bytes", prefix(file, 36 + 300 + 77), 0, READER_SRAM_SHORT, 77, 500,
                     stateData, prefix(sramData, 77)});
    // Cleared even though no byte of the block arrived: clearing does not wait for data.
    cases.push_back(
        {"SRAM missing entirely", prefix(file, 36 + 300), 0, READER_SRAM_SHORT, 0, 500, stateData, Bytes{}});
    return cases;
}

// Opens each row plain and compressed, then checks all that opening may touch: state and numbers,
// message, source, header, both block buffers and the pad table.
TEST_F(GirReader, AcceptsOrRejectsARecordingWhenOpening) {
    const std::vector<OpenCase> cases = openCases();
    for (bool gzip : {false, true}) {
        for (const OpenCase& row : cases) {
            SCOPED_TRACE(row.what + (gzip ? " (gzip)" : " (plain)"));
            renewWork();
            // Goes after renewWork, which hands out a zeroed buffer; on zeros, the check for an
            // untouched buffer could not tell it from a cleared one.
            std::memset(work->sram, SRAM_MARK, sizeof work->sram);
            std::string path = store(row.file, gzip);
            // Zeroed, because a header cut short must leave the fields it did not reach at zero
            // for the comparison below.
            GirHeader header{};
            RecordingReader reader;

            EXPECT_EQ(open(path, header, reader), row.recordSize);
            EXPECT_EQ(reader.state, row.state);
            if (row.count != ANY) {
                EXPECT_EQ(reader.count, row.count);
            }
            if (row.total != ANY) {
                EXPECT_EQ(reader.total, row.total);
            }
            if (!row.message.empty()) {
                EXPECT_EQ(readerMessage(reader), row.message);
            }
            // The source is held exactly while the recording is open; a refused one must already
            // have let go of it.
            EXPECT_EQ(reader.source != nullptr, row.recordSize != 0);

            // the header holds the bytes that arrived
            Bytes arrived = prefix(row.file, GIR_HEADER_SIZE);
            // For a header cut to 10 bytes this compares those 10 and then 26 zeros, so a partial
            // header is stored as far as it came and nothing is made up for the rest.
            arrived.resize(GIR_HEADER_SIZE, 0);
            EXPECT_EQ(headerBytesOf(header), arrived);

            expectBuffer(work->saveState, SAVE_STATE_CAPACITY, row.saveState, 0);
            if (row.sram)
                expectBuffer(work->sram, SRAM_CAPACITY, *row.sram, 0);
            else
                expectBuffer(work->sram, SRAM_CAPACITY, {}, SRAM_MARK);

            // pad kinds come from the header only when it is accepted; buttons are not touched
            for (std::size_t i = 0; i < PAD_COUNT; i++) {
                // Even when the header was complete and a later block failed, the kinds must still
                // be 0: they are set only once the whole opening has succeeded.
                EXPECT_EQ(work->pads.pads[i].type, row.recordSize != 0 ? uint32_t(header.padTypes[i]) : 0u)
                    << "pad " << i;
                // 1 is the released state that a new work starts with, so opening alone must not
                // press anything.
                for (uint32_t PadState::*button : BUTTONS)
                    EXPECT_EQ(work->pads.pads[i].*button, 1u) << "pad " << i;
            }
            if (row.recordSize != 0) {
                EXPECT_EQ(work->pads.pads[PAD_2A].type, 255u) << "0xFF is a kind, not -1";
            }

            (void)closeRecording(reader);
        }
    }
}

// Each frame presses exactly one button line; exactly that field reads 0,
// and the frame copied out is the table's 1A and 2A.
TEST_F(GirReader, MapsEachBitOfAGroupToOneButton) {
    for (std::size_t size : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
        SCOPED_TRACE(std::to_string(size) + "-byte records");
        renewWork();
        struct Press {
            // Index into the whole table, 0 to 7, as opposed to the q of the row, which just picks
            // one of two within a group.
            std::size_t pad;
            const GroupBit* bit;
        };
        std::vector<Press> presses;
        ByteWriter frames;
        for (std::size_t g = 0; g < size / GIR_GROUP_SIZE; g++) {
            for (const GroupBit& bit : GROUP_BITS) {
                // All bits set means nothing pressed. Clearing bit 3, for instance, leaves 0xF7 in
                // that byte and presses one button.
                Bytes record(size, 0xFF);
                record[3 * g + bit.byte] = uint8_t(~(1u << bit.bit));
                frames.raw(record);
                // Pushed in step with the frames, so entry i describes record i. The pointer stays
                // valid because GROUP_BITS is a static array.
                presses.push_back({2 * g + (bit.q ? 1 : 0), &bit});
            }
        }
        // Comes after the single presses, as record 24 of the 3-byte run and record 96 of the
        // 12-byte run.
        frames.fill(size, 0x00); // everything pressed

        GirFields fields = distinctFields();
        fields.flags = size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0;
        // Well above the 25 or 97 records written, so no call here ends the recording by its
        // count.
        fields.frameCount = 1000;
        GirHeader header{};
        RecordingReader reader;
        ASSERT_NE(open(store(girRecording(fields, {}, {}, frames.bytes), false), header, reader), 0u);

        uint32_t index = 0;
        uint8_t frame[GIR_GROUP_SIZE];
        for (const Press& press : presses) {
            SCOPED_TRACE(std::string("pressed: pad ") + std::to_string(press.pad) + " " + press.bit->name);
            // One pass per call, so the table can be inspected after each record; a result other
            // than 1 would put all later comparisons out of step.
            ASSERT_EQ(readRecordingFrames(reader, index++, fields.frameCount, frame, 1), 1u);
            EXPECT_EQ(Bytes(frame, frame + GIR_GROUP_SIZE), tableRecord(work->pads, GIR_GROUP_SIZE));
            for (std::size_t pad = 0; pad < PAD_COUNT; pad++) {
                for (uint32_t PadState::*button : BUTTONS) {
                    // Both the pad and the button must match. As the previous frame pressed
                    // something else, this also shows that a decode releases what the last one
                    // pressed.
                    bool pressed = pad == press.pad && button == press.bit->button;
                    EXPECT_EQ(work->pads.pads[pad].*button, pressed ? 0u : 1u) << "pad " << pad;
                }
            }
        }
        ASSERT_EQ(readRecordingFrames(reader, index++, fields.frameCount, frame, 1), 1u);
        EXPECT_EQ(Bytes(frame, frame + GIR_GROUP_SIZE), Bytes(GIR_GROUP_SIZE, 0x00));
        // a 3-byte record reaches 1A and 2A only
        std::size_t carried = 2 * size / GIR_GROUP_SIZE;
        // With 3-byte records carried is 2 and pads 2 to 7 must still read released; with 12-byte
        // records it is 8 and the whole table is pressed.
        for (std::size_t pad = 0; pad < PAD_COUNT; pad++) {
            for (uint32_t PadState::*button : BUTTONS)
                EXPECT_EQ(work->pads.pads[pad].*button, pad < carried ? 0u : 1u) << "pad " << pad;
            // The kinds were set from the header at opening, and decoding frames must leave them
            // as they are.
            EXPECT_EQ(work->pads.pads[pad].type, fields.padTypes[pad]) << "pad " << pad;
        }
        (void)closeRecording(reader);
    }
}

// Record r of a recording, distinct from every other and from all-pressed.
Bytes numberedRecord(std::size_t r, std::size_t size) {
    Bytes record(size);
    // The arithmetic is cut to a byte: record 0 of 3 bytes is 37, 48, 59 and record 1 is 74, 85,
    // 96. The step of 11 keeps neighbouring bytes different, so a shifted read shows.
    for (std::size_t i = 0; i < size; i++)
        record[i] = uint8_t((r + 1) * 37 + i * 11);
    return record;
}

// Walks the ways a recording can end, with the declared count and the data running out in either
// order, and checks the number of calls, the state, the count and the last table.
TEST_F(GirReader, EndsByFrameCountOrByTheEndOfTheData) {
    struct LengthCase {
        const char* what;
        std::size_t size; // bytes per record
        uint32_t frameCount;
        std::size_t records;
        std::size_t cutBytes; // bytes of one more record, cut short
        // The smaller of frameCount and the whole records present, plus one: with 3 declared and 5
        // present, three calls give a frame and the fourth ends the recording.
        uint32_t passes;      // calls of one pass each, the last ending the recording
        ReaderState status;
        uint64_t count;
        // Index of the record whose buttons must still stand in the table after the end; the call
        // that ends the recording must not disturb them.
        int lastDecoded; // -1: none
        const char* message;
    };
    // Reaching frameCount is a normal end even when more data or a cut record follows. Running out
    // before it is an early end, and a partial record counts for nothing. A frameCount of 0 is
    // therefore a normal end whatever follows.
    const LengthCase cases[] = {
        {"more records: record N is not taken", 3, 3, 5, 0, 4, READER_ENDED, 3, 2, nullptr},
        {"exactly N records", 3, 3, 3, 0, 4, READER_ENDED, 3, 2, "recording ends after 3 frames"},
        {"exactly N records and a cut one", 3, 3, 3, 1, 4, READER_ENDED, 3, 2, nullptr},
        {"fewer records", 3, 3, 2, 0, 3, READER_ENDED_EARLY, 2, 1, "recording ends after 2 of 3 frames"},
        {"fewer records, the last cut short", 3, 3, 2, 2, 3, READER_ENDED_EARLY, 2, 1, nullptr},
        {"frameCount 0 with frames: no record is taken", 3, 0, 2, 0, 1, READER_ENDED, 0, -1, nullptr},
        {"frameCount 0, no frames", 3, 0, 0, 0, 1, READER_ENDED, 0, -1, nullptr},
        {"no frames at all", 3, 5, 0, 0, 1, READER_ENDED_EARLY, 0, -1, nullptr},
        {"only a cut record", 3, 5, 0, 2, 1, READER_ENDED_EARLY, 0, -1, nullptr},
        {"12-byte: more records", 12, 2, 4, 0, 3, READER_ENDED, 2, 1, nullptr},
        {"12-byte: exactly N records", 12, 2, 2, 0, 3, READER_ENDED, 2, 1, nullptr},
        {"12-byte: fewer records, the last cut after 11 bytes", 12, 2, 1, 11, 2, READER_ENDED_EARLY, 1, 0, nullptr},
        {"12-byte: cut after 3 bytes, a whole group", 12, 4, 1, 3, 2, READER_ENDED_EARLY, 1, 0, nullptr},
    };
    for (bool gzip : {false, true}) {
        for (const LengthCase& row : cases) {
            SCOPED_TRACE(std::string(row.what) + (gzip ? " (gzip)" : " (plain)"));
            renewWork();
            ByteWriter frames;
            for (std::size_t r = 0; r < row.records; r++)
                frames.raw(numberedRecord(r, row.size));
            // Zeros would decode as pressed buttons, so if a cut record reached the table, the
            // comparison at the end of the row would show it.
            frames.fill(row.cutBytes, 0x00);
            GirFields fields;
            fields.flags = row.size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0;
            fields.frameCount = row.frameCount;
            GirHeader header{};
            RecordingReader reader;
            ASSERT_NE(open(store(girRecording(fields, {}, {}, frames.bytes), gzip), header, reader), 0u);

            EXPECT_EQ(playToEnd(reader, header.frameCount), row.passes);
            EXPECT_EQ(reader.state, row.status);
            EXPECT_EQ(reader.count, row.count);
            // The reader closes its source itself on reaching the end, which is why this loop
            // needs no closing call.
            EXPECT_EQ(reader.source, nullptr);
            if (row.message != nullptr) {
                EXPECT_EQ(readerMessage(reader), row.message);
            }
            // When no record was taken, the table must still show everything released, as a new
            // work does.
            Bytes expected =
                row.lastDecoded < 0 ? Bytes(row.size, 0xFF) : numberedRecord(std::size_t(row.lastDecoded), row.size);
            EXPECT_EQ(tableRecord(work->pads, row.size), expected);
            if (row.size == GIR_GROUP_SIZE) {
                // The other three groups were not in the file, so their 9 bytes must still read as
                // released.
                EXPECT_EQ(tableRecord(work->pads, GIR_EIGHT_PAD_RECORD_SIZE), concat(expected, Bytes(9, 0xFF)));
            }
        }
    }
}

// The driver's loop, in blocks of every size, gives the first group of each
// record the movie keeps and no more, the table of the last record read
// whenever control is back, the block's last frame equal to the table's
// 1A and 2A, and the end the lengths call for, in the block that holds the
// last frames. Lengths sit around the pieces the reader takes (256 KiB,
// inflated or plain) and around the blocks.
TEST_F(GirReader, PassesInBlocksGiveEachRecordInTurn) {
    for (std::size_t size : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
        // How many whole records fit in one piece of input. 256 KiB is 262144 bytes, which gives
        // 87381 records of 3 bytes with 1 byte over, or 21845 of 12 with 4 over, so a record
        // straddles the border between pieces.
        const std::size_t piece = READER_PIECE_SIZE / size;
        // records, frameCount
        const std::pair<std::size_t, uint32_t> lengths[] = {
            {0, 0},
            {1, 0},
            {0, 3},
            {2, 2},
            {piece, uint32_t(piece)},
            {piece + 1, uint32_t(piece + 9)},
            {piece - 1, uint32_t(piece - 2)},
            {2 * piece + 1, uint32_t(2 * piece + 1)},
        };
        for (const auto& [records, frameCount] : lengths) {
            GirFields fields;
            fields.flags = GIR_FLAG_SRAM | (size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0);
            fields.frameCount = frameCount;
            fields.sramSize = 777; // frames start at no round offset
            const Bytes frameData = playFrames(records, size, false, 9);
            const Bytes recording = girRecording(fields, {}, blockContent(777, 5), frameData);
            auto record = [&](std::size_t i, std::size_t bytes) {
                auto at = frameData.begin() + std::ptrdiff_t(i * size);
                return Bytes(at, at + std::ptrdiff_t(bytes));
            };
            // from the format: records 0 to kept - 1 are the movie, and the
            // pass that ends the recording takes no record
            const std::size_t kept = std::min<std::size_t>(records, frameCount);
            // Equal numbers count as a normal end; only fewer records than declared make it early.
            const ReaderState end = records >= frameCount ? READER_ENDED : READER_ENDED_EARLY;
            const Bytes lastTable = kept > 0 ? record(kept - 1, size) : Bytes(size, 0xFF);
            Bytes groups;
            for (std::size_t i = 0; i < kept; i++) {
                Bytes group = record(i, GIR_GROUP_SIZE);
                groups.insert(groups.end(), group.begin(), group.end());
            }
            for (bool gzip : {false, true}) {
                std::string path = store(recording, gzip);
                // Single passes, a size that divides neither the pieces nor most lengths, a
                // middling one, and the block size constant itself.
                for (uint32_t block : {1u, 7u, 4096u, FRAME_BLOCK_SIZE}) {
                    SCOPED_TRACE(testing::Message()
                                 << size << "-byte records, " << records << " of them, frameCount " << frameCount
                                 << (gzip ? ", gzip" : ", plain") << ", blocks of " << block);
                    renewWork();
                    GirHeader header{};
                    RecordingReader reader;
                    ASSERT_NE(open(path, header, reader), 0u);
                    Bytes movie;
                    // Sized for a full block of 3-byte groups, whatever the record size, since
                    // that is the most one call can copy out.
                    std::vector<uint8_t> frames(std::size_t(block) * GIR_GROUP_SIZE);
                    uint32_t index = 0;
                    uint32_t calls = 0;
                    while (recordingOpen(reader) && calls < 10'000'000) {
                        // The index is the number of passes made so far, so it advances by what
                        // the call returned and not by what was asked for.
                        uint32_t passes = readRecordingFrames(reader, index, frameCount, frames.data(), block);
                        calls++;
                        // Takes just the frames this call filled in; the rest of the buffer may
                        // still hold frames of an earlier block.
                        movie.insert(movie.end(), frames.begin(), frames.begin() + 3 * passes);
                        index += passes;
                        // A call that merely ends the recording makes no pass. With no frame taken
                        // yet, index - 1 would wrap around here.
                        if (passes > 0) {
                            ASSERT_EQ(tableRecord(work->pads, size), record(index - 1, size))
                                << "after pass " << index - 1;
                            // the bytes copied are what the table decoded
                            auto copied = frames.begin() + 3 * std::ptrdiff_t(passes - 1);
                            ASSERT_EQ(Bytes(copied, copied + 3), tableRecord(work->pads, GIR_GROUP_SIZE))
                                << "frame " << index - 1;
                        }
                        if (recordingOpen(reader)) {
                            ASSERT_EQ(passes, block) << "a short block ends the recording";
                            // While the recording is open, count is the index of the last pass;
                            // once it has ended, it is the number of frames. After one block of 7
                            // it reads 6, but a recording that ends with 7 frames reports 7.
                            EXPECT_EQ(reader.count, index - 1);
                        }
                    }
                    EXPECT_EQ(index, kept) << "passes";
                    // The end is noticed in the first block that cannot be filled. Two frames in
                    // blocks of 7 take 2 / 7 + 1 = 1 call; in blocks of 1 they take 3, the last of
                    // which yields nothing.
                    EXPECT_EQ(calls, kept / block + 1) << "calls";
                    EXPECT_TRUE(movie == groups) << "the frames differ";
                    EXPECT_EQ(reader.state, end);
                    EXPECT_EQ(reader.count, kept);
                    EXPECT_EQ(reader.source, nullptr);
                    EXPECT_EQ(tableRecord(work->pads, size), lastTable);
                }
            }
        }
    }
}

// Plain frames come whole and in order whatever the reader still holds of
// the file when they start: it reads a first 128 KiB, and here the save
// state leaves k bytes of that unread.
TEST_F(GirReader, PlainFramesArriveWhateverTheReaderStillHolds) {
    for (std::size_t size : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
        // From nothing held up to two whole 12-byte records, passing through each offset at which
        // a record can be split between what is held and what is read next.
        for (std::size_t k = 0; k <= 2 * GIR_EIGHT_PAD_RECORD_SIZE; k++) {
            SCOPED_TRACE(testing::Message() << size << "-byte records, " << k << " bytes held");
            renewWork();
            GirFields fields;
            fields.flags = GIR_FLAG_SAVESTATE | (size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0);
            fields.frameCount = 70'000;
            // Header and save state together fill all but k bytes of the first 128 KiB. With k = 5
            // the block is 131072 - 36 - 5 = 131031 bytes, and 5 bytes of frames are already in
            // hand.
            fields.saveStateSize = uint32_t(128 * 1024 - GIR_HEADER_SIZE - k);
            const Bytes frames = playFrames(fields.frameCount, size, false, 17);
            GirHeader header{};
            RecordingReader reader;
            ASSERT_NE(open(store(girRecording(fields, blockContent(fields.saveStateSize, 2), {}, frames), false),
                           header, reader),
                      0u);
            // room for a frame more, so that the call ends the recording
            Bytes movie(std::size_t(fields.frameCount + 1) * GIR_GROUP_SIZE);
            // A single call for the whole recording, so the move from held bytes to freshly read
            // ones happens inside one block.
            uint32_t passes = readRecordingFrames(reader, 0, fields.frameCount, movie.data(), fields.frameCount + 1);
            ASSERT_EQ(passes, fields.frameCount);
            // The movie holds 3 bytes for each frame, the recording size bytes, so the two advance
            // at different strides and only the first group of each record is compared.
            for (uint32_t i = 0; i < passes; i++)
                ASSERT_TRUE(std::equal(frames.begin() + std::ptrdiff_t(i * size),
                                       frames.begin() + std::ptrdiff_t(i * size + 3), movie.begin() + 3 * i))
                    << "frame " << i;
            EXPECT_EQ(reader.state, READER_ENDED);
        }
    }
}

// All that zlib inflates of a stream before anything stops it.
Bytes inflateAll(const Bytes& stream) {
    // Filled as far as inflation gets. The result of the call is dropped because the streams
    // passed here may be damaged on purpose, and what came out before the damage is exactly what
    // is wanted.
    Bytes content;
    (void)inflateMembers(stream, content);
    return content;
}

// Damage in a gzip trailer alone loses no frame: the movie gets every one,
// and the words say the frames may be wrong, not where damage lies. For the
// bundled sample (600 frames), which zlib inflates whole in one call, and
// for long recordings.
TEST_F(GirReader, DamageInTheTrailerAloneKeepsEveryFrame) {
    struct Trailer {
        const char* what;
        std::size_t cut;  // bytes cut off the end
        uint8_t crcFlip;  // xored into the CRC-32's first byte
        uint8_t sizeFlip; // xored into the length's first byte
        // Where checksum and length are both wrong, the checksum is the one reported, as the third
        // row shows.
        TrailerFault fault;
        const char* end; // the words after the frames
    };
    const Trailer rows[] = {
        {"checksum flipped", 0, 0x01, 0, TRAILER_CHECKSUM, "the recording's checksum does not match"},
        {"length flipped", 0, 0, 0x01, TRAILER_LENGTH, "the recording's stored length does not match"},
        {"both flipped", 0, 0x80, 0x80, TRAILER_CHECKSUM, "the recording's checksum does not match"},
        {"trailer cut by 1 byte", 1, 0, 0, TRAILER_CUT, "the recording's gzip trailer is cut short"},
        {"trailer cut by 4 bytes", 4, 0, 0, TRAILER_CUT, "the recording's gzip trailer is cut short"},
        {"trailer cut by 7 bytes", 7, 0, 0, TRAILER_CUT, "the recording's gzip trailer is cut short"},
    };
    struct Recording {
        const char* what;
        Bytes stream;
    };
    std::vector<Recording> recordings;
    // Already a gzip stream, so its bytes are taken as they are; the two recordings after it are
    // made here and read back in compressed form.
    recordings.push_back(
        {"the bundled sample", readFile(std::filesystem::path(GIRCONV_SOURCE_DIR) / "examples" / "sample.giz")});
    GirFields fields;
    fields.flags = GIR_FLAG_EIGHT_PADS;
    fields.frameCount = 50'000;
    recordings.push_back({"50,000 frames of 12 bytes",
                          readFile(store(girRecording(fields, {}, {}, playFrames(50'000, 12, true, 7)), true))});
    fields.flags = GIR_FLAG_SAVESTATE;
    fields.frameCount = 2'000'000;
    fields.saveStateSize = 70'000;
    recordings.push_back(
        {"2,000,000 frames of 3 bytes",
         readFile(store(girRecording(fields, blockContent(70'000, 9), {}, playFrames(2'000'000, 3, true, 8)), true))});

    for (const Recording& recording : recordings) {
        // Inflated independently of the reader, to have the last record to compare with.
        const Bytes content = inflateAll(recording.stream);
        GirHeader whole{};
        RecordingReader sound;
        // Opens the undamaged stream just to learn its frame count and record size, which for the
        // sample come from the file and are not written down here.
        ASSERT_NE(open(store(recording.stream, false), whole, sound), 0u);
        const std::size_t frames = whole.frameCount;
        // Takes the last record from the very end of the content, which assumes that the data
        // stops right after the last declared frame.
        const Bytes last(content.end() - std::ptrdiff_t(sound.recordSize), content.end());
        (void)closeRecording(sound);
        for (const Trailer& row : rows) {
            SCOPED_TRACE(testing::Message() << recording.what << ", " << row.what);
            renewWork();
            Bytes damaged = recording.stream;
            // A gzip stream ends with 8 bytes: the CRC-32 and then the length of the content, 4
            // bytes each with the low byte first. So size - 8 is the first byte of the checksum
            // and size - 4 the first of the length. Xor with 0 changes nothing.
            damaged[damaged.size() - 8] ^= row.crcFlip;
            damaged[damaged.size() - 4] ^= row.sizeFlip;
            // Cut after the flips, because their offsets are counted from the end of the whole
            // trailer.
            damaged.resize(damaged.size() - row.cut);
            GirHeader header{};
            RecordingReader reader;
            ASSERT_NE(open(store(damaged, false), header, reader), 0u);
            playToEnd(reader, header.frameCount);
            // Still a normal end, since all the frames came; the fault is kept apart in trailer
            // and shows in the message.
            EXPECT_EQ(reader.state, READER_ENDED);
            EXPECT_EQ(reader.count, frames);
            EXPECT_EQ(reader.trailer, row.fault);
            EXPECT_EQ(reader.source, nullptr);
            EXPECT_EQ(readerMessage(reader), std::string(row.end) +
                                                 (row.fault == TRAILER_CUT ? ", so its checksum "
                                                                             "cannot be checked"
                                                                           : "") +
                                                 ": its frames may be damaged anywhere");
            // the last frame decoded as written
            EXPECT_EQ(tableRecord(work->pads, reader.recordSize), last);
        }
    }
}

// Damage in the data keeps every frame whose record inflate gave before it,
// and says after how many frames it lies; where every one of frameCount
// records arrived, it lies after the last frame.
TEST_F(GirReader, DamagedDataKeepsEveryFrameInflateGives) {
    const uint32_t frameCount = 100'000;
    GirFields fields;
    fields.flags = GIR_FLAG_EIGHT_PADS;
    fields.frameCount = frameCount;
    const Bytes frames = playFrames(frameCount, GIR_EIGHT_PAD_RECORD_SIZE, true, 7);
    const Bytes recording = girRecording(fields, {}, {}, frames);
    const Bytes stream = readFile(store(recording, true));
    // the recording in two members, the second cut in half
    const std::size_t split = GIR_HEADER_SIZE + 60'000 * GIR_EIGHT_PAD_RECORD_SIZE;
    const Bytes first = readFile(store(prefix(recording, split), true));
    const Bytes second = readFile(store(Bytes(recording.begin() + std::ptrdiff_t(split), recording.end()), true));
    struct Damage {
        const char* what;
        Bytes stream;
        // States outright whether the cut costs any frame, so that the expected count, worked out
        // below from zlib's output, is checked against something independent of it.
        bool allArrive;
    };
    // The trailer takes the last 8 bytes, so dropping 9 loses one byte of compressed data too.
    // That is damage in the data and not a cut trailer, even though all the records come out.
    const Damage rows[] = {
        {"cut at a quarter", prefix(stream, stream.size() / 4), false},
        {"cut at half", prefix(stream, stream.size() / 2), false},
        {"cut at three quarters", prefix(stream, stream.size() * 3 / 4), false},
        {"last compressed byte missing", prefix(stream, stream.size() - 9), true},
        {"second member cut short", concat(first, prefix(second, second.size() / 2)), false},
        {"second member's header cut short", concat(first, prefix(second, 5)), false},
    };
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.what);
        renewWork();
        const Bytes content = inflateAll(row.stream);
        // The division drops a record that came out only in part: content of 36 + 12 * 500 + 7
        // bytes counts as 500 frames.
        const std::size_t yielded = (content.size() - GIR_HEADER_SIZE) / GIR_EIGHT_PAD_RECORD_SIZE;
        GirHeader header{};
        RecordingReader reader;
        ASSERT_EQ(open(store(row.stream, false), header, reader), GIR_EIGHT_PAD_RECORD_SIZE);
        playToEnd(reader, header.frameCount);
        EXPECT_EQ(reader.count, std::min<std::size_t>(yielded, frameCount));
        EXPECT_EQ(reader.count == frameCount, row.allArrive);
        // The same kind of cut gives one of two states, depending on whether the declared frames
        // were complete when inflation stopped.
        EXPECT_EQ(reader.state, reader.count == frameCount ? READER_DAMAGED_AFTER_END : READER_DAMAGED);
        EXPECT_EQ(reader.detail, "unexpected end of file");
        EXPECT_EQ(reader.source, nullptr);
        if (reader.state == READER_DAMAGED) {
            EXPECT_EQ(readerMessage(reader), "compressed data is damaged after " + std::to_string(reader.count) +
                                                 " frames: unexpected end of file");
        }
        // what arrived before the damage decoded as written
        ASSERT_GT(reader.count, 0u);
        auto last = frames.begin() + std::ptrdiff_t((reader.count - 1) * GIR_EIGHT_PAD_RECORD_SIZE);
        EXPECT_EQ(tableRecord(work->pads, GIR_EIGHT_PAD_RECORD_SIZE),
                  Bytes(last, last + std::ptrdiff_t(GIR_EIGHT_PAD_RECORD_SIZE)));
    }
}

// "before the header ends" only where the header truly is short: a
// recording shorter than its header with a checksum that fails is short,
// and says so; a gzip header cut inside itself is damage before any byte.
TEST_F(GirReader, TellsDamageBeforeTheHeaderTruly) {
    // A header cut to 20 of its 36 bytes but compressed properly, so the stream itself is intact
    // until a row damages it.
    const Bytes small = readFile(store(prefix(girHeaderBytes({}), 20), true));
    Bytes flipped = small;
    // The first byte of the CRC-32 in the trailer; all 20 bytes still inflate.
    flipped[flipped.size() - 8] ^= 0x01;
    struct Row {
        const char* what;
        Bytes stream;
        const char* message;
    };
    // The fixed part of a gzip header is 10 bytes long, so 6 bytes end inside it and nothing can
    // be inflated.
    const Row rows[] = {
        {"20 bytes, checksum flipped", flipped, "not a GIR recording: data ends inside the header (20 of 36 bytes)"},
        {"gzip header cut", prefix(small, 6),
         "compressed data is damaged before the header ends (0 of 36 bytes): unexpected end of file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GirHeader header{};
        RecordingReader reader;
        EXPECT_EQ(open(store(row.stream, false), header, reader), 0u);
        // Both rows end in the same state; the message is what tells a short recording from a
        // damaged one.
        EXPECT_EQ(reader.state, READER_SHORT_HEADER);
        EXPECT_EQ(reader.source, nullptr);
        EXPECT_EQ(readerMessage(reader), row.message);
    }
}

// The frame loop asks zlib for no record after index frameCount; after that
// pass the reader inflates the rest of a gzip stream, so that damage however
// late is found, and the frames are what they were. The rest here is a
// second gzip member, which zlib starts on only when asked for more than the
// first one holds.
TEST_F(GirReader, ChecksTheRestOfAGzipStreamAfterTheLastFrame) {
    struct Rest {
        const char* what;
        // Applied before the flip and the two overwritten bytes, so flipFromEnd counts from the
        // end of what was kept.
        std::size_t keep;        // bytes of the second member kept
        std::size_t flipFromEnd; // 0: none; else its byte this far from the end is altered
        uint8_t signature;       // its first byte, GZIP_ID1 for gzip
        uint8_t method;          // its compression method byte
        ReaderState status;
        const char* message;
    };
    const uint32_t frameCount = 1000;
    // Twice as many records as the header declares, so the first member still holds unread frames
    // when the movie ends, and the reader has to get through those before it comes to the second
    // member.
    const Bytes frames = playFrames(2 * frameCount, GIR_EIGHT_PAD_RECORD_SIZE, true, 11);
    const Bytes more = playFrames(50'000, GIR_EIGHT_PAD_RECORD_SIZE, true, 12);
    GirFields fields;
    fields.flags = GIR_FLAG_EIGHT_PADS;
    fields.frameCount = frameCount;
    const Bytes first = readFile(store(girRecording(fields, {}, {}, frames), true));
    const Bytes second = readFile(store(more, true));
    const std::string damaged = "compressed data is damaged after the last frame: ";
    // A cut or bad trailer in the second member leaves the state at a normal end, with just the
    // message changed, while damage in its header or data becomes damage after the last frame.
    const Rest cases[] = {
        {"intact", second.size(), 0, GZIP_ID1, 8, READER_ENDED, "recording ends after 1000 frames"},
        {"cut in half", second.size() / 2, 0, GZIP_ID1, 8, READER_DAMAGED_AFTER_END, "unexpected end of file"},
        {"trailer cut short", second.size() - 3, 0, GZIP_ID1, 8, READER_ENDED,
         "the recording's gzip trailer is cut short, so its checksum cannot be checked: its frames may be damaged "
         "anywhere"},
        {"CRC corrupted", second.size(), 8, GZIP_ID1, 8, READER_ENDED,
         "the recording's checksum does not match: its frames may be damaged anywhere"},
        {"unknown compression method", second.size(), 0, GZIP_ID1, 9, READER_DAMAGED_AFTER_END,
         "unknown compression method"},
        // zlib's rule, as gzip's: bytes after a member that start no other
        // member are ignored
        {"bytes that are not gzip data", second.size(), 0, 0x00, 8, READER_ENDED, "recording ends after 1000 frames"},
    };

    for (const Rest& row : cases) {
        SCOPED_TRACE(row.what);
        renewWork();
        Bytes rest = prefix(second, row.keep);
        // The guard is needed: with 0 the index would be rest.size(), one past the last byte.
        if (row.flipFromEnd != 0)
            rest[rest.size() - row.flipFromEnd] ^= 0x01;
        // Written for each row; in rows that alter nothing, the values are the ones a gzip member
        // starts with anyway, method 8 being deflate.
        rest[0] = row.signature;
        rest[2] = row.method; // after the signature GZIP_ID1 GZIP_ID2
        GirHeader header{};
        RecordingReader reader;
        ASSERT_EQ(open(store(concat(first, rest), false), header, reader), GIR_EIGHT_PAD_RECORD_SIZE);

        // Reading the remainder happens inside the call that ends the recording, so it adds no
        // call: 1000 frames still take 1001.
        EXPECT_EQ(playToEnd(reader, frameCount), frameCount + 1);
        EXPECT_EQ(reader.state, row.status);
        EXPECT_EQ(reader.count, frameCount);
        EXPECT_EQ(reader.source, nullptr);
        // Rows that end normally give the whole message; the others give the cause alone, which
        // follows the common opening words.
        EXPECT_EQ(readerMessage(reader), row.status == READER_ENDED ? row.message : damaged + row.message);
        // the last record taken is the movie's last, not record frameCount
        const std::size_t last = std::size_t(frameCount - 1) * GIR_EIGHT_PAD_RECORD_SIZE;
        // Records beyond frameCount were inflated during the check, but they must not reach the
        // table.
        EXPECT_EQ(tableRecord(work->pads, GIR_EIGHT_PAD_RECORD_SIZE),
                  Bytes(frames.begin() + last, frames.begin() + last + GIR_EIGHT_PAD_RECORD_SIZE));
    }
}

// Plain data has no checksum: nothing after the last frame is read, here a
// hole of a terabyte that would take minutes to read.
TEST_F(GirReader, ReadsNothingOfAPlainRecordingAfterTheLastFrame) {
    GirFields fields;
    fields.frameCount = 10;
    // Ten records more than declared, so real data also lies beyond the last frame, ahead of the
    // hole.
    std::string path = store(girRecording(fields, {}, {}, playFrames(20, GIR_GROUP_SIZE, true, 5)), false);
    std::error_code failure;
    // Grows the file to 2 to the power 40 bytes. A file system with sparse files stores no blocks
    // for the added range; one that cannot do it reports a failure, and the test is skipped.
    std::filesystem::resize_file(path, uint64_t(1) << 40, failure);
    if (failure)
        GTEST_SKIP() << "no sparse file of a terabyte here: " << failure.message();
    GirHeader header{};
    RecordingReader reader;
    ASSERT_EQ(open(path, header, reader), GIR_GROUP_SIZE);
    // Ten frames and the call that ends the recording. Reading on to the end of the file would not
    // fail this check, but it would make the test run for minutes.
    EXPECT_EQ(playToEnd(reader, header.frameCount), 11u);
    EXPECT_EQ(reader.state, READER_ENDED);
    EXPECT_EQ(reader.source, nullptr);
}

// Failures of the system, as opposed to bad content: the state tells at which step it failed, and
// detail carries the system's own words for the error.
TEST_F(GirReader, TellsWhyARecordingCannotBeRead) {
    struct Unreadable {
        const char* what;
        std::filesystem::path path;
        ReaderState status;
        int error;
        const char* message;
    };
    // On Linux a directory can be opened for reading and the failure comes with the first read,
    // hence a read error with EISDIR and not a failure to open.
    const Unreadable cases[] = {
        {"no such file", dir.path / "missing.gir", READER_CANNOT_OPEN, ENOENT,
         "cannot open: No such file or directory"},
        {"a directory", dir.path, READER_READ_ERROR, EISDIR, nullptr},
    };
    for (const Unreadable& row : cases) {
        SCOPED_TRACE(row.what);
        renewWork();
        GirHeader header{};
        RecordingReader reader;
        EXPECT_EQ(open(row.path.string(), header, reader), 0u);
        EXPECT_EQ(reader.state, row.status);
        // The expected text is taken from strerror at run time; only the row for the missing file
        // also pins the exact wording.
        EXPECT_EQ(reader.detail, std::strerror(row.error));
        EXPECT_EQ(reader.source, nullptr);
        if (row.message != nullptr) {
            EXPECT_EQ(readerMessage(reader), row.message);
        }
        // Nothing was accepted, so the pad kinds must still be the zeros of the new work.
        for (const PadState& pad : work->pads.pads)
            EXPECT_EQ(pad.type, 0u);
    }
}

} // namespace
