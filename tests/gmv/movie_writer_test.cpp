// Pins the bytes of the GMV movie: the finished header, frames at the offset
// of their index, every frame written and nothing after them, and each
// frame bit meaning the button the recording reader decodes from it.
#include "gmv/movie_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "gir/gir_reader.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

// The writer's file; the names are the run's, not the writer's.
constexpr const char* MOVIE_PATH = "movie.gmv";

// Where each frame bit comes from, written from the format's frame table.
struct FrameBit {
    std::size_t byte;
    unsigned bit;
    PadIndex pad;
    uint32_t PadState::*button;
};

constexpr FrameBit FRAME_BITS[] = {
    {0, 7, PAD_1A, &PadState::start}, {0, 6, PAD_1A, &PadState::c},     {0, 5, PAD_1A, &PadState::b},
    {0, 4, PAD_1A, &PadState::a},     {0, 3, PAD_1A, &PadState::right}, {0, 2, PAD_1A, &PadState::left},
    {0, 1, PAD_1A, &PadState::down},  {0, 0, PAD_1A, &PadState::up},    {1, 7, PAD_2A, &PadState::start},
    {1, 6, PAD_2A, &PadState::c},     {1, 5, PAD_2A, &PadState::b},     {1, 4, PAD_2A, &PadState::a},
    {1, 3, PAD_2A, &PadState::right}, {1, 2, PAD_2A, &PadState::left},  {1, 1, PAD_2A, &PadState::down},
    {1, 0, PAD_2A, &PadState::up},    {2, 7, PAD_2A, &PadState::mode},  {2, 6, PAD_2A, &PadState::z},
    {2, 5, PAD_2A, &PadState::y},     {2, 4, PAD_2A, &PadState::x},     {2, 3, PAD_1A, &PadState::mode},
    {2, 2, PAD_1A, &PadState::z},     {2, 1, PAD_1A, &PadState::y},     {2, 0, PAD_1A, &PadState::x},
};

// The levels a movie frame gives the buttons of pads 1A and 2A.
PadTable framePads(const Bytes& frame) {
    PadTable table;
    for (const FrameBit& entry : FRAME_BITS)
        table.pads[entry.pad].*entry.button = frame[entry.byte] >> entry.bit & 1;
    return table;
}

// The movie as a player reads it.
struct GmvMovie {
    std::string signature;
    uint32_t rerecordCount = 0;
    uint8_t pad1Kind = 0;
    uint8_t pad2Kind = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0; // offset 23
    Bytes comment;
    std::vector<Bytes> frames;
    std::size_t partialFrameBytes = 0;
};

GmvMovie readMovie(const Bytes& file) {
    GmvMovie movie;
    if (file.size() < 64) {
        ADD_FAILURE() << "movie of " << file.size() << " bytes has no whole header";
        return movie;
    }
    movie.signature.assign(file.begin(), file.begin() + 16);
    movie.rerecordCount =
        uint32_t(file[16]) | uint32_t(file[17]) << 8 | uint32_t(file[18]) << 16 | uint32_t(file[19]) << 24;
    movie.pad1Kind = file[20];
    movie.pad2Kind = file[21];
    movie.flags = file[22];
    movie.reserved = file[23];
    movie.comment.assign(file.begin() + 24, file.begin() + 64);
    std::size_t offset = 64;
    for (; offset + 3 <= file.size(); offset += 3)
        movie.frames.emplace_back(file.begin() + std::ptrdiff_t(offset), file.begin() + std::ptrdiff_t(offset + 3));
    movie.partialFrameBytes = file.size() - offset;
    return movie;
}

Bytes expectedComment() {
    Bytes comment(40, 0);
    std::memcpy(comment.data(), "Converted from Gens+ GIR", 24);
    return comment;
}

// Frame i of a run of distinct frames.
Bytes patternFrame(uint32_t index) {
    return {uint8_t(index * 7 + 1), uint8_t((index >> 8) ^ 0xA5), uint8_t(index * 13 + 0x5A)};
}

class MovieWriterTest : public testing::Test {
  protected:
    // the writer writes through this buffer, as it does a conversion's
    void SetUp() override {
        writer.buffer = buffer.data();
        ASSERT_EQ(openFolder(".", here), 0);
    }

    void TearDown() override {
        closeMovieFile();
        closeFolder(here);
    }

    // The writer is handed its file new and open, as the output set makes
    // it, and leaves it open.
    intptr_t newMovieFile() {
        closeMovieFile();
        (void)removeIn(here, MOVIE_PATH);
        EXPECT_EQ(createFileIn(here, MOVIE_PATH, true, movieFile), 0);
        return movieFile;
    }

    void closeMovieFile() {
        if (movieFile != -1)
            closeFile(movieFile);
        movieFile = -1;
    }

