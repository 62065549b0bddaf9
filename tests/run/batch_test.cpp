// girconv -d through the built tool: a batch converts each recording as a
// run of its own would, refuses recordings whose outputs clash, draws its
// progress line on a terminal only, and the informational commands end
// quietly on a closed pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli/printer.h"
#include "faults.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "output/output_names.h"
#include "pads/pad_table.h"
#include "run/batch.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// Recordings unlike each other: every mix of blocks, both frame sizes,
// plain and gzip, and every seventh one short of its frame count (a
// warning).
struct Sample {
    std::string name;
    Bytes bytes;
    bool gzip = false;
    bool cut = false;
};

Sample sample(std::size_t i) {
    static const char* const EXTENSIONS[] = {".gir", ".giz", ".GIR.GZ", ".gz", ".rec"};
    GirFields fields;
    fields.flags = uint32_t(i % 4 == 0   ? GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM
                            : i % 4 == 1 ? GIR_FLAG_SAVESTATE
                            : i % 4 == 2 ? GIR_FLAG_SRAM
                                         : 0);
    if (i % 3 == 0)
        fields.flags |= GIR_FLAG_EIGHT_PADS;
    fields.frameCount = uint32_t(20 + i * 37 % 900);
    fields.frameRate = i % 5 == 0 ? 50 : 60;
    fields.padTypes[0] = uint8_t(i % 2 == 0 ? PAD_TYPE_SIX_BUTTON : 0);
    fields.saveStateSize = uint32_t(100 + i * 13);
    fields.sramSize = uint32_t(64 + i);
    Sample made;
    made.cut = i % 7 == 3;
    std::size_t present = made.cut ? fields.frameCount / 2 : fields.frameCount;
    std::size_t frameSize = (fields.flags & GIR_FLAG_EIGHT_PADS) != 0 ? 12 : 3;
    made.bytes = girRecording(fields, blockContent(fields.saveStateSize, uint32_t(i)),
                              blockContent(fields.sramSize, uint32_t(i + 1)),
                              playFrames(present, frameSize, i % 2 == 0, uint32_t(i + 2)));
    std::string extension = EXTENSIONS[i % 5];
    made.gzip = extension != ".gir" && extension != ".rec";
    made.name = "take-" + std::to_string(i) + extension;
    return made;
}

void writeSample(const fs::path& dir, const Sample& made) {
    if (made.gzip)
        writeGzipFile(dir / made.name, made.bytes);
    else
        writeFile(dir / made.name, made.bytes);
}

// A batch, on one thread or eight, writes what each recording alone would,
// byte for byte, and says what each alone would say, in the order of the
// command line: 200 made recordings, some cut short, then the fuzzer's
// seeds, some of which are refused.
TEST(Batch, EveryRecordingConvertsAsItWouldAlone) {
    const std::size_t count = 200;
    ScopedTempDir scratch;
    fs::path recordings = scratch.path / "recordings";
    fs::create_directories(recordings);
    const std::vector<std::string> options = {"--rerecords=4000000000", "--comment=batch of 200"};

    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; i++) {
        Sample made = sample(i);
        writeSample(recordings, made);
        names.push_back(made.name);
    }
    const fs::path seeds = fs::path(GIRCONV_SOURCE_DIR) / "fuzz" / "corpus";
    std::vector<fs::path> seedFiles;
    for (const auto& entry : fs::directory_iterator(seeds))
        seedFiles.push_back(entry.path());
    std::sort(seedFiles.begin(), seedFiles.end());
    // a number of its own each: x.gir and x.gir.gz would have one stem
    for (std::size_t i = 0; i < seedFiles.size(); i++) {
        names.push_back("seed" + std::to_string(i) + "-" + seedFiles[i].filename().string());
        fs::copy_file(seedFiles[i], recordings / names.back());
    }

    DirectoryContent expected;
    std::string said;
    std::size_t converted = 0, warned = 0;
    std::vector<std::string> args = options;
    for (std::size_t i = 0; i < names.size(); i++) {
        std::string recording = "../recordings/" + names[i];
        args.push_back(recording);
        // the same recording alone, into a directory of its own, named as
        // the batch names it
        fs::path alone = scratch.path / ("alone-" + std::to_string(i));
        fs::create_directories(alone / "out");
        std::string stem = recordingStem(names[i]);
        std::vector<std::string> single = options;
        single.insert(single.end(), {"-o", "out/" + stem, recording});
        ToolRun run = runTool(alone, single);
        ASSERT_TRUE(run.status == 0 || run.status == 1) << run.errors;
        said += run.errors;
        converted += run.status == 0 ? 1 : 0;
        warned += run.status == 0 && !run.errors.empty() ? 1 : 0;
        for (const auto& [name, bytes] : readDirectory(alone / "out"))
            expected[name] = bytes;
    }
    std::size_t failed = names.size() - converted;
    ASSERT_GT(failed, 0u) << "no seed is refused";
    ASSERT_GT(warned, 0u) << "no recording warns";
    said += "girconv: " + std::to_string(converted) + " converted (" + std::to_string(warned) + " with warnings), " +
            std::to_string(failed) + " failed\n";

    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        fs::path work = scratch.path / (std::string("work") + jobs);
        fs::create_directories(work / "out");
        std::vector<std::string> batch = {jobs, "-d", "out"};
        batch.insert(batch.end(), args.begin(), args.end());
        ToolRun run = runTool(work, batch);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, said);
        DirectoryContent made = readDirectory(work / "out");
        EXPECT_EQ(made.size(), expected.size());
        for (const auto& [name, bytes] : expected)
            EXPECT_TRUE(made.count(name) == 1 && made[name] == bytes) << name;
    }
}

