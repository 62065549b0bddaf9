// What the fault tests share: recordings with both blocks, the earlier
// outputs a run must keep, snapshots of a directory to compare, and ways to
// make a fault as a user meets it (a mount, another user, a kernel setting,
// a run started and signalled at a moment of its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "fixture.h"
#include "tool_run.h"

inline const char* const OUTPUT_NAMES[] = {"output.gmv", "output.gst", "output.srm"};

// The outputs' names as a run without -o gives them, or as -o STEM does.
std::vector<std::string> outputNames(const char* stem);
std::vector<std::string> toolArgs(const char* stem, const std::string& recording);

// Earlier outputs, unlike anything a run writes.
void placeEarlierOutputs(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Every entry of dir, a file as its bytes and a directory as what it holds.
using Snapshot = std::map<std::string, std::string>;

std::string fileText(const std::filesystem::path& path);
Snapshot snapshot(const std::filesystem::path& dir);
std::string describe(const Snapshot& entries);

// A failed run: status 1 and one line that names the file and ends with the
// system's reason.
void expectFailure(const ToolRun& run, const std::string& file, int reason);

// Earlier outputs byte for byte, nothing new under an output name, no
// temporary file: the directory is as it was.
void expectUnchanged(const Snapshot& before, const std::filesystem::path& dir);

// Converts each recording (a name in base) alone into a directory of its
// own and gives the outputs by name, as a batch names them.
Snapshot singleRuns(const std::filesystem::path& base, const std::vector<std::string>& recordings);

#ifndef _WIN32
// A temporary file's name, or an earlier output's copy's, in its long or
// short form: what a run must never leave unless killed.
inline const std::regex LEFTOVER_NAME(R"(.*\.girconv-[0-9a-f]{8}\.(tmp|bak))");

// A recording with both blocks and random 3-byte frames.
Bytes recordingWith(uint32_t frames, uint32_t saveStateSize, uint32_t sramSize);

// A runTool prefix that runs the tool under a wrapping command, e.g.
// "timeout 5": the function drops the "exec" that runTool puts first.
std::string through(const std::string& wrapper);

bool shellSucceeds(const std::string& command);

// Why mounts cannot be made here, or empty when they can: tries script in a
// private mount namespace on a scratch directory ($1).
std::string mountProblem(const std::string& script);

// Runs a command as user 65534, who owns nothing here.
inline const std::string NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// Why runs as another user cannot be made here, or empty when they can.
std::string otherUserProblem();
// The same for runs of the built tool as that user, which also need it to
// reach the build (not in a clone under /root).
std::string otherUserRunProblem();

inline const std::string TOOL = shellQuote(GIRCONV_BINARY);

// Runs the tool from a child process of this one, whose waited-for
// descendants are then the run's alone: their peak resident set is the run's.
struct MeasuredRun {
    ToolRun run;
    long peakKib = -1;
};
MeasuredRun runMeasured(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::string& prefix);

// Whether the file system of dir makes files without a name (O_TMPFILE),
// which a killed run cannot leave behind.
bool makesUnnamedFiles(const std::filesystem::path& dir);

bool builtWithSanitizers();

// A recording with both blocks, and the outputs a complete conversion of
// it leaves.
struct Converted {
    std::filesystem::path recording;
    Snapshot outputs;
};
Converted convertedRecording(const std::filesystem::path& base, const std::string& name, uint32_t frames,
                             uint32_t seed);

// A shell starts its background jobs with SIGINT and SIGQUIT ignored, which
// a run then keeps ignoring; a user at a terminal has them as the system
// set them. A run the tests signal starts from there.
void resetInterruptSignals();

// A run of the built tool, started and not yet waited for, so that a test
// can signal it at a moment the run itself reaches. Its standard error goes
// to the file errors; a core dump is never made.
struct StartedRun {
    pid_t pid = -1;
    std::filesystem::path errors;
};
StartedRun startTool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const std::filesystem::path& errors);
// The same for a shell script, run by sh in dir.
StartedRun startScript(const std::filesystem::path& dir, const std::string& script,
                       const std::filesystem::path& errors);
// Whether the run goes on; once it has ended it stays to be waited for.
bool stillRunning(const StartedRun& run);
// Waits for the run: its exit status, 128 + N when signal N ended it.
int finish(const StartedRun& run);
// Polls until done() or the run ends or seconds pass; whether done() held.
template <typename Done> bool waitUntil(const StartedRun& run, double seconds, Done done);

