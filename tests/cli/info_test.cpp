// girconv --info over recordings built field by field: complete, short, cut
// inside a record, damaged, every pad kind, and rejected. Each is also
// converted, so that what --info tells is what the conversion does.
#include "cli/info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "gir/gir_reader.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// Each test builds recordings or movies in a scratch directory, runs the built tool on them and
// compares its text, status and error lines with a table row. A row's fields, blocks and frame
// records pass through girRecording into bytes, which may then be cut, compressed or damaged
// before they are written. Expected text comes from Info through infoText, while the movie tests
// take the printed text apart with infoFields or search it. The number of frames kept is worked
// out from the size of a converted movie, so --info is held against a second run as well as
// against the table.
constexpr uint32_t SS = GIR_FLAG_SAVESTATE;
constexpr uint32_t SR = GIR_FLAG_SRAM;
constexpr uint32_t EIGHT = GIR_FLAG_EIGHT_PADS;

// The lines --info prints, field by field.
struct Info {
    // The defaults describe an uncompressed recording with 3-byte records, so a row names just
    // what differs. A row that replaces pads has to give all eight entries, because infoText reads
    // 0 to 7 without a bounds check.
    std::string format = "plain";
    std::string frameRate = "60";
    std::string declared;
    std::string present; // empty: as many as the conversion kept
    std::string end = "complete";
    std::string duration;
    std::string frameSize = "3";
    std::vector<std::string> pads = std::vector<std::string>(8, "3-button");
    std::string saveState = "none";
    std::string sram = "none";
};

// present and duration are passed apart from info because for damaged data they are known only
// after the conversion has run; the members of the same names are not read here.
std::string infoText(const Info& info, const std::string& present, const std::string& duration) {
    // The order is that of padTypes in the header: index 1 is 2A, and 1B to 1D come before 2B to
    // 2D.
    const char* names[] = {"1A", "2A", "1B", "1C", "1D", "2B", "2C", "2D"};
    std::string text = "format: " + info.format + "\nversion: 1\nframe-rate: " + info.frameRate +
                       "\nframes-declared: " + info.declared + "\nframes-present: " + present + "\nend: " + info.end +
                       "\nduration: " + duration + "\nframe-size: " + info.frameSize + "\n";
    for (std::size_t pad = 0; pad < 8; pad++)
        text += std::string("pad-") + names[pad] + ": " + info.pads[pad] + "\n";
    return text + "save-state: " + info.saveState + "\nsram: " + info.sram + "\n";
}

// cutBytes shortens the recording before compression, so the gzip file around it stays whole,
// while halveCompressed breaks the gzip file itself. status chooses which of the last two members
// counts: info when it is 0, message otherwise.
struct Case {
    const char* what;
    GirFields fields;
    // Independent of fields.frameCount, which is what the header claims: 40 records under a
    // frameCount of 120 make a short recording, and 150 under 100 leave 50 over.
    std::size_t records;  // frame records in the data
    std::size_t cutBytes; // taken off the end of the recording
    bool gzip;
    bool halveCompressed; // damage: the gzip file is cut in half
    int status;
    Info info;           // when accepted
    const char* message; // when rejected: the line after "girconv: rec.gir: "
};