// base/work with an empty directory out and two recordings with both
// blocks, a.gir and c.gir.
fs::path batchDirectory(const fs::path& base) {
    fs::path dir = base / "work";
    fs::create_directories(dir / "out");
    writeFile(dir / "a.gir", sample(0).bytes);
    writeFile(dir / "c.gir", sample(0).bytes);
    return dir;
}

// Through a second name of the same file, here a hard link (which Windows
// has too): converting b-alias.gir into out would replace b.gir.
TEST(Batch, RecordingAnotherWouldReplaceIsRefusedWithIt) {
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    Bytes a = sample(0).bytes;
    fs::create_hard_link(dir / "a.gir", dir / "out" / "a.gst");
    writeFile(dir / "b.gir", sample(1).bytes);
    fs::create_hard_link(dir / "b.gir", dir / "out" / "b-alias.gmv");
    // b-alias's outputs: out/b-alias.gmv is b.gir
    fs::copy_file(dir / "b.gir", dir / "b-alias.gir");

    ToolRun run = runTool(dir, {"-d", "out", "c.gir", "b.gir", "b-alias.gir", "a.gir"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: b-alias.gir: its output out/b-alias.gmv would replace the recording b.gir; "
                          "neither is converted\n"
                          // its own recording: refused as a run of one refuses it
                          "girconv: out/a.gst: is the recording being converted; not replaced\n"
                          "girconv: 1 converted (0 with warnings), 3 failed\n");
    EXPECT_EQ(listDirectory(dir / "out"),
              (std::vector<std::string>{"a.gst", "b-alias.gmv", "c.gmv", "c.gst", "c.srm"}));
    EXPECT_TRUE(readFile(dir / "b.gir") == sample(1).bytes);
    EXPECT_TRUE(readFile(dir / "a.gir") == a);
}

// One recording named twice, the same or through a link or another
// spelling, is converted once; the count is of recordings converted.
TEST(Batch, OneFileNamedTwiceIsConvertedOnce) {
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    fs::create_hard_link(dir / "a.gir", dir / "alias.gir");
    std::vector<std::vector<std::string>> spellings = {
        {"a.gir", "a.gir"}, {"a.gir", "./a.gir", "../work/a.gir"}, {"a.gir", "alias.gir"}};
#ifndef _WIN32
    fs::create_symlink("a.gir", dir / "link.gir");
    spellings.push_back({"link.gir", "a.gir"});
#endif
    for (const std::vector<std::string>& names : spellings) {
        SCOPED_TRACE(names[0] + " then " + names[1]);
        std::vector<std::string> args = {"-d", "out", "c.gir"};
        args.insert(args.end(), names.begin(), names.end());
        ToolRun run = runTool(dir, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "girconv: 2 converted (0 with warnings), 0 failed\n");
        std::string stem = fs::path(names[0]).stem().string();
        std::vector<std::string> expected = {stem + ".gmv", stem + ".gst", stem + ".srm", "c.gmv", "c.gst", "c.srm"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listDirectory(dir / "out"), expected);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
    }
}

#ifndef _WIN32
// Two files alike in size and times, with one final name, are two files
// where each spelling of a name has its own identity: named through links,
// both are converted.
TEST(Batch, LookAlikeRecordingsAreTwo) {
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    fs::create_directories(dir / "p");
    fs::create_directories(dir / "q");
    fs::create_directories(dir / "l");
    Bytes first = sample(4).bytes; // both blocks, 3-byte frames, whole
    Bytes second = first;
    second.back() ^= 0x01; // the last frame's bits, the length kept
    writeFile(dir / "p" / "take.gir", first);
    writeFile(dir / "q" / "take.gir", second);
    fs::create_symlink("../p/take.gir", dir / "l" / "a.gir");
    fs::create_symlink("../q/take.gir", dir / "l" / "b.gir");
    // one stamp for both, within one tick of the clock the kernel stamps
    // status changes with
    bool alike = false;
    for (int attempt = 0; attempt < 50 && !alike; attempt++) {
        ASSERT_EQ(runScript(dir, "touch -d @1700000000 p/take.gir q/take.gir"), 0);
        struct stat one {};
        struct stat two {};
        ASSERT_EQ(stat((dir / "p" / "take.gir").c_str(), &one), 0);
        ASSERT_EQ(stat((dir / "q" / "take.gir").c_str(), &two), 0);
        alike = one.st_ctim.tv_sec == two.st_ctim.tv_sec && one.st_ctim.tv_nsec == two.st_ctim.tv_nsec;
    }
    if (!alike)
        GTEST_SKIP() << "the two files never took one status time";
    ToolRun run = runTool(dir, {"-d", "out", "l/a.gir", "l/b.gir"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "girconv: 2 converted (0 with warnings), 0 failed\n");
    EXPECT_EQ(listDirectory(dir / "out"),
              (std::vector<std::string>{"a.gmv", "a.gst", "a.srm", "b.gmv", "b.gst", "b.srm"}));
    EXPECT_NE(readFile(dir / "out" / "a.gmv"), readFile(dir / "out" / "b.gmv"));
}
#endif

// Two recordings whose names differ by case alone give outputs that are
// two files where the directory keeps case, as the scratch directory's file
// system does, and one file where it folds case, as Windows (and Wine)
// does; the run asks the directory, and leaves nothing of its asking.
TEST(Batch, NamesInTwoCasesAreOneFileOnlyWhereTheDirectoryFoldsCase) {
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    fs::create_directories(dir / "upper");
    writeFile(dir / "upper" / "A.gir", sample(1).bytes);
    ToolRun run = runTool(dir, {"-d", "out", "upper/A.gir", "a.gir"});
#ifdef _WIN32
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: a.gir: has the same outputs as upper/A.gir (out/a.gmv); neither is converted\n"
                          "girconv: 0 converted (0 with warnings), 2 failed\n");
    EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{});
#else
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "girconv: 2 converted (0 with warnings), 0 failed\n");
    EXPECT_EQ(listDirectory(dir / "out"), (std::vector<std::string>{"A.gmv", "A.gst", "a.gmv", "a.gst", "a.srm"}));
