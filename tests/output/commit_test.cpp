// Faults that meet the step that replaces the outputs (a pipe or a mount
// under an output name, a signal, another run at once, a power loss):
// whatever happens there, the directory ends with every earlier output or
// with the whole new set, and no temporary file.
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
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/printer.h"
#include "faults.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "run/run.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// Runs body(dir) in each FAT or exFAT image that can be mounted here, where
// temporary files have names (no O_TMPFILE), so that what the signal
// handler removes is there to see; returns how many were mounted.
template <typename Body> int onNamedSystems(Body body) {
    int named = 0;
    onFoldingSystems([&](const FoldingSystem& system, const fs::path& scratch) {
        if (makesUnnamedFiles(scratch / "mnt")) {
            std::printf("not run on %s: it makes files without a name\n", system.name);
            return;
        }
        named++;
        body(scratch / "mnt");
    });
    return named;
}

// Earlier outputs in a FUSE image: fusefat keeps a file's old size when it
// is opened to be truncated, so each goes first.
void placeEarlierOutputsAnew(const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        fs::remove(dir / name);
    placeEarlierOutputs(dir, names);
}

// FUSE keeps a file that was removed while open under a hidden name until
// the kernel tells it that the file was closed, after the run ended; it
// then removes it. Waits until it has.
void waitForHiddenFiles(const fs::path& dir) {
    auto hidden = [&] {
        std::vector<std::string> names = listDirectory(dir);
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& name) { return name.rfind(".fuse_hidden", 0) == 0; });
    };
    for (int tries = 0; tries < 1000 && hidden(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The names in dir that only a run's temporary files or copies have.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names = listDirectory(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return !std::regex_match(name, LEFTOVER_NAME); }),
                names.end());
    return names;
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

// Whether the file system at dir swaps two names in one call.
bool swapsNames(const fs::path& dir) {
    writeFile(dir / "swap-a", {});
    writeFile(dir / "swap-b", {});
    bool swapped = syscall(SYS_renameat2, AT_FDCWD, (dir / "swap-a").c_str(), AT_FDCWD, (dir / "swap-b").c_str(),
                           2 /* RENAME_EXCHANGE */) == 0;
    fs::remove(dir / "swap-a");
    fs::remove(dir / "swap-b");
    return swapped;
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
    // SIGPWR and a real-time signal were once outside the caught list
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPWR, SIGRTMIN + 1};
    // refused: strace's options that make a call fail, as a file system
    // that cannot do it would
    auto replaceIn = [&](const fs::path& dir, const std::vector<Case>& cases, const std::string& refused = "") {
        for (int signal : signals) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " at " + c.call + " " + std::to_string(c.count) + " " +
                             refused);
                fs::create_directory(dir);
                placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
                std::string inject = "inject=" + std::string(c.call) + ":signal=" + std::to_string(signal) +
                                     ":when=" + std::to_string(c.count);
                int status = runScript(dir, "ulimit -c 0; export ASAN_OPTIONS=detect_leaks=0; strace -qq -o "
                                            "/dev/null -e trace=" +
                                                std::string(c.call) + ",renameat2 -e " + inject + " " + refused + " " +
                                                TOOL + " " + shellQuote(recording.recording.string()));
                EXPECT_EQ(status, 128 + signal);
                EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
                fs::remove_all(dir);
            }
        }
    };
    // the save state and SRAM swap names with their earlier files, which
    // then go; the movie, last, renames over its own
    replaceIn(scratch.path / "work",
              {{"linkat", 1}, {"renameat2", 1}, {"renameat2", 2}, {"renameat", 1}, {"unlinkat", 1}, {"unlinkat", 2}});
    // where the file system will not swap, the earlier save state and SRAM
    // get second names: five links, three renames
    replaceIn(scratch.path / "work", {{"linkat", 2}, {"linkat", 5}, {"renameat", 1}, {"renameat", 3}},
              "-e inject=renameat2:error=EINVAL");
    // without hard links (nor swaps) each earlier file but the movie's is
    // moved aside by a rename of its own: five renames, then the copies'
    // removal. A FUSE file system that swaps names (trixie's exfat-fuse)
    // is made to refuse, as the others do.
    onNamedSystems([&](const fs::path& mount) {
        std::vector<Case> cases = {{"linkat", 1},   {"renameat", 1}, {"renameat", 4},
                                   {"renameat", 5}, {"unlinkat", 1}, {"unlinkat", 2}};
        bool swaps = swapsNames(mount);
        if (!swaps)
            cases.insert(cases.begin(), {"renameat2", 1});
        replaceIn(mount / "work", cases, swaps ? "-e inject=renameat2:error=EINVAL" : "");
    });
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
// run's whole set, because the runs take turns replacing. The test holds
// the directory's lock until both runs have written their whole sets and
// wait at the commit, so that they surely meet there.
void runPairs(const std::string& launch, uint32_t frames, int rounds) {
    ScopedTempDir scratch;
    Converted a = convertedRecording(scratch.path, "a.gir", frames, 3);
    Converted b = convertedRecording(scratch.path, "b.gir", frames + frames / 4, 4);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    auto sizes = [](const Converted& set) {
        std::vector<long long> each;
        for (const auto& [name, content] : set.outputs)
            each.push_back(static_cast<long long>(content.size()));
        std::sort(each.begin(), each.end());
        return each;
    };
    const std::vector<long long> whole[] = {sizes(a), sizes(b)};
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("pair " + std::to_string(round));
        int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        StartedRun first = startScript(dir, launch + TOOL + " ../a.gir", scratch.path / "errors-a");
        StartedRun second = startScript(dir, launch + TOOL + " ../b.gir", scratch.path / "errors-b");
        bool met = waitUntil(first, 120, [&] {
            int waiting = 0;
            for (const auto& [pid, open] : filesOpenIn(dir))
                waiting |= open == whole[0] ? 1 : open == whole[1] ? 2 : 0;
            return waiting == 3;
        });
        (void)flock(lock, LOCK_UN);
        (void)close(lock);
        int firstStatus = finish(first);
        int secondStatus = finish(second);
        ASSERT_TRUE(met) << "the runs did not both wait at the commit";
        ASSERT_EQ(firstStatus, 0) << fileText(first.errors);
        ASSERT_EQ(secondStatus, 0) << fileText(second.errors);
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

// Each recording's outputs in dir are its earlier set or its whole new one,
// and nothing else is there: no temporary file, copy or lock file.
void expectEachSetWhole(const fs::path& dir, const std::vector<std::string>& recordings, const Snapshot& earlier,
                        const Snapshot& expected) {
    Snapshot after = snapshot(dir);
    EXPECT_EQ(after.size(), earlier.size()) << describe(after);
    for (const std::string& name : recordings) {
        std::string stem = name.substr(0, name.rfind('.'));
        bool old = true, whole = true;
        for (const char* extension : {".gmv", ".gst", ".srm"}) {
            old = old && after[stem + extension] == earlier.at(stem + extension);
            whole = whole && after[stem + extension] == expected.at(stem + extension);
        }
        EXPECT_TRUE(old || whole) << stem << ": a mix of its earlier and new outputs";
    }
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
    int ended = 0;
    const fs::perms listable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        fs::perms mode;
        bool noSync; // the earlier files swapped out are left to the removers
        const char* jobs = "-j8";
    };
    // a directory others may write but not list is locked by a lock file,
    // which must not be left either; with two workers the groups are small
    // enough that one is synced while the next is written
    const Case cases[] = {{listable, false},
                          {fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                               fs::perms::others_write | fs::perms::others_exec,
                           false},
                          {listable, true},
                          {listable, false, "-j2"}};
    for (const Case& c : cases) {
        fs::perms mode = c.mode;
        fs::permissions(dir, mode);
        std::vector<std::string> runArgs = args;
        runArgs[0] = c.jobs;
        if (c.noSync)
            runArgs.insert(runArgs.begin(), "--no-sync");
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(runTool(dir, runArgs).status, 0);
        double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            for (double share : {0.1, 0.3, 0.5, 0.7, 0.9}) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(share * duration) +
                             " s, mode " + std::to_string(int(mode)) + (c.noSync ? ", --no-sync " : " ") + c.jobs);
                for (const std::string& name : listDirectory(dir))
                    fs::remove(dir / name);
                for (const std::string& name : recordings) {
                    std::string stem = name.substr(0, name.rfind('.'));
                    placeEarlierOutputs(dir, {stem + ".gmv", stem + ".gst", stem + ".srm"});
                }
                Snapshot earlier = snapshot(dir);
                ToolRun run =
                    runTool(dir, runArgs,
                            "ulimit -c 0; " + through("timeout --preserve-status -s " + std::to_string(signal) + " " +
                                                      std::to_string(share * duration)));
                ASSERT_TRUE(run.status == 0 || run.status == 128 + signal) << run.status << ": " << run.errors;
                ended += run.status != 0;
                expectEachSetWhole(dir, recordings, earlier, expected);
            }
        }
    }
    EXPECT_GT(ended, 0) << "every batch ended before its signal";
    RecordProperty("ended_by_signal", ended);

    // Where temporary files have names, many sets' files wait at once for
    // the handler to remove them: each batch is ended once it has shown
    // its first, its 30th or its 75th temporary file.
    std::vector<std::string> some(recordings.begin(), recordings.begin() + 40);
    std::vector<std::string> someArgs(args.begin(), args.begin() + 3);
    for (const std::string& name : some)
        someArgs.push_back((scratch.path / name).string());
    onNamedSystems([&](const fs::path& mount) {
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            for (std::size_t shown : {1, 30, 75}) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " once " + std::to_string(shown) +
                             " temporary files showed");
                for (const std::string& name : listDirectory(mount))
                    fs::remove(mount / name);
                for (const std::string& name : some) {
                    std::string stem = name.substr(0, name.rfind('.'));
                    placeEarlierOutputsAnew(mount, {stem + ".gmv", stem + ".gst", stem + ".srm"});
                }
                Snapshot earlier = snapshot(mount);
                StartedRun run = startTool(mount, someArgs, scratch.path / "errors");
                std::set<std::string> seen;
                bool reached = waitUntil(run, 120, [&] {
                    for (const std::string& name : leftovers(mount))
                        seen.insert(name);
                    return seen.size() >= shown;
                });
                (void)kill(run.pid, signal);
                int status = finish(run);
                waitForHiddenFiles(mount);
                EXPECT_TRUE(reached) << seen.size() << " temporary files showed";
                EXPECT_TRUE(status == 0 || status == 128 + signal) << status << ": " << fileText(run.errors);
                expectEachSetWhole(mount, some, earlier, expected);
            }
        }
    });
}

