// What the fault tests share; see faults.h.
#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "gir/gir_reader.h"
#include "pads/pad_table.h"

namespace fs = std::filesystem;

// Builds what the fault tests work with and watches the converter under it: recordings and earlier
// outputs are written to a scratch directory, the tool is run there, and the directory is compared
// as a map from entry name to content. The plain runs go through runTool, while startTool and
// startScript fork a run that the caller has to reap with finish. Functions named after a problem
// give an empty string when the fault can be made here, otherwise the reason a test can report.
// Mounts and kernel settings are undone by destructors, so their holders must live as long as the
// fault is needed.
std::vector<std::string> outputNames(const char* stem) {
    if (stem == nullptr)
        return {OUTPUT_NAMES[0], OUTPUT_NAMES[1], OUTPUT_NAMES[2]};
    return {std::string(stem) + ".gmv", std::string(stem) + ".gst", std::string(stem) + ".srm"};
}

// Takes the same stem as outputNames, so that the names a test looks for are the ones this command
// line asks for.
std::vector<std::string> toolArgs(const char* stem, const std::string& recording) {
    if (stem == nullptr)
        return {recording};
    return {"-o", stem, recording};
}

// Each file's text holds its own name, such as "earlier output.gmv", so two earlier outputs that
// changed places differ from the snapshot as well.
void placeEarlierOutputs(const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        writeFile(dir / name, ByteWriter().text("earlier " + name + "\n").bytes);
}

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
            // A directory becomes one string: with a single file x holding hi it reads "directory:
            // x=hi", and an empty one stays "directory:". The inner snapshot is a sorted map, so
            // the order in which the system lists entries does not matter.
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

// Gives sizes only, since the contents can be long and binary. For a link or a directory the size
// is that of its descriptive text in the snapshot.
std::string describe(const Snapshot& entries) {
    std::string text;
    for (const auto& [name, content] : entries)
        text += " " + name + "(" + std::to_string(content.size()) + " bytes)";
    return text;
}

void expectFailure(const ToolRun& run, const std::string& file, int reason) {
    EXPECT_EQ(run.status, 1);
    std::string prefix = "girconv: " + file + ": ";
    std::string suffix = std::string(std::strerror(reason)) + "\n";
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(run.errors.rfind(prefix, 0), 0u) << run.errors;
    // The length is compared first because the subtraction is unsigned and would wrap for a
    // message shorter than the reason.
    EXPECT_TRUE(run.errors.size() >= suffix.size() &&
                run.errors.compare(run.errors.size() - suffix.size(), suffix.size(), suffix) == 0)
        << run.errors;
    // The suffix already ends in a newline, so a count of one means that nothing was printed
    // before or after the expected line.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

void expectUnchanged(const Snapshot& before, const fs::path& dir) {
    Snapshot after = snapshot(dir);
    EXPECT_TRUE(after == before) << "before:" << describe(before) << "\nafter:" << describe(after);
}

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

#ifndef _WIN32
// The sizes in the header and the lengths of the blocks come from the same arguments, which keeps
// the recording consistent.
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

// through("timeout 5") gives a function whose body is: shift; timeout 5 "$@". The words that
// follow the prefix become its arguments, with exec as the first, and shift removes it; timeout
// could not run exec, which is a shell builtin and not a program. The wrapper is left unquoted so
// that it splits into words.
std::string through(const std::string& wrapper) {
    return "wrapped() { shift; " + wrapper + " \"$@\"; }; wrapped";
}

// The redirection is appended as text and binds to the last command of a list, so this suits a
// single command. A shell that cannot be started, a death by signal and a nonzero status all count
// as failure.
bool shellSucceeds(const std::string& command) {
    std::fflush(nullptr);
    int result = std::system((command + " >/dev/null 2>&1").c_str());
    return result != -1 && WIFEXITED(result) && WEXITSTATUS(result) == 0;
}

std::string mountProblem(const std::string& script) {
    if (geteuid() != 0)
        return "mounting needs root";
    if (!shellSucceeds("command -v unshare"))
        return "unshare is missing";
    ScopedTempDir probe;
    // The script stands between single quotes and so must not contain one. The word sh after it
    // becomes $0, which makes the probe directory $1. What it mounts goes away with the private
    // namespace, so nothing has to be unmounted before probe is removed.
    if (!shellSucceeds("unshare -m sh -c '" + script + "' sh " + shellQuote(probe.path.string())))
        return "unshare -m or mount is not permitted here";
    return "";
}

std::string otherUserProblem() {
    if (geteuid() != 0)
        return "changing to another user needs root";
    if (!shellSucceeds("command -v setpriv"))
        return "setpriv is missing";
    return "";
}

std::string otherUserRunProblem() {
    std::string problem = otherUserProblem();
    // NOBODY itself needs root and setpriv, so the reach of the binary is tried only once both are
    // known to be there.
    if (problem.empty() && !shellSucceeds(NOBODY + " test -x " + shellQuote(GIRCONV_BINARY)))
        problem = std::string("user 65534 cannot reach ") + GIRCONV_BINARY;
    return problem;
}

MeasuredRun runMeasured(const fs::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        (void)close(channel[0]);
        ToolRun run = runTool(dir, args, prefix);
        rusage usage{};
        (void)getrusage(RUSAGE_CHILDREN, &usage);
        // The status and the peak come first because neither holds a space; the error text may
        // hold many and has to be last.
        std::string report = std::to_string(run.status) + " " + std::to_string(usage.ru_maxrss) + " " + run.errors;
        bool sent = write(channel[1], report.data(), report.size()) == ssize_t(report.size());
        // Leaves without running the exit handlers and destructors copied from the test program,
        // which belong to the parent.
        _exit(sent ? 0 : 1);
    }
    (void)close(channel[1]);
    std::string report;
    char piece[4096];
    ssize_t got;
    // The pipe is drained before the wait: a report larger than the pipe's buffer would otherwise
    // block the child in write while the parent waits for it. The loop ends only because the
    // parent has closed its own writing end.
    while ((got = read(channel[0], piece, sizeof piece)) > 0)
        report.append(piece, std::size_t(got));
    (void)close(channel[0]);
    int status = 0;
    MeasuredRun measured;
    // When the fork, the child or its report failed, the result keeps peakKib at -1, which tells
    // it from a measurement.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return measured;
    // For the report "1 20480 girconv: x" the spaces found are at 1 and 7, giving status 1, peak
    // 20480 and the rest as the errors.
    std::size_t first = report.find(' ');
    std::size_t second = report.find(' ', first + 1);
    measured.run.status = std::stoi(report.substr(0, first));
    measured.peakKib = std::stol(report.substr(first + 1, second - first - 1));
    measured.run.errors = report.substr(second + 1);
    return measured;
}

