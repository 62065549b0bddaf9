// Faults met on the way out (a directory under an output name, a file-size
// limit, a full disk, a read-only or forbidden directory, a kill mid-run), a
// hostile recording, a memory check and a file system that folds case:
// whatever happens, the outputs of earlier runs survive and no partial file
// is ever taken for an output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include "faults.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "pads/pad_table.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// What a leftover of a killed run is called, a temporary file or, killed
// while replacing, an earlier output's copy; no output is ever named so.
const std::regex TEMPORARY_NAME(R"((output|take)\.(gmv|gst|srm)\.girconv-[0-9a-f]{8}\.(tmp|bak))");

// Recordings whose outputs overflow a limit; each row names the output whose
// writing meets it. A file-size limit of 1 block is 512 or 1024 bytes,
// depending on the shell; the disk is 64 KiB, of which the two earlier
// outputs take two pages.
struct Overflow {
    const char* what;
    uint32_t frames;
    uint32_t saveStateSize;
    uint32_t sramSize;
    const char* failing;
    const char* stem = nullptr; // the outputs' names given by -o
};

const Overflow OVERFLOWS[] = {
    // past the movie stream's buffer: fails while frames are written
    {"movie, during the frames", 100000, 200, 200, "output.gmv"},
    // within the buffer: fails when the movie is finished, after the
    // save-state and SRAM files are complete
    {"movie, when finished", 20000, 200, 200, "output.gmv"},
    {"save state", 10, 100000, 200, "output.gst"},
    // the save state was complete; it must not be kept either
    {"SRAM", 10, 200, 65536, "output.srm"},
    {"movie named by -o, during the frames", 100000, 200, 200, "take.gmv", "take"},
    {"SRAM named by -o", 10, 200, 65536, "take.srm", "take"},
};

// Runs every overflow case in a scratch directory of its own: the recording
// in it, earlier output.gmv and output.srm (no output.gst) in its seed
// directory. runOne(scratch, seed, args) runs the tool and tells where the
// directory it worked in can be seen afterwards.
template <typename RunOne> void runOverflows(int reason, RunOne runOne) {
    for (const Overflow& overflow : OVERFLOWS) {
        SCOPED_TRACE(overflow.what);
        ScopedTempDir scratch;
        fs::path seed = scratch.path / "seed";
        fs::create_directory(seed);
        writeFile(scratch.path / "rec.gir", recordingWith(overflow.frames, overflow.saveStateSize, overflow.sramSize));
        std::vector<std::string> names = outputNames(overflow.stem);
        placeEarlierOutputs(seed, {names[0], names[2]});
        Snapshot before = snapshot(seed);
        auto [run, after] = runOne(scratch.path, seed, toolArgs(overflow.stem, "../rec.gir"));
        expectFailure(run, overflow.failing, reason);
        expectUnchanged(before, after);
    }
}

#endif