// Sends signal to every thread of process pid at once, as threads that
// crash or abort together meet it; how many were sent to.
int signalEveryThread(pid_t pid, int signal) {
    std::vector<pid_t> threads;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        threads.push_back(pid_t(std::stol(task.path().filename().string())));
    int sent = 0;
    for (pid_t thread : threads)
        sent += syscall(SYS_tgkill, pid, thread, signal) == 0;
    return sent;
}

// A crash in several threads at once, where temporary files have names:
// one handler removes them all while the others wait, so none is left.
TEST(CommitTest, CrashInEveryThreadLeavesNoTemporaryFile) {
    if (builtWithSanitizers())
        GTEST_SKIP() << "a sanitizer's handler takes the crash signals, and hangs when several come at once";
    ScopedTempDir scratch;
    std::vector<std::string> recordings;
    std::vector<std::string> args = {"-j8", "-d", "."};
    for (uint32_t i = 0; i < 40; i++) {
        std::string name = "take-" + std::to_string(i) + ".gir";
        writeFile(scratch.path / name, recordingWith(5000 + 100 * i, 3000, 500));
        recordings.push_back(name);
        args.push_back((scratch.path / name).string());
    }
    Snapshot expected = singleRuns(scratch.path, recordings);
    int mounted = onNamedSystems([&](const fs::path& mount) {
        for (std::size_t shown : {1, 20, 40}) {
            SCOPED_TRACE("every thread sent SIGSEGV once " + std::to_string(shown) + " temporary files showed");
            for (const std::string& name : listDirectory(mount))
                fs::remove(mount / name);
            for (const std::string& name : recordings) {
                std::string stem = name.substr(0, name.rfind('.'));
                placeEarlierOutputsAnew(mount, {stem + ".gmv", stem + ".gst", stem + ".srm"});
            }
            Snapshot earlier = snapshot(mount);
            StartedRun run = startTool(mount, args, scratch.path / "errors");
            std::set<std::string> seen;
            bool reached = waitUntil(run, 120, [&] {
                for (const std::string& name : leftovers(mount))
                    seen.insert(name);
                return seen.size() >= shown;
            });
            int sent = stillRunning(run) ? signalEveryThread(run.pid, SIGSEGV) : 0;
            int status = finish(run);
            waitForHiddenFiles(mount);
            EXPECT_TRUE(reached) << seen.size() << " temporary files showed";
            // the first crash may end the process before the other threads
            // are sent theirs, so one signal sent is a crash too
            EXPECT_TRUE(status == 0 || (sent >= 1 && status == 128 + SIGSEGV))
                << status << ": " << fileText(run.errors);
            expectEachSetWhole(mount, recordings, earlier, expected);
        }
    });
    if (mounted == 0)
        GTEST_SKIP() << "no file system with named temporary files can be mounted here";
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

    // Where temporary files have names, the handler has them to remove:
    // each signal comes as soon as the run's first one shows.
    fs::path recording = scratch.path / "rec.gir";
    onNamedSystems([&](const fs::path& mount) {
        ToolRun complete = runTool(mount, {recording.string()});
        ASSERT_EQ(complete.status, 0) << complete.errors;
        Snapshot named = snapshot(mount);
        int endedThere = 0;
        for (int signal : signals) {
            bool crash = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
            if (crash && builtWithSanitizers())
                continue;
            SCOPED_TRACE(strsignal(signal));
            placeEarlierOutputsAnew(mount, {"output.gmv", "output.gst", "output.srm"});
            Snapshot earlier = snapshot(mount);
            StartedRun run = startTool(mount, {recording.string()}, scratch.path / "errors");
            bool shown = waitUntil(run, 60, [&] { return !leftovers(mount).empty(); });
            (void)kill(run.pid, signal);
            int status = finish(run);
            waitForHiddenFiles(mount);
            EXPECT_TRUE(shown) << "no temporary file showed: " << status << ": " << fileText(run.errors);
            ASSERT_TRUE(status == 0 || status == 128 + signal) << status << ": " << fileText(run.errors);
            endedThere += status != 0;
            Snapshot after = snapshot(mount);
            EXPECT_TRUE(after == earlier || after == named) << describe(after);
        }
        EXPECT_GT(endedThere, 0) << "every run ended before its signal";
    });
}