    // Creates the movie, writes the given frames at their indices, finishes
    // it at rate and returns the file's bytes.
    Bytes writeMovie(const MovieFacts& facts, uint32_t rate, const std::vector<std::pair<uint32_t, Bytes>>& frames) {
        EXPECT_TRUE(createMovie(facts, newMovieFile(), writer));
        for (const auto& [index, frame] : frames)
            writeMovieFrames(index, frame.data(), 1, writer);
        EXPECT_TRUE(finishMovie(rate, writer));
        EXPECT_EQ(writer.error, 0) << std::strerror(writer.error);
        return readFile(MOVIE_PATH);
    }

    // Indices 0 to count - 1 in turn, frame i being patternFrame(i).
    Bytes writeIndices(uint32_t count, const MovieFacts& facts = {}, uint32_t rate = 60) {
        std::vector<std::pair<uint32_t, Bytes>> frames;
        for (uint32_t index = 0; index < count; index++)
            frames.emplace_back(index, patternFrame(index));
        return writeMovie(facts, rate, frames);
    }

    ScopedTempDir dir{true};
    Folder here;
    intptr_t movieFile = -1;
    std::vector<char> buffer = std::vector<char>(MOVIE_BUFFER_SIZE);
    MovieWriter writer;
};

TEST_F(MovieWriterTest, HeaderAndFrameMatchGoldenBytes) {
    ASSERT_TRUE(createMovie({.pad1Type = PAD_TYPE_SIX_BUTTON, .pad2Type = 0}, newMovieFile(), writer));
    const uint8_t frame[GMV_FRAME_SIZE] = {0xE7, 0x7F, 0x7E};
    writeMovieFrames(0, frame, 1, writer);
    ASSERT_TRUE(finishMovie(60, writer));

    const Bytes golden = {
        'G',  'e',  'n',  's',  ' ',  'M',  'o',  'v',  'i',  'e',  ' ',  'T',  'E',  'S',  'T',  'A', // signature
        0x00, 0x00, 0x00, 0x00,                                                                        // rerecord count
        '6',  '3', // pad kinds 1A, 2A
        0x00,      // flags: 60 fps
        0x00,      // unused
        'C',  'o',  'n',  'v',  'e',  'r',  't',  'e',  'd',  ' ',  'f',  'r',  'o',  'm',  ' ',  'G',  // comment
        'e',  'n',  's',  '+',  ' ',  'G',  'I',  'R',                                                  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 48..63
        0xE7, // 1A: right and a pressed
        0x7F, // 2A: start pressed
        0x7E, // 2A mode and 1A x pressed
    };
    EXPECT_EQ(readFile(MOVIE_PATH), golden);
}

TEST_F(MovieWriterTest, PadKindsComeFromBitZeroOfTheTypeOnly) {
    struct Row {
        uint8_t type1, type2;
        uint8_t kind1, kind2;
    } rows[] = {
        {0x00, 0x01, '3', '6'},
        {0x11, 0x10, '6', '3'}, // the adaptor bit does not make a 6-button pad
        {0xFE, 0xFF, '3', '6'}, // every bit but bit 0, and all of them
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "types " << int(row.type1) << ", " << int(row.type2));
        GmvMovie movie = readMovie(writeIndices(1, {.pad1Type = row.type1, .pad2Type = row.type2}));
        EXPECT_EQ(movie.pad1Kind, row.kind1);
        EXPECT_EQ(movie.pad2Kind, row.kind2);
    }
}

// The header is made for 60 frames per second; a rate told only at the end
// changes its flags, in the buffer or, once the header has been written out
// with the first buffer-full of frames, in the file.
TEST_F(MovieWriterTest, FlagByteTellsFiftyFramesPerSecondAndSaveState) {
    for (uint32_t indices : {1u, uint32_t(MOVIE_BUFFER_SIZE / GMV_FRAME_SIZE + 1)}) {
        for (bool saveState : {false, true}) {
            for (uint32_t rate : {50u, 60u, 0u, 59u, 61u}) {
                SCOPED_TRACE(testing::Message()
                             << indices << " indices, rate " << rate << ", save state " << saveState);
                uint8_t expected = uint8_t((rate == 50 ? 0x80 : 0x00) | (saveState ? 0x40 : 0x00));
                GmvMovie movie = readMovie(writeIndices(indices, {.saveState = saveState}, rate));
                EXPECT_EQ(movie.flags, expected);
                // the rest of the header does not depend on the flags
                EXPECT_EQ(movie.signature, "Gens Movie TESTA");
                EXPECT_EQ(movie.rerecordCount, 0u);
                EXPECT_EQ(movie.reserved, 0);
                EXPECT_EQ(movie.comment, expectedComment());
                EXPECT_EQ(movie.frames.size(), indices);
                EXPECT_EQ(movie.frames.back(), patternFrame(indices - 1));
            }
        }
    }
}

