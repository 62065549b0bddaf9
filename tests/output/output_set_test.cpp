// The output set's rollback, step by step: each file operation of a whole
// conversion is made to fail in turn, through the set's table of calls, and
// every run must end with the earlier set or the whole new one, and name
// anything it leaves. Needs no root and no POSIX shell.
#include "output/output_set.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/printer.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "run/batch.h"
#include "run/run.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// The call that fails: the failAt-th of all calls the set makes, counted
// from 1; 0 for none. linksFail makes every link fail as on a file system
// without hard links, so that earlier files are moved aside instead.
struct Injection {
    int failAt = 0;
    int calls = 0;
    bool linksFail = false;
    bool swapsRefused = false;        // as FUSE file systems refuse RENAME_EXCHANGE
    bool wholeSyncCannotTell = false; // as before Linux 5.8: each file is synced
    bool neighbourWrites = false;     // a file appears under each output's name as the run names it
    bool turnsReadOnly = false;       // from the failing call on, every change fails, as on a file
                                      // system turned read-only; that call makes its name first
    bool readOnly = false;
    std::vector<std::string> planted; // the names it wrote
    const char* failed = nullptr;     // the kind of call that failed
};
Injection injection;

// The errno each kind of call fails with, as the system could give it.
bool failsNow(const char* kind) {
    if (++injection.calls != injection.failAt)
        return false;
    injection.failed = kind;
    return true;
}

// A change once the file system has turned read-only; made, where made,
// before the failure is told.
bool refusedAsReadOnly(const char* kind, const std::function<void()>& made = {}) {
    if (injection.readOnly)
        return true;
    if (!injection.turnsReadOnly || !failsNow(kind))
        return false;
    if (made)
        made();
    injection.readOnly = true;
    return true;
}

