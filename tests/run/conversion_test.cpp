// Runs whole conversions, through the built tool and in-process, and checks
// every file left in the directory, the exit status and standard error.
#include "run/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/printer.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "run/run.h"
#include "tool_run.h"

namespace {

// Output names are fixed and do not follow the recording's name: rec.gir, rec.giz and the bundled
// samples leave the same ones. They also serve as the keys of the DirectoryContent maps below.
const std::string MOVIE = "output.gmv";
const std::string SAVE_STATE = "output.gst";
const std::string SRAM = "output.srm";

// A recording, the outputs it must give and what the run must say. Frame
// records are random bytes, so that every bit of the movie is checked.
struct Case {
    const char* name;
    // Fields a row leaves out keep the defaults of GirFields.
    GirFields fields;
    // Set apart from fields.frameCount, so that a row can let the header and the data disagree.
    std::size_t records;  // frame records in the data
    // The cut reaches back into whatever stands last: a frame record, the SRAM block, the save
    // state or the header itself. It must not exceed the recording's size, since build() subtracts
    // it unsigned.
    std::size_t cutBytes; // taken off the end of the recording
    int status;
    // With nullptr, standard error must be empty.
    const char* message; // the line after "girconv: <recording>: ", or none
    // The files this run must write. An output not named here has to keep what an earlier run left
    // in it, or stay absent.
    std::vector<std::string> outputs;
    // The smaller of frameCount and the whole records left after the cut: 12 records of 12 bytes
    // less 5 bytes leave 11.
    std::size_t keptFrames;
    // In the rows below a save state gives 0x40 and a rate of 50 gives 0x80; a rate of 0 gives
    // neither.
    uint8_t movieFlags;   // offset 22
    // Characters, not numbers. In the rows that set pad types, an odd type gives '6' and an even
    // one '3', so {0x10, 0x11} becomes "36". With eight pads the first two types are the ones that
    // count.
    const char* padKinds; // offsets 20 and 21; empty when rejected
};

// short names keep the rows on one line each
constexpr uint32_t SS = GIR_FLAG_SAVESTATE;
constexpr uint32_t SR = GIR_FLAG_SRAM;
constexpr uint32_t EIGHT = GIR_FLAG_EIGHT_PADS;

// Each row is run four times: plain and gzip, with and without earlier outputs in the directory.
// The first row is also used by RunsInProcess, which expects all three outputs from it, so it has
// to stay an accepted recording with both blocks.
const Case CASES[] = {
    {"both blocks, 6-button pad 1A",
     {.flags = SS | SR, .frameCount = 40, .padTypes = {0x01, 0x00}, .saveStateSize = 3000, .sramSize = 8192},
     40,
     0,
     0,
     nullptr,
     {MOVIE, SAVE_STATE, SRAM},
     40,
     0x40,
     "63"},
    {"no block, 50 fps, 6-button pad 2A behind an adaptor bit",
     {.frameCount = 25, .frameRate = 50, .padTypes = {0x10, 0x11}},
     25,
     0,
     0,
     nullptr,
     {MOVIE},
     25,
     0x80,
     "36"},
    {"blocks as large as supported, past the first read",
     {.flags = SS | SR, .frameCount = 40, .saveStateSize = 1593088, .sramSize = 65536},
     40,
     0,
     0,
     nullptr,
     {MOVIE, SAVE_STATE, SRAM},
     40,
     0x40,
     "33"},
    {"save state of size 0", {.flags = SS, .frameCount = 5}, 5, 0, 0, nullptr, {MOVIE, SAVE_STATE}, 5, 0x40, "33"},
    {"SRAM only, rate 0",
     {.flags = SR, .frameCount = 5, .frameRate = 0, .sramSize = 512},
     5,
     0,
     0,
     nullptr,
     {MOVIE, SRAM},
     5,
     0x00,
     "33"},
    {"frameCount 0 with records present", {.frameCount = 0}, 3, 0, 0, nullptr, {MOVIE}, 0, 0x00, "33"},
    {"more records than frameCount", {.frameCount = 10}, 25, 0, 0, nullptr, {MOVIE}, 10, 0x00, "33"},
    {"12-byte frames: only the first group reaches the movie",
     {.flags = EIGHT | SS, .frameCount = 15, .padTypes = {0xFF, 0xFE, 0x01, 0x01}, .saveStateSize = 100},
     15,
     0,
     0,
     nullptr,
     {MOVIE, SAVE_STATE},
     15,
     0x40,
     "63"},
    {"fewer records than frameCount",
     {.flags = SS, .frameCount = 30, .saveStateSize = 64},
     12,
     0,
     0,
     "warning: recording ends after 12 of 30 frames; the movie holds 12 frames",
     {MOVIE, SAVE_STATE},
     12,
     0x40,
     "33"},
    {"last record cut short",
     {.flags = EIGHT, .frameCount = 30},
     12,
     5,
     0,
     "warning: recording ends after 11 of 30 frames; the movie holds 11 frames",
     {MOVIE},
     11,
     0x00,
     "33"},
    {"no frame data",
     {.frameCount = 10},
     0,
     0,
     0,
     "warning: recording ends after 0 of 10 frames; the movie holds 0 frames",
     {MOVIE},
     0,
     0x00,
     "33"},
    // rejected: one line, status 1, nothing created or changed
    {"wrong signature",
     {.magic = 0x01564D47, .flags = SS, .frameCount = 5},
     5,
     0,
     1,
     "not a GIR recording (wrong signature)",
     {},
     0,
     0,
     ""},
    {"version 2",
     {.version = 2, .frameCount = 5},
     5,
     0,
     1,
     "unsupported GIR version 2 (only version 1 is known)",
     {},
     0,
     0,
     ""},
    {"data ends inside the header",
     {},
     0,
     10,
     1,
     "not a GIR recording: data ends inside the header (26 of 36 bytes)",
     {},
     0,
     0,
     ""},
    {"empty file", {}, 0, 36, 1, "not a GIR recording: data ends inside the header (0 of 36 bytes)", {}, 0, 0, ""},
    {"save-state block cut short",
     {.flags = SS | SR, .saveStateSize = 100, .sramSize = 0},
     0,
     1,
     1,
     "save-state block is shorter than declared (99 of 100 bytes)",
     {},
     0,
     0,
     ""},
    {"SRAM block cut short",
     {.flags = SS | SR, .saveStateSize = 10, .sramSize = 100},
     0,
     40,
     1,
     "SRAM block is shorter than declared (60 of 100 bytes)",
     {},
     0,
     0,
     ""},
    {"SRAM block larger than supported",
     {.flags = SR, .frameCount = 1, .sramSize = 65537},
     1,
     0,
     1,
     "SRAM block of 65537 bytes is larger than supported (65536 bytes)",
     {},
     0,
     0,
     ""},
};

// The movie of the first kept records of frames, from the format: the
// header, then each record's first group.
Bytes movieOf(const Bytes& frames, std::size_t frameSize, std::size_t kept, uint8_t flags, const char* padKinds) {
    // The header comes to 64 bytes: 16 of signature, 4 of count, 2 of pads, 2 single bytes, then
    // 24 characters of comment filled up with 16 zeros to 40. Tests below rely on that size to
    // work out the number of frames.
    ByteWriter movie;
    movie.text("Gens Movie TESTA");                     // 0: signature
    movie.u32(0);                                       // 16: rerecord count
    movie.text(padKinds);                               // 20: pads 1A, 2A
    movie.u8(flags);                                    // 22
    movie.u8(0);                                        // 23
    movie.text("Converted from Gens+ GIR").fill(16, 0); // 24: comment
    // Takes 3 bytes from the start of each record and skips the rest: with 12-byte records, frame
    // 2 comes from bytes 24 to 26. kept must not exceed the records in frames, or the iterators
    // pass its end.
    for (std::size_t i = 0; i < kept; i++)
        movie.raw(
            Bytes(frames.begin() + std::ptrdiff_t(i * frameSize), frames.begin() + std::ptrdiff_t(i * frameSize + 3)));
    return movie.bytes;
}

// outputs holds an entry for each of the three files whatever the case; checkCase() picks those
// the row names.
struct Built {
    Bytes recording;
    DirectoryContent outputs; // what a successful run writes
};

// The recording of a case and, independently of the tool, its outputs.
Built build(const Case& row) {
    // Has to agree with the flag in the header, since the reader learns the record size from
    // there.
    std::size_t frameSize = (row.fields.flags & GIR_FLAG_EIGHT_PADS) != 0 ? 12 : 3;
    Bytes frames = playFrames(row.records, frameSize, false, 7);
    Bytes saveState = blockContent(row.fields.saveStateSize, 1);
    Bytes sram = blockContent(row.fields.sramSize, 2);
    Built built;
    built.recording = girRecording(row.fields, saveState, sram, frames);
    // Cutting after the recording is put together leaves the sizes declared in the header as they
    // were. A bare 36-byte header less 10 bytes gives the "26 of 36 bytes" of its row, and a
    // 100-byte last block less 40 gives "60 of 100".
    built.recording.resize(built.recording.size() - row.cutBytes);

    // Made from the uncut frames, so keptFrames alone accounts for the cut. Rejected rows get an
    // entry too, but it is not used, as their list of outputs is empty.
    built.outputs[MOVIE] = movieOf(frames, frameSize, row.keptFrames, row.movieFlags, row.padKinds);
    // The save-state file is the block followed by four zero bytes: a block of 3000 bytes gives
    // 3004, and a block of size 0 still gives a file of 4.
    built.outputs[SAVE_STATE] = ByteWriter().raw(saveState).u32(0).bytes;
    built.outputs[SRAM] = sram;
    return built;
}

// Compares names first, which catches both missing and unexpected files, then the bytes of those
// files that are there. A missing file is thus told once, by the list of names.
void expectContent(const std::filesystem::path& dir, const DirectoryContent& expected) {
    DirectoryContent actual = readDirectory(dir);
    std::vector<std::string> actualNames, expectedNames;
    for (const auto& entry : actual)
        actualNames.push_back(entry.first);
    for (const auto& entry : expected)
        expectedNames.push_back(entry.first);
    EXPECT_EQ(actualNames, expectedNames);
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found != actual.end()) {
            // Compared inside EXPECT_TRUE so that a failure prints two sizes and not the whole
            // content, which can exceed a megabyte.
            EXPECT_TRUE(found->second == bytes)
                << name << ": " << found->second.size() << " bytes, expected " << bytes.size();
        }
    }
}