// The same without a mount: the file calls' table makes the file system one
// without unnamed files, and a child of this process converts through it.
// The signal comes from outside as the first temporary file shows, or from
// within a call: as a file is made, when signals wait until it is marked
// for removal, and as the files are synced before the commit.
namespace named {

enum Moment { FIRST_FILE_SHOWS, SECOND_FILE_MADE, FILES_SYNCED };
Moment moment;
int ending;
int creates;

int createUnnamed(const Folder&, intptr_t&) {
    return ENOTSUP;
}
int create(const Folder& folder, const std::string& name, bool privately, intptr_t& file) {
    int result = OUTPUT_SET_SYSTEM_CALLS.create(folder, name, privately, file);
    if (moment == SECOND_FILE_MADE && ++creates == 2)
        (void)raise(ending);
    return result;
}
// the files are synced each, or their file system once
int sync(intptr_t file) {
    if (moment == FILES_SYNCED)
        (void)raise(ending);
    return OUTPUT_SET_SYSTEM_CALLS.sync(file);
}
int syncFileSystem(intptr_t file) {
    if (moment == FILES_SYNCED)
        (void)raise(ending);
    return OUTPUT_SET_SYSTEM_CALLS.syncFileSystem(file);
}

OutputSetCalls calls() {
    OutputSetCalls table = OUTPUT_SET_SYSTEM_CALLS;
    table.createUnnamed = createUnnamed;
    table.create = create;
    table.sync = sync;
    table.syncFileSystem = syncFileSystem;
    return table;
}

} // namespace named

