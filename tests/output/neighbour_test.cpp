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
#include <regex>
#include <string>
#include <thread>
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
    // the batch's check is behind it once the first pipe is open: the
    // outputs before it may wait for the pipes, in the group they share
    fs::path firstPipe = scratch.path / held.begin()->first;
    int first = -1;
    bool started = waitUntil(run, 60, [&] { return (first = open(firstPipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    fs::create_symlink("r299.gmv", out / "r299.gst");    // onto its own movie
    fs::create_symlink("r296.gmv", out / "r297.gmv");    // onto another's movie
    fs::create_symlink("../r100.gir", out / "r295.srm"); // onto another recording
    // each pipe in turn, as the run opens it
    for (const auto& [pipe, content] : held) {
        int fd = scratch.path / pipe == firstPipe ? first : -1;
        if (fd < 0)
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

// Users who try to read an output, each as a process of that user and
// group alone.
struct Reader {
    const char* name;
    unsigned user;
    unsigned group;
};

// The names of those who can open file for reading, or "nobody".
std::string readersOf(const fs::path& file, const std::vector<Reader>& readers) {
    std::string who;
    for (const Reader& reader : readers) {
        std::string as = "setpriv --reuid=" + std::to_string(reader.user) + " --regid=" + std::to_string(reader.group) +
                         " --clear-groups ";
        if (shellSucceeds(as + "head -c 1 " + shellQuote(file.string())))
            who += std::string(who.empty() ? "" : " ") + reader.name;
    }
    return who.empty() ? "nobody" : who;
}

// The file's owner, group and access ACL (its mode where it has none), as
// getfacl tells them, its name left out.
std::string grantsOf(const fs::path& file) {
    fs::path told = file.parent_path().parent_path() / "grants";
    EXPECT_EQ(runScript(file.parent_path(), "getfacl -n -- " + shellQuote(file.filename().string()) + " | sed 1d >" +
                                                shellQuote(told.string())),
              0);
    return fileText(told);
}

std::string aclProblem() {
    std::string problem = otherUserRunProblem();
    if (problem.empty() && !shellSucceeds("command -v setfacl >/dev/null && command -v getfacl"))
        problem = "setfacl or getfacl is missing";
    return problem;
}

// A run as root, and one as the outputs' owner (user 65534, in no group
// but its own), each with and without /proc: without it, a user other than
// root writes named temporary files.
struct Runner {
    const char* what;
    unsigned user;
    bool procHidden;
    std::string prefix() const {
        std::string as = user == 0 ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (!procHidden)
            return user == 0 ? "" : through(as);
        return through("unshare -m sh -c 'mount -t tmpfs none /proc && exec " + as + "\"$0\" \"$@\"'");
    }
};
const Runner ROOT = {"root", 0, false};
const Runner OWNER = {"the owner", 65534, false};
const Runner OWNER_WITHOUT_PROC = {"the owner without /proc", 65534, true};

// Why runner cannot run here, or empty when it can.
std::string runnerProblem(const Runner& runner) {
    if (runner.procHidden && builtWithSanitizers())
        return "a sanitizer's runtime reads /proc, and says so when it is hidden";
    if (runner.procHidden && !shellSucceeds("unshare -m sh -c 'mount -t tmpfs none /proc'"))
        return "cannot hide /proc here";
    return "";
}

// A recording anyone may read, whatever the umask, and its outputs.
Converted readableRecording(const ScopedTempDir& scratch, uint32_t seed) {
    Converted recording = convertedRecording(scratch.path, "rec.gir", 300, seed);
    fs::permissions(recording.recording, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return recording;
}

// A work directory of runner's under a scratch directory anyone may search.
fs::path workDirectory(const ScopedTempDir& scratch, const Runner& runner) {
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    EXPECT_EQ(chown(dir.c_str(), runner.user, runner.user), 0) << std::strerror(errno);
    return dir;
}

// Earlier outputs with ACLs, replaced by runs as root and as their owner:
// each keeps its owner, group and ACL, as cp into its name would, so that
// user 4242 reads the save state as before and the group does not, and
// the SRAM stays closed to 4242 alone.
TEST(NeighbourTest, ReplacedOutputsKeepTheEarlierFilesAcls) {
    std::string problem = aclProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    struct Earlier {
        const char* name;
        const char* grants; // chmod MODE && setfacl -m ...
    };
    const Earlier earlier[] = {
        {"output.gmv", "chmod 0640"},
        {"output.gst", "chmod 0600 output.gst && setfacl -m u:4242:r"},
        {"output.srm", "chmod 0644 output.srm && setfacl -m u:4242:-"},
    };
    for (const Runner& runner : {ROOT, OWNER, OWNER_WITHOUT_PROC}) {
        SCOPED_TRACE(runner.what);
        std::string why = runnerProblem(runner);
        if (!why.empty()) {
            std::printf("skipped %s: %s\n", runner.what, why.c_str());
            continue;
        }
        ScopedTempDir scratch;
        Converted recording = readableRecording(scratch, 15);
        fs::path dir = workDirectory(scratch, runner);
        placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
        unsigned group = runner.user == 0 ? 4240 : runner.user;
        const std::vector<Reader> readers = {
            {"owner", runner.user, runner.user}, {"4242", 4242, 4242}, {"group", 4243, group}, {"other", 4244, 4244}};
        std::map<std::string, std::string> grants;
        std::map<std::string, std::string> readable;
        for (const Earlier& file : earlier) {
            std::string owner = std::to_string(runner.user) + ":" + std::to_string(group);
            if (runScript(dir, "chown " + owner + " " + file.name + " && " + file.grants + " " + file.name) != 0)
                GTEST_SKIP() << "the file system keeps no ACLs";
            grants[file.name] = grantsOf(dir / file.name);
            readable[file.name] = readersOf(dir / file.name, readers);
        }
        ASSERT_EQ(readable["output.gst"], "owner 4242");
        ASSERT_EQ(readable["output.srm"], "owner group other");

        ToolRun run = runTool(dir, {"../rec.gir"}, runner.prefix());
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
        for (const Earlier& file : earlier) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(grantsOf(dir / file.name), grants[file.name]);
            EXPECT_EQ(readersOf(dir / file.name, readers), readable[file.name]);
        }
    }
}

// Earlier outputs of a group their owner is not in (5555): the owner's run
// cannot keep it, and the outputs take the owner's own group, whose members
// then get no more than others had. Those of 5555 lose their grant, as
// they would if the owner had copied the file anew.
TEST(NeighbourTest, AGroupTheRunCannotKeepGainsNothing) {
    std::string problem = aclProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    struct Earlier {
        const char* name;
        const char* grants;
        const char* readersAfter;
    };
    const Earlier earlier[] = {
        {"output.gmv", "chmod 0644", "owner 5555 own-group 4242"},
        {"output.gst", "chmod 0640", "owner"},
        {"output.srm", "chmod 0640 output.srm && setfacl -m u:4242:r", "owner 4242"},
    };
    const std::vector<Reader> readers = {
        {"owner", 65534, 65534}, {"5555", 4243, 5555}, {"own-group", 4244, 65534}, {"4242", 4242, 4242}};
    ScopedTempDir scratch;
    Converted recording = readableRecording(scratch, 16);
    fs::path dir = workDirectory(scratch, OWNER);
    placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
    for (const Earlier& file : earlier) {
        if (runScript(dir, std::string("chown 65534:5555 ") + file.name + " && " + file.grants + " " + file.name) != 0)
            GTEST_SKIP() << "the file system keeps no ACLs";
    }
    ASSERT_EQ(readersOf(dir / "output.srm", readers), "owner 5555 4242");

    ToolRun run = runTool(dir, {"../rec.gir"}, OWNER.prefix());
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
    for (const Earlier& file : earlier) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(readersOf(dir / file.name, readers), file.readersAfter) << grantsOf(dir / file.name);
    }
}

// A directory whose default ACL decides what new files grant: new outputs
// get what a file made there by > gets, named temporary files or not, and
// a replaced output what the earlier file granted, not the default's
// grant to user 4242.
TEST(NeighbourTest, NewOutputsTakeTheDirectorysDefaultAcl) {
    std::string problem = aclProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    struct Case {
        const char* what;
        const char* defaults; // setfacl -d -m ..., or none
        const char* earlier;  // the earlier outputs' mode, or none
        Runner runner;
    };
    const Case cases[] = {
        {"new outputs under the umask alone", nullptr, nullptr, OWNER_WITHOUT_PROC},
        {"new outputs in a private directory", "u::rw,g::-,o::-", nullptr, OWNER_WITHOUT_PROC},
        {"new outputs where 4242 may read", "u::rw,g::-,o::-,u:4242:r", nullptr, OWNER_WITHOUT_PROC},
        {"new outputs where 4242 may read, with /proc", "u::rw,g::-,o::-,u:4242:r", nullptr, OWNER},
        {"earlier outputs of 0640 where 4242 may read", "u::rw,g::r,o::-,u:4242:r", "0640", OWNER_WITHOUT_PROC},
        {"earlier outputs of 0640 where 4242 may read, by root", "u::rw,g::r,o::-,u:4242:r", "0640", ROOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why = runnerProblem(c.runner);
        if (!why.empty()) {
            std::printf("skipped %s: %s\n", c.what, why.c_str());
            continue;
        }
        ScopedTempDir scratch;
        Converted recording = readableRecording(scratch, 17);
        fs::path dir = workDirectory(scratch, c.runner);
        if (c.defaults != nullptr && runScript(dir, std::string("setfacl -d -m ") + c.defaults + " .") != 0)
            GTEST_SKIP() << "the file system keeps no ACLs";
        const std::vector<Reader> readers = {
            {"owner", c.runner.user, c.runner.user}, {"4242", 4242, 4242}, {"other", 4244, 4244}};
        std::string expected;
        std::string expectedReaders;
        if (c.earlier != nullptr) {
            placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
            std::string owner = std::to_string(c.runner.user);
            ASSERT_EQ(runScript(dir, "chown " + owner + ":" + owner + " output.* && setfacl -b output.* && chmod " +
                                         c.earlier + " output.*"),
                      0);
        } else {
            // what the kernel gives a new file of the same user there
            std::string as = c.runner.user == 0 ? "" : NOBODY + " ";
            ASSERT_EQ(runScript(dir, as + "sh -c ': >made'"), 0);
        }
        fs::path like = dir / (c.earlier != nullptr ? "output.gst" : "made");
        expected = grantsOf(like);
        expectedReaders = readersOf(like, readers);
        (void)fs::remove(dir / "made");

        ToolRun run = runTool(dir, {"../rec.gir"}, c.runner.prefix());
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
        for (const char* name : OUTPUT_NAMES) {
            SCOPED_TRACE(name);
            EXPECT_EQ(grantsOf(dir / name), expected);
            EXPECT_EQ(readersOf(dir / name, readers), expectedReaders);
        }
    }
}

// Earlier outputs of user 65534 whose grants change while the run waits at
// its commit, after it wrote the new files and gave them the grants it
// found: narrowed by the run's own user (root, or the owner), or the file
// replaced by another, or removed. The run is held by a lock file the test
// holds, in a directory that user 4245 may write but not list, where every
// run takes that lock file. Each replaced output grants what the file
// under its name granted at the commit, and one whose earlier file went
// what a new file of the run's user gets, as the users' own reads find.
TEST(NeighbourTest, GrantsChangedBeforeTheCommitAreTakenAgain) {
    std::string problem = aclProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    struct Earlier {
        const char* name;
        const char* grants;     // before the run
        const char* changed[2]; // once it waits, by the run's user: root, the owner
    };
    const std::string replace = ": >fresh && chmod 0600 fresh && setfacl -m u:4242:r fresh && mv fresh output.srm";
    const Earlier earlier[] = {
        {"output.gmv", "chmod 0644 output.gmv", {"chmod 0600 output.gmv", "chmod 0600 output.gmv"}},
        {"output.gst",
         "chmod 0640 output.gst && setfacl -m u:4242:r output.gst",
         {"setfacl -m u:4242:- output.gst", "setfacl -m u:4242:- output.gst"}},
        {"output.srm", "chmod 0644 output.srm", {"rm output.srm", replace.c_str()}},
    };
    const std::vector<Reader> readers = {
        {"owner", 65534, 65534}, {"4242", 4242, 4242}, {"group", 4243, 65534}, {"other", 4244, 4244}};
    for (const Runner& runner : {ROOT, OWNER}) {
        SCOPED_TRACE(runner.what);
        ScopedTempDir scratch;
        Converted recording = readableRecording(scratch, 18);
        fs::path dir = workDirectory(scratch, runner);
        if (runScript(dir, "setfacl -m u:4245:wx .") != 0)
            GTEST_SKIP() << "the file system keeps no ACLs";
        placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
        for (const Earlier& file : earlier)
            ASSERT_EQ(runScript(dir, std::string("chown 65534:65534 ") + file.name + " && " + file.grants), 0);
        ASSERT_EQ(readersOf(dir / "output.gst", readers), "owner 4242 group");
        writeFile(dir / ".girconv.lock", {});
        // so that the run's first look finds every earlier file settled,
        // past the clock's tick of their last change
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        std::string as = runner.user == 0 ? "" : NOBODY + " ";
        ScopedTempDir elsewhere;
        // a batch, whose files take their grants before its commit
        fs::copy_file(recording.recording, scratch.path / "output.gir");
        fs::permissions(scratch.path / "output.gir", fs::perms::owner_read | fs::perms::others_read);
        StartedRun run = startScript(scratch.path, "cd work && exec " + as + TOOL + " -d . ../output.gir",
                                     elsewhere.path / "errors");
        bool waits = waitUntil(run, 60, [&] {
            return fileText(run.errors).find("waiting for the run that holds this lock") != std::string::npos;
        });
        std::map<std::string, std::string> grants;
        std::map<std::string, std::string> readable;
        for (const Earlier& file : earlier) {
            EXPECT_EQ(runScript(dir, as + "sh -c " + shellQuote(file.changed[runner.user == 0 ? 0 : 1])), 0)
                << file.name;
            // gone: what the kernel gives a new file of the run's user there
            fs::path like = dir / file.name;
            if (!fs::exists(like)) {
                like = dir / "made";
                EXPECT_EQ(runScript(dir, as + "sh -c ': >made'"), 0);
            }
            grants[file.name] = grantsOf(like);
            readable[file.name] = readersOf(like, readers);
            (void)fs::remove(dir / "made");
        }
        fs::remove(dir / ".girconv.lock");
        int status = finish(run);
        std::string errors =
            std::regex_replace(fileText(run.errors), std::regex("girconv: [^\n]*: waiting for [^\n]*\n"), "");
        ASSERT_TRUE(waits) << "the run did not wait at its commit: " << errors;
        ASSERT_EQ(status, 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
        ASSERT_EQ(readable["output.gst"], "owner group");
        for (const Earlier& file : earlier) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(grantsOf(dir / file.name), grants[file.name]);
            EXPECT_EQ(readersOf(dir / file.name, readers), readable[file.name]);
        }
    }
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
