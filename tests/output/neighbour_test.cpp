// A hostile user sharing a directory with root's runs (links and files
// planted under the outputs' names, locks taken or faked, a recording cut
// short, temporary files spied on): they may delay a run, never make it
// mix, lose or expose a file.
#include <gtest/gtest.h>

// Each needs a POSIX shell, and most root, mounts or another user.
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "faults.h"
#include "fixture.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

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
    if (!shellSucceeds("command -v flock"))
        GTEST_SKIP() << "flock is missing";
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
         // had before the run starts, by the sleep itself, whose process
         // id the test takes to end it
         "sh -c 'exec 3<. && flock 3 && exec sleep 120' >/dev/null 2>&1 & echo $! >holder; "
         "until ! flock -n . true; do sleep 0.01; done",
         true, "shared: waiting for another run in this directory"},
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
        pid_t holder = 0;
        if (fs::exists(dirs.shared / "holder")) {
            holder = pid_t(std::stol(fileText(dirs.shared / "holder")));
            fs::remove(dirs.shared / "holder");
        }
        placeEarlierOutputs(dirs.shared, {"output.gmv", "output.gst", "output.srm"});
        Snapshot before = snapshot(dirs.shared);
        ScopedTempDir elsewhere;
        StartedRun run = startTool(dirs.scratch.path, {"-o", "shared/output", "rec.gir"}, elsewhere.path / "errors");
        // however long the run takes to say it waits, or to fail
        bool told = waitUntil(run, 60, [&] { return fileText(run.errors).find(c.told) != std::string::npos; });
        // one that fails has said so just before it ends, by itself
        if (!c.waits)
            (void)waitUntil(run, 60, [] { return false; });
        bool running = stillRunning(run);
        auto signalled = std::chrono::steady_clock::now();
        (void)kill(run.pid, SIGTERM);
        int status = finish(run);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        std::string errors = fileText(run.errors);
        EXPECT_TRUE(told) << errors;
        EXPECT_EQ(running, c.waits) << (c.waits ? "the run did not wait" : "the run waited") << ": " << errors;
        EXPECT_EQ(status, c.waits ? 128 + SIGTERM : 1) << errors;
        EXPECT_LT(seconds, 5) << "the signal was not taken at once";
        expectUnchanged(before, dirs.shared);
        // by its process id: another test's neighbour is not this one's
        if (holder > 0)
            (void)kill(holder, SIGKILL);
    }
}

