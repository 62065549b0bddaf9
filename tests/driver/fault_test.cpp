// Faults met on the way out (a directory under an output name, a file-size
// limit, a full disk, a read-only or forbidden directory, a kill mid-run), a
// hostile recording and a memory check: whatever happens, the outputs of
// earlier runs survive and no partial file is ever taken for an output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include "fixture.h"
#include "gir/gir_reader.h"
#include "pads/pad_table.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

const char* const OUTPUT_NAMES[] = {"output.gmv", "output.gst", "output.srm"};

// The outputs' names as a run without -o gives them, or as -o STEM does.
std::vector<std::string> outputNames(const char* stem) {
    if (stem == nullptr)
        return {OUTPUT_NAMES[0], OUTPUT_NAMES[1], OUTPUT_NAMES[2]};
    return {std::string(stem) + ".gmv", std::string(stem) + ".gst", std::string(stem) + ".srm"};
}

std::vector<std::string> toolArgs(const char* stem, const std::string& recording) {
    if (stem == nullptr)
        return {recording};
    return {"-o", stem, recording};
}

#ifndef _WIN32
// What a leftover of a killed run is called, a temporary file or, killed
// while replacing, an earlier output's copy; no output is ever named so.
const std::regex TEMPORARY_NAME(R"((output|take)\.(gmv|gst|srm)\.girconv-[0-9a-f]{8}\.(tmp|bak))");

// A recording with both blocks and random 3-byte frames.
Bytes recordingWith(uint32_t frames, uint32_t saveStateSize, uint32_t sramSize) {
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = frames;
    fields.padTypes[0] = PAD_TYPE_SIX_BUTTON;
    fields.saveStateSize = saveStateSize;
    fields.sramSize = sramSize;
    return girRecording(fields, blockContent(saveStateSize, 1), blockContent(sramSize, 2),
                        playFrames(frames, 3, false, 3));
}
#endif

// Earlier outputs, unlike anything a run writes.
void placeEarlierOutputs(const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        writeFile(dir / name, ByteWriter().text("earlier " + name + "\n").bytes);
}

// Every entry of dir, a file as its bytes and a directory as what it holds.
using Snapshot = std::map<std::string, std::string>;

std::string fileText(const fs::path& path) {
    Bytes data = readFile(path);
    return std::string(data.begin(), data.end());
}

Snapshot snapshot(const fs::path& dir) {
    Snapshot entries;
    for (const std::string& name : listDirectory(dir)) {
        // a link is what it says, not followed: another user's may not be
        if (fs::is_symlink(dir / name)) {
            entries[name] = "link to " + fs::read_symlink(dir / name).string();
        } else if (fs::is_directory(dir / name)) {
            std::string held = "directory:";
            for (const auto& [inner, content] : snapshot(dir / name))
                held += " " + inner + "=" + content;
            entries[name] = held;
        } else if (fs::is_regular_file(dir / name)) {
            entries[name] = fileText(dir / name);
        } else {
            entries[name] = "special file"; // a pipe would block a read
        }
    }
    return entries;
}

std::string describe(const Snapshot& entries) {
    std::string text;
    for (const auto& [name, content] : entries)
        text += " " + name + "(" + std::to_string(content.size()) + " bytes)";
    return text;
}