bool makesUnnamedFiles(const fs::path& dir) {
#ifdef O_TMPFILE
    // Trying it is the test: the file never gets a name, so closing it leaves nothing in dir. A
    // failure for whatever reason counts as no.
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

bool builtWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GCC defines these macros, while Clang answers through __has_feature. That query has its own
    // nested #if because a preprocessor without it could not parse the expression.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// The block sizes grow with the seed, for example 3001 and 501 for seed 1, so recordings with
// different seeds also differ in the lengths of their outputs. base should be absolute, since the
// tool gets the recording's path while running in the reference directory.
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
    // The recording has both blocks, so a complete run leaves the movie, the save state and the
    // SRAM file.
    EXPECT_EQ(converted.outputs.size(), 3u) << describe(converted.outputs);
    return converted;
}

std::string foldingSystemProblem(const FoldingSystem& system) {
    for (const std::string& tool : system.tools) {
        if (!shellSucceeds("command -v " + tool))
            return tool + " is missing";
    }
    if (!fs::exists("/dev/fuse"))
        return "/dev/fuse is missing";
    // The third tool tells the two kinds apart, so the order within tools matters and each list
    // needs at least three entries.
    if (system.tools[2] == "losetup" && geteuid() != 0)
        return "a loop device needs root";
    return "";
}

// system stays null until a mount has succeeded, so a failed attempt unmounts nothing here.
// Declare the holder after the scratch directory, as onFoldingSystems does: it is then destroyed
// first, and the directory is removed only once nothing is mounted in it.
MountedSystem::~MountedSystem() {
    if (system != nullptr) {
        EXPECT_EQ(runScript(directory, system->unmount), 0);
    }
}

std::string mountFoldingSystem(const FoldingSystem& system, const fs::path& scratch, MountedSystem& held) {
    std::string problem = foldingSystemProblem(system);
    if (!problem.empty())
        return problem;
    // The mount command's status is not enough, so mountpoint checks that mnt really is one. The
    // braces make the redirection and the && apply to the whole command list.
    if (runScript(scratch, std::string("{ ") + system.mount + "; } >/dev/null 2>&1 && mountpoint -q mnt") != 0) {
        // whatever the mount got to, such as a loop device
        (void)runScript(scratch, std::string("{ ") + system.unmount + "; } >/dev/null 2>&1");
        return "cannot make and mount an image here (FUSE needs /dev/fuse open to the user)";
    }
    // Only a pointer is kept, so the FoldingSystem has to outlive held.
    held.system = &system;
    held.directory = scratch;
    return "";
}