// A run that waits for a lock file planted in a drop box holds no other
// lock meanwhile: a run into a private directory the waiting one also
// writes in goes on.
TEST(NeighbourTest, APlantedLockDelaysOnlyRunsIntoItsDirectory) {
    std::string problem = otherUserProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    SharedDirectory dirs;
    fs::permissions(dirs.shared, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                                     fs::perms::others_write | fs::perms::others_exec | fs::perms::sticky_bit);
    dirs.asNeighbour(": >.girconv.lock");
    fs::path mine = dirs.scratch.path / "mine";
    fs::create_directory(mine);
    fs::create_symlink("../shared/held.gst", mine / "held.gst");
    ScopedTempDir elsewhere;
    StartedRun held = startTool(dirs.scratch.path, {"-o", "mine/held", "rec.gir"}, elsewhere.path / "held");
    bool told = waitUntil(held, 60, [&] {
        return fileText(held.errors).find("shared/.girconv.lock: waiting for the run that holds this lock") !=
               std::string::npos;
    });
    StartedRun other = startTool(dirs.scratch.path, {"-o", "mine/other", "rec.gir"}, elsewhere.path / "other");
    bool otherEnded = waitUntil(other, 20, [&] { return !stillRunning(other); });
    bool heldWaits = stillRunning(held);
    (void)kill(other.pid, SIGKILL);
    (void)kill(held.pid, SIGTERM);
    int otherStatus = finish(other);
    int heldStatus = finish(held);
    EXPECT_TRUE(told) << fileText(held.errors);
    EXPECT_TRUE(otherEnded) << "the run into mine waited: " << fileText(other.errors);
    EXPECT_EQ(otherStatus, 0) << fileText(other.errors);
    EXPECT_EQ(fileText(other.errors), "");
    EXPECT_TRUE(heldWaits) << fileText(held.errors);
    EXPECT_EQ(heldStatus, 128 + SIGTERM) << fileText(held.errors);
    EXPECT_EQ(listDirectory(mine), (std::vector<std::string>{"held.gst", "other.gmv", "other.gst", "other.srm"}));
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

// Links another program makes in DIR while a batch runs, after its check
// compared every output with every other: each output a link leads
// somewhere is compared again as its recording is converted, so that
// nothing is written over another output or another recording, and the
// recording it belongs to fails with a message. The last recordings are
// pipes, which hold their conversions back until the links are made.
TEST(NeighbourTest, LinksMadeMidBatchReplaceNoOtherFile) {
    ScopedTempDir scratch;
    fs::path out = scratch.path / "out";
    fs::create_directory(out);
    std::vector<std::string> args = {"-d", "out", "-q"};
    std::map<std::string, Bytes> held;
    char name[16];
    for (int i = 0; i < 300; i++) {
        (void)std::snprintf(name, sizeof name, "r%03d.gir", i);
        Bytes recording = recordingWith(100 + uint32_t(i), 100, 100);
        if (i >= 290) {
            ASSERT_EQ(mkfifo((scratch.path / name).c_str(), 0600), 0) << std::strerror(errno);
            held[name] = recording;
        } else {
            writeFile(scratch.path / name, recording);
        }
        args.push_back(name);
    }
    writeFile(scratch.path / "s296.gir", held["r296.gir"]);
    Bytes recording100 = readFile(scratch.path / "r100.gir");
    StartedRun run = startTool(scratch.path, args, scratch.path / "errors");
    bool started = waitUntil(run, 60, [&] { return fs::exists(out / "r005.gmv"); });
    fs::create_symlink("r299.gmv", out / "r299.gst");    // onto its own movie
    fs::create_symlink("r296.gmv", out / "r297.gmv");    // onto another's movie
    fs::create_symlink("../r100.gir", out / "r295.srm"); // onto another recording
    // each pipe in turn, as the run opens it
    for (const auto& [pipe, content] : held) {
        int fd = -1;
        waitUntil(run, 60, [&] { return (fd = open((scratch.path / pipe).c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        ASSERT_GE(fd, 0) << pipe << " was never opened\n" << fileText(scratch.path / "errors");
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    }
    int status = finish(run);
    ASSERT_TRUE(started) << fileText(scratch.path / "errors");
    std::string errors = fileText(scratch.path / "errors");
    EXPECT_EQ(status, 1) << errors;
    for (const char* told : {"girconv: out/r299.gst: is the same file as out/r299.gmv; neither is replaced\n",
                             "girconv: out/r297.gmv: is the same file as out/r296.gmv (an output of r296.gir); not "
                             "replaced\n",
                             "girconv: out/r295.srm: would replace the recording r100.gir; not replaced\n",
                             "girconv: 297 converted (0 with warnings), 3 failed\n"})
        EXPECT_NE(errors.find(told), std::string::npos) << told << " is not told:\n" << errors;
    // what each link leads to is as the batch's own run of it left it
    Snapshot alone = singleRuns(scratch.path, {"s296.gir"});
    EXPECT_TRUE(snapshot(out)["r296.gmv"] == alone["s296.gmv"]) << "r296's movie was replaced";
    EXPECT_EQ(readFile(scratch.path / "r100.gir"), recording100) << "a recording was written over";
    EXPECT_FALSE(fs::exists(out / "r299.gmv"));
    EXPECT_TRUE(fs::is_symlink(out / "r299.gst"));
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

} // namespace
#endif