// A failed run: status 1 and one line that names the file and ends with the
// system's reason.
void expectFailure(const ToolRun& run, const std::string& file, int reason) {
    EXPECT_EQ(run.status, 1);
    std::string prefix = "girconv: " + file + ": ";
    std::string suffix = std::string(std::strerror(reason)) + "\n";
    EXPECT_EQ(run.errors.rfind(prefix, 0), 0u) << run.errors;
    EXPECT_TRUE(run.errors.size() >= suffix.size() &&
                run.errors.compare(run.errors.size() - suffix.size(), suffix.size(), suffix) == 0)
        << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

// Earlier outputs byte for byte, nothing new under an output name, no
// temporary file: the directory is as it was.
void expectUnchanged(const Snapshot& before, const fs::path& dir) {
    Snapshot after = snapshot(dir);
    EXPECT_TRUE(after == before) << "before:" << describe(before) << "\nafter:" << describe(after);
}

#ifndef _WIN32
// A runTool prefix that runs the tool under a wrapping command, e.g.
// "timeout 5": the function drops the "exec" that runTool puts first.
std::string through(const std::string& wrapper) {
    return "wrapped() { shift; " + wrapper + " \"$@\"; }; wrapped";
}

bool shellSucceeds(const std::string& command) {
    std::fflush(nullptr);
    int result = std::system((command + " >/dev/null 2>&1").c_str());
    return result != -1 && WIFEXITED(result) && WEXITSTATUS(result) == 0;
}

// Why mounts cannot be made here, or empty when they can: tries script in a
// private mount namespace on a scratch directory ($1).
std::string mountProblem(const std::string& script) {
    if (geteuid() != 0)
        return "mounting needs root";
    if (!shellSucceeds("command -v unshare"))
        return "unshare is missing";
    ScopedTempDir probe;
    if (!shellSucceeds("unshare -m sh -c '" + script + "' sh " + shellQuote(probe.path.string())))
        return "unshare -m or mount is not permitted here";
    return "";
}

// Runs a command as user 65534, who owns nothing here.
const std::string NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// Why runs as another user cannot be made here, or empty when they can.
std::string otherUserProblem() {
    if (geteuid() != 0)
        return "changing to another user needs root";
    if (!shellSucceeds("command -v setpriv"))
        return "setpriv is missing";
    return "";
}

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

// Converts each recording (a name in base) alone into a directory of its
// own and gives the outputs by name, as a batch names them.
Snapshot singleRuns(const fs::path& base, const std::vector<std::string>& recordings) {
    Snapshot outputs;
    for (const std::string& recording : recordings) {
        std::string stem = recording.substr(0, recording.rfind('.'));
        fs::path alone = base / ("alone-" + stem);
        fs::create_directory(alone);
        ToolRun run = runTool(alone, {"-o", stem, "../" + recording});
        EXPECT_EQ(run.status, 0) << run.errors;
        for (const auto& [name, content] : snapshot(alone))
            outputs[name] = content;
    }
    return outputs;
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

// Where sets waiting in a group hold the space or the handles a recording
// lacks, the batch puts them in place and tries it once more: a batch
// converts at least what single runs, one by one, would.
TEST(FaultTest, BatchShortOfRoomConvertsWhatSingleRunsWould) {
    ScopedTempDir scratch;
    std::vector<std::string> recordings;
    std::string args;
    for (uint32_t i = 0; i < 50; i++) {
        std::string name = "r" + std::to_string(i) + ".gir";
        writeFile(scratch.path / name, recordingWith(1000 + i, 4000, 4000));
        recordings.push_back(name);
        args += " ../" + name;
    }
    Snapshot expected = singleRuns(scratch.path, recordings);
    fs::path seed = scratch.path / "seed";
    fs::create_directory(seed);
    // each earlier file takes two pages, which its replacement gives back
    for (const std::string& name : recordings) {
        std::string stem = name.substr(0, name.rfind('.'));
        for (const char* extension : {".gmv", ".gst", ".srm"})
            writeFile(seed / (stem + extension), Bytes(8000, 'e'));
    }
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

// Runs the tool from a child process of this one, whose waited-for
// descendants are then the run's alone: their peak resident set is the run's.
struct MeasuredRun {
    ToolRun run;
    long peakKib = -1;
};

MeasuredRun runMeasured(const fs::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        (void)close(channel[0]);
        ToolRun run = runTool(dir, args, prefix);
        rusage usage{};
        (void)getrusage(RUSAGE_CHILDREN, &usage);
        std::string report = std::to_string(run.status) + " " + std::to_string(usage.ru_maxrss) + " " + run.errors;
        bool sent = write(channel[1], report.data(), report.size()) == ssize_t(report.size());
        _exit(sent ? 0 : 1);
    }
    (void)close(channel[1]);
    std::string report;
    char piece[4096];
    ssize_t got;
    while ((got = read(channel[0], piece, sizeof piece)) > 0)
        report.append(piece, std::size_t(got));
    (void)close(channel[0]);
    int status = 0;
    MeasuredRun measured;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return measured;
    std::size_t first = report.find(' ');
    std::size_t second = report.find(' ', first + 1);
    measured.run.status = std::stoi(report.substr(0, first));
    measured.peakKib = std::stol(report.substr(first + 1, second - first - 1));
    measured.run.errors = report.substr(second + 1);
    return measured;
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

// Whether the file system of dir makes files without a name (O_TMPFILE),
// which a killed run cannot leave behind.
bool makesUnnamedFiles(const fs::path& dir) {
#ifdef O_TMPFILE
    int file = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (file < 0)
        return false;
    close(file);
    return true;
#else
    (void)dir;
    return false;
#endif
}

TEST(FaultTest, KilledRunLeavesEarlierOrCompleteOutputs) {
    if (!shellSucceeds("command -v timeout"))
        GTEST_SKIP() << "timeout is missing";
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", recordingWith(2000000, 100000, 8192));

    for (const char* stem : {static_cast<const char*>(nullptr), "take"}) {
        SCOPED_TRACE(stem == nullptr ? "default names" : "named by -o");
        std::vector<std::string> names = outputNames(stem);
        std::vector<std::string> args = toolArgs(stem, "../rec.gir");
        // a complete run: how long it takes, what it writes
        fs::path dir = scratch.path / (stem == nullptr ? "work" : "named");
        fs::create_directory(dir);
        auto started = std::chrono::steady_clock::now();
        ToolRun complete = runTool(dir, args, through("timeout -s KILL 600"));
        double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(complete.status, 0) << complete.errors;
        Snapshot finished = snapshot(dir);
        ASSERT_EQ(finished.size(), 3u) << describe(finished);
        bool unnamed = makesUnnamedFiles(dir);

        const int points = 20;
        int killed = 0;
        for (int point = 0; point < points; point++) {
            double delay = duration * (point + 0.5) / points;
            SCOPED_TRACE("killed after " + std::to_string(delay) + " s of " + std::to_string(duration));
            for (const std::string& name : names)
                placeEarlierOutputs(dir, {name});
            Snapshot earlier = snapshot(dir);
            ToolRun run = runTool(dir, args, through("timeout -s KILL " + std::to_string(delay)));
            ASSERT_TRUE(run.status == 0 || run.status == 128 + SIGKILL) << run.status << ": " << run.errors;
            killed += run.status != 0;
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

bool builtWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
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

// The faults below meet the step that replaces the outputs: whatever
// happens there, the directory ends with every earlier output or with the
// whole new set, and no temporary file.

const std::string TOOL = shellQuote(GIRCONV_BINARY);

// A recording with both blocks, its gzip twin beside it, and the outputs a
// complete conversion of it leaves.
struct Converted {
    fs::path recording;
    Snapshot outputs;
};

Converted convertedRecording(const fs::path& base, const std::string& name, uint32_t frames, uint32_t seed) {
    Converted converted;
    converted.recording = base / name;
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = frames;
    fields.saveStateSize = 3000 + seed;
    fields.sramSize = 500 + seed;
    writeFile(converted.recording,
              girRecording(fields, blockContent(fields.saveStateSize, seed), blockContent(fields.sramSize, seed + 1),
                           playFrames(frames, 3, false, seed + 2)));
    fs::path reference = base / ("reference-" + name);
    fs::create_directory(reference);
    ToolRun run = runTool(reference, {converted.recording.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    converted.outputs = snapshot(reference);
    EXPECT_EQ(converted.outputs.size(), 3u) << describe(converted.outputs);
    return converted;
}

// A file system that finds a name in any case, mounted through FUSE as a
// user plugs in a stick; each gives a file another inode number under each
// spelling. fusefat takes ASCII names only.
struct FoldingSystem {
    const char* name;
    std::vector<std::string> tools;
    const char* mount; // in the scratch directory: makes fs.img and mounts it on mnt
    const char* unmount;
    bool unicode;
};

const FoldingSystem FOLDING_SYSTEMS[] = {
    {"FAT, fusefat",
     {"fusefat", "mkfs.fat", "fusermount"},
     // fusefat exits 0 even when it cannot mount
     "truncate -s 32M fs.img && mkfs.fat -F 16 fs.img && mkdir mnt && fusefat -o rw+ fs.img mnt",
     "fusermount -u mnt",
     false},
    {"exFAT, exfat-fuse on a loop device",
     {"mount.exfat-fuse", "mkfs.exfat", "losetup", "fusermount"},
     "truncate -s 32M fs.img && mkfs.exfat fs.img && mkdir mnt && losetup -f --show fs.img >loop && "
     "mount.exfat-fuse \"$(cat loop)\" mnt",
     "fusermount -u mnt; losetup -d \"$(cat loop)\"",
     true},
};

// Unmounts at the end of a scope, whatever ended it.
struct MountedSystem {
    const FoldingSystem* system = nullptr;
    fs::path directory;
    MountedSystem() = default;
    MountedSystem(const MountedSystem&) = delete;
    MountedSystem& operator=(const MountedSystem&) = delete;
    ~MountedSystem() {
        if (system != nullptr) {
            EXPECT_EQ(runScript(directory, system->unmount), 0);
        }
    }
};

// Why fs cannot be mounted here, or empty when it can.
std::string foldingSystemProblem(const FoldingSystem& system) {
    for (const std::string& tool : system.tools) {
        if (!shellSucceeds("command -v " + tool))
            return tool + " is missing";
    }
    if (!fs::exists("/dev/fuse"))
        return "/dev/fuse is missing";
    if (system.tools[2] == "losetup" && geteuid() != 0)
        return "a loop device needs root";
    return "";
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
    int mounted = 0;
    for (const FoldingSystem& system : FOLDING_SYSTEMS) {
        SCOPED_TRACE(system.name);
        std::string problem = foldingSystemProblem(system);
        ScopedTempDir scratch;
        if (problem.empty() && runScript(scratch.path, std::string("{ ") + system.mount +
                                                           "; } >/dev/null 2>&1 && mountpoint -q mnt") != 0) {
            problem = "cannot make and mount an image here (FUSE needs /dev/fuse open to the user)";
            // whatever the mount got to, such as a loop device
            (void)runScript(scratch.path, std::string("{ ") + system.unmount + "; } >/dev/null 2>&1");
        }
        if (!problem.empty()) {
            std::printf("skipped %s: %s\n", system.name, problem.c_str());
            continue;
        }
        mounted++;
        MountedSystem held;
        held.system = &system;
        held.directory = scratch.path;
        fs::path mount = scratch.path / "mnt";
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
    }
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

TEST(CommitTest, PipeUnderAnOutputNameIsNotReplaced) {
    // nor a device: as root a rename would replace it by a file
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 50, 11);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    placeEarlierOutputs(dir, {"output.gmv", "output.gst"});
    ASSERT_EQ(runScript(dir, "mkfifo output.srm"), 0);
    Snapshot before = snapshot(dir);
    ToolRun run = runTool(dir, {"../rec.gir"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: output.srm: cannot replace: not a regular file\n");
    EXPECT_TRUE(snapshot(dir) == before) << describe(snapshot(dir));
    EXPECT_TRUE(fs::is_fifo(dir / "output.srm"));
}

TEST(CommitTest, FailedReplaceRestoresTheEarlierSet) {
    struct Case {
        const char* what;
        const char* setup; // run in the directory before the tool, as root
        const char* undo;  // run afterwards, whatever happened
        const char* failing;
        int reason;
    };
    // The save state and SRAM are replaced before the movie, so a movie
    // that cannot be replaced finds both already new.
    const Case cases[] = {
        {"movie bind-mounted over itself", "mount --bind output.gmv output.gmv", "", "output.gmv", EBUSY},
        {"movie immutable", "chattr +i output.gmv", "chattr -i output.gmv", "output.gmv", EPERM},
        {"SRAM immutable", "chattr +i output.srm", "chattr -i output.srm", "output.srm", EPERM},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts and immutable files need root";
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 200, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool mounts = std::string(c.setup).rfind("mount", 0) == 0;
        std::string problem = mounts ? mountProblem("mount --bind \"$1\" \"$1\"") : "";
        if (!problem.empty()) {
            // the other rows need no mount
            std::printf("skipped \"%s\": %s\n", c.what, problem.c_str());
            continue;
        }
        fs::path dir = scratch.path / "work";
        fs::create_directory(dir);
        placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
        Snapshot before = snapshot(dir);
        writeFile(scratch.path / "errors", {});
        std::string script = std::string(c.setup) + " || exit 99; exec " + TOOL + " ../rec.gir 2>../errors";
        // a mount lives only in the namespace made for the run
        int status = runScript(dir, mounts ? "unshare -m sh -c " + shellQuote(script) : script);
        if (*c.undo != '\0')
            (void)runScript(dir, c.undo);
        if (status == 99)
            GTEST_SKIP() << "cannot make the fault here: " << c.setup;
        expectFailure(ToolRun{status, fileText(scratch.path / "errors")}, c.failing, c.reason);
        expectUnchanged(before, dir);
        fs::remove_all(dir);
    }
}

TEST(CommitTest, SignalWhileReplacingEndsWithTheWholeNewSet) {
    if (!shellSucceeds("strace -o /dev/null -e inject=renameat:signal=SIGUSR1:when=9 true"))
        GTEST_SKIP() << "strace cannot inject signals here";
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 300, 2);
    // strace raises the signal as the call starts; the run is to finish
    // replacing before it ends by it
    struct Case {
        const char* call;
        int count; // the call's n-th invocation
    };
    const Case cases[] = {{"linkat", 1}, {"renameat", 1}, {"renameat", 2}, {"renameat", 3}};
    // SIGPWR and a real-time signal were once outside the caught list
    for (int signal : {SIGINT, SIGTERM, SIGPWR, SIGRTMIN + 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " at " + c.call + " " + std::to_string(c.count));
            fs::path dir = scratch.path / "work";
            fs::create_directory(dir);
            placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
            std::string inject = "inject=" + std::string(c.call) + ":signal=" + std::to_string(signal) +
                                 ":when=" + std::to_string(c.count);
            int status = runScript(dir, "export ASAN_OPTIONS=detect_leaks=0; strace -qq -o /dev/null -e trace=" +
                                            std::string(c.call) + " -e " + inject + " " + TOOL + " ../rec.gir");
            EXPECT_EQ(status, 128 + signal);
            EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
            fs::remove_all(dir);
        }
    }
}

TEST(CommitTest, RollbackThatFailsNamesEveryFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "append-only directories need root";
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 100, 10);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
    Snapshot before = snapshot(dir);
    // Names can be added to an append-only directory, never taken away:
    // the earlier save state gets its copy, but neither the new one's
    // rename nor the copy's removal can happen.
    writeFile(scratch.path / "errors", {});
    int status = runScript(dir, "chattr +a . || exit 99; " + TOOL +
                                    " ../rec.gir 2>../errors; status=$?; "
                                    "chattr -a .; exit $status");
    if (status == 99)
        GTEST_SKIP() << "chattr +a is not supported here";
    EXPECT_EQ(status, 1);
    std::string errors = fileText(scratch.path / "errors");
    EXPECT_EQ(errors.rfind("girconv: output.gst: cannot replace: " + std::string(std::strerror(EPERM)) + "\n", 0), 0u)
        << errors;
    // every name left behind is told
    Snapshot after = snapshot(dir);
    for (const auto& [name, content] : after) {
        if (before.count(name) != 0)
            EXPECT_EQ(content, before[name]) << name;
        else
            EXPECT_NE(errors.find("girconv: " + name + ": cannot remove"), std::string::npos) << name << "\n" << errors;
    }
    EXPECT_GT(after.size(), before.size()) << "nothing was left to tell of";
}

// Runs two conversions at once into one directory, rounds times, each
// started by launch (a command put before the tool): each final set is one
// run's whole set, because the runs take turns replacing.
void runPairs(const std::string& launch, uint32_t frames, int rounds) {
    ScopedTempDir scratch;
    Converted a = convertedRecording(scratch.path, "a.gir", frames, 3);
    Converted b = convertedRecording(scratch.path, "b.gir", frames + frames / 4, 4);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    const std::string run = launch + TOOL;
    const std::string pair = run + " ../a.gir & first=$!; " + run + " ../b.gir; second=$?; wait $first; " +
                             "test $? -eq 0 && test $second -eq 0";
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("pair " + std::to_string(round));
        ASSERT_EQ(runScript(dir, pair), 0);
        Snapshot after = snapshot(dir);
        ASSERT_TRUE(after == a.outputs || after == b.outputs) << "neither run's set:" << describe(after);
    }
}

TEST(CommitTest, ConcurrentRunsLeaveOneRunsSet) {
    runPairs("", 2000, 200);
}

TEST(CommitTest, RunsWithTheSameProcessIdLeaveOneRunsSet) {
    if (!shellSucceeds("unshare -pf --kill-child true"))
        GTEST_SKIP() << "cannot make pid namespaces here";
    // both runs are process 1 of a namespace of their own
    runPairs("unshare -pf --kill-child ", 20000, 20);
}

// A batch ended by a signal anywhere: each recording's outputs are its
// earlier set or its whole new one, and no temporary file is left, not even
// of the sets written and waiting for their group to be replaced.
TEST(CommitTest, SignalMidBatchLeavesEachSetWhole) {
    if (!shellSucceeds("command -v timeout"))
        GTEST_SKIP() << "timeout is missing";
    ScopedTempDir scratch;
    std::vector<std::string> recordings;
    // eight threads, and sets written ahead of the group being replaced
    std::vector<std::string> args = {"-j8", "-d", "."};
    for (uint32_t i = 0; i < 500; i++) {
        std::string name = "take-" + std::to_string(i) + ".gir";
        writeFile(scratch.path / name, recordingWith(5000 + 100 * i, 3000, 500));
        recordings.push_back(name);
        args.push_back("../" + name);
    }
    Snapshot expected = singleRuns(scratch.path, recordings);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runTool(dir, args).status, 0);
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int ended = 0;
    // a directory others may write but not list is locked by a lock file,
    // which must not be left either
    for (fs::perms mode : {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                           fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                               fs::perms::others_write | fs::perms::others_exec}) {
        fs::permissions(dir, mode);
        for (int signal : {SIGINT, SIGTERM}) {
            for (double share : {0.1, 0.3, 0.5, 0.7, 0.9}) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(share * duration) +
                             " s, mode " + std::to_string(int(mode)));
                for (const std::string& name : listDirectory(dir))
                    fs::remove(dir / name);
                for (const std::string& name : recordings) {
                    std::string stem = name.substr(0, name.rfind('.'));
                    placeEarlierOutputs(dir, {stem + ".gmv", stem + ".gst", stem + ".srm"});
                }
                Snapshot earlier = snapshot(dir);
                ToolRun run = runTool(dir, args,
                                      through("timeout --preserve-status -s " + std::to_string(signal) + " " +
                                              std::to_string(share * duration)));
                ASSERT_TRUE(run.status == 0 || run.status == 128 + signal) << run.status << ": " << run.errors;
                ended += run.status != 0;
                Snapshot after = snapshot(dir);
                EXPECT_EQ(after.size(), earlier.size()) << describe(after);
                for (const std::string& name : recordings) {
                    std::string stem = name.substr(0, name.rfind('.'));
                    bool old = true, whole = true;
                    for (const char* extension : {".gmv", ".gst", ".srm"}) {
                        old = old && after[stem + extension] == earlier[stem + extension];
                        whole = whole && after[stem + extension] == expected[stem + extension];
                    }
                    EXPECT_TRUE(old || whole) << stem << ": a mix of its earlier and new outputs";
                }
            }
        }
    }
    EXPECT_GT(ended, 0) << "every batch ended before its signal";
    RecordProperty("ended_by_signal", ended);
}

TEST(CommitTest, EndingSignalsLeaveNoTemporaryFile) {
    if (!shellSucceeds("command -v timeout"))
        GTEST_SKIP() << "timeout is missing";
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", recordingWith(2000000, 100000, 8192));
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runTool(dir, {"../rec.gir"}).status, 0);
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Snapshot finished = snapshot(dir);

    // every signal whose default action ends the process, the crash
    // signals sent with kill among them
    const int signals[] = {SIGHUP,    SIGINT,       SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGVTALRM, SIGPROF,      SIGXCPU, SIGPOLL, SIGPWR,  SIGSYS,  SIGTRAP,
                           SIGABRT,   SIGBUS,       SIGSEGV, SIGILL,  SIGFPE,
#ifdef SIGSTKFLT
                           SIGSTKFLT,
#endif
                           SIGRTMIN,  SIGRTMIN + 5, SIGRTMAX};
    int ended = 0;
    for (int signal : signals) {
        bool crash = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
        if (crash && builtWithSanitizers()) {
            // the sanitizer's handler takes them, and hangs when one comes
            // while the sanitizer holds its own locks
            std::printf("%s not sent: girconv is built with sanitizers\n", strsignal(signal));
            continue;
        }
        for (double share : {0.2, 0.6}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(share * duration) + " s");
            placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
            Snapshot earlier = snapshot(dir);
            // no core file for SIGQUIT, SIGXCPU and the crash signals; in a
            // sanitizer build ASan would take a SIGABRT sent before main,
            // and the leak check's tracer any signal that comes at exit
            ToolRun run = runTool(dir, {"../rec.gir"},
                                  "ulimit -c 0; export ASAN_OPTIONS=detect_leaks=0:handle_abort=0; " +
                                      through("timeout --preserve-status -s " + std::to_string(signal) + " " +
                                              std::to_string(share * duration)));
            ASSERT_TRUE(run.status == 0 || run.status == 128 + signal) << run.status << ": " << run.errors;
            ended += run.status != 0;
            Snapshot after = snapshot(dir);
            EXPECT_TRUE(after == earlier || after == finished) << describe(after);
        }
    }
    EXPECT_GT(ended, 0) << "every run ended before its signal";
    RecordProperty("ended_by_signal", ended);
}

TEST(CommitTest, ClosedStandardErrorPipeIsAFailedWrite) {
    // the message meets a pipe nobody reads: no SIGPIPE, and the run still
    // removes its temporary files
    ScopedTempDir scratch;
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    writeFile(dir / "rec.gir", recordingWith(100, 200, 200));
    placeEarlierOutputs(dir, {"output.gmv"});
    fs::create_directory(dir / "output.srm");
    Snapshot before = snapshot(dir);
    int status = runScript(dir, "{ sleep 0.3; " + TOOL + " rec.gir; echo $? >../status; } 2>&1 | true");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileText(scratch.path / "status"), "1\n");
    expectUnchanged(before, dir);
}