// Needs no shell: it runs on Windows too, where renaming works differently.
TEST(FaultTest, OutputNameTakenByDirectoryReplacesNothing) {
    struct Case {
        const char* directory;
        uint32_t flags;
        int status;                 // 1: refused, 0: the directory is not an output of this run
        const char* stem = nullptr; // the outputs' names given by -o
    };
    const Case cases[] = {
        // the movie is renamed last: the others must not go first
        {"output.gmv", GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM, 1},
        {"output.gst", GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM, 1},
        {"output.srm", GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM, 1},
        // no save state to write: output.gst is not in the way
        {"output.gst", GIR_FLAG_SRAM, 0},
        {"take.gmv", GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM, 1, "take"},
        {"take.srm", GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM, 1, "take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + (c.status == 0 ? " without its block" : ""));
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "work";
        fs::create_directory(dir);
        GirFields fields;
        fields.flags = c.flags;
        fields.frameCount = 50;
        fields.saveStateSize = 300;
        fields.sramSize = 100;
        writeFile(dir / "rec.gir",
                  girRecording(fields, blockContent(300, 4), blockContent(100, 5), playFrames(50, 3, true, 6)));
        std::vector<std::string> names = outputNames(c.stem);
        for (const std::string& name : names) {
            if (name != c.directory)
                placeEarlierOutputs(dir, {name});
        }
        fs::create_directory(dir / c.directory);
        placeEarlierOutputs(dir / c.directory, {"kept"});
        Snapshot before = snapshot(dir);

        ToolRun run = runTool(dir, toolArgs(c.stem, "rec.gir"));
        if (c.status == 1) {
            expectFailure(run, c.directory, EISDIR);
            expectUnchanged(before, dir);
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        Snapshot after = snapshot(dir);
        EXPECT_EQ(after[c.directory], before[c.directory]);
        EXPECT_NE(after[names[0]], before[names[0]]);
        EXPECT_NE(after[names[2]], before[names[2]]);
        EXPECT_EQ(after.size(), before.size()) << describe(after);
    }
}

// A batch in which one recording's output is taken: that recording fails
// alone, its earlier outputs intact, and the others are converted.
TEST(FaultTest, BatchOutputTakenByDirectoryFailsThatRecordingAlone) {
    ScopedTempDir scratch;
    for (const char* name : {"a.gir", "b.gir", "c.gir"}) {
        GirFields fields;
        fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
        fields.frameCount = 50;
        fields.saveStateSize = 300;
        fields.sramSize = 100;
        uint32_t seed = uint32_t(name[0]);
        writeFile(scratch.path / name, girRecording(fields, blockContent(300, seed), blockContent(100, seed + 1),
                                                    playFrames(50, 3, true, seed + 2)));
    }
    Snapshot expected = singleRuns(scratch.path, {"a.gir", "b.gir", "c.gir"});
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    placeEarlierOutputs(dir, {"b.gmv", "b.srm"});
    fs::create_directory(dir / "b.gst");
    placeEarlierOutputs(dir / "b.gst", {"kept"});
    Snapshot before = snapshot(dir);

    ToolRun run = runTool(dir, {"-d", ".", "../a.gir", "../b.gir", "../c.gir"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: b.gst: cannot replace: " + std::string(std::strerror(EISDIR)) +
                              "\ngirconv: 2 converted (0 with warnings), 1 failed\n");
    Snapshot after = snapshot(dir);
    for (const char* name : {"b.gmv", "b.gst", "b.srm"})
        EXPECT_EQ(after[name], before[name]) << name;
    for (const char* name : {"a.gmv", "a.gst", "a.srm", "c.gmv", "c.gst", "c.srm"})
        EXPECT_TRUE(after[name] == expected[name]) << name;
    EXPECT_EQ(after.size(), 9u) << describe(after);
}

#ifndef _WIN32
TEST(FaultTest, FileSizeLimitReplacesNothing) {
    // the tool ignores SIGXFSZ itself, so that the limit is a failing write
    // (EFBIG) whether or not the shell ignores it too
    for (const std::string limit : {"trap '' XFSZ; ulimit -f 1;", "ulimit -f 1;"}) {
        SCOPED_TRACE(limit);
        runOverflows(EFBIG, [&limit](const fs::path&, const fs::path& seed, const std::vector<std::string>& args) {
            return std::pair{runTool(seed, args, limit), seed};
        });
    }
}

TEST(FaultTest, FullDiskReplacesNothing) {
    std::string problem = mountProblem("mount -t tmpfs -o size=64k tmpfs \"$1\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot make a full disk: " << problem;
    // The disk lives only as long as its mount namespace: the run works on
    // a copy of the seed directory there, and what it left is copied out.
    const std::string script = "mount -t tmpfs -o size=64k tmpfs \"$PWD\" && cd \"$PWD\" && cp -p ../seed/* . || "
                               "exit 99; \"$@\"; status=$?; cp -p ./* ../after/; exit $status";
    runOverflows(ENOSPC, [&script](const fs::path& base, const fs::path&, const std::vector<std::string>& args) {
        fs::path disk = base / "disk";
        fs::create_directory(disk);
        fs::create_directory(base / "after");
        ToolRun run = runTool(disk, args, through("unshare -m sh -c '" + script + "' sh"));
        return std::pair{run, base / "after"};
    });
}

// The disk fills on the third recording of four: the two before it keep
// their complete sets, the third its earlier one, and the fourth, once the
// third's temporary files are gone, fits again.
TEST(FaultTest, FullDiskMidBatchKeepsEachSetWhole) {
    std::string problem = mountProblem("mount -t tmpfs -o size=64k tmpfs \"$1\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot make a full disk: " << problem;
    ScopedTempDir scratch;
    writeFile(scratch.path / "r1.gir", recordingWith(1000, 2000, 1000));
    writeFile(scratch.path / "r2.gir", recordingWith(1200, 2000, 1000));
    writeFile(scratch.path / "r3.gir", recordingWith(100000, 200, 200));
    writeFile(scratch.path / "r4.gir", recordingWith(10, 200, 200));
    Snapshot expected = singleRuns(scratch.path, {"r1.gir", "r2.gir", "r3.gir", "r4.gir"});
    fs::path seed = scratch.path / "seed";
    fs::create_directory(seed);
    placeEarlierOutputs(seed, {"r3.gmv", "r3.srm"});
    Snapshot earlier = snapshot(seed);

    fs::path disk = scratch.path / "disk";
    fs::create_directory(disk);
    fs::create_directory(scratch.path / "after");
    const std::string script = "mount -t tmpfs -o size=64k tmpfs \"$PWD\" && cd \"$PWD\" && cp -p ../seed/* . || "
                               "exit 99; \"$@\"; status=$?; cp -p ./* ../after/; exit $status";
    ToolRun run = runTool(disk, {"-d", ".", "../r1.gir", "../r2.gir", "../r3.gir", "../r4.gir"},
                          through("unshare -m sh -c '" + script + "' sh"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: r3.gmv: cannot write: " + std::string(std::strerror(ENOSPC)) +
                              "\ngirconv: 3 converted (0 with warnings), 1 failed\n");
    Snapshot after = snapshot(scratch.path / "after");
    for (const char* name : {"r1.gmv", "r1.gst", "r1.srm", "r2.gmv", "r2.gst", "r2.srm", "r4.gmv", "r4.gst", "r4.srm"})
        EXPECT_TRUE(after[name] == expected[name]) << name;
    EXPECT_EQ(after["r3.gmv"], earlier["r3.gmv"]);
    EXPECT_EQ(after["r3.srm"], earlier["r3.srm"]);
    EXPECT_EQ(after.size(), 11u) << describe(after);
}

// count recordings rI.gir in scratch, each of whose outputs takes a page:
// their names, the batch's arguments and what single runs make of them.
struct SmallBatch {
    std::vector<std::string> recordings;
    std::string args;
    Snapshot expected;
};

SmallBatch smallBatch(const fs::path& scratch, uint32_t count) {
    SmallBatch batch;
    for (uint32_t i = 0; i < count; i++) {
        std::string name = "r" + std::to_string(i) + ".gir";
        writeFile(scratch / name, recordingWith(1000 + i, 4000, 4000));
        batch.recordings.push_back(name);
        batch.args += " ../" + name;
    }
    batch.expected = singleRuns(scratch, batch.recordings);
    return batch;
}

// Earlier outputs of the first count recordings in scratch/seed, two pages
// each, which a replacement gives back.
void seedEarlierSets(const fs::path& scratch, const std::vector<std::string>& recordings, std::size_t count) {
    fs::path seed = scratch / "seed";
    fs::create_directory(seed);
    for (std::size_t i = 0; i < count; i++) {
        std::string stem = recordings[i].substr(0, recordings[i].rfind('.'));
        for (const char* extension : {".gmv", ".gst", ".srm"})
            writeFile(seed / (stem + extension), Bytes(8000, 'e'));
    }
}

// Where sets waiting in a group hold the space or the handles a recording
// lacks, the batch puts them in place and tries it once more: a batch
// converts at least what single runs, one by one, would.
TEST(FaultTest, BatchShortOfRoomConvertsWhatSingleRunsWould) {
    ScopedTempDir scratch;
    auto [recordings, args, expected] = smallBatch(scratch.path, 50);
    seedEarlierSets(scratch.path, recordings, recordings.size());
    struct Case {
        const char* what;
        std::string setup; // makes the limit, in the directory the batch runs in
    };
    const Case cases[] = {
        // the earlier files fill 1,200 KiB of 1,300: a group's waiting
        // sets fill the rest long before the group is full
        {"a disk that fills up", "mount -t tmpfs -o size=1300k tmpfs \"$PWD\" && cd \"$PWD\""},
        {"16 file handles", "ulimit -n 16"},
    };
    std::string problem = mountProblem("mount -t tmpfs -o size=64k tmpfs \"$1\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot make a full disk: " << problem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path disk = scratch.path / "disk";
        fs::path after = scratch.path / "after";
        fs::remove_all(disk);
        fs::remove_all(after);
        fs::create_directory(disk);
        fs::create_directory(after);
        std::string script = c.setup + " && cp -p ../seed/* . || exit 99; " + shellQuote(GIRCONV_BINARY) + " -d ." +
                             args + "; status=$?; cp -p ./* ../after/; exit $status";
        // a mount lives as long as its namespace
        std::string errors = (scratch.path / "errors").string();
        int status = runScript(disk, "unshare -m sh -c " + shellQuote(script) + " 2>" + shellQuote(errors));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fileText(errors), "girconv: 50 converted (0 with warnings), 0 failed\n");
        EXPECT_TRUE(snapshot(after) == expected) << describe(snapshot(after));
    }
}

// The same with two workers, whose synced groups of 128 are one synced
// while the next is written: the disk fills early in the second group, and
// the first, synced and waiting, gives its earlier files' room back before
// the recording is tried again (the second's sets replace nothing).
TEST(FaultTest, FullDiskWhileAGroupSyncsConvertsWhatSingleRunsWould) {
    std::string problem = mountProblem("mount -t tmpfs -o size=64k tmpfs \"$1\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot make a full disk: " << problem;
    ScopedTempDir scratch;
    auto [recordings, args, expected] = smallBatch(scratch.path, 300);
    // earlier files of the first group alone, 3,072 KiB; a new set takes
    // three pages, so a group of them 1,536 KiB: the room left holds one
    // group and five sets of the next
    seedEarlierSets(scratch.path, recordings, 128);
    fs::path disk = scratch.path / "disk";
    fs::path after = scratch.path / "after";
    fs::create_directory(disk);
    fs::create_directory(after);
    std::string script =
        "mount -t tmpfs -o size=4668k tmpfs \"$PWD\" && cd \"$PWD\" && cp -p ../seed/* . || exit 99; " + TOOL +
        " -j2 -d ." + args + "; status=$?; cp -p ./* ../after/; exit $status";
    std::string errors = (scratch.path / "errors").string();
    int status = runScript(disk, "unshare -m sh -c " + shellQuote(script) + " 2>" + shellQuote(errors));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileText(errors), "girconv: 300 converted (0 with warnings), 0 failed\n");
    EXPECT_TRUE(snapshot(after) == expected) << describe(snapshot(after));
}

// Each movie a link into a directory of its own, as users keep takes in
// folders: the batch lets go of the directories no set needs, so under a
// limit of open files it converts what single runs convert.
TEST(FaultTest, LinksIntoManyDirectoriesConvertUnderAFileLimit) {
    ScopedTempDir scratch;
    std::vector<std::string> contents;
    for (uint32_t c = 0; c < 100; c++) {
        std::string name = "c" + std::to_string(c) + ".gir";
        writeFile(scratch.path / name, recordingWith(100 + c, 300 + c, 100));
        contents.push_back(name);
    }
    Snapshot expected = singleRuns(scratch.path, contents);
    struct Case {
        const char* limit;
        uint32_t recordings;
    };
    // 1,024 is the usual soft limit; there each set in flight holds four
    const Case cases[] = {{"ulimit -n 64", 100}, {"ulimit -n 1024", 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fs::path run = scratch.path / "run";
        fs::remove_all(run);
        fs::create_directories(run / "out");
        std::string args;
        for (uint32_t i = 0; i < c.recordings; i++) {
            std::string stem = "r" + std::to_string(i);
            fs::copy_file(scratch.path / contents[i % contents.size()], run / (stem + ".gir"));
            fs::create_directories(run / "takes" / stem);
            fs::create_symlink("../takes/" + stem + "/" + stem + ".gmv", run / "out" / (stem + ".gmv"));
            args += " " + stem + ".gir";
        }
        int status = runScript(run, c.limit + std::string(" && exec ") + TOOL + " -d out" + args + " 2>errors");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fileText(run / "errors"),
                  "girconv: " + std::to_string(c.recordings) + " converted (0 with warnings), 0 failed\n");
        std::size_t whole = 0;
        for (uint32_t i = 0; i < c.recordings; i++) {
            std::string stem = "r" + std::to_string(i);
            std::string content = contents[i % contents.size()];
            std::string alone = content.substr(0, content.rfind('.'));
            whole += fileText(run / "takes" / stem / (stem + ".gmv")) == expected[alone + ".gmv"] &&
                             fileText(run / "out" / (stem + ".gst")) == expected[alone + ".gst"] &&
                             fileText(run / "out" / (stem + ".srm")) == expected[alone + ".srm"]
                         ? 1
                         : 0;
        }
        EXPECT_EQ(whole, c.recordings);
    }
}

TEST(FaultTest, ReadOnlyDirectoryReplacesNothing) {
    const std::string remount = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"";
    std::string problem = mountProblem(remount + " && ! touch \"$1/probe\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot make a read-only directory: " << problem;
    for (const char* stem : {static_cast<const char*>(nullptr), "take"}) {
        SCOPED_TRACE(stem == nullptr ? "default names" : "named by -o");
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "work";
        fs::create_directory(dir);
        writeFile(dir / "rec.gir", recordingWith(100, 200, 200));
        std::vector<std::string> names = outputNames(stem);
        placeEarlierOutputs(dir, {names[0], names[2]});
        Snapshot before = snapshot(dir);

        const std::string script = "set -- \"$PWD\" \"$@\"; " + remount + " && cd \"$1\" && shift && exec \"$@\"";
        ToolRun run = runTool(dir, toolArgs(stem, "rec.gir"), through("unshare -m sh -c '" + script + "' sh"));
        expectFailure(run, names[0], EROFS);
        expectUnchanged(before, dir);
    }
}

TEST(FaultTest, UnprivilegedUserReplacesNothing) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char* what;
        fs::perms mode;
        int reason;
    };
    const Case cases[] = {
        // root's, closed to others: no temporary file can be made
        {"a directory it cannot write", readable, EACCES},
        // open to all but sticky, like /tmp: the outputs are written, but
        // root's output.gmv is not the user's to replace
        {"a sticky directory with another user's outputs", fs::perms::all | fs::perms::sticky_bit, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "work";
        fs::create_directory(dir);
        fs::permissions(scratch.path, readable);
        fs::permissions(dir, c.mode);
        writeFile(dir / "rec.gir", recordingWith(100, 200, 200));
        placeEarlierOutputs(dir, {"output.gmv", "output.srm"});
        if (!shellSucceeds(NOBODY + " sh -c 'test -x " + std::string(GIRCONV_BINARY) + " && test -r " +
                           (dir / "rec.gir").string() + "'"))
            GTEST_SKIP() << "user 65534 cannot run " << GIRCONV_BINARY << " or read " << (dir / "rec.gir");
        if (c.reason == EACCES && shellSucceeds(NOBODY + " test -w " + shellQuote(dir.string())))
            GTEST_SKIP() << "user 65534 may write " << dir;
        Snapshot before = snapshot(dir);

        ToolRun run = runTool(dir, {"rec.gir"}, through(NOBODY));
        expectFailure(run, "output.gmv", c.reason);
        expectUnchanged(before, dir);
    }
}

// Writes one gzip member holding size bytes of zeros, deflated in pieces.
void appendZeroMember(std::FILE* file, std::size_t size) {
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> zeros(1 << 16), out(1 << 16);
    std::size_t left = size;
    int result = Z_OK;
    do {
        std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = zeros.data();
        stream.avail_in = uInt(piece);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            result = deflate(&stream, flush);
            std::size_t have = out.size() - stream.avail_out;
            ASSERT_EQ(std::fwrite(out.data(), 1, have, file), have);
        } while (stream.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(result, Z_STREAM_END);
    (void)deflateEnd(&stream);
}

TEST(FaultTest, HostileFrameCountNeedsNoMoreMemory) {
    ScopedTempDir scratch;
    GirFields fields;
    fields.frameCount = 0xFFFFFFFF;
    // A gzip file may hold several members, read as one stream: one member
    // of 16 MiB of zeros, repeated, inflates to over 1 GiB of frames while
    // the deflate work stays that of a single member.
    fs::path hostile = scratch.path / "hostile.giz";
    writeGzipFile(hostile, girHeaderBytes(fields));
    fs::path member = scratch.path / "member.gz";
    std::FILE* file = std::fopen(member.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    appendZeroMember(file, std::size_t(16) << 20);
    ASSERT_EQ(std::fclose(file), 0);
    Bytes memberBytes = readFile(member);
    Bytes hostileBytes = readFile(hostile);
    for (int copy = 0; copy < 65; copy++)
        hostileBytes.insert(hostileBytes.end(), memberBytes.begin(), memberBytes.end());
    writeFile(hostile, hostileBytes);
    ASSERT_LT(hostileBytes.size(), std::size_t(2) << 20);

    fields.frameCount = 100;
    writeGzipFile(scratch.path / "short.giz", girRecording(fields, {}, {}, playFrames(100, 3, true, 7)));

    // the limit (16 or 32 MiB) keeps the disk untouched and the test short
    const std::string limit = "trap '' XFSZ; ulimit -f 32768;";
    fs::path shortDir = scratch.path / "short";
    fs::create_directory(shortDir);
    MeasuredRun shortRun = runMeasured(shortDir, {"../short.giz"}, limit);
    ASSERT_EQ(shortRun.run.status, 0) << shortRun.run.errors;
    ASSERT_GT(shortRun.peakKib, 0);

    fs::path dir = scratch.path / "hostile";
    fs::create_directory(dir);
    placeEarlierOutputs(dir, {"output.gmv"});
    Snapshot before = snapshot(dir);
    MeasuredRun hostileRun = runMeasured(dir, {"../hostile.giz"}, limit);
    expectFailure(hostileRun.run, "output.gmv", EFBIG);
    expectUnchanged(before, dir);
    // a buffer that grew with the frames read would show as tens of MiB
    EXPECT_LE(hostileRun.peakKib, shortRun.peakKib + shortRun.peakKib / 4 + 2048)
        << "short recording: " << shortRun.peakKib << " KiB";
    RecordProperty("short_peak_kib", std::to_string(shortRun.peakKib));
    RecordProperty("hostile_peak_kib", std::to_string(hostileRun.peakKib));
}

TEST(FaultTest, KilledRunLeavesEarlierOrCompleteOutputs) {
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", recordingWith(2000000, 100000, 8192));

    for (const char* stem : {static_cast<const char*>(nullptr), "take"}) {
        SCOPED_TRACE(stem == nullptr ? "default names" : "named by -o");
        std::vector<std::string> names = outputNames(stem);
        std::vector<std::string> args = toolArgs(stem, "../rec.gir");
        // a complete run: what it writes
        fs::path dir = scratch.path / (stem == nullptr ? "work" : "named");
        fs::create_directory(dir);
        ToolRun complete = runTool(dir, args);
        ASSERT_EQ(complete.status, 0) << complete.errors;
        Snapshot finished = snapshot(dir);
        ASSERT_EQ(finished.size(), 3u) << describe(finished);
        const auto movieSize = static_cast<double>(finished[names[0]].size());
        bool unnamed = makesUnnamedFiles(dir);

        // Each kill comes at a point the run itself reaches, however fast
        // it goes: at once, as its movie has reached a share of its size,
        // or once the movie is whole, in the sync and the commit.
        const int points = 20;
        int killed = 0;
        for (int point = 0; point < points; point++) {
            double share = point == 0 ? 0 : point == points - 1 ? 1 : (point - 0.5) / (points - 2);
            SCOPED_TRACE("killed as the movie reached " + std::to_string(int(share * 100)) + "% of its size");
            for (const std::string& name : names)
                placeEarlierOutputs(dir, {name});
            Snapshot earlier = snapshot(dir);
            StartedRun run = startTool(dir, args, scratch.path / "errors");
            bool reached =
                share == 0 || waitUntil(run, 600, [&] {
                    std::vector<long long> sizes = sizesOfFilesOpenIn(run.pid, dir);
                    return !sizes.empty() &&
                           static_cast<double>(*std::max_element(sizes.begin(), sizes.end())) >= share * movieSize;
                });
            (void)kill(run.pid, SIGKILL);
            int status = finish(run);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status << ": " << fileText(run.errors);
            EXPECT_TRUE(reached || status == 0) << "the run was killed before its movie reached that size";
            killed += status != 0;
            // only a kill inside the short commit can leave a file there, a
            // copy and a temporary one of each output at most
            if (unnamed) {
                EXPECT_LE(snapshot(dir).size(), earlier.size() + 2 * names.size()) << "the killed run left its files";
            }
            for (const std::string& name : listDirectory(dir)) {
                if (finished.count(name) == 0) {
                    EXPECT_TRUE(std::regex_match(name, TEMPORARY_NAME)) << name;
                    continue;
                }
                std::string content = fileText(dir / name);
                EXPECT_TRUE(content == earlier[name] || content == finished[name])
                    << name << " is partial: " << content.size() << " bytes";
            }
            for (const std::string& name : names)
                EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
        }
        EXPECT_GT(killed, 0) << "every run ended before its kill";
        RecordProperty("killed", killed);
        RecordProperty("leftover_temporaries", int(listDirectory(dir).size() - finished.size()));

        // leftovers are never taken for outputs
        ToolRun last = runTool(dir, args);
        ASSERT_EQ(last.status, 0) << last.errors;
        for (const auto& [name, content] : finished)
            EXPECT_TRUE(fileText(dir / name) == content) << name;
    }
}

TEST(FaultTest, MemcheckFindsNoErrorAndNoLeak) {
    if (builtWithSanitizers())
        GTEST_SKIP() << "girconv is built with sanitizers, which valgrind cannot run";
    if (!shellSucceeds("command -v valgrind"))
        GTEST_SKIP() << "valgrind is missing";

    ScopedTempDir scratch;
    Bytes recording = recordingWith(300, 2000, 512);
    writeFile(scratch.path / "plain.gir", recording);
    writeGzipFile(scratch.path / "packed.giz", recording);
    GirFields foreign;
    foreign.magic = 0x12345678;
    writeFile(scratch.path / "foreign.gir", girHeaderBytes(foreign));
    Bytes cut(recording.begin(), recording.begin() + 1000); // inside the save state
    writeFile(scratch.path / "cut.gir", cut);
    // Sparse frames deflate into coded blocks, where a flipped byte is
    // damage; it lies past what zlib inflates ahead for the header.
    GirFields fields;
    fields.frameCount = 200000;
    writeGzipFile(scratch.path / "damaged.giz", girRecording(fields, {}, {}, playFrames(200000, 3, true, 8)));
    Bytes damaged = readFile(scratch.path / "damaged.giz");
    damaged[damaged.size() * 3 / 4] ^= 0x55;
    writeFile(scratch.path / "damaged.giz", damaged);

    struct Case {
        std::vector<std::string> args;
        const char* limit; // shell commands before the run
        bool movieIsDirectory;
        int status;
        const char* says; // girconv's one line, in part; "" for none
    };
    const Case cases[] = {
        {{"../plain.gir"}, "", false, 0, ""},
        {{"../packed.giz"}, "", false, 0, ""},
        {{"../foreign.gir"}, "", false, 1, "wrong signature"},
        {{"../cut.gir"}, "", false, 1, "save-state block is shorter"},
        {{"../damaged.giz"}, "", false, 0, "damaged"},
        {{"../missing.gir"}, "", false, 1, "cannot open"},
        {{"../plain.gir"}, "", true, 1, "Is a directory"},
        {{"../plain.gir"}, "trap '' XFSZ; ulimit -f 1;", false, 1, "File too large"},
        {{}, "", false, 255, "usage"},
        {{"-i", "../packed.giz"}, "", false, 0, ""},
        {{"-o", "take", "../plain.gir"}, "", false, 0, ""},
    };
    // -q: valgrind says nothing unless it finds something
    const std::string memcheck = "valgrind -q --error-exitcode=1 --leak-check=full "
                                 "--errors-for-leak-kinds=definite,indirect";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no argument") : c.args[0] + " " + c.says);
        fs::path work = scratch.path / ("run-" + std::to_string(&c - cases));
        fs::create_directory(work);
        if (c.movieIsDirectory)
            fs::create_directory(work / "output.gmv");
        ToolRun run = runTool(work, c.args, c.limit + through(memcheck));
        EXPECT_EQ(run.status, c.status) << run.errors;
        // a usage error adds the hint; no argument at all gets the three
        // forms' usage lines
        int lines = c.status == 255 ? (c.args.empty() ? 4 : 2) : *c.says != '\0' ? 1 : 0;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), lines) << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("=="), std::string::npos) << run.errors;
    }
}

TEST(FaultTest, CaseInsensitiveFileSystemKeepsTheRecording) {
    struct Case {
        const char* what;
        bool unicode;
        std::vector<std::string> directories;
        std::vector<std::string> recordings; // plain, or gzip where the name ends in .giz
        std::vector<std::string> args;
        std::string errors;
    };
    std::vector<Case> cases = {
        {"-o in upper case",
         false,
         {},
         {"rec.gmv"},
         {"-o", "REC.GMV", "rec.gmv"},
         "girconv: REC.GMV: is the recording being converted; not replaced\n"},
        {"no -o",
         false,
         {},
         {"OUTPUT.GMV"},
         {"OUTPUT.GMV"},
         "girconv: output.gmv: is the recording being converted; not replaced\n"},
        {"the SRAM",
         false,
         {},
         {"Take.SRM"},
         {"-o", "take", "Take.SRM"},
         "girconv: take.srm: is the recording being converted; not replaced\n"},
        {"a fullwidth directory",
         true,
         {"ｄｉｒ"},
         {"ｄｉｒ/rec.gmv"},
         {"-o", "ＤＩＲ/REC.gmv", "ｄｉｒ/rec.gmv"},
         "girconv: ＤＩＲ/REC.gmv: is the recording being converted; not replaced\n"},
        {"a batch into the recording's directory",
         false,
         {"D"},
         {"D/X.GMV", "x.gir"},
         {"-d", "D", "D/X.GMV", "x.gir"},
         "girconv: x.gir: has the same outputs as D/X.GMV (D/x.gmv); neither is converted\n"
         "girconv: 0 converted (0 with warnings), 2 failed\n"},
        {"a batch of two names in two cases",
         false,
         {"O"},
         {"A.gir", "a.giz"},
         {"-d", "O", "A.gir", "a.giz"},
         "girconv: a.giz: has the same outputs as A.gir (O/a.gmv); neither is converted\n"
         "girconv: 0 converted (0 with warnings), 2 failed\n"},
        // enough names, with those of recordings that are missing, that the
        // directory is listed before they are looked up
        {"a batch into the recording's directory, with more names",
         false,
         {"D"},
         {"D/X.GMV", "x.gir"},
         {"-d", "D", "D/X.GMV", "x.gir", "p0.gir", "p1.gir", "p2.gir", "p3.gir", "p4.gir", "p5.gir"},
         "girconv: x.gir: has the same outputs as D/X.GMV (D/x.gmv); neither is converted\n"
         "girconv: p0.gir: cannot open: No such file or directory\n"
         "girconv: p1.gir: cannot open: No such file or directory\n"
         "girconv: p2.gir: cannot open: No such file or directory\n"
         "girconv: p3.gir: cannot open: No such file or directory\n"
         "girconv: p4.gir: cannot open: No such file or directory\n"
         "girconv: p5.gir: cannot open: No such file or directory\n"
         "girconv: 0 converted (0 with warnings), 8 failed\n"},
    };
    // letters beyond Latin, Greek and Cyrillic, each with its upper case
    const char* pairs[][2] = {{"ｒｅｃ", "ＲＥＣ"}, {"ա", "Ա"}, {"ⴀ", "Ⴀ"}, {"ƀ", "Ƀ"},
                              {"ǆ", "Ǆ"},           {"ⅰ", "Ⅰ"}, {"ⓐ", "Ⓐ"}};
    for (const auto& pair : pairs) {
        std::string recording = std::string(pair[0]) + ".gmv";
        std::string output = std::string(pair[1]) + ".gmv";
        cases.push_back({pair[0],
                         true,
                         {},
                         {recording},
                         {"-o", output, recording},
                         "girconv: " + output + ": is the recording being converted; not replaced\n"});
    }

    Bytes recording = recordingWith(100, 200, 200);
    int mounted = onFoldingSystems([&](const FoldingSystem& system, const fs::path& scratch) {
        fs::path mount = scratch / "mnt";
        for (const Case& c : cases) {
            if (c.unicode && !system.unicode)
                continue;
            SCOPED_TRACE(c.what);
            for (const std::string& directory : c.directories)
                fs::create_directory(mount / directory);
            for (const std::string& name : c.recordings) {
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".giz") == 0)
                    writeGzipFile(mount / name, recording);
                else
                    writeFile(mount / name, recording);
            }
            Snapshot before = snapshot(mount);
            ToolRun run = runTool(mount, c.args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.errors, c.errors);
            expectUnchanged(before, mount);
            EXPECT_TRUE(fs::exists(mount / c.recordings[0]) && readFile(mount / c.recordings[0]) == recording);
            for (const std::string& name : listDirectory(mount))
                fs::remove_all(mount / name);
        }
    });
    if (mounted == 0)
        GTEST_SKIP() << "no case-insensitive file system could be mounted here";
}

// Where a file system folds case, it alone says which spellings are one:
// two spellings of a directory, each with an inode number of its own, are
// one directory, and two names a library folds together but the volume
// keeps apart are two files.
TEST(FaultTest, CaseFoldingFileSystemSaysWhichSpellingsAreOne) {
    Bytes first = recordingWith(100, 200, 200);
    Bytes second = recordingWith(120, 200, 200);
    int mounted = onFoldingSystems([&](const FoldingSystem& system, const fs::path& base) {
        fs::path mount = base / "mnt";
        writeFile(base / "a.gir", first);
        writeFile(base / "b.gir", second);
        fs::create_directory(mount / "Store");
        fs::create_directories(base / "lk");
        // a batch whose movies lead into the two spellings
        fs::create_symlink("../mnt/Store/a.gmv", base / "lk" / "a.gmv");
        fs::create_symlink("../mnt/store/a.gmv", base / "lk" / "b.gmv");
        ToolRun batch = runTool(base, {"-d", "lk", "a.gir", "b.gir"});
        EXPECT_EQ(batch.status, 1);
        EXPECT_EQ(batch.errors, "girconv: lk/b.gmv: is the same file as lk/a.gmv (an output of a.gir); neither is "
                                "converted\ngirconv: 0 converted (0 with warnings), 2 failed\n");
        // one run whose movie and save state lead into the two spellings
        fs::create_symlink("../mnt/Store/x.gmv", base / "lk" / "c.gmv");
        fs::create_symlink("../mnt/store/x.gmv", base / "lk" / "c.gst");
        ToolRun single = runTool(base, {"-o", "lk/c", "a.gir"});
        EXPECT_EQ(single.status, 1);
        EXPECT_EQ(single.errors, "girconv: lk/c.gst: is the same file as lk/c.gmv; neither is replaced\n");
        EXPECT_TRUE(listDirectory(mount / "Store").empty()) << "something was written";
        if (!system.unicode)
            return;
        // a dotless i and a long s, which Unicode's fold joins with i and s
        for (const auto& [one, other] : {std::pair{"kısa", "kisa"}, std::pair{"ſ", "s"}}) {
            SCOPED_TRACE(one);
            fs::path out = mount / (std::string("out-") + other);
            fs::create_directory(out);
            writeFile(mount / (std::string(one) + ".gir"), first);
            writeFile(mount / (std::string(other) + ".gir"), second);
            if (listDirectory(mount).size() < 2 || !fs::exists(mount / (std::string(one) + ".gir")) ||
                readFile(mount / (std::string(one) + ".gir")) != first) {
                std::printf("skipped %s: the volume takes %s for %s\n", system.name, one, other);
                continue;
            }
            ToolRun run =
                runTool(mount, {"-d", out.filename().string(), std::string(one) + ".gir", std::string(other) + ".gir"});
            EXPECT_EQ(run.status, 0) << run.errors;
            EXPECT_EQ(run.errors, "girconv: 2 converted (0 with warnings), 0 failed\n");
            EXPECT_EQ(fileText(out / (std::string(one) + ".gmv")).size(), 64u + 3 * 100);
            EXPECT_EQ(fileText(out / (std::string(other) + ".gmv")).size(), 64u + 3 * 120);
        }
    });
    if (mounted == 0)
        GTEST_SKIP() << "no case-insensitive file system could be mounted here";
}

// A batch holds its directory: renamed while the batch waits on a FIFO
// named as its second recording, the directory still takes the rest.
TEST(FaultTest, DirectoryRenamedMidBatchTakesTheRest) {
    ScopedTempDir scratch;
    Bytes recording = recordingWith(100, 200, 200);
    for (const char* name : {"r1.gir", "source.gir", "r3.gir"})
        writeFile(scratch.path / name, recording);
    ASSERT_EQ(runScript(scratch.path, "mkdir d1 && mkfifo slow.gir"), 0);
    // opening the FIFO for writing waits until the batch opens it to read,
    // after r1 is converted and, with one thread, before r3 is
    int status = runScript(scratch.path, TOOL + " -j 1 -d d1 r1.gir slow.gir r3.gir 2>errors & "
                                                "exec 3>slow.gir; mv d1 d2; cat source.gir >&3; exec 3>&-; wait $!");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileText(scratch.path / "errors"), "girconv: 3 converted (0 with warnings), 0 failed\n");
    EXPECT_FALSE(fs::exists(scratch.path / "d1"));
    EXPECT_EQ(listDirectory(scratch.path / "d2"),
              (std::vector<std::string>{"r1.gmv", "r1.gst", "r1.srm", "r3.gmv", "r3.gst", "r3.srm", "slow.gmv",
                                        "slow.gst", "slow.srm"}));
    EXPECT_TRUE(readFile(scratch.path / "d2" / "slow.srm") == readFile(scratch.path / "d2" / "r1.srm"));
}