// A partial record does not count: ten 12-byte records less 5 bytes are 115 bytes, nine records
// and 7 bytes over. Durations are rounded to the nearest millisecond, so 40 frames at 60 are
// 666.67 ms, printed as 0.667, and 216003 frames pass the hour by 3 frames, or 50 ms. The SRAM row
// has no frame records, so the 40 bytes cut come off the 100-byte block and leave 60.
const Case CASES[] = {
    {"complete, both blocks",
     {.flags = SS | SR, .frameCount = 120, .saveStateSize = 300, .sramSize = 50},
     120,
     0,
     false,
     false,
     0,
     {.declared = "120", .present = "120", .duration = "0:00:02.000", .saveState = "300", .sram = "50"},
     nullptr},
    {"complete, gzip",
     {.flags = SS | SR, .frameCount = 120, .saveStateSize = 300, .sramSize = 50},
     120,
     0,
     true,
     false,
     0,
     {.format = "gzip",
      .declared = "120",
      .present = "120",
      .duration = "0:00:02.000",
      .saveState = "300",
      .sram = "50"},
     nullptr},
    {"short: 40 of 120 records",
     {.flags = SR, .frameCount = 120, .sramSize = 8},
     40,
     0,
     false,
     false,
     0,
     {.declared = "120", .present = "40", .end = "short", .duration = "0:00:00.667", .sram = "8"},
     nullptr},
    {"12-byte records, the last one cut, every pad kind",
     {.flags = EIGHT, .frameCount = 10, .padTypes = {0x01, 0x10, 0x11, 0x00, 0xFF, 0x01, 0x10, 0x00}},
     10,
     5,
     false,
     false,
     0,
     {.declared = "10",
      .present = "9",
      .end = "short",
      .duration = "0:00:00.150",
      .frameSize = "12",
      .pads = {"6-button", "3-button, adaptor", "6-button, adaptor", "3-button", "6-button, adaptor", "6-button",
               "3-button, adaptor", "3-button"}},
     nullptr},
    {"50 fps, a save state of size 0, more records than declared",
     {.flags = SS, .frameCount = 100, .frameRate = 50},
     150,
     0,
     true,
     false,
     0,
     {.format = "gzip",
      .frameRate = "50",
      .declared = "100",
      .present = "100",
      .duration = "0:00:02.000",
      .saveState = "0"},
     nullptr},
    // any rate but 50 plays at 60
    {"rate 30",
     {.frameCount = 90, .frameRate = 30},
     90,
     0,
     false,
     false,
     0,
     {.frameRate = "30", .declared = "90", .present = "90", .duration = "0:00:01.500"},
     nullptr},
    {"over an hour",
     {.frameCount = 216003},
     216003,
     0,
     true,
     false,
     0,
     {.format = "gzip", .declared = "216003", .present = "216003", .duration = "1:00:00.050"},
     nullptr},
    {"frameCount 0",
     {.frameCount = 0},
     5,
     0,
     false,
     false,
     0,
     {.declared = "0", .present = "0", .duration = "0:00:00.000"},
     nullptr},
    {"damaged: the gzip file cut in half",
     {.frameCount = 3000},
     3000,
     0,
     true,
     true,
     0,
     {.format = "gzip", .declared = "3000", .present = "", .end = "damaged: unexpected end of file", .duration = ""},
     nullptr},
    {"wrong signature",
     {.magic = 0x01564D47, .frameCount = 5},
     5,
     0,
     false,
     false,
     1,
     {},
     "not a GIR recording (wrong signature)"},
    {"SRAM block cut",
     {.flags = SS | SR, .saveStateSize = 10, .sramSize = 100},
     0,
     40,
     true,
     false,
     1,
     {},
     "SRAM block is shorter than declared (60 of 100 bytes)"},
};

// The frames a conversion of dir/rec.gir keeps; -1 when it fails.
long convertedFrames(const fs::path& dir, const std::string& name, ToolRun& run) {
    // run is filled in before the status is looked at, so the caller can compare the error line of
    // a failed conversion too.
    run = runTool(dir, {name});
    if (run.status != 0)
        return -1;
    // Past its 64-byte header a movie takes 3 bytes a frame, also when the recording had 12-byte
    // records: 9 frames make 91 bytes, and (91 - 64) / 3 is 9. file_size throws for a missing
    // file, hence the status check first.
    return long((fs::file_size(dir / "output.gmv") - 64) / 3);
}