// Each text holds its own file's name, so the three differ and a file that ends up under another's
// name is noticed.
DirectoryContent earlierOutputs() {
    DirectoryContent earlier;
    for (const std::string& name : {MOVIE, SAVE_STATE, SRAM})
        earlier[name] = ByteWriter().text("left by an earlier run as " + name).bytes;
    return earlier;
}

// Runs one case in a fresh directory, empty or holding earlier outputs.
void checkCase(const Case& row, bool gzip, bool withEarlierOutputs) {
    SCOPED_TRACE(testing::Message() << row.name << (gzip ? ", gzip" : ", plain")
                                    << (withEarlierOutputs ? ", over earlier outputs" : ""));
    Built built = build(row);
    std::string name = gzip ? "rec.giz" : "rec.gir";
    ScopedTempDir dir;
    if (gzip)
        writeGzipFile(dir.path / name, built.recording);
    else
        writeFile(dir.path / name, built.recording);
    // Built in layers: the earlier outputs, then the recording itself, then what this run writes
    // over them. An SRAM file from an earlier run therefore has to survive a recording without
    // SRAM, and a rejected recording has to leave all three as they were.
    DirectoryContent expected;
    if (withEarlierOutputs)
        expected = earlierOutputs();
    // Must come before the recording's entry is added below, so that this loop writes the earlier
    // outputs alone.
    for (const auto& [output, bytes] : expected)
        writeFile(dir.path / output, bytes);
    // Read back from the disk because a gzip recording differs from built.recording; the run must
    // leave the input as it was.
    expected[name] = readFile(dir.path / name);
    // Replaces the earlier text for the outputs this row writes and leaves the other entries
    // alone.
    for (const std::string& output : row.outputs)
        expected[output] = built.outputs[output];

    ToolRun run = runTool(dir.path, {name});
    EXPECT_EQ(run.status, row.status);
    // The whole of standard error is compared, so a second line or a missing newline fails too.
    // The recording is named as it was given on the command line.
    EXPECT_EQ(run.errors, row.message == nullptr ? "" : "girconv: " + name + ": " + row.message + "\n");
    expectContent(dir.path, expected);
}