TEST(CommitTest, ReadOnlyUmaskStillConverts) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 100, 7);
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(recording.recording, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (!shellSucceeds(NOBODY + " test -r " + shellQuote(recording.recording.string())))
        GTEST_SKIP() << "user 65534 cannot read " << recording.recording;
    // the files are created read-only, or even unreadable to their owner,
    // and must still be written and synced
    for (const char* umask : {"0222", "0444", "0777"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        fs::path dir = scratch.path / (std::string("work-") + umask);
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::all);
        ToolRun run = runTool(dir, {"../rec.gir"}, "umask " + std::string(umask) + "; " + through(NOBODY));
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
    }
}

// Runs count conversions at once, rounds times, into a directory that
// setup (a shell command run in it) prepares, run i started by
// launches[i % size] (a command put before the tool): each ends silently,
// each final set is one run's whole set, and no lock file stays.
void runTogether(const std::vector<std::string>& launches, int count, const std::string& setup, int rounds) {
    ScopedTempDir scratch;
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    std::vector<Converted> sets;
    std::string runs;
    for (int i = 0; i < count; i++) {
        std::string name = "r" + std::to_string(i) + ".gir";
        sets.push_back(convertedRecording(scratch.path, name, 2000 + 300 * uint32_t(i), 20 + uint32_t(i)));
        fs::permissions(sets.back().recording, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        runs += launches[std::size_t(i) % launches.size()] + TOOL + " ../" + name +
                " 2>>../errors || echo failed >>../errors & ";
    }
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    ASSERT_EQ(runScript(dir, setup), 0) << setup;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(runScript(dir, runs + "wait"), 0);
        // no warning either: the lock is had, the directory synced
        ASSERT_EQ(fileText(scratch.path / "errors"), "");
        Snapshot after = snapshot(dir);
        bool whole = std::any_of(sets.begin(), sets.end(), [&](const Converted& set) { return after == set.outputs; });
        ASSERT_TRUE(whole) << "no run's whole set:" << describe(after);
    }
}