// Links out of the batch's directory, renamed while the batch waits on a
// FIFO named as its second recording: each link is followed from the
// directory it is in, held open, so the rest still reach their targets.
TEST(FaultTest, DirectoryRenamedMidBatchKeepsItsLinks) {
    ScopedTempDir scratch;
    std::vector<std::string> recordings = {"r1.gir"};
    for (int i = 3; i <= 12; i++)
        recordings.push_back("r" + std::to_string(i) + ".gir");
    for (std::size_t i = 0; i < recordings.size(); i++)
        writeFile(scratch.path / recordings[i], recordingWith(100 + uint32_t(i), 200 + uint32_t(i), 100));
    writeFile(scratch.path / "source.gir", recordingWith(150, 250, 100));
    Snapshot expected = singleRuns(scratch.path, recordings);
    std::string args = " r1.gir slow.gir";
    std::string links = "mkdir d1 && mkfifo slow.gir";
    for (std::size_t i = 1; i < recordings.size(); i++) {
        std::string stem = recordings[i].substr(0, recordings[i].rfind('.'));
        args += " " + recordings[i];
        links += " && mkdir -p store/" + stem + " && ln -s ../store/" + stem + "/" + stem + ".gst d1/" + stem + ".gst";
    }
    ASSERT_EQ(runScript(scratch.path, links), 0);
    int status = runScript(scratch.path, TOOL + " -j 1 -d d1" + args +
                                             " 2>errors & exec 3>slow.gir; mv d1 d2; cat source.gir >&3; exec 3>&-; "
                                             "wait $!");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileText(scratch.path / "errors"), "girconv: 12 converted (0 with warnings), 0 failed\n");
    for (std::size_t i = 1; i < recordings.size(); i++) {
        std::string stem = recordings[i].substr(0, recordings[i].rfind('.'));
        EXPECT_EQ(fileText(scratch.path / "store" / stem / (stem + ".gst")), expected[stem + ".gst"]) << stem;
        EXPECT_EQ(fileText(scratch.path / "d2" / (stem + ".gmv")), expected[stem + ".gmv"]) << stem;
        EXPECT_EQ(fs::read_symlink(scratch.path / "d2" / (stem + ".gst")), "../store/" + stem + "/" + stem + ".gst");
    }
}