TEST(CommitTest, EndingSignalsRemoveNamedTemporaryFilesInProcess) {
    ScopedTempDir scratch;
    fs::path recording = scratch.path / "rec.gir";
    writeFile(recording, recordingWith(4000000, 100000, 8192));
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    const OutputSetCalls table = named::calls();
    struct Case {
        const char* what;
        named::Moment moment;
    };
    const Case cases[] = {{"the first temporary file shows", named::FIRST_FILE_SHOWS},
                          {"the second file is made", named::SECOND_FILE_MADE},
                          {"the files are synced", named::FILES_SYNCED}};
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM, SIGPWR, SIGRTMIN}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " as " + c.what);
            placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
            Snapshot earlier = snapshot(dir);
            named::moment = c.moment;
            named::ending = signal;
            named::creates = 0;
            std::fflush(nullptr);
            StartedRun run;
            run.pid = fork();
            ASSERT_GE(run.pid, 0);
            if (run.pid == 0) {
                struct rlimit none {};
                (void)setrlimit(RLIMIT_CORE, &none);
                resetInterruptSignals();
                ConversionSettings settings;
                settings.recording = recording.string();
                MessageLog log = printingLog();
                int status = chdir(dir.c_str()) == 0 ? convertRecording(settings, log, table) : 126;
                _exit(status);
            }
            bool shown =
                c.moment != named::FIRST_FILE_SHOWS || waitUntil(run, 60, [&] { return !leftovers(dir).empty(); });
            if (c.moment == named::FIRST_FILE_SHOWS)
                (void)kill(run.pid, signal);
            int status = finish(run);
            EXPECT_TRUE(shown) << "no temporary file showed";
            EXPECT_EQ(status, 128 + signal);
            expectUnchanged(earlier, dir);
        }
    }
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