TEST(CommitTest, UnlistableDirectoryStillLocks) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    // write and search, no read: the directory itself cannot be opened to
    // lock it, so the runs take turns by a lock file; root's runs, which
    // can open it, take that lock file too
    for (const char* setup : {"chown 65534:65534 . && chmod 0311 .", "chmod 0333 ."}) {
        SCOPED_TRACE(setup);
        runTogether({NOBODY + " ", NOBODY + " ", NOBODY + " ", ""}, 8, setup, 20);
    }
}

TEST(CommitTest, DirectoryRenamedDuringARunStrandsNothing) {
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", recordingWith(2000000, 100000, 8192));
    fs::path sub = scratch.path / "sub";
    fs::create_directory(sub);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runTool(scratch.path, {"-o", "sub/m", "rec.gir"}).status, 0);
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Snapshot finished = snapshot(sub);
    const int points = 10;
    for (int point = 0; point < points; point++) {
        double delay = duration * (point + 0.5) / points;
        SCOPED_TRACE("renamed after " + std::to_string(delay) + " s of " + std::to_string(duration));
        fs::remove_all(scratch.path / "moved");
        fs::create_directory(sub);
        placeEarlierOutputs(sub, {"m.gmv", "m.gst", "m.srm"});
        Snapshot earlier = snapshot(sub);
        std::string script =
            TOOL + " -o sub/m rec.gir 2>errors & run=$!; sleep " + std::to_string(delay) + "; mv sub moved; wait $run";
        int status = runScript(scratch.path, script);
        // the run goes on in the directory under its new name
        Snapshot after = snapshot(scratch.path / "moved");
        EXPECT_TRUE(after == earlier || after == finished) << describe(after);
        std::string errors = fileText(scratch.path / "errors");
        EXPECT_TRUE(status == 0 ? errors.empty() : status == 1 && !errors.empty()) << status << ": " << errors;
    }
}