#endif
}

#ifndef _WIN32
// A symbolic link that makes two outputs one file: either would replace
// the other's content. Nothing is written for the recordings that meet it.
TEST(Batch, OutputsThatAreOneFileAreRefused) {
    struct Case {
        const char* what;
        const char* link;   // in work, before the run
        const char* target; // what the link names
        std::vector<std::string> args;
        const char* errors;
    };
    const Case cases[] = {
        {"a batch's movie linked to another's",
         "out/b.gmv",
         "a.gmv",
         {"-d", "out", "a.gir", "b.gir", "c.gir"},
         "girconv: out/b.gmv: is the same file as out/a.gmv (an output of a.gir); neither is converted\n"
         "girconv: 1 converted (0 with warnings), 2 failed\n"},
        {"a batch's save state linked to its own movie",
         "out/b.gst",
         "b.gmv",
         {"-d", "out", "a.gir", "b.gir"},
         "girconv: out/b.gst: is the same file as out/b.gmv; neither is replaced\n"
         "girconv: 1 converted (0 with warnings), 1 failed\n"},
        {"a single run's save state linked to the movie",
         "output.gst",
         "output.gmv",
         {"b.gir"},
         "girconv: output.gst: is the same file as output.gmv; neither is replaced\n"},
        {"a single run's SRAM linked through another directory",
         "output.srm",
         "out/../output.gmv",
         {"b.gir"},
         "girconv: output.srm: is the same file as output.gmv; neither is replaced\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir scratch;
        fs::path dir = batchDirectory(scratch.path);
        writeFile(dir / "b.gir", sample(0).bytes);
        fs::create_symlink(c.target, dir / c.link);
        ToolRun run = runTool(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, c.errors);
        // only c.gir, or in the first case a.gir, which nothing clashes with
        std::vector<std::string> made = listDirectory(dir / "out");
        std::vector<std::string> expected;
        if (c.args[0] == "-d")
            expected = std::string(c.link) == "out/b.gmv"
                           ? std::vector<std::string>{"b.gmv", "c.gmv", "c.gst", "c.srm"}
                           : std::vector<std::string>{"a.gmv", "a.gst", "a.srm", "b.gst"};
        EXPECT_EQ(made, expected);
        EXPECT_FALSE(fs::exists(dir / c.target)) << "the link's target was made";
    }
}
#endif

#ifndef _WIN32
// A batch of thousands, whose check shares its look-ups among threads, with
// clashes of every kind spread over the names: each verdict, message and
// output is what the check on one thread gives.
TEST(Batch, ClashesAmongThousandsEndAsOnOneThread) {
    const std::size_t count = 2000;
    ScopedTempDir scratch;
    std::vector<ToolRun> runs;
    std::vector<Snapshot> outputs;
    for (const char* jobs : {"1", "8"}) {
        std::string work = std::string("j") + jobs;
        std::vector<std::string> args = {"-j", jobs, "--no-sync", "-d", "out"};
        std::vector<std::string> names = clashingBatch(scratch.path, work, count);
        args.insert(args.end(), names.begin(), names.end());
        runs.push_back(runTool(scratch.path / work, args));
        outputs.push_back(snapshot(scratch.path / work / "out"));
    }
    const ToolRun& one = runs[0];
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.errors,
              "girconv: out/t400.gmv: cannot create: No such file or directory\n"
              "girconv: out/t1997.srm: cannot replace: Too many levels of symbolic links\n"
              "girconv: out/t1970.gst: is the same file as out/t30.gst (an output of ../recs/t30.gir); neither is "
              "converted\n"
              "girconv: out/t1980.gmv: is the same file as out/t20.gmv (an output of ../recs/t20.gir); neither is "
              "converted\n"
              "girconv: ../recs/dup/t1993.gir: has the same outputs as ../recs/t1993.gir (out/t1993.gmv); neither is "
              "converted\n"
              "girconv: ../recs/t1001.gir: its output out/t1001.gst would replace the recording ../recs/t500.gir; "
              "neither is converted\n"
              "girconv: 1991 converted (0 with warnings), 10 failed\n");
    EXPECT_EQ(runs[1].status, one.status);
    EXPECT_EQ(runs[1].errors, one.errors);
    EXPECT_TRUE(outputs[1] == outputs[0]) << describe(outputs[1]);
}
#endif