TEST(RecordingInfo, TellsWhatTheConversionWouldDo) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        std::size_t frameSize = (c.fields.flags & EIGHT) != 0 ? 12 : 3;
        Bytes recording = girRecording(c.fields, blockContent(c.fields.saveStateSize, 1),
                                       blockContent(c.fields.sramSize, 2), playFrames(c.records, frameSize, false, 4));
        // Cut before compression: the gzip row with its SRAM cut must fail for what the recording
        // lacks, not for damage to the gzip file.
        recording.resize(recording.size() - c.cutBytes);
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "info";
        fs::create_directory(dir);
        if (c.gzip)
            writeGzipFile(dir / "rec.gir", recording);
        else
            writeFile(dir / "rec.gir", recording);
        if (c.halveCompressed) {
            Bytes compressed = readFile(dir / "rec.gir");
            compressed.resize(compressed.size() / 2);
            writeFile(dir / "rec.gir", compressed);
        }
        // The conversion gets a directory of its own for its outputs. The file is still called
        // rec.gir there, so both runs must print the very same error line.
        fs::path converted = scratch.path / "converted";
        fs::create_directory(converted);
        fs::copy_file(dir / "rec.gir", converted / "rec.gir");

        ToolRun run = runTool(dir, {"--info", "rec.gir"});
        EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"rec.gir"}) << "--info wrote a file";
        ToolRun conversion;
        long frames = convertedFrames(converted, "rec.gir", conversion);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(conversion.status, c.status);
        // A rejected recording has no frame count (frames is -1), so the row ends with the error
        // lines and the check that --info printed no part of its text.
        if (c.status != 0) {
            std::string line = "girconv: rec.gir: " + std::string(c.message) + "\n";
            EXPECT_EQ(run.errors, line);
            EXPECT_EQ(conversion.errors, line);
            EXPECT_EQ(run.output, "");
            continue;
        }
        EXPECT_EQ(run.errors, "");
        std::string present = std::to_string(frames);
        // How many records come out of half a gzip file depends on how it was compressed, so the
        // table leaves the number empty and the conversion's count is used.
        if (c.info.present.empty()) {
            // damaged data: some frames arrive, not all
            EXPECT_GT(frames, 0);
            EXPECT_LT(frames, long(c.fields.frameCount));
            // Adding 30, half the divisor, rounds to the nearest millisecond: 1000 frames give
            // 1000030 / 60 = 16667 ms. Fewer than 3000 frames at 60 last under 50 seconds, so
            // hours and minutes can be constant zeros below.
            long ms = (frames * 1000 + 30) / 60;
            char duration[32];
            std::snprintf(duration, sizeof duration, "0:00:%02ld.%03ld", ms / 1000, ms % 1000);
            EXPECT_EQ(run.output, infoText(c.info, present, duration));
        } else {
            EXPECT_EQ(present, c.info.present) << "the conversion kept another number of frames";
            EXPECT_EQ(run.output, infoText(c.info, c.info.present, c.info.duration));
        }
    }
}

// Once every one of frameCount records arrived, damage is after the last
// frame, whether or not more records follow.
TEST(RecordingInfo, DamageAfterTheLastFrameIsTold) {
    struct Damage {
        const char* what;
        std::size_t records;
        std::size_t flipFromEnd; // 0: the 8-byte trailer is cut instead
        const char* end;
    };
    // A gzip trailer holds a 4-byte checksum and then the 4-byte uncompressed length. Two bytes
    // from the end is therefore inside the length, while 2000 from the end is in the data, roughly
    // 660 records before the last one. A changed byte in stored data does not upset decompression,
    // so just the checksum shows it.
    const Damage cases[] = {
        // random records are stored, not coded: the flipped byte, near the
        // end of the compressed data, lies in records far past frameCount
        {"a byte flipped far past frameCount", 200000, 2000, "complete, checksum does not match"},
        {"the trailer's length flipped", 200000, 2, "complete, stored length does not match"},
        {"trailer cut after exactly frameCount records", 1000, 0, "complete, trailer cut short"},
        {"trailer cut after one record more", 1001, 0, "complete, trailer cut short"},
    };
    for (const Damage& row : cases) {
        SCOPED_TRACE(row.what);
        ScopedTempDir scratch;
        GirFields fields;
        fields.frameCount = 1000;
        writeGzipFile(scratch.path / "rec.giz", girRecording(fields, {}, {}, playFrames(row.records, 3, false, 5)));
        Bytes compressed = readFile(scratch.path / "rec.giz");
        // Flipping one bit keeps the file's length, so the reader meets a wrong value and no early
        // end. Cutting 8 bytes takes off exactly the trailer and leaves the compressed data whole.
        if (row.flipFromEnd != 0)
            compressed[compressed.size() - row.flipFromEnd] ^= 0x40;
        else
            compressed.resize(compressed.size() - 8);
        writeFile(scratch.path / "rec.giz", compressed);

        ToolRun run = runTool(scratch.path, {"-i", "rec.giz"});
        // Damage behind the last frame is no failure: the status is 0 and standard error stays
        // empty, so the end line has to tell it.
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        Info info{.format = "gzip", .declared = "1000", .present = "1000", .end = row.end, .duration = "0:00:16.667"};
        EXPECT_EQ(run.output, infoText(info, info.present, info.duration));
    }
}