TEST(CommitTest, LongNamesConvert) {
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 300, 12);
    // 11 directories of 99 bytes make a path of 1,100 bytes
    std::string deep;
    for (int level = 0; level < 11; level++)
        deep += std::string(99, 'd') + "/";
    struct Case {
        const char* what;
        std::string directory;
        std::string stem;
    };
    const Case cases[] = {
        // NAME.girconv-XXXXXXXX.tmp would pass 255 bytes
        {"a 244-byte name", "", std::string(240, 'n')},
        {"a 255-byte name", "", std::string(251, 'n')},
        {"a 1,100-byte path", deep, "take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = scratch.path / "work";
        fs::create_directories(dir / c.directory);
        std::string stem = c.directory + c.stem;
        for (bool earlier : {false, true}) {
            if (earlier)
                placeEarlierOutputs(dir / c.directory, {c.stem + ".gmv", c.stem + ".gst", c.stem + ".srm"});
            ToolRun run = runTool(dir, {"-o", stem, "../rec.gir"});
            EXPECT_EQ(run.status, 0) << run.errors;
            EXPECT_EQ(run.errors, "");
            Snapshot after = snapshot(dir / c.directory);
            EXPECT_EQ(after.size(), 3u) << describe(after);
            for (const char* extension : {".gmv", ".gst", ".srm"})
                EXPECT_TRUE(after[c.stem + extension] == recording.outputs[std::string("output") + extension])
                    << extension;
        }
        fs::remove_all(dir);
    }
}

TEST(CommitTest, ReplacedOutputsKeepLinkModeAndOwner) {
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 300, 13);
    fs::path dir = scratch.path / "work";
    fs::create_directories(dir / "emu");
    // the movie a link into another folder, the save state a link to a
    // file yet to be made, the SRAM private
    placeEarlierOutputs(dir / "emu", {"current.gmv"});
    fs::permissions(dir / "emu" / "current.gmv",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("emu/current.gmv", dir / "output.gmv");
    fs::create_symlink("emu/new.gst", dir / "output.gst");
    placeEarlierOutputs(dir, {"output.srm"});
    fs::permissions(dir / "output.srm", fs::perms::owner_read | fs::perms::owner_write);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(runScript(dir, "chown 65534:65534 output.srm emu/current.gmv"), 0);
    }

    ToolRun run = runTool(dir, {"../rec.gir"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(fs::read_symlink(dir / "output.gmv"), "emu/current.gmv");
    EXPECT_EQ(fs::read_symlink(dir / "output.gst"), "emu/new.gst");
    EXPECT_EQ(fileText(dir / "emu" / "current.gmv"), recording.outputs["output.gmv"]);
    EXPECT_EQ(fileText(dir / "emu" / "new.gst"), recording.outputs["output.gst"]);
    EXPECT_EQ(fileText(dir / "output.srm"), recording.outputs["output.srm"]);
    EXPECT_EQ(listDirectory(dir).size(), 4u) << "no file left beside the links";
    EXPECT_EQ(listDirectory(dir / "emu").size(), 2u);
    struct stat movie {};
    struct stat sram {};
    ASSERT_EQ(stat((dir / "emu" / "current.gmv").c_str(), &movie), 0);
    ASSERT_EQ(stat((dir / "output.srm").c_str(), &sram), 0);
    EXPECT_EQ(movie.st_mode & 07777, 0640u);
    EXPECT_EQ(sram.st_mode & 07777, 0600u);
    if (!root) {
        std::printf("owners not checked: giving a file away needs root\n");
        return;
    }
    EXPECT_EQ(movie.st_uid, 65534u);
    EXPECT_EQ(sram.st_uid, 65534u);
    EXPECT_EQ(sram.st_gid, 65534u);
}

// The files fsync was called on, from strace -y's lines such as
// fsync(3</dir/output.gmv.girconv-0123abcd.tmp>) = 0, or for a file with
// no name yet fsync(3</dir/#1234>(deleted)) = 0, and those syncfs was
// called through, which syncs the whole file system they are on.
std::vector<std::string> syncedFiles(const fs::path& log) {
    std::vector<std::string> files;
    std::regex line(R"((fsync|fdatasync|syncfs)\([0-9]+<([^>]*)>(\(deleted\))?\) += 0)");
    std::string text = fileText(log);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        files.push_back((*it)[2]);
    return files;
}

TEST(CommitTest, OutputsAndTheirDirectoryAreSynced) {
    if (!shellSucceeds("strace -o /dev/null -y true"))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 100, 8);
    fs::path dir = fs::canonical(scratch.path) / "work";
    fs::create_directory(dir);
    // LeakSanitizer cannot work under ptrace
    const std::string traced = "export ASAN_OPTIONS=detect_leaks=0; " +
                               through("strace -f -y -qq -o ../trace -e trace=fsync,fdatasync,syncfs");
    ToolRun run = runTool(dir, {"--no-sync", "../rec.gir"}, traced);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(syncedFiles(scratch.path / "trace").empty()) << "--no-sync still syncs";
    EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));

    run = runTool(dir, {"../rec.gir"}, traced);
    ASSERT_EQ(run.status, 0) << run.errors;
    std::vector<std::string> synced = syncedFiles(scratch.path / "trace");
    // each temporary file synced itself, or the file system through one of
    // them (all are in dir); one with no name yet shows as dir/#INODE
    std::string log = fileText(scratch.path / "trace");
    bool whole = std::regex_search(log, std::regex("syncfs\\([0-9]+<" + dir.string() + "/(output\\.|#)"));
    std::regex unnamed(dir.string() + "/#[0-9]+");
    std::set<std::string> unnamedSynced;
    std::copy_if(synced.begin(), synced.end(), std::inserter(unnamedSynced, unnamedSynced.end()),
                 [&](const std::string& file) { return std::regex_match(file, unnamed); });
    for (const char* name : OUTPUT_NAMES) {
        std::regex temporary(".*/" + std::regex_replace(name, std::regex("\\."), "\\.") +
                             "\\.girconv-[0-9a-f]{8}\\.tmp");
        bool itself = std::any_of(synced.begin(), synced.end(),
                                  [&](const std::string& file) { return std::regex_match(file, temporary); });
        EXPECT_TRUE(whole || itself || unnamedSynced.size() == std::size(OUTPUT_NAMES)) << name << " was not synced";
    }
    EXPECT_NE(std::find(synced.begin(), synced.end(), dir.string()), synced.end()) << "the directory was not synced";
}