// The clash check compares names only where their hashes meet: with fewer
// of each hash's bits kept more meet, with none every two, and each batch
// still ends as it does with all of them: no recording refused for a hash
// alone, no clash let through.
TEST(Batch, HashesThatMeetAreToldApartByTheNames) {
    struct Case {
        const char* what;
        std::vector<const char*> names;
        const char* errors;
    };
    const Case cases[] = {
        {"distinct recordings", {"a.gir", "b.gir", "c.gir"}, "girconv: 3 converted (0 with warnings), 0 failed\n"},
        {"one named twice", {"a.gir", "c.gir", "./a.gir"}, "girconv: 2 converted (0 with warnings), 0 failed\n"},
        {"two with the same outputs",
         {"a.gir", "b.gir", "a.giz"},
         "girconv: a.giz: has the same outputs as a.gir (out/a.gmv); neither is converted\n"
         "girconv: 1 converted (0 with warnings), 2 failed\n"},
        {"an output that is another recording",
         {"c.gir", "b.gir", "b-alias.gir"},
         "girconv: b-alias.gir: its output out/b-alias.gmv would replace the recording b.gir; neither is converted\n"
         "girconv: 1 converted (0 with warnings), 2 failed\n"},
#ifndef _WIN32
        {"a movie linked to another's",
         {"a.gir", "d.gir", "c.gir"},
         "girconv: out/d.gmv: is the same file as out/a.gmv (an output of a.gir); neither is converted\n"
         "girconv: 1 converted (0 with warnings), 2 failed\n"},
#endif
    };
    for (const Case& c : cases) {
        std::vector<std::string> made;
        for (unsigned bits : {64u, 1u, 0u}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(bits) + "-bit hashes");
            ScopedTempDir scratch(true);
            fs::create_directory("out");
            writeFile("a.gir", sample(0).bytes);
            writeGzipFile("a.giz", sample(4).bytes);
            writeFile("b.gir", sample(1).bytes);
            writeFile("b-alias.gir", sample(1).bytes);
            fs::create_hard_link("b.gir", "out/b-alias.gmv");
            writeFile("c.gir", sample(2).bytes);
#ifndef _WIN32
            writeFile("d.gir", sample(3).bytes);
            fs::create_symlink("a.gmv", "out/d.gmv");
#endif
            ConversionSettings settings;
            settings.sync = false;
            testing::internal::CaptureStderr();
            MessageLog log = printingLog();
            int status = convertBatch(settings, "out", c.names, log, OUTPUT_SET_SYSTEM_CALLS, bits);
            std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(status, std::string(c.errors).find(" 0 failed") != std::string::npos ? 0 : 1);
            EXPECT_EQ(errors, c.errors);
            // what was written is what all the bits gave
            if (made.empty())
                made = listDirectory("out");
            EXPECT_EQ(listDirectory("out"), made);
        }
    }
}