TEST(ConversionRun, PlainRecordings) {
    for (const Case& row : CASES)
        for (bool withEarlierOutputs : {false, true})
            checkCase(row, false, withEarlierOutputs);
}

// The expected messages are the same as for plain files, so the sizes they tell count decompressed
// bytes: "26 of 36 bytes" holds for the gzip file as well.
TEST(ConversionRun, GzipRecordings) {
    for (const Case& row : CASES)
        for (bool withEarlierOutputs : {false, true})
            checkCase(row, true, withEarlierOutputs);
}

TEST(ConversionRun, DamagedCompressedFramesKeepWhatWasRead) {
    const uint32_t frameCount = 3000;
    Bytes frames = playFrames(frameCount, 3, false, 11);
    Bytes recording = girRecording({.frameCount = frameCount}, {}, {}, frames);
    ScopedTempDir dir;
    writeGzipFile(dir.path / "rec.giz", recording);
    Bytes compressed = readFile(dir.path / "rec.giz");
    // Half of the stream holds the 36-byte header and some of the frames. How many is left to the
    // compressor, so the test reads the number from the movie instead of fixing it.
    compressed.resize(compressed.size() / 2);
    writeFile(dir.path / "rec.giz", compressed);

    ToolRun run = runTool(dir.path, {"rec.giz"});
    EXPECT_EQ(run.status, 0);
    Bytes movie = readFile(dir.path / MOVIE);
    ASSERT_GE(movie.size(), 64u);
    std::size_t kept = (movie.size() - 64) / 3;
    EXPECT_LT(kept, frameCount);
    // The division above drops a remainder, so this is what shows that the movie ends on a whole
    // frame: a size of 64 + 3 * 5 + 1 would give 5 frames and fail here.
    EXPECT_EQ(movie.size(), 64 + 3 * kept);
    // Records of 3 bytes go into the movie as they are, so its body must be the beginning of
    // frames.
    EXPECT_TRUE(std::equal(movie.begin() + 64, movie.end(), frames.begin()));
    // Only the start and the end of the line are fixed; the reason told between them is left open.
    std::string prefix =
        "girconv: rec.giz: warning: compressed data is damaged after " + std::to_string(kept) + " frames: ";
    std::string suffix = "; the movie holds " + std::to_string(kept) + " frames\n";
    EXPECT_EQ(run.errors.rfind(prefix, 0), 0u) << run.errors;
    // The size is tested first because the subtraction would otherwise wrap around for a short
    // message, and compare() would throw.
    EXPECT_TRUE(run.errors.size() > suffix.size() &&
                run.errors.compare(run.errors.size() - suffix.size(), suffix.size(), suffix) == 0)
        << run.errors;
    // Also shows that no other file, such as a partly written one, is left behind.
    EXPECT_EQ(listDirectory(dir.path), (std::vector<std::string>{MOVIE, "rec.giz"}));
}