// A command put before the tool that slows each rename it makes by 20 ms,
// holding its commit open; empty where strace cannot.
std::string slowingRenames() {
    const std::string slowed = "env ASAN_OPTIONS=detect_leaks=0 strace -qq -f -o /dev/null "
                               "-e trace=renameat,renameat2 -e inject=renameat,renameat2:delay_enter=20000 ";
    return shellSucceeds(slowed + "true") ? slowed : "";
}

// The sizes of a set's outputs, sorted, as filesOpenIn tells a run that
// holds them all.
std::vector<long long> sizesOf(const Converted& set) {
    std::vector<long long> sizes;
    for (const auto& [name, content] : set.outputs)
        sizes.push_back(static_cast<long long>(content.size()));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Starts runs[i] (a shell command run in dir, converting sets[i]) all at
// once, rounds times, while the test holds the flock of each of spellings
// (one directory, each as a run names it) and the directory's lock file, so
// that every run has its whole set written and waits at the commit; then
// lets them all go at once. Each ends saying no more than that it waited,
// with one run's whole set in place, and no lock file.
void runHeldTogether(const fs::path& dir, const std::vector<std::string>& spellings,
                     const std::vector<std::string>& runs, const std::vector<Converted>& sets, int rounds) {
    std::vector<std::vector<long long>> whole;
    for (const Converted& set : sets)
        whole.push_back(sizesOf(set));
    ScopedTempDir errors;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int> held;
        for (const std::string& spelling : spellings) {
            held.push_back(open((dir / spelling).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(held.back(), 0);
            ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
        }
        writeFile(dir / spellings[0] / ".girconv.lock", {});
        std::vector<StartedRun> started;
        for (std::size_t i = 0; i < runs.size(); i++)
            started.push_back(startScript(dir, runs[i], errors.path / std::to_string(i)));
        bool met = waitUntil(started[0], 120, [&] {
            std::size_t waiting = 0;
            for (const std::string& spelling : spellings) {
                for (const auto& [pid, open] : filesOpenIn(dir / spelling))
                    waiting += std::count(whole.begin(), whole.end(), open) > 0 ? 1 : 0;
            }
            return waiting == runs.size();
        });
        fs::remove(dir / spellings[0] / ".girconv.lock");
        for (int lock : held)
            (void)close(lock);
        for (std::size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(finish(started[i]), 0) << fileText(started[i].errors);
            // held past a second, a run says that it waits, and nothing else
            std::regex waits("girconv: [^\n]*: waiting for [^\n]*\n");
            EXPECT_EQ(std::regex_replace(fileText(started[i].errors), waits, ""), "");
        }
        ASSERT_TRUE(met) << "the runs did not all wait at the commit";
        Snapshot after = snapshot(dir / spellings[0]);
        bool one = std::any_of(sets.begin(), sets.end(), [&](const Converted& set) { return after == set.outputs; });
        ASSERT_TRUE(one) << "no run's whole set:" << describe(after);
    }
}

// A directory whose write an ACL grants (0755 with u:65534:wx, so that
// the mode reads 0775): user 65534 cannot list it, and takes its turn by
// the lock file alone; root's runs must take that lock file too. Each round
// user 65534's run waits at its commit for the lock file the test holds,
// root's run starts with its renames slowed, and the lock file is let go
// once root's first rename has landed (or root waits too), so that the
// unslowed commit falls inside the slowed one wherever the two do not
// exclude each other. Every round ends with one run's whole set.
TEST(CommitTest, DirectoryWrittenByAnAclGrantStillLocks) {
    std::string problem = otherUserRunProblem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    if (!shellSucceeds("setfacl -m u:65534:wx " + shellQuote(dir.string())))
        GTEST_SKIP() << "setfacl is missing or the file system keeps no ACLs";
    std::string slowed = slowingRenames();
    if (slowed.empty())
        GTEST_SKIP() << "strace is missing or cannot delay a call here";
    const std::vector<std::string> names = {"output.gmv", "output.gst", "output.srm"};
    // root's run, slowed, and the other user's
    std::vector<Converted> sets;
    for (int i = 0; i < 2; i++) {
        sets.push_back(convertedRecording(scratch.path, "r" + std::to_string(i) + ".gir", 2000 + 300 * uint32_t(i),
                                          50 + uint32_t(i)));
        fs::permissions(sets.back().recording, fs::perms::owner_read | fs::perms::others_read);
    }
    const std::string rootRun = "cd work && exec " + slowed + TOOL + " ../r0.gir";
    const std::string otherRun = "cd work && exec " + NOBODY + " " + TOOL + " ../r1.gir";
    auto holdsItsSet = [&](const std::vector<long long>& set) {
        auto open = filesOpenIn(dir);
        return std::any_of(open.begin(), open.end(), [&](const auto& files) { return files.second == set; });
    };
    auto rootRenamed = [&] {
        for (const std::string& name : names) {
            struct stat status {};
            if (stat((dir / name).c_str(), &status) == 0 &&
                static_cast<std::size_t>(status.st_size) == sets[0].outputs.at(name).size())
                return true;
        }
        return false;
    };
    ScopedTempDir errors;
    const int rounds = 20;
    int mixed = 0;
    Snapshot firstMixed;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const std::string& name : listDirectory(dir))
            fs::remove(dir / name);
        placeEarlierOutputs(dir, names);
        writeFile(dir / ".girconv.lock", {});
        StartedRun other = startScript(scratch.path, otherRun, errors.path / "other");
        bool otherWaits = waitUntil(other, 60, [&] { return holdsItsSet(sizesOf(sets[1])); });
        StartedRun root = startScript(scratch.path, rootRun, errors.path / "root");
        // root's commit under way, or root held past any commit's length
        std::chrono::steady_clock::time_point heldSince{};
        bool met = waitUntil(root, 60, [&] {
            if (rootRenamed())
                return true;
            if (!holdsItsSet(sizesOf(sets[0])))
                return false;
            auto now = std::chrono::steady_clock::now();
            if (heldSince == std::chrono::steady_clock::time_point{})
                heldSince = now;
            return now - heldSince > std::chrono::milliseconds(200);
        });
        fs::remove(dir / ".girconv.lock");
        for (StartedRun* run : {&other, &root}) {
            EXPECT_EQ(finish(*run), 0) << fileText(run->errors);
            // held past a second, a run says that it waits, and nothing else
            std::regex waits("girconv: [^\n]*: waiting for [^\n]*\n");
            EXPECT_EQ(std::regex_replace(fileText(run->errors), waits, ""), "");
        }
        ASSERT_TRUE(otherWaits) << "user 65534's run did not wait at its commit";
        ASSERT_TRUE(met) << "root's run neither committed nor waited at its commit";
        Snapshot after = snapshot(dir);
        if (after != sets[0].outputs && after != sets[1].outputs && mixed++ == 0)
            firstMixed = after;
    }
    std::string whose;
    for (const auto& [name, content] : firstMixed) {
        auto from = [&](const Converted& set) {
            return set.outputs.count(name) > 0 && set.outputs.at(name) == content;
        };
        const char* run = from(sets[0]) ? "root's" : from(sets[1]) ? "65534's" : "neither run's";
        whose += " " + name + " (" + run + ")";
    }
    EXPECT_EQ(mixed, 0) << mixed << " of " << rounds << " rounds left no run's whole set, the first:" << whose;
}