#ifdef _WIN32
// A command prompt leaves "*.gir" as it is: the tool expands it itself.
TEST(Batch, WildcardsAreExpandedAsAShellWould) {
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    ToolRun run = runToolAsTyped(dir, "-d out *.gir");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "girconv: 2 converted (0 with warnings), 0 failed\n");
    EXPECT_EQ(listDirectory(dir / "out"),
              (std::vector<std::string>{"a.gmv", "a.gst", "a.srm", "c.gmv", "c.gst", "c.srm"}));
}
#else
TEST(Batch, ProgressLineOnATerminalOnly) {
    std::string why;
    if (!canOpenTerminal(why))
        GTEST_SKIP() << why;
    ScopedTempDir scratch;
    fs::path dir = batchDirectory(scratch.path);
    Bytes good = sample(0).bytes;
    writeFile(dir / "bad.gir", ByteWriter().text("GMV").bytes);
    // the second recording arrives after 1.5 s: the third starts late enough
    // for the line to be drawn
    ASSERT_EQ(mkfifo((dir / "slow.gir").c_str(), 0600), 0);
    const std::vector<std::string> args = {"-d", "out", "a.gir", "slow.gir", "c.gir", "bad.gir"};
    const std::string message = "girconv: bad.gir: not a GIR recording: data ends inside the header (3 of 36 bytes)";
    const std::string counts = "girconv: 3 converted (0 with warnings), 1 failed";

    {
        SCOPED_TRACE("on a terminal");
        std::thread feeder = feedLater(dir / "slow.gir", good, std::chrono::milliseconds(1500));
        ToolRun run = runOnTerminal(dir, args);
        feeder.join();
        EXPECT_EQ(run.status, 1) << run.errors;
        // drawn in place, then erased before the message and at the end
        EXPECT_NE(run.errors.find("\rgirconv: 2/4 c.gir"), std::string::npos) << run.errors;
        EXPECT_EQ(screenOf(run.errors), (std::vector<std::string>{message, counts, ""})) << run.errors;
    }
    {
        SCOPED_TRACE("into a file");
        std::thread feeder = feedLater(dir / "slow.gir", good, std::chrono::milliseconds(1500));
        ToolRun run = runTool(dir, args);
        feeder.join();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, message + "\n" + counts + "\n");
    }
}

// girconv -i *.giz | head: the reader goes before girconv writes. What only
// prints ends by SIGPIPE, even when the shell ignores it; a conversion
// ignores it, so its messages are failed writes and the batch goes on.
TEST(Batch, ClosedPipeEndsWhatOnlyPrints) {
    struct Case {
        const char* what;
        std::string command;
        std::string status; // of girconv, as the shell gives it
    };
    const std::string tool = shellQuote(GIRCONV_BINARY);
    const Case cases[] = {
        {"-i with several recordings", tool + " -i a.gir b.gir 2>../errors", "141"},
        {"--help", tool + " --help 2>../errors", "141"},
        {"--version after the shell ignores SIGPIPE", "trap '' PIPE; " + tool + " --version 2>../errors", "141"},
        {"a batch whose messages meet the pipe", tool + " -d out a.gir bad.gir 2>&1", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir scratch;
        fs::path dir = batchDirectory(scratch.path);
        writeFile(dir / "b.gir", sample(1).bytes);
        writeFile(dir / "bad.gir", {});
        // true has exited by the time girconv writes
        ASSERT_EQ(runScript(dir, "{ sleep 0.3; " + c.command + "; echo $? >../status; } | true"), 0);
        Bytes status = readFile(scratch.path / "status");
        EXPECT_EQ(std::string(status.begin(), status.end()), c.status + "\n");
        if (c.status == "1")
            EXPECT_EQ(listDirectory(dir / "out"), (std::vector<std::string>{"a.gmv", "a.gst", "a.srm"}));
        else
            EXPECT_TRUE(readFile(scratch.path / "errors").empty());
    }
}
#endif

} // namespace