// zlib checks a gzip stream's checksum only at its end, after the frames a
// movie keeps: the rest is read, and a checksum that fails is told, with
// every frame kept. Stored blocks let the flipped bit through into frame 0,
// as gzip -t would not.
TEST(ConversionRun, AChecksumThatFailsIsAWarningWithEveryFrame) {
    const uint32_t frameCount = 1000;
    // The movie needs the first 1000 of 200,000 records, 3000 bytes out of 600,000. The stream's
    // end lies far behind them, so the checksum is reached only if the run reads on after the last
    // kept frame.
    Bytes frames = playFrames(200'000, 3, true, 13);
    Bytes recording = girRecording({.frameCount = frameCount}, {}, {}, frames);
    ScopedTempDir dir;
    writeGzipFile(dir.path / "rec.giz", recording, 0);
    Bytes compressed = readFile(dir.path / "rec.giz");
    // stored, the recording's bytes sit in the stream as they are
    auto header = std::search(compressed.begin(), compressed.end(), recording.begin(), recording.begin() + 36);
    // Without a match the index below would reach past the end of the stream.
    ASSERT_NE(header, compressed.end());
    // The recording has no save state or SRAM, so the byte after its 36-byte header is the first
    // byte of frame 0.
    header[36] ^= 0x04; // frame 0: 1A's left
    writeFile(dir.path / "rec.giz", compressed);
#ifndef _WIN32
    // A system without gzip skips this. Where it is there, its failure confirms that the flipped
    // bit does break the checksum.
    if (std::system("command -v gzip >/dev/null") == 0) {
        EXPECT_NE(std::system(("gzip -t " + shellQuote((dir.path / "rec.giz").string()) + " 2>/dev/null").c_str()), 0)
            << "gzip -t finds the stream intact";
    }
#endif

    ToolRun run = runTool(dir.path, {"rec.giz"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "girconv: rec.giz: warning: the recording's checksum does not match: its frames may be "
                          "damaged anywhere; the movie holds all 1000 frames\n");
    Bytes movie = readFile(dir.path / MOVIE);
    ASSERT_EQ(movie.size(), 64 + 3 * std::size_t(frameCount));
    // The same flip is made in the expected frames, since the movie has to carry the byte as it
    // was read.
    frames[0] ^= 0x04;
    EXPECT_TRUE(std::equal(movie.begin() + 64, movie.end(), frames.begin())) << "frames as read, the flip with them";
    EXPECT_EQ(listDirectory(dir.path), (std::vector<std::string>{MOVIE, "rec.giz"}));
}

// A recording whose gzip trailer alone is cut keeps all of frameCount
// records, whether or not more follow, with the caution that they may be
// wrong, since nothing checked them.
TEST(ConversionRun, ACutTrailerKeepsEveryFrameWithAWarning) {
    const uint32_t frameCount = 2000;
    // The recording ends right at frameCount, one record later or 500 later. The message and the
    // movie are the same for the three.
    for (uint32_t records : {frameCount, frameCount + 1, frameCount + 500}) {
        SCOPED_TRACE(testing::Message() << records << " records");
        Bytes frames = playFrames(records, 3, false, 17);
        ScopedTempDir dir;
        writeGzipFile(dir.path / "rec.giz", girRecording({.frameCount = frameCount}, {}, {}, frames));
        Bytes compressed = readFile(dir.path / "rec.giz");
        // The compressed frames before the trailer stay whole, which is why no frame is lost.
        compressed.resize(compressed.size() - 8); // CRC-32 and length
        writeFile(dir.path / "rec.giz", compressed);

        ToolRun run = runTool(dir.path, {"rec.giz"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "girconv: rec.giz: warning: the recording's gzip trailer is cut short, so its checksum "
                              "cannot be checked: its frames may be damaged anywhere; the movie holds all 2000 "
                              "frames\n");
        EXPECT_TRUE(readFile(dir.path / MOVIE) == movieOf(frames, 3, frameCount, 0x00, "33"));
    }
}

// Converted in-process; the directory's files, the status and what was said.
struct Outcome {
    // Neither of the statuses the tests expect, so an outcome that was not filled in cannot pass
    // for one.
    int status = -1;
    std::string messages;
    DirectoryContent files;
};

// Runs in a fresh directory of its own, where the outputs land. The recording stays outside it, so
// files holds the outputs alone, and its path must still hold after the change of directory.
Outcome convertHere(const std::filesystem::path& recording) {
    ScopedTempDir dir(true);
    ConversionSettings settings;
    settings.recording = recording.string();
    settings.sync = false; // a crash is not what this checks
    Outcome outcome;
    // The capture has to begin before the conversion and end right after it; what is said outside
    // the two calls is not part of messages.
    testing::internal::CaptureStderr();
    MessageLog log = printingLog();
    outcome.status = convertRecording(settings, log);
    outcome.messages = testing::internal::GetCapturedStderr();
    // Read before dir goes out of scope, since the outcome outlives the directory.
    outcome.files = readDirectory(dir.path);
    return outcome;
}

// Frames moved a block at a time give the movie the format calls for, for
// recordings whose lengths sit around the blocks and the pieces the reader
// takes, plain and gzip; cut and damaged ones keep as many frames as the
// warning says, and say damage after the last frame, or a checksum that
// fails, exactly when they hold them all.
TEST(ConversionRun, EveryLengthGivesTheFramesOfItsRecords) {
    ScopedTempDir inputs;
    int made = 0;
    // Gives each file a new number, so no case reads a recording left by another. The path
    // returned is also the name the messages must use.
    auto store = [&](const Bytes& file) {
        std::filesystem::path path = inputs.path / ("rec" + std::to_string(made++));
        writeFile(path, file);
        return path;
    };
    // Rewrites one scratch file on each call and hands back its bytes. The name differs from the
    // numbered ones of store(), so it overwrites no recording.
    auto gzip = [&inputs](const Bytes& data) {
        writeGzipFile(inputs.path / "packed", data);
        return readFile(inputs.path / "packed");
    };

    for (std::size_t size : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
        // The number of whole records in one piece, rounded down. If the piece size is not a
        // multiple of the record size, a record straddles two pieces.
        const std::size_t piece = READER_PIECE_SIZE / size;
        const std::size_t lengths[] = {0,
                                       1,
                                       piece,
                                       piece + 1,
                                       2 * piece + 1,
                                       FRAME_BLOCK_SIZE - 1,
                                       FRAME_BLOCK_SIZE,
                                       FRAME_BLOCK_SIZE + 1,
                                       2 * FRAME_BLOCK_SIZE + 1};
        // With 0 records the lowest frameCount below is held at 0, as 0 - 1 would wrap around; 0
        // is then simply tried twice.
        for (std::size_t records : lengths) {
            Bytes frames = playFrames(records, size, true, uint32_t(records));
            // ends by frameCount with a record after it, exactly, and early
            for (std::size_t frameCount : {records > 0 ? records - 1 : 0, records, records + 2}) {
                GirFields fields;
                fields.flags = GIR_FLAG_SAVESTATE | (size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0);
                fields.frameCount = uint32_t(frameCount);
                // Gives 100 to 1099 bytes, so the frames do not start at the same offset for each
                // length: 1 record gives 101, which puts them at 36 + 101 = 137.
                fields.saveStateSize = uint32_t(100 + records % 1000);
                Bytes saveState = blockContent(fields.saveStateSize, 3);
                Bytes recording = girRecording(fields, saveState, {}, frames);
                // With 5 records the frame counts are 4, 5 and 7, which keep 4, 5 and 5 frames.
                // Only the last of them runs out of records and must warn.
                std::size_t kept = std::min(records, frameCount);
                DirectoryContent expected = {
                    {MOVIE, movieOf(frames, size, kept, 0x40, "33")},
                    {SAVE_STATE, ByteWriter().raw(saveState).u32(0).bytes},
                };
                for (bool packed : {false, true}) {
                    std::filesystem::path path = store(packed ? gzip(recording) : recording);
                    SCOPED_TRACE(testing::Message() << size << "-byte records, " << records << " of them, frameCount "
                                                    << frameCount << (packed ? ", gzip" : ", plain"));
                    Outcome outcome = convertHere(path);
                    EXPECT_EQ(outcome.status, 0);
                    std::string said = std::to_string(kept);
                    EXPECT_EQ(outcome.messages, records >= frameCount
                                                    ? ""
                                                    : "girconv: " + path.string() + ": warning: recording ends after " +
                                                          said + " of " + std::to_string(frameCount) +
                                                          " frames; the movie holds " + said + " frames\n");
                    EXPECT_TRUE(outcome.files == expected) << "outputs differ";
                }
            }
        }

        // cut and damaged at many points, with damage before and after the
        // last frame
        const std::size_t records = 2 * FRAME_BLOCK_SIZE + 3 * piece + 7;
        const Bytes frames = playFrames(records, size, false, 21);
        // With frameCount at a third of the records, most of the stream lies behind the last kept
        // frame, and so do most of the places damaged below. With the full count most of them fall
        // within the frames.
        for (std::size_t frameCount : {records, records / 3}) {
            GirFields fields;
            fields.flags = size == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0;
            fields.frameCount = uint32_t(frameCount);
            const Bytes packed = gzip(girRecording(fields, {}, {}, frames));
            for (std::size_t part = 1; part < 12; part++) {
                // Spreads 11 places over the stream and leaves out both ends: 1200 bytes would
                // give 100, 200 and so on up to 1100.
                std::size_t at = packed.size() * part / 12;
                Bytes flipped = packed;
                flipped[at] ^= 0x10;
                for (bool cut : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << (cut ? "cut at " : "bit flipped at ") << size << "-byte records, frameCount "
                                 << frameCount << ", byte " << at << " of " << packed.size());
                    std::filesystem::path path =
                        store(cut ? Bytes(packed.begin(), packed.begin() + std::ptrdiff_t(at)) : flipped);
                    Outcome outcome = convertHere(path);
                    std::string start = "girconv: " + path.string() + ": ";
                    // damage in the gzip header loses the recording's header
                    if (!cut && outcome.status == 1) {
                        EXPECT_EQ(
                            outcome.messages.rfind(start + "compressed data is damaged before the header ends", 0), 0u)
                            << outcome.messages;
                        EXPECT_TRUE(outcome.files.empty());
                        continue;
                    }
                    ASSERT_EQ(outcome.status, 0) << outcome.messages;
                    // These recordings have neither a save state nor SRAM, so the movie is the one
                    // file to expect.
                    ASSERT_EQ(outcome.files.size(), 1u);
                    const Bytes& movie = outcome.files[MOVIE];
                    // Keeps the subtraction below from wrapping around.
                    ASSERT_GE(movie.size(), GMV_HEADER_SIZE);
                    // Divided by 3 for both record sizes, as the movie takes one group of 3 bytes
                    // from a 12-byte record too.
                    std::size_t kept = (movie.size() - GMV_HEADER_SIZE) / 3;
                    // With no frames kept, movieOf() gives the bare header, which must come out
                    // right however many frames follow it.
                    EXPECT_TRUE(std::equal(movie.begin(), movie.begin() + GMV_HEADER_SIZE,
                                           movieOf(frames, size, 0, 0x00, "33").begin()))
                        << "header differs";
                    std::string said = std::to_string(kept);
                    // Added after the branch for rejected recordings, whose message does not have
                    // the word.
                    start += "warning: ";
                    std::string last = start + "compressed data is damaged after the last frame: ";
                    // a flip in stored data or in the trailer is found by
                    // the checksum alone, once every frame is out
                    std::string unchecked = start +
                                            "the recording's checksum does not match: its frames may be "
                                            "damaged anywhere; the movie holds all " +
                                            said + " frames\n";
                    // A full movie needs one of two warnings, damage after the last frame or a
                    // failed checksum. Silence fails here, because an empty message is not
                    // unchecked and does not begin with last.
                    if (kept == frameCount && outcome.messages != unchecked) {
                        EXPECT_EQ(outcome.messages.rfind(last, 0), 0u) << outcome.messages;
                        EXPECT_TRUE(
                            outcome.messages.ends_with("; the movie's " + said + " frames may hold damaged input\n"))
                            << outcome.messages;
                    } else if (kept != frameCount) {
                        EXPECT_LT(kept, frameCount);
                        // A short movie may be told as damage or as a recording that ends early;
                        // either way the line must give the number of frames the movie really
                        // holds.
                        EXPECT_TRUE(outcome.messages.rfind(
                                        start + "compressed data is damaged after " + said + " frames: ", 0) == 0 ||
                                    outcome.messages == start + "recording ends after " + said + " of " +
                                                            std::to_string(frameCount) + " frames; the movie holds " +
                                                            said + " frames\n")
                            << outcome.messages;
                        EXPECT_TRUE(outcome.messages.ends_with("; the movie holds " + said + " frames\n"))
                            << outcome.messages;
                    }
                    // One newline means one line: a run must not warn twice about the same damage.
                    EXPECT_EQ(std::count(outcome.messages.begin(), outcome.messages.end(), '\n'), 1);
                    // a cut stream keeps what it held; a flipped one may
                    // differ from the flip on
                    if (cut) {
                        EXPECT_TRUE(movie == movieOf(frames, size, kept, 0x00, "33")) << "frames differ";
                    }
                }
            }
        }
    }
}

TEST(ConversionRun, BundledSamplesConvertCleanly) {
    // The samples are read from the source tree, so they do not show up in the listing of the
    // output directory.
    const std::filesystem::path examples = std::filesystem::path(GIRCONV_SOURCE_DIR) / "examples";
    DirectoryContent first;
    for (const char* sample : {"sample.gir", "sample.giz"}) {
        SCOPED_TRACE(sample);
        ScopedTempDir dir;
        ToolRun run = runTool(dir.path, {(examples / sample).string()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
        DirectoryContent outputs = readDirectory(dir.path);
        // Stops the test unless the movie exists; otherwise the lookups below would add an empty
        // entry and index into it.
        ASSERT_EQ(listDirectory(dir.path), (std::vector<std::string>{MOVIE, SAVE_STATE}));
        // a 6-button pad 1A, a 3-button pad 2A, 60 fps with a save state
        EXPECT_EQ(outputs[MOVIE][20], '6');
        EXPECT_EQ(outputs[MOVIE][21], '3');
        EXPECT_EQ(outputs[MOVIE][22], 0x40);
        // True on the first pass alone, since the assertion above makes sure that outputs then
        // holds two files. The second sample is compared with the first.
        if (first.empty())
            first = outputs;
        else
            EXPECT_TRUE(outputs == first) << "the plain and the compressed sample differ";
    }
}

TEST(ConversionRun, RunsInProcess) {
    // With true the temporary directory becomes the current one, so the bare names below refer to
    // files in it.
    ScopedTempDir dir(true);
    Built built = build(CASES[0]);
    writeFile("rec.gir", built.recording);
    // argv takes pointers to writable characters, which string literals do not give; the strings
    // must live as long as argv is in use.
    std::string program = "girconv", recording = "rec.gir";
    char* argv[] = {program.data(), recording.data(), nullptr};
    EXPECT_EQ(runCommandLine(2, argv), 0);
    DirectoryContent expected = built.outputs;
    expected["rec.gir"] = built.recording;
    expectContent(dir.path, expected);

    // a rejected recording changes nothing
    writeFile("bad.gir", Bytes(10, 0));
    recording = "bad.gir";
    // Assigning to a string may move its characters, so the pointer is taken again.
    argv[1] = recording.data();
    EXPECT_EQ(runCommandLine(2, argv), 1);
    // The outputs of the first run stay in expected, so this also checks that the rejected
    // recording left them untouched.
    expected["bad.gir"] = Bytes(10, 0);
    expectContent(dir.path, expected);
}

} // namespace