// Two spellings of one directory on a FUSE image, which gives each its own
// inode, so that their flocks exclude nothing: runs into each at once,
// their renames slowed, still leave one run's whole set.
TEST(CommitTest, SpellingsOfOneDirectoryLockAsOne) {
    std::string slowed = slowingRenames();
    if (slowed.empty())
        GTEST_SKIP() << "strace is missing or cannot delay a call here";
    // fusefat's daemon itself mangles names made at once through two
    // spellings (output.gst.gi), locked or not: exFAT alone tells the locks'
    const FoldingSystem& system = FOLDING_SYSTEMS[1];
    ScopedTempDir image;
    MountedSystem held;
    std::string problem = mountFoldingSystem(system, image.path, held);
    if (!problem.empty())
        GTEST_SKIP() << system.name << ": " << problem;
    ScopedTempDir scratch;
    std::vector<Converted> sets;
    std::vector<std::string> runs;
    for (int i = 0; i < 4; i++) {
        sets.push_back(convertedRecording(scratch.path, "r" + std::to_string(i) + ".gir", 2000 + 300 * uint32_t(i),
                                          40 + uint32_t(i)));
        runs.push_back(std::string("cd ") + (i % 2 == 0 ? "Out" : "out") + " && exec " + slowed + TOOL + " " +
                       shellQuote(sets.back().recording.string()));
    }
    fs::path dir = image.path / "mnt";
    fs::create_directory(dir / "Out");
    runHeldTogether(dir, {"Out", "out"}, runs, sets, 10);
}

