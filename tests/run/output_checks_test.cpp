// The recording is never an output: reached through a link, a symlink or
// another spelling of its path, it is refused before anything is written.
#include "output/output_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "gir/gir_reader.h"
#include "platform/platform.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// How the recording and the names in the directory relate.
enum Layout {
    AS_NAMED,          // the recording is the file `recording`
    HARD_LINK,         // rec.gir and `recording` are one file
    SYMLINK_TO_OUTPUT, // rec.gir is a symlink to `recording`
    OUTPUT_SYMLINK,    // `recording` is a symlink to rec.gir
};

struct Case {
    const char* what;
    Layout layout;
    const char* recording; // the file in the directory that holds the data
    std::vector<std::string> args;
    int status;
    const char* errors;
};

#ifdef _WIN32
constexpr bool CASE_FOLDS = true;
#else
constexpr bool CASE_FOLDS = false; // the scratch directory's file system
#endif

const Case CASES[] = {
    {"./ before the movie's name",
     AS_NAMED,
     "output.gmv",
     {"./output.gmv"},
     1,
     "girconv: output.gmv: is the recording being converted; not replaced\n"},
    {"a hard link",
     HARD_LINK,
     "output.gmv",
     {"rec.gir"},
     1,
     "girconv: output.gmv: is the recording being converted; not replaced\n"},
    {"the save state named by -o",
     AS_NAMED,
     "take.gst",
     {"-o", "take.gmv", "take.gst"},
     1,
     "girconv: take.gst: is the recording being converted; not replaced\n"},
    {"-o spelling the path another way",
     AS_NAMED,
     "runs/level1.gmv",
     {"-o", "runs/../runs/level1.gmv", "runs/level1.gmv"},
     1,
     "girconv: runs/../runs/level1.gmv: is the recording being converted; not replaced\n"},
    // A case-insensitive file system (Windows's, and Wine's view of any)
    // opens the recording under these; one that keeps case tells the names
    // apart, and the run writes both outputs beside the recording.
    {"the movie's name in another case",
     AS_NAMED,
     "Take.GMV",
     {"-o", "take", "Take.GMV"},
     CASE_FOLDS ? 1 : 0,
     CASE_FOLDS ? "girconv: take.gmv: is the recording being converted; not replaced\n" : ""},
    {"a name with non-ASCII letters in another case",
     AS_NAMED,
     "\xc3\x9c"
     "ber \xd0\x94\xd0\xb5\xd0\xbd\xd1\x8c.gmv",
     {"-o",
      "\xc3\xbc"
      "BER \xd0\xb4\xd0\x95\xd0\x9d\xd0\xac.GMV",
      "\xc3\x9c"
      "ber \xd0\x94\xd0\xb5\xd0\xbd\xd1\x8c.gmv"},
     CASE_FOLDS ? 1 : 0,
     !CASE_FOLDS ? ""
                 : "girconv: \xc3\xbc"
                   "BER \xd0\xb4\xd0\x95\xd0\x9d\xd0\xac.GMV: is the recording being converted; not replaced\n"},
    // the recording has no SRAM block, so take.srm is no output of this run
    {"an output the recording has no block for", AS_NAMED, "take.srm", {"-o", "take", "take.srm"}, 0, ""},
#ifndef _WIN32
    {"a symlink to the movie",
     SYMLINK_TO_OUTPUT,
     "output.gmv",
     {"rec.gir"},
     1,
     "girconv: output.gmv: is the recording being converted; not replaced\n"},
    {"the movie a symlink to the recording",
     OUTPUT_SYMLINK,
     "output.gmv",
     {"rec.gir"},
     1,
     "girconv: output.gmv: is the recording being converted; not replaced\n"},
#endif
};

// Each entry's bytes, and for a symlink also where it points.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // UTF-8 on every system, as the table's names are
        std::u8string spelled = fs::relative(entry.path(), dir).generic_u8string();
        std::string name(spelled.begin(), spelled.end());
        if (entry.is_symlink())
            entries[name] = "symlink to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) {
            Bytes bytes = readFile(entry.path());
            entries[name] = std::string(bytes.begin(), bytes.end());
        } else
            entries[name] = "directory";
    }
    return entries;
}

TEST(RecordingIsNoOutput, RefusedBeforeAnythingIsWritten) {
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE;
    fields.frameCount = 20;
    fields.saveStateSize = 64;
    const Bytes recording = girRecording(fields, blockContent(64, 1), {}, playFrames(20, 3, true, 2));
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "work";
        fs::create_directories(dir / "runs");
        switch (c.layout) {
        case AS_NAMED:
            writeFile(dir / nativePath(c.recording), recording);
            break;
        case HARD_LINK:
            writeFile(dir / nativePath(c.recording), recording);
            fs::create_hard_link(dir / nativePath(c.recording), dir / "rec.gir");
            break;
        case SYMLINK_TO_OUTPUT:
            writeFile(dir / nativePath(c.recording), recording);
            fs::create_symlink(c.recording, dir / "rec.gir");
            break;
        case OUTPUT_SYMLINK:
            writeFile(dir / "rec.gir", recording);
            fs::create_symlink("rec.gir", dir / nativePath(c.recording));
            break;
        }
        auto before = snapshot(dir);

        ToolRun run = runTool(dir, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, c.errors);
        auto after = snapshot(dir);
        if (c.status != 0) {
            EXPECT_TRUE(after == before) << "the directory changed";
            continue;
        }
        EXPECT_EQ(after[c.recording], before[c.recording]);
        EXPECT_EQ(after.size(), before.size() + 2) << "take.gmv and take.gst";
    }
}

#ifndef _WIN32
TEST(OutputName, DeviceOrPipeIsRefusedBeforeAnythingIsMade) {
    ScopedTempDir scratch;
    GirFields fields;
    fields.frameCount = 5;
    writeFile(scratch.path / "rec.gir", girRecording(fields, {}, {}, playFrames(5, 3, true, 3)));
    fs::path dir = scratch.path / "work";
    fs::create_directory(dir);
    ASSERT_EQ(std::system(("mkfifo " + shellQuote((dir / "pipe").string())).c_str()), 0);
    // without the check, -o /dev/null writes /dev/null.gmv and the rest
    for (const char* name : {"/dev/null", "pipe"}) {
        SCOPED_TRACE(name);
        auto before = snapshot(dir);
        ToolRun run = runTool(dir, {"-o", name, "../rec.gir"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, "girconv: " + std::string(name) + ": not a regular file\n");
        EXPECT_TRUE(snapshot(dir) == before) << "the directory changed";
        EXPECT_FALSE(fs::exists(std::string(name) + ".gmv"));
    }
}
#endif

} // namespace