// A pids cgroup that holds at most most tasks, as containers set, for the
// test's time; problem tells why none can be made here.
struct PidsCgroup {
    fs::path path;
    std::string problem;

    explicit PidsCgroup(int most) {
        std::string name = "girconv-test-" + std::to_string(getpid());
        // cgroups v1 mount the controller apart; v2 gives it where the root enables it
        for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::error_code error;
            fs::path candidate = fs::path(root) / name;
            if (!fs::create_directory(candidate, error))
                continue;
            std::ofstream limit(candidate / "pids.max");
            limit << most << '\n';
            limit.close();
            if (limit) {
                path = candidate;
                return;
            }
            fs::remove(candidate, error);
        }
        problem = "no pids cgroup can be made here";
    }
    ~PidsCgroup() {
        std::error_code error;
        if (!path.empty())
            fs::remove(path, error);
    }
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
};

// A limit on the threads a batch is given, made by the shell that then
// becomes the batch.
struct ThreadLimit {
    const char* what;
    std::string limit;
    std::string as;   // the runner that shell is started through
    std::string skip; // why it cannot be made here
};

// Threads refused, or the memory for them, as a process limit, a memory
// limit or a pids cgroup refuses them: the batch converts with fewer,
// down to the calling thread alone, says so once, and converts what
// single runs convert.
TEST(FaultTest, RefusedThreadsConvertWhatSingleRunsConvert) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    if (!shellSucceeds("command -v bash"))
        GTEST_SKIP() << "bash is missing (the limit on processes is set with its ulimit -u)";
    ScopedTempDir scratch;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(scratch.path, readable);
    std::vector<std::string> recordings;
    std::string args;
    for (uint32_t i = 0; i < 40; i++) {
        std::string name = "r" + std::to_string(i) + ".gir";
        // long enough that no worker is done before the last is started
        writeFile(scratch.path / name, recordingWith(20000 + 100 * i, 400 + i, 200));
        fs::permissions(scratch.path / name, readable);
        recordings.push_back(name);
        args += " ../" + name;
    }
    Snapshot expected = singleRuns(scratch.path, recordings);
    PidsCgroup cgroup(6);
    const ThreadLimit cases[] = {
        // the user's tasks: the shell, and five threads
        {"ulimit -u 6 as another user", "ulimit -u 6", NOBODY, otherUserRunProblem()},
        // sixteen threads' stacks alone pass 60 MB
        {"ulimit -v 60000 as another user", "ulimit -v 60000", NOBODY,
         builtWithSanitizers() ? "a sanitizer's shadow memory passes any small memory limit" : otherUserRunProblem()},
        // joined by root, who alone may move a task into it
        {"a pids cgroup with pids.max 6", "echo $$ >" + shellQuote((cgroup.path / "cgroup.procs").string()), "",
         cgroup.problem},
    };
    // a sanitizer's runtime may start a thread refused once on a later try
    const std::string warning = "(girconv: warning: cannot start another thread: [^\\n]+; converting with [0-9]+ "
                                "threads?\\n)";
    const std::regex told(warning + (builtWithSanitizers() ? "?" : "") +
                          "girconv: 40 converted \\(0 with warnings\\), 0 failed\\n");
    for (const ThreadLimit& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.skip.empty()) {
            std::printf("skipped: %s: %s\n", c.what, c.skip.c_str());
            continue;
        }
        fs::path out = scratch.path / "out";
        fs::remove_all(out);
        fs::create_directory(out);
        fs::permissions(out, fs::perms::all);
        std::string batch = c.limit + " && exec " + TOOL + " -j 16 -d ." + args;
        int status = runScript(out, c.as + " bash -c " + shellQuote(batch) + " 2>../errors");
        EXPECT_EQ(status, 0);
        std::string errors = fileText(scratch.path / "errors");
        EXPECT_TRUE(std::regex_match(errors, told)) << errors;
        EXPECT_TRUE(snapshot(out) == expected) << describe(snapshot(out));
    }
}