namespace {

StartedRun startWith(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& errors) {
    StartedRun run;
    run.errors = errors;
    std::vector<char*> words;
    // execv takes pointers to non-const characters but does not write through them. They point
    // into argv, which must stay alive until the exec.
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    // there to be read from the start
    writeFile(errors, {});
    std::fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        // a signal such as SIGQUIT would otherwise leave a core file
        struct rlimit none {};
        (void)setrlimit(RLIMIT_CORE, &none);
        resetInterruptSignals();
        // Opened before the chdir, so a relative errors path means the same file here as in the
        // writeFile above.
        int output = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int input = open("/dev/null", O_RDONLY);
        // The child must never return into the test program, hence _exit. As in a shell, 126
        // stands for a failed setup and 127 for a tool that could not be executed; the parent sees
        // them through finish.
        if (output < 0 || input < 0 || dup2(output, 2) < 0 || dup2(input, 0) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        // the leak check's tracer would take a signal that comes at exit, and
        // ASan a SIGABRT sent before main
        (void)setenv("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0", 1);
        execv(words[0], words.data());
        _exit(127);
    }
    return run;
}

} // namespace

// Changes the calling process itself. startWith calls it after the fork, so the test program keeps
// its own handling, and before execv, because an ignored signal stays ignored across it.
void resetInterruptSignals() {
    (void)signal(SIGINT, SIG_DFL);
    (void)signal(SIGQUIT, SIG_DFL);
}