// The sizes of the files in dir the process holds open, named or not.
std::vector<long long> sizesOfFilesOpenIn(pid_t pid, const std::filesystem::path& dir);
// The same for every process that holds any, sorted, by process.
std::map<pid_t, std::vector<long long>> filesOpenIn(const std::filesystem::path& dir);

// A file system that finds a name in any case and makes no file without a
// name, mounted through FUSE as a user plugs in a stick; each gives a file
// another inode number under each spelling. fusefat takes ASCII names only.
struct FoldingSystem {
    const char* name;
    std::vector<std::string> tools;
    const char* mount; // in the scratch directory: makes fs.img and mounts it on mnt
    const char* unmount;
    bool unicode;
};

// hard_remove: a file removed while open goes at once, as on a disk, not
// under a hidden name until it is closed
inline const FoldingSystem FOLDING_SYSTEMS[] = {
    {"FAT, fusefat",
     {"fusefat", "mkfs.fat", "fusermount"},
     // fusefat exits 0 even when it cannot mount
     "truncate -s 96M fs.img && mkfs.fat -F 16 fs.img && mkdir mnt && fusefat -o rw+,hard_remove fs.img mnt",
     "fusermount -u mnt",
     false},
    {"exFAT, exfat-fuse on a loop device",
     {"mount.exfat-fuse", "mkfs.exfat", "losetup", "fusermount"},
     "truncate -s 96M fs.img && mkfs.exfat fs.img && mkdir mnt && losetup -f --show fs.img >loop && "
     "mount.exfat-fuse -o hard_remove \"$(cat loop)\" mnt",
     "fusermount -u mnt; losetup -d \"$(cat loop)\"",
     true},
};

// Unmounts at the end of a scope, whatever ended it.
struct MountedSystem {
    const FoldingSystem* system = nullptr;
    std::filesystem::path directory;
    MountedSystem() = default;
    MountedSystem(const MountedSystem&) = delete;
    MountedSystem& operator=(const MountedSystem&) = delete;
    ~MountedSystem();
};

// Why fs cannot be mounted here, or empty when it can.
std::string foldingSystemProblem(const FoldingSystem& system);

// Mounts system on scratch/mnt, held until held ends; the reason it cannot
// be mounted here, or empty when it is.
std::string mountFoldingSystem(const FoldingSystem& system, const std::filesystem::path& scratch, MountedSystem& held);

// Runs body(system, scratch) on each folding file system that can be
// mounted here, mounted on scratch/mnt; one that cannot is said on
// standard output and passed over. Returns how many were mounted.
template <typename Body> int onFoldingSystems(Body body) {
    int mounted = 0;
    for (const FoldingSystem& system : FOLDING_SYSTEMS) {
        ScopedTempDir scratch;
        MountedSystem held;
        std::string problem = mountFoldingSystem(system, scratch.path, held);
        if (!problem.empty()) {
            std::printf("skipped %s: %s\n", system.name, problem.c_str());
            continue;
        }
        SCOPED_TRACE(system.name);
        mounted++;
        body(system, scratch.path);
    }
    return mounted;
}

// A kernel setting (under /proc/sys) for the test's time, put back after.
struct KernelSetting {
    std::filesystem::path path;
    std::string earlier;
    bool set = false;

    KernelSetting(const std::string& name, const std::string& value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
};

// A directory like /tmp (root's, sticky, open to all) beside a private
// one holding root's 0600 files, under a scratch directory anyone may
// search; user 65534 may read the recording.
struct SharedDirectory {
    ScopedTempDir scratch;
    std::filesystem::path shared = scratch.path / "shared";
    std::filesystem::path secret = scratch.path / "secret";

    SharedDirectory();
    // Runs script in the shared directory as user 65534.
    void asNeighbour(const std::string& script) const;
};

// A batch of count small recordings, base/recs/tN.gir, with its outputs'
// directory work/out (work in base, anyone may write there) and every kind
// of clash the batch's check refuses spread over the list: a recording
// named again (in another spelling, through a link), two with one stem, a
// movie linked to another recording's, two outputs linked to one file in
// another directory, an output that is another recording, and two that
// cannot be resolved (a link to itself, one into a directory that is
// missing). Returns the names as given from work.
std::vector<std::string> clashingBatch(const std::filesystem::path& base, const std::string& work, std::size_t count);

template <typename Done> bool waitUntil(const StartedRun& run, double seconds, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        if (!stillRunning(run))
            return done();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}
#endif