// --info's duration and the header's flag both take the rate from here.
TEST(MovieFrameRate, IsFiftyForFiftyAloneElseSixty) {
    const std::pair<uint32_t, uint32_t> rows[] = {
        {50, 50}, {60, 60}, {0, 60}, {49, 60}, {51, 60}, {25, 60}, {100, 60}, {UINT32_MAX, 60},
    };
    for (const auto& [recording, movie] : rows)
        EXPECT_EQ(movieFrameRate(recording), movie) << "recording's rate " << recording;
}

// The movie's frames are the records' first groups, copied as they are: read
// through the recording reader a frame at a time and written, each bit of
// each frame means, by the movie's frame table, the button the reader
// decoded into its pad table. One record presses each of the 24 lines alone,
// then random records follow, 3-byte and 12-byte.
TEST_F(MovieWriterTest, EachFrameBitIsTheButtonTheReaderDecodes) {
    for (std::size_t size : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
        SCOPED_TRACE(testing::Message() << size << "-byte records");
        const Bytes random = playFrames(300, size, false, 21);
        ByteWriter records;
        for (std::size_t bit = 0; bit < 24; bit++) {
            // the group first, then the rest of a random record: built in
            // this order, GCC 14 sees the group fits
            Bytes record(GIR_GROUP_SIZE, 0xFF);
            record[bit / 8] = uint8_t(~(1u << (bit % 8)));
            record.insert(record.end(), random.begin() + std::ptrdiff_t(GIR_GROUP_SIZE),
                          random.begin() + std::ptrdiff_t(size));
            records.raw(record);
        }
        records.raw(random);
        GirFields fields;
        fields.flags = size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0;
        fields.frameCount = uint32_t(records.bytes.size() / size);
        writeFile("recording.gir", girRecording(fields, {}, {}, records.bytes));

        auto work = std::make_unique<ReaderWork>();
        RecordingReader reader;
        reader.work = work.get();
        GirHeader header{};
        ASSERT_TRUE(openRecording("recording.gir", header, reader));
        ASSERT_TRUE(createMovie({}, newMovieFile(), writer));
        std::vector<PadTable> decoded; // the reader's table after each frame
        uint8_t frame[GMV_FRAME_SIZE];
        for (uint32_t index = 0; readRecordingFrames(reader, index, header.frameCount, frame, 1) == 1; index++) {
            writeMovieFrames(index, frame, 1, writer);
            decoded.push_back(work->pads);
        }
        EXPECT_EQ(reader.state, READER_ENDED);
        ASSERT_TRUE(finishMovie(60, writer));

        GmvMovie movie = readMovie(readFile(MOVIE_PATH));
        ASSERT_EQ(movie.frames.size(), std::size_t(header.frameCount));
        ASSERT_EQ(decoded.size(), movie.frames.size());
        for (std::size_t i = 0; i < decoded.size(); i++) {
            PadTable played = framePads(movie.frames[i]);
            for (const FrameBit& entry : FRAME_BITS)
                ASSERT_EQ(played.pads[entry.pad].*entry.button, decoded[i].pads[entry.pad].*entry.button)
                    << "frame " << i << ", byte " << entry.byte << " bit " << entry.bit;
        }
    }
}

TEST_F(MovieWriterTest, FramesLandAtTheOffsetOfTheirIndex) {
    // written out of order, and index 2 twice: the later one stays; the last
    // one written is not the last of the movie
    const std::vector<std::pair<uint32_t, Bytes>> writes = {
        {3, patternFrame(3)}, {0, patternFrame(0)}, {2, {0x00, 0x00, 0x00}}, {1, patternFrame(1)},
        {2, patternFrame(2)}, {5, patternFrame(5)}, {4, patternFrame(4)},
    };
    GmvMovie movie = readMovie(writeMovie({}, 60, writes));
    EXPECT_EQ(movie.frames, (std::vector<Bytes>{patternFrame(0), patternFrame(1), patternFrame(2), patternFrame(3),
                                                patternFrame(4), patternFrame(5)}));
    EXPECT_EQ(movie.partialFrameBytes, 0u);
}