// The batch's check, which shares its look-ups among threads in a batch of
// thousands, under a limit that refuses them all or all but a few: it goes
// on with the threads it has, the calling one at the least, says nothing of
// its own, and ends as on one thread; the workers' warning is the one line
// more.
TEST(FaultTest, RefusedThreadsLeaveTheCheckAsOnOneThread) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    if (!shellSucceeds("command -v bash"))
        GTEST_SKIP() << "bash is missing (the limit on processes is set with its ulimit -u)";
    const std::size_t count = 1500;
    ScopedTempDir scratch;
    PidsCgroup cgroup(4);
    const ThreadLimit cases[] = {
        // the shell alone: no thread at all
        {"ulimit -u 1 as another user", "ulimit -u 1", NOBODY,
         builtWithSanitizers() ? "a sanitizer's leak check at the end needs a task of its own" : otherUserRunProblem()},
        // the shell and three threads of the four more the check asks for
        {"ulimit -u 4 as another user", "ulimit -u 4", NOBODY, otherUserRunProblem()},
        {"a pids cgroup with pids.max 4", "echo $$ >" + shellQuote((cgroup.path / "cgroup.procs").string()), "",
         cgroup.problem},
    };
    const std::regex warning("girconv: warning: cannot start another thread: [^\\n]+; converting with [0-9]+ "
                             "threads?\\n");
    int work = 0;
    for (const ThreadLimit& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.skip.empty()) {
            std::printf("skipped: %s: %s\n", c.what, c.skip.c_str());
            continue;
        }
        // the same batch by the same user on one thread, and under the limit
        std::string errors[2];
        Snapshot outputs[2];
        for (int limited = 0; limited < 2; limited++) {
            std::string dir = "w" + std::to_string(work++);
            std::string batch = "exec " + TOOL + (limited != 0 ? " -j 16" : " -j 1") + " --no-sync -d out";
            for (const std::string& name : clashingBatch(scratch.path, dir, count))
                batch += " " + name;
            // the leak check at a sanitizer build's end needs a task of its
            // own, which the limit, shared with the user's other tasks,
            // may refuse
            if (limited != 0)
                batch =
                    "export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 && " + c.limit + " && " + batch;
            EXPECT_EQ(runScript(scratch.path / dir, c.as + " bash -c " + shellQuote(batch) + " 2>errors"), 1);
            errors[limited] = fileText(scratch.path / dir / "errors");
            outputs[limited] = snapshot(scratch.path / dir / "out");
        }
        auto warnings =
            std::distance(std::sregex_iterator(errors[1].begin(), errors[1].end(), warning), std::sregex_iterator());
        // a sanitizer's runtime may start a thread refused once on a later try
        if (builtWithSanitizers())
            EXPECT_LE(warnings, 1) << errors[1];
        else
            EXPECT_EQ(warnings, 1) << errors[1];
        EXPECT_EQ(std::regex_replace(errors[1], warning, ""), errors[0]);
        EXPECT_NE(errors[0].find(" 10 failed\n"), std::string::npos) << errors[0];
        EXPECT_TRUE(outputs[1] == outputs[0]) << describe(outputs[1]);
    }
}

#else
TEST(FaultTest, NeedsPosix) {
    GTEST_SKIP() << "the other fault tests need a POSIX shell (ulimit, timeout, valgrind), mounts, setpriv or "
                    "getrusage";
}
#endif

} // namespace