// For each file in dir, how often each call was made on it, from strace
// -y's lines such as pwritev(4</dir/output.gmv.girconv-0123abcd.tmp>, ...
// or, for a file with no name yet, pwritev(4</dir/#1234>(deleted), ...;
// a call on two files counts for the first in dir
std::map<std::string, std::map<std::string, int>> callsOnFilesIn(const fs::path& log, const fs::path& dir) {
    std::map<std::string, std::map<std::string, int>> calls;
    std::regex line("([a-z0-9_]+)\\([^\n]*?[0-9]+<(" + dir.string() + "/[^>]*)>");
    std::string text = fileText(log);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        calls[(*it)[2]][(*it)[1]]++;
    return calls;
}

// The outputs go straight to their files: the movie a buffer-full at a time,
// never read back and never cut, the save state and SRAM of a plain
// recording copied from it by the kernel.
TEST(CommitTest, OutputsAreWrittenByTheirHandlesAlone) {
    if (!shellSucceeds("strace -o /dev/null -y true"))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    struct Case {
        uint32_t frames;
        int writes; // of the movie's buffer
    };
    // 87360 frames fill the first buffer-full exactly and 87359 leave it
    // three bytes short; 174741 end a byte before the second's end, 174742
    // two bytes into a third
    const Case cases[] = {{100, 1}, {87359, 1}, {87360, 1}, {174741, 2}, {174742, 3}};
    ScopedTempDir scratch;
    fs::path dir = fs::canonical(scratch.path) / "work";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        writeFile(scratch.path / "rec.gir", recordingWith(c.frames, 3000, 500));
        fs::remove_all(dir);
        fs::create_directory(dir);
        const std::string traced =
            "export ASAN_OPTIONS=detect_leaks=0; " +
            through("strace -f -y -qq -o ../trace -e trace=read,pread64,readv,preadv,lseek,fcntl,dup,dup3,"
                    "ftruncate,write,pwrite64,writev,pwritev,copy_file_range,sendfile");
        ToolRun run = runTool(dir, {"--no-sync", "../rec.gir"}, traced);
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(fs::file_size(dir / "output.gmv"), 64 + 3 * uint64_t(c.frames));

        // the movie, the save state with its four zero bytes after it, and
        // the SRAM
        std::map<std::string, int> movie = {{"pwritev", c.writes}};
        std::multiset<std::map<std::string, int>> expected = {
            movie, {{"copy_file_range", 1}, {"pwritev", 1}}, {{"copy_file_range", 1}}};
        std::multiset<std::map<std::string, int>> files;
        for (const auto& [file, calls] : callsOnFilesIn(scratch.path / "trace", dir))
            files.insert(calls);
        EXPECT_TRUE(files == expected) << testing::PrintToString(callsOnFilesIn(scratch.path / "trace", dir));
    }
}