int create(const Folder& folder, const std::string& name, bool privately, intptr_t& file) {
    if (refusedAsReadOnly("create"))
        return EROFS;
    return failsNow("create") ? ENOSPC : OUTPUT_SET_SYSTEM_CALLS.create(folder, name, privately, file);
}
// A file system without hard links has no unnamed files either: none
// could be named.
int createUnnamed(const Folder& folder, intptr_t& file) {
    if (injection.linksFail)
        return ENOTSUP;
    if (refusedAsReadOnly("create"))
        return EROFS;
    return failsNow("create") ? ENOSPC : OUTPUT_SET_SYSTEM_CALLS.createUnnamed(folder, file);
}
int name(intptr_t file, const Folder& folder, const std::string& entry) {
    // as another program would, between the run's look and its link
    fs::path output = fs::path(folder.path) / entry;
    if (injection.neighbourWrites && entry.find(".girconv-") == std::string::npos && !fs::exists(output)) {
        writeFile(output, Bytes(entry.begin(), entry.end()));
        injection.planted.push_back(entry);
    }
    if (refusedAsReadOnly("name", [&] { (void)OUTPUT_SET_SYSTEM_CALLS.name(file, folder, entry); }))
        return EROFS;
    return failsNow("name") ? ENOSPC : OUTPUT_SET_SYSTEM_CALLS.name(file, folder, entry);
}
int link(const Folder& folder, const std::string& existing, const std::string& name) {
    if (!injection.linksFail &&
        refusedAsReadOnly("link", [&] { (void)OUTPUT_SET_SYSTEM_CALLS.link(folder, existing, name); }))
        return EROFS;
    if (failsNow("link") || injection.linksFail)
        return EPERM;
    return OUTPUT_SET_SYSTEM_CALLS.link(folder, existing, name);
}
int rename(const Folder& folder, const std::string& from, const std::string& to) {
    if (refusedAsReadOnly("rename"))
        return EROFS;
    return failsNow("rename") ? EBUSY : OUTPUT_SET_SYSTEM_CALLS.rename(folder, from, to);
}
int exchange(const Folder& folder, const std::string& one, const std::string& other) {
    if (injection.swapsRefused)
        return EINVAL;
    if (refusedAsReadOnly("exchange"))
        return EROFS;
    return failsNow("exchange") ? EBUSY : OUTPUT_SET_SYSTEM_CALLS.exchange(folder, one, other);
}
int remove(const Folder& folder, const std::string& name) {
    if (refusedAsReadOnly("remove"))
        return EROFS;
    return failsNow("remove") ? EACCES : OUTPUT_SET_SYSTEM_CALLS.remove(folder, name);
}
int sync(intptr_t file) {
    return failsNow("sync") ? EIO : OUTPUT_SET_SYSTEM_CALLS.sync(file);
}
int syncFileSystem(intptr_t file) {
    if (injection.wholeSyncCannotTell)
        return ENOSYS;
    return failsNow("sync the file system") ? EIO : OUTPUT_SET_SYSTEM_CALLS.syncFileSystem(file);
}
int syncFolder(const Folder& folder, const FolderLock& held) {
    return failsNow("sync the directory") ? EIO : OUTPUT_SET_SYSTEM_CALLS.syncFolder(folder, held);
}
int lock(const Folder& folder, FolderLock& held) {
    return failsNow("lock") ? EACCES : OUTPUT_SET_SYSTEM_CALLS.lock(folder, held);
}
int stat(const Folder& folder, const std::string& name, EntryFacts& facts) {
    return failsNow("stat") ? EACCES : OUTPUT_SET_SYSTEM_CALLS.stat(folder, name, facts);
}
int openFolder(const Folder& base, const std::string& relative, const std::string& path, Folder& folder) {
    return failsNow("open the directory") ? EMFILE : OUTPUT_SET_SYSTEM_CALLS.openFolder(base, relative, path, folder);
}
int folderFacts(const Folder& folder, EntryFacts& facts) {
    return failsNow("stat the directory") ? EIO : OUTPUT_SET_SYSTEM_CALLS.folderFacts(folder, facts);
}
int listNames(const Folder& folder, void (*each)(const char* name, void* context), void* context) {
    return failsNow("list") ? EIO : OUTPUT_SET_SYSTEM_CALLS.listNames(folder, each, context);
}
int readLink(const Folder& folder, const std::string& name, std::string& target) {
    return failsNow("read a link") ? EIO : OUTPUT_SET_SYSTEM_CALLS.readLink(folder, name, target);
}
int mayFollowLink(const Folder& folder, const std::string& name) {
    return failsNow("follow a link") ? EACCES : OUTPUT_SET_SYSTEM_CALLS.mayFollowLink(folder, name);
}
int lockByFile(const Folder& folder, FolderLock& held) {
    return failsNow("lock by file") ? EACCES : OUTPUT_SET_SYSTEM_CALLS.lockByFile(folder, held);
}

using Files = std::map<std::string, std::string>;