// "key: value" lines as a map, and the keys in their order.
std::map<std::string, std::string> infoFields(const std::string& text, std::vector<std::string>* keys = nullptr) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // Splitting at the first separator keeps a value whole that holds one itself, as a comment
        // may. A line without a separator, such as a blank one, is passed over.
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(colon + 2);
            if (keys != nullptr)
                keys->push_back(line.substr(0, colon));
        }
        // npos + 1 would wrap to 0 and read the text again without end, so a last line without a
        // newline goes straight to the end.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return fields;
}

// A movie the tool made tells the facts of the recording it came from.
TEST(MovieInfo, AMovieMadeHereAgreesWithItsRecording) {
    struct Take {
        const char* what;
        GirFields fields;
        std::size_t records;
        std::vector<std::string> options;
        const char* rerecords;
        const char* comment;
    };
    // The last take declares 900 frames and holds 333. Its movie has 333 whole frames and counts
    // as complete, which is why end is not compared with the recording's. 4000000000 does not fit
    // a signed 32-bit count.
    const Take takes[] = {
        {"6 and 3 buttons, a save state, 60 fps",
         {.flags = SS | SR, .frameCount = 120, .padTypes = {0x01, 0x00}, .saveStateSize = 64, .sramSize = 8},
         120,
         {},
         "0",
         "Converted from Gens+ GIR"},
        {"3 and 6 buttons with an adaptor, 50 fps, rerecords and a comment",
         {.frameCount = 500, .frameRate = 50, .padTypes = {0x10, 0x11}},
         500,
         {"--rerecords=4000000000", "--comment=take two"},
         "4000000000",
         "take two"},
        {"a recording that ends early", {.flags = SS, .frameCount = 900}, 333, {}, "0", "Converted from Gens+ GIR"},
    };
    for (const Take& take : takes) {
        SCOPED_TRACE(take.what);
        ScopedTempDir scratch;
        writeFile(scratch.path / "rec.gir",
                  girRecording(take.fields, blockContent(take.fields.saveStateSize, 1),
                               blockContent(take.fields.sramSize, 2), playFrames(take.records, 3, false, 7)));
        std::vector<std::string> args = take.options;
        args.insert(args.end(), {"-o", "take.gmv", "rec.gir"});
        ToolRun conversion = runTool(scratch.path, args);
        ASSERT_NE(conversion.status, -1);
        // named otherwise: the bytes tell it is a movie
        fs::copy_file(scratch.path / "take.gmv", scratch.path / "take.bin");
        std::vector<std::string> before = listDirectory(scratch.path);
        ToolRun recording = runTool(scratch.path, {"-i", "rec.gir"});
        ToolRun movie = runTool(scratch.path, {"-i", "take.bin"});
        EXPECT_EQ(movie.status, 0);
        EXPECT_EQ(movie.errors, "");
        // keys keeps the printed order, which the map loses by sorting.
        std::vector<std::string> keys;
        auto told = infoFields(movie.output, &keys);
        auto recorded = infoFields(recording.output);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"format", "version", "frame-rate", "frames-present", "end", "duration",
                                            "players", "pad-1A", "pad-2A", "save-state", "rerecords", "comment"}));
        EXPECT_EQ(told["format"], "GMV movie");
        EXPECT_EQ(told["version"], "A");
        for (const char* key : {"frame-rate", "frames-present", "duration"})
            EXPECT_EQ(told[key], recorded[key]) << key;
        EXPECT_EQ(told["end"], "complete");
        // A movie does not tell of an adaptor, so the recording's text is compared up to its
        // comma: "3-button, adaptor" becomes "3-button". Without a comma find gives npos and
        // substr keeps the whole text.
        for (const char* key : {"pad-1A", "pad-2A"})
            EXPECT_EQ(told[key], recorded[key].substr(0, recorded[key].find(','))) << key;
        // The recording tells the size, the movie just that there is a save state. In the last
        // take the size is 0, which still has to give yes.
        EXPECT_EQ(told["save-state"], recorded["save-state"] == "none" ? "none" : "yes");
        EXPECT_EQ(told["players"], "2");
        EXPECT_EQ(told["rerecords"], take.rerecords);
        EXPECT_EQ(told["comment"], take.comment);
        EXPECT_EQ(listDirectory(scratch.path), before) << "--info wrote a file";
        // the conversion still refuses it
        ToolRun again = runTool(scratch.path, {"-o", "again.gmv", "take.bin"});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.errors,
                  "girconv: take.bin: is a GMV movie, not a recording: give the .gir or .giz it was made from\n");
    }
}