// No shell stands in between, so the pid is the tool's own and a signal sent to it reaches the
// tool directly.
StartedRun startTool(const fs::path& dir, const std::vector<std::string>& args, const fs::path& errors) {
    std::vector<std::string> argv = {GIRCONV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return startWith(dir, argv, errors);
}

// The pid is that of the shell, so a signal sent to it goes to sh and not by itself to the
// commands the script started.
StartedRun startScript(const fs::path& dir, const std::string& script, const fs::path& errors) {
    return startWith(dir, {"/bin/sh", "-c", script}, errors);
}

bool stillRunning(const StartedRun& run) {
    siginfo_t info{};
    // WNOWAIT: the run stays to be waited for by finish
    if (waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also succeeds when the child has not ended, and then leaves si_pid at
    // 0. A pid that is not a child to be waited for, such as -1 after a failed fork, made the call
    // fail above and counts as not running.
    return info.si_pid == 0;
}

int finish(const StartedRun& run) {
    int status = 0;
    // The pid is checked first because waitpid takes -1 as any child and 0 as the process group,
    // and would reap some other run. A run killed by SIGKILL, signal 9, gives 137.
    if (run.pid <= 0 || waitpid(run.pid, &status, 0) != run.pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<long long> sizesOfFilesOpenIn(pid_t pid, const fs::path& dir) {
    std::vector<long long> sizes;
    std::error_code error;
    fs::path handles = "/proc/" + std::to_string(pid) + "/fd";
    // The links under /proc show resolved paths, so dir is resolved too. The closing slash keeps
    // /tmp/a from matching files in /tmp/ab; files in subdirectories do match.
    std::string prefix = fs::weakly_canonical(dir).string() + "/";
    // The process can end or close files during the walk, so errors end the loop or skip a handle
    // instead of throwing. A file open through two handles is listed twice.
    for (fs::directory_iterator it(handles, error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (unreadable || target.rfind(prefix, 0) != 0)
            continue;
        struct stat facts {};
        // through the handle: a file with no name has its size there alone
        if (stat(it->path().c_str(), &facts) == 0 && S_ISREG(facts.st_mode))
            sizes.push_back(static_cast<long long>(facts.st_size));
    }
    return sizes;
}

std::map<pid_t, std::vector<long long>> filesOpenIn(const fs::path& dir) {
    std::map<pid_t, std::vector<long long>> files;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // Only the entries of /proc made up entirely of digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = pid_t(std::stol(name));
        std::vector<long long> sizes = sizesOfFilesOpenIn(pid, dir);
        // Handle order says nothing about the files, so sorting lets a test compare the sizes with
        // a fixed list.
        std::sort(sizes.begin(), sizes.end());
        if (!sizes.empty())
            files[pid] = sizes;
    }
    return files;
}

// The earlier value is read before anything is written; if that fails, set stays false and the
// destructor leaves the setting alone.
KernelSetting::KernelSetting(const std::string& name, const std::string& value) : path("/proc/sys/" + name) {
    std::ifstream current(path);
    // /proc files tell no size: read as text
    if (!std::getline(current, earlier))
        return;
    std::FILE* file = std::fopen(path.c_str(), "w");
    set = file != nullptr && std::fputs(value.c_str(), file) >= 0;
    // fputs may only fill the buffer, and the kernel's refusal of a value then shows when fclose
    // writes it out. fclose stands before set in the condition so that the file is closed even
    // after a failed fputs.
    set = file != nullptr && std::fclose(file) == 0 && set;
}

KernelSetting::~KernelSetting() {
    if (!set)
        return;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
        (void)std::fputs(earlier.c_str(), file);
        (void)std::fclose(file);
    }
}

// With a count of 200, dup/t193.gir shares a stem with t193.gir, alias.gir leads to t100.gir, and
// t20.gmv links to t180.gmv. t30.gst and t170.gst share side/x.gst, t101.gst is t50.gir itself,
// t197.srm links to itself and t40.gmv points into a missing directory. The call returns 204
// names. The count must exceed 30, since the subtractions are unsigned, and must not make two of
// these links fall on one name.
std::vector<std::string> clashingBatch(const fs::path& base, const std::string& work, std::size_t count) {
    auto stem = [](std::size_t i) { return "t" + std::to_string(i); };
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::path recordings = base / "recs";
    fs::permissions(base, readable);
    // The recordings are made once per base and reused by later calls, which need the same count
    // and a new work directory.
    if (!fs::exists(recordings)) {
        fs::create_directories(recordings / "dup");
        // a size each: look-alikes would only be compared pair by pair
        for (std::size_t i = 0; i < count; i++)
            writeFile(recordings / (stem(i) + ".gir"), recordingWith(uint32_t(10 + i), 16, 16));
        writeFile(recordings / "dup" / (stem(count - 7) + ".gir"), recordingWith(5, 16, 16));
        fs::create_symlink(stem(count / 2) + ".gir", recordings / "alias.gir");
        for (const fs::path& directory : {recordings, recordings / "dup"})
            fs::permissions(directory, readable);
    }
    fs::path out = base / work / "out";
    fs::create_directories(out);
    // Set explicitly because the umask may have taken write permission from the directories just
    // created.
    fs::permissions(base / work, fs::perms::all);
    fs::permissions(out, fs::perms::all);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; i++)
        names.push_back("../recs/" + stem(i) + ".gir");
    names.insert(names.begin() + std::ptrdiff_t(count / 3), "../recs/./" + stem(1) + ".gir");
    // Inserted after the one at count / 3, which therefore moves back by one: for 200 names it
    // ends at index 67.
    names.insert(names.begin() + 5, "../recs/../recs/" + stem(count - 2) + ".gir");
    names.push_back("../recs/alias.gir");
    names.push_back("../recs/dup/" + stem(count - 7) + ".gir");
    fs::create_symlink(stem(count - 20) + ".gmv", out / (stem(20) + ".gmv"));
    // one file in another directory, reached through two spellings of it
    fs::create_directory(base / work / "side");
    // x.gst is never created, so both links dangle, but their directory exists and the shared
    // target can still be worked out.
    fs::create_symlink("../side/x.gst", out / (stem(30) + ".gst"));
    fs::create_symlink("../side/./x.gst", out / (stem(count - 30) + ".gst"));
    fs::create_hard_link(recordings / (stem(count / 4) + ".gir"), out / (stem(count / 2 + 1) + ".gst"));
    fs::create_symlink(stem(count - 3) + ".srm", out / (stem(count - 3) + ".srm"));
    fs::create_symlink("../nowhere/" + stem(count / 5) + ".gmv", out / (stem(count / 5) + ".gmv"));
    return names;
}

SharedDirectory::SharedDirectory() {
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(shared);
    // The sticky bit lets everyone create files here while only an entry's owner, the directory's
    // owner or root may remove or rename it.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(secret);
    fs::permissions(secret, fs::perms::owner_all);
    writeFile(scratch.path / "rec.gir", recordingWith(100, 200, 200));
    fs::permissions(scratch.path / "rec.gir", fs::perms::owner_read | fs::perms::others_read);
    // These are the names that a run with -o a writes, and the text marks each file as root's, so
    // a changed or disclosed one can be recognised.
    for (const char* name : {"a.gmv", "a.gst", "a.srm"}) {
        writeFile(secret / name, ByteWriter().text(std::string("root's ") + name).bytes);
        fs::permissions(secret / name, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// The script is quoted into a single word for the inner sh. A failed ASSERT returns from this
// method only, so the calling test carries on with the failure recorded.
void SharedDirectory::asNeighbour(const std::string& script) const {
    ASSERT_EQ(runScript(shared, NOBODY + " sh -c " + shellQuote(script)), 0) << script;
}
#endif