Files filesIn(const fs::path& dir) {
    Files files;
    for (const std::string& name : listDirectory(dir)) {
        Bytes bytes = readFile(dir / name);
        files[name] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

struct Converted {
    int status;
    std::string errors;
    Files files; // the recording left out
};

const OutputSetCalls FAILING_CALLS = {create,     createUnnamed, name,           link,       rename,        exchange,
                                      remove,     sync,          syncFileSystem, syncFolder, lock,          stat,
                                      openFolder, folderFacts,   listNames,      readLink,   mayFollowLink, lockByFile};

// A single run of rec.gir beside dir, or a batch of one of output.gir
// there, whose outputs have the same names.
Converted convert(const fs::path& dir, bool batch = false) {
    ConversionSettings settings;
    settings.recording = (dir.parent_path() / "rec.gir").string();
    fs::path previous = fs::current_path();
    fs::current_path(dir);
    testing::internal::CaptureStderr();
    MessageLog log = printingLog();
    const char* const recordings[] = {"../output.gir"};
    int status = batch ? convertBatch(settings, ".", recordings, log, FAILING_CALLS)
                       : convertRecording(settings, log, FAILING_CALLS);
    std::string errors = testing::internal::GetCapturedStderr();
    fs::current_path(previous);
    return {status, errors, filesIn(dir)};
}

class OutputSetTest : public testing::Test {
  protected:
    void SetUp() override {
        injection = Injection{};
    }
};

// rec.gir in scratch, with a save state and SRAM; what a run without a
// failure makes of it, in scratch/reference.
Converted writeRecording(const fs::path& scratch, uint32_t frames, uint32_t saveStateSize, uint32_t sramSize) {
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = frames;
    fields.saveStateSize = saveStateSize;
    fields.sramSize = sramSize;
    writeFile(scratch / "rec.gir", girRecording(fields, blockContent(saveStateSize, 1), blockContent(sramSize, 2),
                                                playFrames(frames, 3, false, 3)));
    fs::copy_file(scratch / "rec.gir", scratch / "output.gir");
    fs::path reference = scratch / "reference";
    fs::create_directory(reference);
    return convert(reference);
}

TEST_F(OutputSetTest, EveryFailedStepEndsWithOneWholeSet) {
    ScopedTempDir scratch;
    Converted clean = writeRecording(scratch.path, 300, 2000, 300);
    ASSERT_EQ(clean.status, 0) << clean.errors;
    ASSERT_EQ(clean.files.size(), 3u);

    const Files earlierSet = {
        {"output.gmv", "earlier movie"}, {"output.gst", "earlier save state"}, {"output.srm", "earlier SRAM"}};
    struct Layout {
        const char* what;
        Files earlier;
        bool linksFail;
        bool swapsRefused;
        bool wholeSyncCannotTell = false;
        bool turnsReadOnly = false;
        bool batch = false; // whose files take their grants and names before the commit
    };
    const Layout layouts[] = {
        {"an earlier set, swapped out", earlierSet, false, false},
        {"an earlier set, kept by hard links", earlierSet, false, true},
        // the earlier files are moved aside and must be moved back
        {"an earlier set on a file system without hard links", earlierSet, true, true},
        // named temporary files swap with the earlier ones as unnamed ones do
        {"an earlier set on a file system without hard links that swaps", earlierSet, true, false},
        {"no earlier files", {}, false, false},
        // each file synced, and each sync may fail
        {"an earlier set where the file system's sync cannot tell", earlierSet, false, false, true},
        // what is left cannot be removed, and must be told
        {"an earlier set on a file system that turns read-only", earlierSet, false, false, false, true},
        {"an earlier set kept by hard links on a file system that turns read-only", earlierSet, false, true, false,
         true},
        {"no earlier files on a file system that turns read-only", {}, false, false, false, true},
        {"an earlier set, swapped out, by a batch", earlierSet, false, false, false, false, true},
        {"an earlier set, kept by hard links, by a batch", earlierSet, false, true, false, false, true},
        {"an earlier set on a file system without hard links, by a batch", earlierSet, true, true, false, false, true},
        {"an earlier set on a file system that turns read-only, by a batch", earlierSet, false, false, false, true,
         true},
    };
    fs::path dir = scratch.path / "work";
    for (const Layout& layout : layouts) {
        // the layout's earlier files alone, the calls counted from 0
        auto prepare = [&](int failAt) {
            fs::remove_all(dir);
            fs::create_directory(dir);
            for (const auto& [name, content] : layout.earlier)
                writeFile(dir / name, Bytes(content.begin(), content.end()));
            injection = Injection{};
            injection.failAt = failAt;
            injection.linksFail = layout.linksFail;
            injection.swapsRefused = layout.swapsRefused;
            injection.wholeSyncCannotTell = layout.wholeSyncCannotTell;
            injection.turnsReadOnly = layout.turnsReadOnly;
        };
        // a run without a failure counts the calls to walk through
        prepare(0);
        Converted counted = convert(dir, layout.batch);
        ASSERT_EQ(counted.status, 0) << counted.errors;
        int calls = injection.calls;
        ASSERT_GT(calls, 10) << layout.what;

        for (int failAt = 1; failAt <= calls; failAt++) {
            prepare(failAt);
            Converted run = convert(dir, layout.batch);
            ASSERT_NE(injection.failed, nullptr) << "call " << failAt << " was not made";
            SCOPED_TRACE(std::string(layout.what) + ", call " + std::to_string(failAt) + " (" + injection.failed +
                         ") failing");
            ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status;
            // a link that fails is no failure: the earlier file is moved
            // aside instead; nor is a sync of the whole file system that
            // fails: each file is synced instead, and names any that fails
            std::string failed = injection.failed;
            if (failed != "link" && failed != "sync the file system") {
                EXPECT_NE(run.errors, "") << "a failed call is told";
                EXPECT_EQ(run.errors.find("girconv: "), 0u) << run.errors;
            }
            // a failed run leaves the earlier set, a finished one the new
            // set; anything more is a file the messages name
            // (where the earlier file cannot be put back, as on a disk
            // turned read-only, a message says so)
            const Files& expected = run.status == 0 ? clean.files : layout.earlier;
            for (const auto& [name, content] : expected) {
                bool toldNotBack = layout.turnsReadOnly && run.errors.find(name + ":") != std::string::npos;
                EXPECT_TRUE(toldNotBack || run.files[name] == content) << name << "\n" << run.errors;
            }
            for (const auto& [name, content] : run.files) {
                bool told = expected.count(name) != 0 || run.errors.find(name + ":") != std::string::npos;
                EXPECT_TRUE(told) << name << " is left untold:\n" << run.errors;
            }
            EXPECT_TRUE(run.status == 0 || run.files.size() == expected.size() || layout.turnsReadOnly)
                << "a failed run leaves nothing";
        }
    }
}

// A file another program puts under an output's name while the run
// converts is an earlier file like any other: replaced when the set goes
// in, put back when it fails.
TEST_F(OutputSetTest, FileWrittenMeanwhileIsKeptUntilTheSetIsIn) {
    ScopedTempDir scratch;
    Converted clean = writeRecording(scratch.path, 100, 500, 100);
    ASSERT_EQ(clean.status, 0) << clean.errors;
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    injection.neighbourWrites = true;
    Converted counted = convert(dir);
    ASSERT_EQ(counted.status, 0) << counted.errors;
    if (injection.planted.empty())
        GTEST_SKIP() << "the file system makes no files without a name here";
    EXPECT_TRUE(counted.files == clean.files) << "the new set replaces what was written meanwhile";
    int calls = injection.calls;
    for (int failAt = 1; failAt <= calls; failAt++) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        injection = Injection{};
        injection.neighbourWrites = true;
        injection.failAt = failAt;
        Converted run = convert(dir);
        SCOPED_TRACE("call " + std::to_string(failAt) + " (" + (injection.failed ? injection.failed : "none") +
                     ") failing");
        // a finished run leaves the new set, a failed one what the
        // neighbour wrote; anything more is a file the messages name
        for (const auto& [file, content] : run.files) {
            if (run.errors.find(file + ":") != std::string::npos)
                continue;
            EXPECT_EQ(content, run.status == 0 ? clean.files[file] : file) << file << "\n" << run.errors;
        }
        if (run.status == 0) {
            for (const auto& [file, content] : clean.files)
                EXPECT_EQ(run.files[file], content) << file;
        } else {
            for (const std::string& file : injection.planted)
                EXPECT_EQ(run.files[file], file) << "the neighbour's file is lost\n" << run.errors;
        }
    }
}

// A set the signal handler cannot see is never made: where every area of
// the registry is taken, the run refuses before it writes anything.
TEST_F(OutputSetTest, RunThatCannotBeWatchedMakesNothing) {
    ScopedTempDir scratch;
    Converted clean = writeRecording(scratch.path, 10, 100, 10);
    ASSERT_EQ(clean.status, 0) << clean.errors;
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    std::vector<std::unique_ptr<OutputSet[]>> taken;
    while (true) {
        taken.push_back(std::make_unique<OutputSet[]>(1));
        if (!watchOutputSets(taken.back().get(), 1)) {
            taken.pop_back();
            break;
        }
    }
    ASSERT_FALSE(taken.empty());
    Converted run = convert(dir);
    for (auto& sets : taken)
        unwatchOutputSets(sets.get());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("too many runs at once in this process"), std::string::npos) << run.errors;
    EXPECT_TRUE(run.files.empty());
    // once areas are free again, the same run converts
    Converted again = convert(dir);
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_TRUE(again.files == clean.files);
}

} // namespace