// Movies among recordings, cut, damaged or on standard input: the blocks,
// statuses and lines as for recordings.
TEST(MovieInfo, MoviesAmongRecordingsCutOrPiped) {
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", girRecording({.frameCount = 10}, {}, {}, playFrames(10, 3, false, 3)));
    ASSERT_EQ(runTool(scratch.path, {"-o", "take.gmv", "rec.gir"}).status, 0);
    Bytes movie = readFile(scratch.path / "take.gmv");
    // Ten frames make a movie of 94 bytes. One byte less leaves 29 after the header: 9 whole
    // frames and 2 of the tenth's 3 bytes, which is reported but is no failure.
    writeFile(scratch.path / "odd.gmv", Bytes(movie.begin(), movie.end() - 1));
    writeFile(scratch.path / "cut.gmv", Bytes(movie.begin(), movie.begin() + 50));
    // shorter than a recording's header too
    writeFile(scratch.path / "tiny.gmv", Bytes(movie.begin(), movie.begin() + 20));
    writeGzipFile(scratch.path / "take.gmv.gz", movie);
    Bytes damaged = readFile(scratch.path / "take.gmv.gz");
    // The trailer takes 8 of these 12 bytes, so the cut reaches 4 bytes into the compressed data
    // itself.
    damaged.resize(damaged.size() - 12);
    writeFile(scratch.path / "damaged.gz", damaged);

    // The two files cut inside the header set the status to 1, yet the files after them are still
    // reported.
    ToolRun run = runTool(scratch.path, {"-i", "take.gmv", "cut.gmv", "rec.gir", "odd.gmv", "tiny.gmv", "take.gmv.gz"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: cut.gmv: GMV movie cut short: data ends inside the header (50 of 64 bytes)\n"
                          "girconv: tiny.gmv: GMV movie cut short: data ends inside the header (20 of 64 bytes)\n");
    // a conversion tells a recording's words, as before
    EXPECT_EQ(runTool(scratch.path, {"-o", "tiny-out.gmv", "tiny.gmv"}).errors,
              "girconv: tiny.gmv: not a GIR recording: data ends inside the header (20 of 36 bytes)\n");
    // Collects the heading of each block: from every separator the search goes back to the start
    // of the line for the key, and keeps the line if the key is movie or recording.
    std::vector<std::string> headings;
    std::size_t at = 0;
    while ((at = run.output.find(": ", at)) != std::string::npos) {
        std::size_t start = run.output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::string key = run.output.substr(start, at - start);
        if (key == "movie" || key == "recording")
            headings.push_back(run.output.substr(start, run.output.find('\n', at) - start));
        at += 2;
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"movie: take.gmv", "recording: rec.gir", "movie: odd.gmv",
                                                  "movie: take.gmv.gz"}));
    EXPECT_NE(run.output.find("frames-present: 9\nend: partial last frame (2 of 3 bytes)\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("format: GMV movie, gzip\n"), std::string::npos) << run.output;

    ToolRun piped = runToolReading(scratch.path, {"-i", "-"}, "take.gmv");
    EXPECT_EQ(piped.status, 0) << piped.errors;
    // A single input gets no heading, so the text is the same whether the movie comes by name or
    // through standard input.
    EXPECT_EQ(piped.output, runTool(scratch.path, {"-i", "take.gmv"}).output);

    ToolRun broken = runTool(scratch.path, {"-i", "damaged.gz"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.output, "");
    // rfind with position 0 tests for a prefix; the rest of the line, which details the damage, is
    // left open.
    EXPECT_EQ(broken.errors.rfind("girconv: damaged.gz: compressed data is damaged: ", 0), 0u) << broken.errors;
}

TEST(RecordingInfo, MissingFileIsTheConversionsMessage) {
    ScopedTempDir scratch;
    ToolRun run = runTool(scratch.path, {"-i", "missing.gir"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: missing.gir: cannot open: No such file or directory\n");
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(listDirectory(scratch.path).empty());
}

} // namespace