// A plain recording's blocks are copied by the kernel within a file system,
// by sendfile across two, and through memory where the kernel refuses both
// (strace makes it refuse): each way gives the bytes the same recording
// gives through standard input, whose blocks are read into memory.
TEST(CommitTest, BlocksCopiedEachWayAreThoseReadThroughMemory) {
    if (!shellSucceeds("strace -o /dev/null -y true"))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    ScopedTempDir scratch;
    Bytes recording = recordingWith(500, SAVE_STATE_CAPACITY, SRAM_CAPACITY);
    writeFile(scratch.path / "rec.gir", recording);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    ToolRun piped = runToolReading(dir, {"--no-sync", "-o", "piped", "-"}, "../rec.gir");
    ASSERT_EQ(piped.status, 0) << piped.errors;
    // on another file system than the scratch directory, where there is one
    fs::path shm = "/dev/shm/girconv-test-" + std::to_string(getpid()) + ".gir";
    struct Case {
        const char* what;
        fs::path recording;
        const char* refused; // calls strace makes fail
        const char* copier;  // the call that copies the save state
    };
    const Case cases[] = {
        {"within the file system", scratch.path / "rec.gir", "", "copy_file_range"},
        {"across file systems", shm, "", "sendfile"},
        {"through memory", scratch.path / "rec.gir", "copy_file_range,sendfile", "pread64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.recording == shm) {
            struct stat here {};
            struct stat there {};
            if (stat(scratch.path.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
                continue;
            writeFile(shm, recording);
        }
        // leak checks cannot run under ptrace
        std::string trace = "export ASAN_OPTIONS=detect_leaks=0; strace -f -qq -o ../trace "
                            "-e trace=copy_file_range,sendfile,pread64";
        if (*c.refused != '\0')
            trace += std::string(" -e inject=") + c.refused + ":error=EINVAL";
        ToolRun run = runTool(dir, {"--no-sync", "-o", "copied", c.recording.string()}, through(trace));
        std::error_code ignored;
        fs::remove(shm, ignored);
        ASSERT_EQ(run.status, 0) << run.errors;
        for (const char* extension : {".gmv", ".gst", ".srm"})
            EXPECT_TRUE(readFile(dir / (std::string("copied") + extension)) ==
                        readFile(dir / (std::string("piped") + extension)))
                << extension;
        std::regex copied(std::string("(^|\n)[0-9]+ +") + c.copier + "\\(.* = " + std::to_string(SAVE_STATE_CAPACITY) +
                          "\n");
        EXPECT_TRUE(std::regex_search(fileText(scratch.path / "trace"), copied)) << fileText(scratch.path / "trace");
    }
}

// Why a file system cannot be stopped here, or empty when it can.
std::string powerLossProblem() {
    if (geteuid() != 0)
        return "loop mounts need root";
    for (const char* tool : {"xfs_io", "mkfs.ext4", "unshare", "losetup"})
        if (!shellSucceeds(std::string("command -v ") + tool))
            return std::string(tool) + " is missing";
    return mountProblem("true");
}

// Makes a fresh ext4 on a loop device at base/mnt, runs prepare and then
// command in it, stops the file system as at a power loss, without writing
// out its log, mounts it again and copies its files into base/after.
// Returns the command's status, or 97 to 99 when a step cannot be made.
int runThroughPowerLoss(const fs::path& base, const std::string& prepare, const std::string& command) {
    fs::create_directory(base / "mnt");
    fs::create_directory(base / "after");
    const std::string script = "truncate -s 64M disk.img && mkfs.ext4 -q disk.img && mount -o loop disk.img mnt && " +
                               prepare + " || exit 99; (cd mnt && " + command +
                               "); status=$?; "
                               "xfs_io -x -c shutdown mnt || exit 98; umount mnt && mount -o loop disk.img mnt || "
                               "exit 97; cp mnt/* after/ 2>/dev/null; umount mnt; exit $status";
    return runScript(base, "unshare -m sh -c " + shellQuote(script));
}

TEST(CommitTest, PowerLossAfterARunKeepsTheNewSet) {
    std::string problem = powerLossProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 5000, 9);
    fs::create_directory(scratch.path / "seed");
    placeEarlierOutputs(scratch.path / "seed", {"output.gmv", "output.gst", "output.srm"});
    // the earlier set reaches the disk first
    int status = runThroughPowerLoss(scratch.path, "cp seed/* mnt/ && sync -f mnt/output.gmv", TOOL + " ../rec.gir");
    if (status == 99 || status == 98 || status == 97)
        GTEST_SKIP() << "cannot make and stop a loop-mounted file system here (step " << 100 - status << ")";
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(snapshot(scratch.path / "after") == recording.outputs) << describe(snapshot(scratch.path / "after"));
}

// The same for a batch whose sets are synced in groups: every recording's
// set is on the disk once girconv has exited, the last group's too.
TEST(CommitTest, PowerLossAfterABatchKeepsEverySet) {
    std::string problem = powerLossProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    std::vector<std::string> recordings;
    std::string args;
    for (uint32_t i = 0; i < 40; i++) {
        std::string name = "take-" + std::to_string(i) + ".gir";
        writeFile(scratch.path / name, recordingWith(600 + 97 * i, 2000 + i, 100 + i));
        recordings.push_back(name);
        args += " ../" + name;
    }
    Snapshot expected = singleRuns(scratch.path, recordings);
    int status = runThroughPowerLoss(scratch.path, "true", TOOL + " -d ." + args + " 2>/dev/null");
    if (status == 99 || status == 98 || status == 97)
        GTEST_SKIP() << "cannot make and stop a loop-mounted file system here (step " << 100 - status << ")";
    ASSERT_EQ(status, 0);
    Snapshot after = snapshot(scratch.path / "after");
    EXPECT_EQ(after.size(), 120u) << describe(after);
    for (const auto& [name, content] : expected)
        EXPECT_TRUE(after[name] == content) << name;
}

// The faults below are a hostile user's, sharing a directory with root's
// runs: they may delay a run, never make it mix, lose or expose a file.

// A kernel setting (under /proc/sys) for the test's time, put back after.
struct KernelSetting {
    fs::path path;
    std::string earlier;
    bool set = false;

    KernelSetting(const std::string& name, const std::string& value) : path("/proc/sys/" + name) {
        std::ifstream current(path);
        // /proc files tell no size: read as text
        if (!std::getline(current, earlier))
            return;
        std::FILE* file = std::fopen(path.c_str(), "w");
        set = file != nullptr && std::fputs(value.c_str(), file) >= 0;
        set = file != nullptr && std::fclose(file) == 0 && set;
    }
    ~KernelSetting() {
        if (!set)
            return;
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file != nullptr) {
            (void)std::fputs(earlier.c_str(), file);
            (void)std::fclose(file);
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
};

// A directory like /tmp (root's, sticky, open to all) beside a private
// one holding root's 0600 files, under a scratch directory anyone may
// search; user 65534 may read the recording.
struct SharedDirectory {
    ScopedTempDir scratch;
    fs::path shared = scratch.path / "shared";
    fs::path secret = scratch.path / "secret";

    SharedDirectory() {
        fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directory(secret);
        fs::permissions(secret, fs::perms::owner_all);
        writeFile(scratch.path / "rec.gir", recordingWith(100, 200, 200));
        fs::permissions(scratch.path / "rec.gir", fs::perms::owner_read | fs::perms::others_read);
        for (const char* name : {"a.gmv", "a.gst", "a.srm"}) {
            writeFile(secret / name, ByteWriter().text(std::string("root's ") + name).bytes);
            fs::permissions(secret / name, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // Runs script in the shared directory as user 65534.
    void asNeighbour(const std::string& script) const {
        ASSERT_EQ(runScript(shared, NOBODY + " sh -c " + shellQuote(script)), 0) << script;
    }
};

TEST(NeighbourTest, LinksAndFilesOfAnotherUserAreNotWrittenThrough) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    KernelSetting links("fs/protected_symlinks", "1");
    KernelSetting files("fs/protected_regular", "1");
    if (!links.set || !files.set)
        GTEST_SKIP() << "cannot set fs.protected_symlinks and fs.protected_regular here";
    struct Case {
        const char* what;
        const char* planted; // run by user 65534 in the shared directory
        std::vector<std::string> args;
        const char* told; // the output refused
        int reason;
    };
    const std::string secret = "../secret/";
    const Case cases[] = {
        {"links to root's private files",
         "ln -s ../secret/a.gmv output.gmv; ln -s ../secret/a.gst output.gst; "
         "ln -s ../secret/a.srm output.srm",
         {"../rec.gir"},
         "output.gmv",
         EACCES},
        {"dangling links into root's private directory",
         "ln -s ../secret/new.gmv output.gmv",
         {"../rec.gir"},
         "output.gmv",
         EACCES},
        {"links where -d writes", "ln -s ../secret/a.gst rec.gst", {"-d", ".", "../rec.gir"}, "rec.gst", EACCES},
        {"another user's file", "echo mine >output.srm", {"../rec.gir"}, "output.srm", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedDirectory dirs;
        dirs.asNeighbour(c.planted);
        // the kernel refuses root's own tools the same names
        EXPECT_NE(runScript(dirs.shared, "echo x >" + std::string(c.told)), 0) << "the setting did not take";
        Snapshot shared = snapshot(dirs.shared);
        Snapshot secrets = snapshot(dirs.secret);
        ToolRun run = runTool(dirs.shared, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors,
                  "girconv: " + std::string(c.told) + ": cannot replace: " + std::strerror(c.reason) + "\n");
        expectUnchanged(shared, dirs.shared);
        expectUnchanged(secrets, dirs.secret);
    }
}

// A run waiting for a lock another holds, then ended by SIGTERM: it says
// that it waits, ends at once and leaves no file; a lock file that is no
// lock fails the run at once, naming it.
TEST(NeighbourTest, LocksCanDelayARunNeverHangItOrMixASet) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    if (!shellSucceeds("command -v flock && command -v timeout"))
        GTEST_SKIP() << "flock or timeout is missing";
    const std::string lockFile = ".girconv.lock";
    struct Case {
        const char* what;
        fs::perms mode;      // of the shared directory
        const char* planted; // run by user 65534 there; & leaves it running
        bool waits;          // or fails at once
        const char* told;    // what the message says
    };
    const fs::perms dropBox = fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                              fs::perms::others_write | fs::perms::others_exec | fs::perms::sticky_bit;
    const Case cases[] = {
        {"the directory locked by a user who may only read it", fs::perms::all | fs::perms::sticky_bit,
         "flock . sleep 30 & sleep 0.2", true, "shared: waiting for another run in this directory"},
        {"an empty file planted as the lock in a drop box", dropBox, ": >.girconv.lock", true,
         "shared/.girconv.lock: waiting for the run that holds this lock"},
        {"a pipe planted as the lock in a drop box", dropBox, "mkfifo .girconv.lock", false,
         "shared/.girconv.lock: is not a lock file of girconv's"},
        {"a link planted as the lock in a drop box", dropBox, "ln -s ../secret/a.gmv .girconv.lock", false,
         "shared/.girconv.lock: is not a lock file of girconv's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedDirectory dirs;
        fs::permissions(dirs.shared, c.mode);
        dirs.asNeighbour(c.planted);
        placeEarlierOutputs(dirs.shared, {"output.gmv", "output.gst", "output.srm"});
        Snapshot before = snapshot(dirs.shared);
        auto started = std::chrono::steady_clock::now();
        ToolRun run = runTool(dirs.shared, {"-o", "shared/output", "rec.gir"},
                              "cd ..; " + through("timeout --preserve-status -s TERM 2"));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(run.status, c.waits ? 128 + SIGTERM : 1) << run.errors;
        EXPECT_NE(run.errors.find(c.told), std::string::npos) << run.errors;
        EXPECT_LT(seconds, 5) << "the signal was not taken at once";
        expectUnchanged(before, dirs.shared);
        ASSERT_EQ(runScript(dirs.shared, "pkill -u 65534 -x sleep; true"), 0);
    }
}

TEST(NeighbourTest, ARecordingNamedAsTheLockIsKept) {
    ScopedTempDir scratch;
    fs::path dir = scratch.path / "box";
    fs::create_directory(dir);
    writeFile(dir / ".girconv.lock", recordingWith(100, 200, 200));
    // others may write but not list: runs there lock by the lock file
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
    Snapshot before = snapshot(dir);
    ToolRun run = runTool(scratch.path, {"-o", "box/take", "box/.girconv.lock"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors.rfind("girconv: box/.girconv.lock: is not a lock file of girconv's", 0), 0u) << run.errors;
    expectUnchanged(before, dir);
}

// Two batches whose outputs link into each other's directory, at once:
// each commit takes the locks it needs in one shared order and lets them
// go, so both finish.
TEST(NeighbourTest, BatchesWithCrossingLinksFinish) {
    if (!shellSucceeds("command -v timeout"))
        GTEST_SKIP() << "timeout is missing";
    ScopedTempDir scratch;
    fs::create_directory(scratch.path / "x");
    fs::create_directory(scratch.path / "y");
    std::string first, second;
    for (int i = 0; i < 80; i++) {
        std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
        writeFile(scratch.path / (a + ".gir"), recordingWith(200, 100, 100));
        writeFile(scratch.path / (b + ".gir"), recordingWith(200, 100, 100));
        // the first group of each writes in its own directory alone, the
        // later ones in both
        if (i >= 40) {
            fs::create_symlink("../y/" + a + ".gmv", scratch.path / "x" / (a + ".gmv"));
            fs::create_symlink("../x/" + b + ".gmv", scratch.path / "y" / (b + ".gmv"));
        }
        first += " " + a + ".gir";
        second += " " + b + ".gir";
    }
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string script = "timeout -s KILL 60 " + TOOL + " -d x" + first + " & one=$!; timeout -s KILL 60 " + TOOL +
                             " -d y" + second + "; two=$?; wait $one; test $? -eq 0 && test $two -eq 0";
        ASSERT_EQ(runScript(scratch.path, script), 0) << "a batch hung or failed";
    }
    EXPECT_EQ(fileText(scratch.path / "y" / "a79.gmv").size(), 64u + 3 * 200);
}

// Another user who opens the temporary files of a private set while they
// are written reads nothing: they are the run's own until they replace.
// Where the file system makes files without a name, it sees none at all
// but for an instant in the commit, when they have their final mode.
TEST(NeighbourTest, TemporaryFilesOfAPrivateSetAreUnreadable) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    writeFile(scratch.path / "rec.gir", recordingWith(3000000, 100000, 8192));
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
    for (const char* name : OUTPUT_NAMES)
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    // the neighbour tries every temporary file it sees, as long as the run
    // goes on
    const std::string spy = "while test ! -e ../done; do echo looked; for f in *.tmp; do test -e \"$f\" || continue; "
                            "echo seen; head -c 1 \"$f\" >/dev/null 2>&1 && echo read; done; done";
    std::string script = NOBODY + " sh -c " + shellQuote(spy) + " >../spied & spy=$!; " + TOOL +
                         " ../rec.gir; status=$?; touch ../done; wait $spy; exit $status";
    ASSERT_EQ(runScript(dir, script), 0);
    std::string spied = fileText(scratch.path / "spied");
    ASSERT_GT(std::count(spied.begin(), spied.end(), '\n'), 10) << "the run ended before the neighbour looked";
    EXPECT_EQ(spied.find("read"), std::string::npos) << "another user read a temporary file";
    struct stat movie {};
    ASSERT_EQ(stat((dir / "output.gmv").c_str(), &movie), 0);
    EXPECT_EQ(movie.st_mode & 0777, 0600u);
}

// The owner of a recording cuts it short while root converts it, after the
// run found its blocks whole and before it copied them: the run says so
// and replaces nothing. strace only holds the save state's copy back, from
// the moment the run has made its three outputs, until the cut is made.
TEST(NeighbourTest, RecordingCutWhileConvertedReplacesNothing) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    const std::string hold = "strace -qq -o /dev/null -e trace=copy_file_range "
                             "-e inject=copy_file_range:delay_enter=2000000:when=1";
    if (!shellSucceeds(hold + " true"))
        GTEST_SKIP() << "strace is missing or cannot delay a call here";
    ScopedTempDir scratch;
    fs::path shared = scratch.path / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    writeFile(shared / "take.gir", recordingWith(100, 200000, 4000));
    ASSERT_EQ(chown((shared / "take.gir").c_str(), 65534, 65534), 0);
    placeEarlierOutputs(shared, {"take.gmv", "take.gst", "take.srm"});
    Snapshot before = snapshot(shared);
    before.erase("take.gir");

    // the outputs are open as files with no name, or as temporary files
    const std::string outputsOpen =
        "ls -l /proc/[0-9]*/fd 2>/dev/null | grep -c -e \"$PWD/#\" -e \"$PWD/.*girconv-.*tmp\"";
    std::string script = "export ASAN_OPTIONS=detect_leaks=0; " + hold + " " + TOOL +
                         " --no-sync -o take take.gir 2>../errors & run=$!; i=0; " + "while [ $i -lt 190 ] && [ \"$(" +
                         outputsOpen + ")\" -lt 3 ]; do sleep 0.01; i=$((i+1)); " + "done; " + NOBODY +
                         " truncate -s 1000 take.gir; wait $run";
    EXPECT_EQ(runScript(shared, script), 1);
    EXPECT_EQ(fileText(scratch.path / "errors"),
              "girconv: take.gir: cannot read: the file was cut short while it was converted\n");
    Snapshot after = snapshot(shared);
    EXPECT_EQ(after["take.gir"].size(), 1000u);
    after.erase("take.gir");
    EXPECT_TRUE(after == before) << "before:" << describe(before) << "\nafter:" << describe(after);
}

#else
TEST(FaultTest, NeedsPosix) {
    GTEST_SKIP() << "the other fault tests need a POSIX shell (ulimit, timeout, valgrind), mounts, setpriv or "
                    "getrusage";
}
#endif

} // namespace