// Root without CAP_DAC_READ_SEARCH and without /proc, as in a chroot in a
// container: the kernel refuses to link a file by its handle, so the run
// makes named temporary files and replaces the earlier set.
TEST(CommitTest, UnnamedFilesThatCannotBeNamedGiveWayToNamedOnes) {
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping a capability and hiding /proc need root";
    if (builtWithSanitizers())
        GTEST_SKIP() << "a sanitizer's runtime reads /proc, and says so when it is hidden";
    const std::string without = "unshare -m sh -c 'mount -t tmpfs none /proc && exec setpriv "
                                "--bounding-set=-dac_read_search --inh-caps=-dac_read_search \"$0\" \"$@\"' ";
    if (!shellSucceeds(without + TOOL + " --version"))
        GTEST_SKIP() << "cannot hide /proc and drop CAP_DAC_READ_SEARCH here, or the tool cannot run so";
    ScopedTempDir scratch;
    Converted recording = convertedRecording(scratch.path, "rec.gir", 300, 14);
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    if (!makesUnnamedFiles(dir))
        GTEST_SKIP() << "the file system makes no files without a name";
    placeEarlierOutputs(dir, {"output.gmv", "output.gst", "output.srm"});
    ToolRun run = runTool(dir, {"../rec.gir"}, through(without));
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(snapshot(dir) == recording.outputs) << describe(snapshot(dir));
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

// Why a fresh ext4 cannot be loop-mounted here, or empty when it can.
std::string loopExt4Problem() {
    if (geteuid() != 0)
        return "loop mounts need root";
    for (const char* tool : {"mkfs.ext4", "unshare", "losetup"})
        if (!shellSucceeds(std::string("command -v ") + tool))
            return std::string(tool) + " is missing";
    return mountProblem("true");
}

// Why a file system cannot be stopped here, or empty when it can.
std::string powerLossProblem() {
    if (!shellSucceeds("command -v xfs_io"))
        return "xfs_io is missing";
    return loopExt4Problem();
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

// An ext4 image that turns read-only under a batch, as errors=remount-ro
// makes it on an error of the disk (made here through the file system's
// trigger_fs_error), once the batch's first copy of an earlier output
// (swapped to a .tmp name, or linked as a .bak) is in place: in round
// after round, every copy or temporary file the batch leaves is named in
// a message, and the status says whether any failed.
// A link the file system refuses half-way can leave a name that its
// listing shows and no look-up finds: only some rounds meet one.
TEST(CommitTest, FileSystemTurnedReadOnlyMidBatchNamesEveryFileLeft) {
    std::string problem = loopExt4Problem();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    std::string args;
    for (uint32_t i = 0; i < 200; i++) {
        std::string name = "r" + std::to_string(i) + ".gir";
        writeFile(scratch.path / name, recordingWith(20 + i, 64, 32));
        args += " " + shellQuote((scratch.path / name).string());
    }
    // out/ holds an earlier set of every recording, so that each set keeps
    // copies; a round where the batch ends before its first copy is made
    // still counts, with nothing turned read-only. With two workers, the
    // second of the two groups is synced while the first goes in place.
    for (const char* jobs : {"", " -j2"}) {
        SCOPED_TRACE(std::string("girconv") + jobs);
        const std::string round =
            "dev=$(losetup -f --show disk.img) || exit 99; mkfs.ext4 -q -F \"$dev\" >/dev/null && "
            "mount -o errors=remount-ro \"$dev\" mnt || exit 99; "
            "trigger=/sys/fs/ext4/${dev#/dev/}/trigger_fs_error; [ -w \"$trigger\" ] || exit 98; "
            "mkdir mnt/out && for i in $(seq 0 199); do for e in gmv gst srm; do echo earlier >mnt/out/r$i.$e; "
            "done; done && sync || exit 99; "
            "(cd mnt/out && exec " +
            TOOL + jobs + " -d ." + args +
            " 2>../../errors) & batch=$!; "
            "until ls mnt/out | grep -qE '\\.(bak|tmp)$' || ! kill -0 $batch 2>/dev/null; do :; done; "
            "echo 1 >\"$trigger\"; wait $batch; status=$?; "
            "ls mnt/out | grep -E '\\.girconv-[0-9a-f]{8}\\.(tmp|bak)$' >left; "
            "[ -s left ] && stranding=$((stranding + 1)); "
            "while read -r file; do grep -qF \"$file:\" errors || echo \"round $r: $file is not named\"; done <left; "
            "tail -n 1 errors | grep -q ' 0 failed$'; [ $? -ne $status ] && echo \"round $r: status $status\"; "
            "umount mnt; losetup -d \"$dev\"; ";
        const std::string script = "truncate -s 64M disk.img && mkdir mnt || exit 99; stranding=0; "
                                   "for r in $(seq 1 50); do " +
                                   round + "done >../report; echo $stranding >../stranding";
        fs::path disk = scratch.path / (*jobs != 0 ? "disk-j2" : "disk");
        fs::create_directory(disk);
        int status = runScript(disk, "unshare -m sh -c " + shellQuote(script));
        if (status == 99 || status == 98)
            GTEST_SKIP() << (status == 98 ? "ext4 here cannot be made to turn read-only (no trigger_fs_error)"
                                          : "cannot make a loop-mounted ext4 here");
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fileText(scratch.path / "report"), "");
        // most rounds leave copies, named, that the read-only disk keeps
        EXPECT_GT(std::stoi(fileText(scratch.path / "stranding")), 10);
    }
}

// The same where the disk turns read-only while the batch asks, with a
// file of its own, whether its directory folds case (two recordings
// whose outputs differ by case alone): the removal of that file, held
// back by strace until the disk has turned, fails, and is told.
TEST(CommitTest, FileSystemTurnedReadOnlyUnderTheCaseProbeNamesIt) {
    std::string problem = loopExt4Problem();
    if (problem.empty() && !shellSucceeds("command -v strace"))
        problem = "strace is missing";
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ScopedTempDir scratch;
    fs::create_directories(scratch.path / "a");
    fs::create_directories(scratch.path / "b");
    writeFile(scratch.path / "a" / "take.gir", recordingWith(100, 200, 100));
    writeFile(scratch.path / "b" / "TAKE.gir", recordingWith(120, 200, 100));
    const std::string script =
        "truncate -s 16M disk.img && dev=$(losetup -f --show disk.img) || exit 99; "
        "mkfs.ext4 -q -F \"$dev\" >/dev/null && mount -o errors=remount-ro \"$dev\" mnt && mkdir mnt/out || "
        "exit 99; trigger=/sys/fs/ext4/${dev#/dev/}/trigger_fs_error; [ -w \"$trigger\" ] || exit 98; "
        "export ASAN_OPTIONS=detect_leaks=0; strace -f -qq -o /dev/null -e trace=unlinkat "
        "-e inject=unlinkat:delay_enter=2000000:when=1 " +
        TOOL +
        " -d mnt/out ../a/take.gir ../b/TAKE.gir 2>../errors & batch=$!; "
        "until ls -A mnt/out | grep -q girconv || ! kill -0 $batch 2>/dev/null; do :; done; "
        "echo 1 >\"$trigger\"; wait $batch; status=$?; ls -A mnt/out >../left; "
        "umount mnt; losetup -d \"$dev\"; exit $status";
    fs::create_directory(scratch.path / "disk");
    fs::create_directory(scratch.path / "disk" / "mnt");
    int status = runScript(scratch.path / "disk", "unshare -m sh -c " + shellQuote(script));
    if (status == 99 || status == 98)
        GTEST_SKIP() << (status == 98 ? "ext4 here cannot be made to turn read-only (no trigger_fs_error)"
                                      : "cannot make a loop-mounted ext4 here");
    EXPECT_EQ(status, 1);
    std::string errors = fileText(scratch.path / "errors");
    std::string left = fileText(scratch.path / "left");
    EXPECT_TRUE(std::regex_search(left, std::regex(R"(^\.girconv-[0-9a-f]{8}\.tmp$)", std::regex::multiline))) << left;
    for (std::size_t start = 0, end = 0; start < left.size(); start = end + 1) {
        end = left.find('\n', start);
        std::string name = left.substr(start, end - start);
        EXPECT_NE(errors.find("/" + name + ": "), std::string::npos) << name << " is not named:\n" << errors;
    }
}

} // namespace
#endif