// Blocks, and blocks of one among them, land at the offsets of their
// indices: in order, out of order and over frames written before; an empty
// block changes nothing. The movie ends with the highest index written.
TEST_F(MovieWriterTest, BlocksLandAtTheOffsetsOfTheirIndices) {
    struct Write {
        uint32_t index;
        uint32_t count;
        bool single; // a block of one a frame
    };
    // past the stream's buffer and the block size, and back
    const Write writes[] = {{0, 1000, false},  {1000, 1, true},   {1001, 70000, false}, {500, 20, false},
                            {71001, 0, false}, {71001, 5, false}, {3, 2, true},         {70000, 10, false}};
    auto frame = [](std::size_t write, uint32_t index) { return patternFrame(index + uint32_t(write) * 7); };
    std::vector<Bytes> expected; // frame i as the latest write left it
    ASSERT_TRUE(createMovie({}, newMovieFile(), writer));
    for (std::size_t w = 0; w < std::size(writes); w++) {
        const Write& write = writes[w];
        ByteWriter block;
        for (uint32_t i = write.index; i < write.index + write.count; i++) {
            expected.resize(std::max<std::size_t>(expected.size(), i + 1));
            expected[i] = frame(w, i);
            if (write.single)
                writeMovieFrames(i, frame(w, i).data(), 1, writer);
            else
                block.raw(frame(w, i));
        }
        if (!write.single)
            writeMovieFrames(write.index, block.bytes.data(), write.count, writer);
    }
    ASSERT_TRUE(finishMovie(60, writer)) << std::strerror(writer.error);
    EXPECT_EQ(expected.size(), 71006u);
    GmvMovie movie = readMovie(readFile(MOVIE_PATH));
    EXPECT_EQ(movie.partialFrameBytes, 0u);
    EXPECT_EQ(movie.frames.size(), expected.size());
    EXPECT_TRUE(movie.frames == expected) << "frames differ";
    EXPECT_EQ(movie.frames[3], frame(6, 3));
}

// The frame holding byte offset of the movie.
uint32_t frameAt(uint64_t offset) {
    return uint32_t((offset - GMV_HEADER_SIZE) / GMV_FRAME_SIZE);
}

TEST_F(MovieWriterTest, KeepsEveryFrameWrittenAndNothingMore) {
    // 0 is no frame at all; 100000 runs past the buffer
    std::vector<uint32_t> counts = {0, 1, 2, 3, 100, 100000};
    // the movie's last frame is the one that holds the last byte of the 1st,
    // 2nd or 3rd buffer-full, or the one before or after it. The 1st ends
    // with a whole frame; in the 2nd and 3rd, a frame leaves one or two of
    // its bytes to the next buffer-full
    for (uint64_t end = MOVIE_BUFFER_SIZE; end <= 3 * MOVIE_BUFFER_SIZE; end += MOVIE_BUFFER_SIZE) {
        uint32_t last = frameAt(end - 1);
        for (uint32_t final : {last - 1, last, last + 1})
            counts.push_back(final + 1);
    }
    for (uint32_t count : counts) {
        SCOPED_TRACE(testing::Message() << count << " frames written");
        Bytes file = writeIndices(count);
        EXPECT_EQ(file.size(), 64 + 3 * std::size_t(count));
        GmvMovie movie = readMovie(file);
        ASSERT_EQ(movie.frames.size(), count);
        for (uint32_t index = 0; index < count; index++)
            ASSERT_EQ(movie.frames[index], patternFrame(index)) << "frame " << index;
        EXPECT_EQ(movie.signature, "Gens Movie TESTA");
        EXPECT_FALSE(finishMovie(60, writer)) << "no movie is open any more";
    }
}

TEST_F(MovieWriterTest, FrameOffsetsPastFourGigabytes) {
    // 64 + 3 * index leaves 32 bits from index 1431655744 on; the file stays
    // sparse, so this costs no disk space
    constexpr uint32_t last = 0xFFFFFFFF;
    ASSERT_TRUE(createMovie({}, newMovieFile(), writer));
    const Bytes first = patternFrame(0);
    const Bytes beforeLast = {0x12, 0x34, 0x56};
    const Bytes final = {0xAB, 0xCD, 0xEF};
    writeMovieFrames(0, first.data(), 1, writer);
    writeMovieFrames(last - 1, beforeLast.data(), 1, writer);
    writeMovieFrames(last, final.data(), 1, writer);
    ASSERT_TRUE(finishMovie(60, writer)) << std::strerror(writer.error);

    uint64_t length = 64 + 3 * (uint64_t(last) + 1);
    EXPECT_EQ(std::filesystem::file_size(MOVIE_PATH), length);
    std::ifstream in(MOVIE_PATH, std::ios::binary);
    char bytes[3] = {};
    in.seekg(std::streamoff(64));
    in.read(bytes, 3);
    EXPECT_EQ(Bytes(bytes, bytes + 3), first);
    for (const auto& [offset, expected] : {std::pair{length - 6, beforeLast}, std::pair{length - 3, final}}) {
        in.seekg(std::streamoff(offset));
        in.read(bytes, 3);
        EXPECT_TRUE(in.good());
        EXPECT_EQ(Bytes(bytes, bytes + 3), expected) << "at " << offset;
    }
}

} // namespace
