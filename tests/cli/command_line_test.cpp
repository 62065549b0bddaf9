// girconv's command line through the built tool: each option alone and
// combined, "--", wrong command lines and extra arguments, with the status,
// what is printed and the files left, row by row.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "fixture.h"
#include "gir/gir_reader.h"
#include "pads/pad_table.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

const std::string HINT = "Try 'girconv --help'.\n";
// each form's usage line, without a recording
const std::string USAGE = "usage: girconv [OPTION]... RECORDING\n" + HINT;
const std::string BATCH_USAGE = "usage: girconv -d DIR [OPTION]... RECORDING...\n" + HINT;
const std::string INFO_USAGE = "usage: girconv -i [OPTION]... RECORDING...\n" + HINT;
const std::string ALL_USAGE = "usage: girconv [OPTION]... RECORDING\n"
                              "   or: girconv -d DIR [OPTION]... RECORDING...\n"
                              "   or: girconv -i [OPTION]... RECORDING...\n" +
                              HINT;
const std::string VERSION = "girconv " GIRCONV_VERSION "\nzlib " + std::string(zlibVersion()) + "\nLicense: MIT\n";
// stand-ins for texts checked on their own
const std::string HELP = "<help>";
const std::string INFO = "<info>";

#ifdef _WIN32
const std::string NOTHING = "NUL";
#else
const std::string NOTHING = "/dev/null";
#endif

const std::vector<std::string> DEFAULT_OUTPUTS = {"output.gmv", "output.gst", "output.srm"};

std::vector<std::string> outputsNamed(const std::string& stem) {
    return {stem + ".gmv", stem + ".gst", stem + ".srm"};
}

std::string ignored(int count) {
    return "girconv: warning: " + std::to_string(count) + (count == 1 ? " more argument" : " more arguments") +
           " ignored; without -d girconv converts one recording (-d DIR converts each into DIR)\n";
}

std::string counts(int converted, int failed) {
    return "girconv: " + std::to_string(converted) + " converted (0 with warnings), " + std::to_string(failed) +
           " failed\n";
}

std::vector<std::string> outputsOf(const std::vector<std::string>& stems) {
    std::vector<std::string> names;
    for (const std::string& stem : stems) {
        for (const std::string& name : outputsNamed(stem))
            names.push_back(name);
    }
    return names;
}

struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string output;             // standard output
    std::string errors;             // standard error
    std::vector<std::string> files; // made by the run, as relative paths
    std::string input = "";         // a file of the directory as standard input; none: the test's own
};

const Row ROWS[] = {
    {"no argument", {}, 255, "", ALL_USAGE, {}},
    {"--help", {"--help"}, 0, HELP, "", {}},
    {"-h", {"-h"}, 0, HELP, "", {}},
    // help ends the reading: nothing after it counts
    {"--help before a recording and an unknown option", {"--help", "rec.gir", "--x"}, 0, HELP, "", {}},
    {"-h after -i in one cluster", {"-ih", "rec.gir"}, 0, HELP, "", {}},
    {"--version", {"--version"}, 0, VERSION, "", {}},

    {"unknown long option", {"--x"}, 255, "", "girconv: unknown option '--x'\n" + HINT, {}},
    {"unknown option before --help", {"--x", "--help"}, 255, "", "girconv: unknown option '--x'\n" + HINT, {}},
    {"unknown long option with a value",
     {"--outcome=a", "rec.gir"},
     255,
     "",
     "girconv: unknown option '--outcome=a'\n" + HINT,
     {}},
    // a long option may be cut short where no other starts the same
    {"a prefix of a long option with a value", {"--out=a", "rec.gir"}, 0, "", "", outputsNamed("a")},
    {"prefixes of --no-sync and --directory",
     {"--no-s", "--dir", "runs", "rec.gir"},
     0,
     "",
     "",
     outputsNamed("runs/rec")},
    {"a prefix of --version", {"--vers"}, 0, VERSION, "", {}},
    {"a prefix of two long options",
     {"--ver", "rec.gir"},
     255,
     "",
     "girconv: option '--ver' is ambiguous: --verbose or --version\n" + HINT,
     {}},
    {"a prefix with an argument its option takes none of",
     {"--hel=1"},
     255,
     "",
     "girconv: option '--help' takes no argument\n" + HINT,
     {}},
    {"unknown short option", {"-x", "rec.gir"}, 255, "", "girconv: unknown option '-x'\n" + HINT, {}},
    {"unknown short option in a cluster", {"-ix", "rec.gir"}, 255, "", "girconv: unknown option '-x'\n" + HINT, {}},
    {"-o without its argument", {"-o"}, 255, "", "girconv: option '-o' needs an argument\n" + HINT, {}},
    {"--output without its argument",
     {"--output"},
     255,
     "",
     "girconv: option '--output' needs an argument\n" + HINT,
     {}},
    // the recording is taken as the movie's name, and none is left
    {"-o before the recording alone", {"-o", "rec.gir"}, 255, "", USAGE, {}},
    {"an argument to an option that takes none",
     {"--help=1"},
     255,
     "",
     "girconv: option '--help' takes no argument\n" + HINT,
     {}},
    {"-o naming a directory",
     {"-o", "runs/", "rec.gir"},
     255,
     "",
     "girconv: option '-o' needs a file name, not 'runs/'\n" + HINT,
     {}},
    {"--output= naming nothing",
     {"--output=", "rec.gir"},
     255,
     "",
     "girconv: option '--output' needs a file name, not ''\n" + HINT,
     {}},
    // standard output takes no movie: no file named - is made either
    {"-o - asking for standard output",
     {"-o", "-", "rec.gir"},
     255,
     "",
     "girconv: option '-o' needs a file name, not '-': girconv writes no movie to standard output (./- names the "
     "files -.gmv and the rest)\n" +
         HINT,
     {}},
    {"-o ./- naming files -.gmv", {"-o", "./-", "rec.gir"}, 0, "", "", outputsNamed("-")},

    {"a recording alone", {"rec.gir"}, 0, "", "", DEFAULT_OUTPUTS},
    {"-o MOVIE.gmv", {"-o", "runs/level1.gmv", "rec.gir"}, 0, "", "", outputsNamed("runs/level1")},
    {"-oMOVIE without .gmv", {"-olevel1", "rec.gir"}, 0, "", "", outputsNamed("level1")},
    {"--output MOVIE.GMV", {"--output", "take.GMV", "rec.gir"}, 0, "", "", {"take.GMV", "take.gst", "take.srm"}},
    {"--output=MOVIE with a dot of its own", {"--output=runs/a.b", "rec.gir"}, 0, "", "", outputsNamed("runs/a.b")},
    {"the last -o counts", {"-o", "first", "-o", "second", "rec.gir"}, 0, "", "", outputsNamed("second")},
    {"-o into a directory that does not exist",
     {"-o", "missing/take.gmv", "rec.gir"},
     1,
     "",
     "girconv: missing: directory does not exist\n",
     {}},
    {"-o into a file", {"-o", "rec.gir/take.gmv", "rec.gir"}, 1, "", "girconv: rec.gir: not a directory\n", {}},
    {"--no-sync", {"--no-sync", "rec.gir"}, 0, "", "", DEFAULT_OUTPUTS},
    {"--no-sync, -o and --", {"--no-sync", "-o", "runs/x", "--", "rec.gir"}, 0, "", "", outputsNamed("runs/x")},
    {"a recording whose name starts with - without --",
     {"-take.gir"},
     255,
     "",
     "girconv: unknown option '-t'\n" + HINT,
     {}},
    {"-- before a recording whose name starts with -", {"--", "-take.gir"}, 0, "", "", DEFAULT_OUTPUTS},
    {"-- as a recording after --", {"--", "--"}, 1, "", "girconv: --: cannot open: No such file or directory\n", {}},

    // - is standard input, named - in messages
    {"- alone", {"-"}, 0, "", "", DEFAULT_OUTPUTS, "rec.gir"},
    {"- with -o, -v and --",
     {"-v", "-o", "piped", "--", "-"},
     0,
     "",
     "girconv: -: piped.gmv, 30 frames, save state, SRAM\n",
     outputsNamed("piped"),
     "rec.gir"},
    {"- with nothing on standard input",
     {"-"},
     1,
     "",
     "girconv: -: not a GIR recording: data ends inside the header (0 of 36 bytes)\n",
     {},
     NOTHING},
    {"-i -", {"-i", "-"}, 0, INFO, "", {}, "rec.gir"},
    {"- with -d",
     {"-d", "runs", "rec.gir", "-"},
     255,
     "",
     "girconv: standard input has no name to give its outputs; --directory names them after each recording\n" + HINT,
     {},
     "rec.gir"},

    {"a second recording", {"rec.gir", "other.gir"}, 0, "", ignored(1), DEFAULT_OUTPUTS},
    // options count wherever they stand before --, as getopt_long permutes them
    {"-o after the recording", {"rec.gir", "-o", "take.gmv"}, 0, "", "", outputsNamed("take")},
    {"--no-sync between recordings", {"rec.gir", "--no-sync", "other.gir"}, 0, "", ignored(1), DEFAULT_OUTPUTS},
    {"an option after -- is a recording", {"rec.gir", "--", "-o"}, 0, "", ignored(1), DEFAULT_OUTPUTS},

    {"-d with several recordings",
     {"-d", "runs", "rec.gir", "--", "-take.gir"},
     0,
     "",
     counts(2, 0),
     outputsOf({"runs/rec", "runs/-take"})},
    {"-d . after the recording, alone", {"rec.gir", "-d."}, 0, "", "", outputsNamed("rec")},
    {"--directory with one recording it cannot open",
     {"--directory=runs", "missing.gir", "rec.gir"},
     1,
     "",
     "girconv: missing.gir: cannot open: No such file or directory\n" + counts(1, 1),
     outputsNamed("runs/rec")},
    // .gir.gz, any case, goes whole: both would make runs/rec.gmv
    {"-d with two recordings of one name",
     {"-d", "runs", "rec.gir", "☃ 日本.gir", "rec.Gir.gz"},
     1,
     "",
     "girconv: rec.Gir.gz: has the same outputs as rec.gir (runs/rec.gmv); neither is converted\n" + counts(1, 2),
     outputsNamed("runs/☃ 日本")},
    {"-d into a directory that does not exist",
     {"-d", "missing", "rec.gir", "rec.Gir.gz"},
     1,
     "",
     "girconv: missing: directory does not exist\n",
     {}},
    {"-d without a recording", {"-d", "runs", "--no-sync"}, 255, "", BATCH_USAGE, {}},
    {"-d naming nothing",
     {"-d", "", "rec.gir"},
     255,
     "",
     "girconv: option '-d' needs a directory, not ''\n" + HINT,
     {}},
    {"-d with -o",
     {"-d", "runs", "rec.gir", "-o", "take"},
     255,
     "",
     "girconv: --directory names each movie after its recording; it takes no --output\n" + HINT,
     {}},

    {"--rerecords past 32 bits",
     {"--rerecords=4294967296", "rec.gir"},
     255,
     "",
     "girconv: option '--rerecords' needs a count from 0 to 4294967295, not '4294967296'\n" + HINT,
     {}},
    {"--rerecords negative",
     {"--rerecords", "-1", "rec.gir"},
     255,
     "",
     "girconv: option '--rerecords' needs a count from 0 to 4294967295, not '-1'\n" + HINT,
     {}},
    {"--comment of 41 bytes",
     {"--comment", std::string(41, 'c'), "rec.gir"},
     255,
     "",
     "girconv: option '--comment' takes at most 40 bytes, not 41\n" + HINT,
     {}},
    {"--comment with a control character",
     {"rec.gir", "--comment=take\x7f"},
     255,
     "",
     "girconv: option '--comment' takes no control character, not 'take\\x7f'\n" + HINT,
     {}},

    // C1 controls (U+0085 and CSI) and a bidirectional override, spelled out
    {"--comment with a C1 control",
     {"--comment=a\u0085b", "rec.gir"},
     255,
     "",
     "girconv: option '--comment' takes no control character, not 'a\\u0085b'\n" + HINT,
     {}},
    {"--comment with a right-to-left override",
     {"--comment", "take \u202e3", "rec.gir"},
     255,
     "",
     "girconv: option '--comment' takes no control character, not 'take \\u202e3'\n" + HINT,
     {}},

    // -v tells of each recording converted; -q leaves errors alone and a
    // failed batch's counts; the last of them counts
    {"-v", {"-v", "rec.gir"}, 0, "", "girconv: rec.gir: output.gmv, 30 frames, save state, SRAM\n", DEFAULT_OUTPUTS},
    {"--verbose with -d",
     {"--verbose", "-d", "runs", "rec.gir", "☃ 日本.gir"},
     0,
     "",
     "girconv: rec.gir: runs/rec.gmv, 30 frames, save state, SRAM\n"
     "girconv: ☃ 日本.gir: runs/☃ 日本.gmv, 30 frames, save state, SRAM\n" +
         counts(2, 0),
     outputsOf({"runs/rec", "runs/☃ 日本"})},
    {"-v with --info", {"-v", "-i", "rec.gir"}, 0, INFO, "", {}},
    {"-q and a warning", {"-q", "rec.gir", "other.gir"}, 0, "", "", DEFAULT_OUTPUTS},
    {"-v then -q", {"-v", "rec.gir", "--quiet", "other.gir"}, 0, "", "", DEFAULT_OUTPUTS},
    {"--quiet with a batch that converts all",
     {"--quiet", "-d", "runs", "rec.gir", "☃ 日本.gir"},
     0,
     "",
     "",
     outputsOf({"runs/rec", "runs/☃ 日本"})},
    {"-q with a batch that fails",
     {"-q", "-d", "runs", "missing.gir", "rec.gir"},
     1,
     "",
     "girconv: missing.gir: cannot open: No such file or directory\n" + counts(1, 1),
     outputsNamed("runs/rec")},
    {"-q with a usage error", {"-q", "-x"}, 255, "", "girconv: unknown option '-x'\n" + HINT, {}},

    {"--info", {"--info", "rec.gir"}, 0, INFO, "", {}},
    {"-i with --no-sync and a second recording",
     {"-i", "rec.gir", "--no-sync", "--", "-take.gir"},
     0,
     "recording: rec.gir\n" + INFO + "\nrecording: -take.gir\n" + INFO,
     "",
     {}},
    {"-i with one recording rejected",
     {"-i", "missing.gir", "rec.gir"},
     1,
     "recording: rec.gir\n" + INFO,
     "girconv: missing.gir: cannot open: No such file or directory\n",
     {}},
    {"-i without a recording", {"-i"}, 255, "", INFO_USAGE, {}},
    {"-i with -d",
     {"-i", "-d", "runs", "rec.gir"},
     255,
     "",
     "girconv: --info writes nothing; it takes no --directory\n" + HINT,
     {}},
    {"-i with -o",
     {"-i", "-o", "take", "rec.gir"},
     255,
     "",
     "girconv: --info writes nothing; it takes no --output\n" + HINT,
     {}},

    // names outside every ANSI code page, Windows too: taken in UTF-16 there,
    // and printed in UTF-8
    {"names outside every ANSI code page", {"-o", "日本/☃", "☃ 日本.gir"}, 0, "", "", outputsNamed("日本/☃")},
    {"a missing recording named so", {"☃.gir"}, 1, "", "girconv: ☃.gir: cannot open: No such file or directory\n", {}},
    {"a missing directory named so",
     {"-o", "雪/☃", "☃ 日本.gir"},
     1,
     "",
     "girconv: 雪: directory does not exist\n",
     {}},

    // a message stays one line whatever the names hold
    {"an escape in an option", {"--\x1b[2J"}, 255, "", "girconv: unknown option '--\\x1b[2J'\n" + HINT, {}},
#ifndef _WIN32
    // Windows opens no directory as a file
    {"- from a directory", {"-"}, 1, "", "girconv: -: cannot read: Is a directory\n", {}, "runs"},
    {"a tab in a directory's name",
     {"-o", "a\tb/take", "rec.gir"},
     1,
     "",
     "girconv: a\\tb: directory does not exist\n",
     {}},
    {"--comment with a C1 control byte that is no UTF-8",
     {"--comment=a\x9b"
      "2J",
      "rec.gir"},
     255,
     "",
     "girconv: option '--comment' takes no control character, not 'a\\x9b2J'\n" + HINT,
     {}},
    {"a newline in the recording's name",
     {"new\nline.gir"},
     1,
     "",
     "girconv: new\\nline.gir: cannot open: No such file or directory\n",
     {}},
#endif
};

// Both blocks, so that every run without a failure makes all three outputs.
Bytes recording() {
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = 30;
    fields.padTypes[0] = PAD_TYPE_SIX_BUTTON;
    fields.padTypes[1] = PAD_TYPE_ADAPTOR;
    fields.saveStateSize = 100;
    fields.sramSize = 64;
    return girRecording(fields, blockContent(100, 1), blockContent(64, 2), playFrames(30, 3, false, 3));
}

const std::string RECORDING_INFO = "format: plain\n"
                                   "version: 1\n"
                                   "frame-rate: 60\n"
                                   "frames-declared: 30\n"
                                   "frames-present: 30\n"
                                   "end: complete\n"
                                   "duration: 0:00:00.500\n"
                                   "frame-size: 3\n"
                                   "pad-1A: 6-button\n"
                                   "pad-2A: 3-button, adaptor\n"
                                   "pad-1B: 3-button\n"
                                   "pad-1C: 3-button\n"
                                   "pad-1D: 3-button\n"
                                   "pad-2B: 3-button\n"
                                   "pad-2C: 3-button\n"
                                   "pad-2D: 3-button\n"
                                   "save-state: 100\n"
                                   "sram: 64\n";

// A path as UTF-8 with forward slashes, on every system.
std::string utf8Name(const fs::path& path) {
    std::u8string name = path.generic_u8string();
    return std::string(name.begin(), name.end());
}

// Every file under dir, by its path from dir.
std::map<std::string, Bytes> filesUnder(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[utf8Name(fs::relative(entry.path(), dir))] = readFile(entry.path());
    }
    return files;
}

std::string extensionOf(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

TEST(CommandLine, EachRowGivesItsStatusOutputAndFiles) {
    const Bytes rec = recording();
    // what a run without options makes, each output by its extension
    std::map<std::string, Bytes> reference;
    {
        ScopedTempDir scratch;
        writeFile(scratch.path / "rec.gir", rec);
        ToolRun run = runTool(scratch.path, {"rec.gir"});
        ASSERT_EQ(run.status, 0) << run.errors;
        for (const std::string& name : DEFAULT_OUTPUTS)
            reference[extensionOf(name)] = readFile(scratch.path / name);
    }
    ScopedTempDir helpDir; // the run's messages go beside its directory
    std::string help = runTool(helpDir.path, {"--help"}).output;
    ASSERT_EQ(help.rfind("usage: girconv [OPTION]... RECORDING\n", 0), 0u) << help;

    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.what);
        ScopedTempDir scratch;
        fs::path dir = scratch.path / "work";
        fs::create_directories(dir / "runs");
        writeFile(dir / "rec.gir", rec);
        writeFile(dir / "-take.gir", rec);
        writeFile(dir / "rec.Gir.gz", rec);
        writeFile(dir / fs::path(u8"☃ 日本.gir"), rec);
        fs::create_directory(dir / fs::path(u8"日本"));
        std::map<std::string, Bytes> before = filesUnder(dir);

        ToolRun run = row.input.empty() ? runTool(dir, row.args) : runToolReading(dir, row.args, row.input);
        EXPECT_EQ(run.status, row.status);
        std::string output = row.output == HELP ? help : row.output;
        for (std::size_t info = output.find(INFO); info != std::string::npos;
             info = output.find(INFO, info + RECORDING_INFO.size()))
            output.replace(info, INFO.size(), RECORDING_INFO);
        EXPECT_EQ(run.output, output);
        EXPECT_EQ(run.errors, row.errors);

        std::map<std::string, Bytes> after = filesUnder(dir);
        std::vector<std::string> made;
        for (const auto& [name, bytes] : after) {
            if (before.count(name) == 0) {
                made.push_back(name);
                EXPECT_TRUE(bytes == reference[extensionOf(name)]) << name;
            } else {
                EXPECT_TRUE(bytes == before[name]) << name << " changed";
            }
        }
        std::vector<std::string> expected = row.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(made, expected);
    }
}

// The two header fields a recording does not store, at offsets 16 (the
// rerecord count, little-endian) and 24 (the comment, 40 bytes), read
// straight from the movie; nothing else of it changes.
TEST(CommandLine, RerecordsAndCommentFillTheirHeaderFields) {
    struct Case {
        std::vector<std::string> options;
        uint32_t rerecords;
        std::string comment; // zero-filled to 40 bytes
    };
    const Case cases[] = {
        {{}, 0, "Converted from Gens+ GIR"},
        {{"--rerecords=4294967295", "--comment", std::string(40, 'x')}, 0xFFFFFFFF, std::string(40, 'x')},
        // as given: an empty comment is all zeros, UTF-8 passes byte for byte
        {{"--rerecords", "0", "--comment="}, 0, ""},
        {{"--comment=take 3 ☃", "--rerecords=258"}, 258, "take 3 ☃"},
        // four different bytes: each must land at its own offset
        {{"--rerecords=67305985"}, 0x04030201, "Converted from Gens+ GIR"},
    };
    ScopedTempDir scratch;
    writeFile(scratch.path / "rec.gir", recording());
    ASSERT_EQ(runTool(scratch.path, {"-o", "plain", "rec.gir"}).status, 0);
    Bytes plain = readFile(scratch.path / "plain.gmv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "take", "rec.gir"});
        ToolRun run = runTool(scratch.path, args);
        ASSERT_EQ(run.status, 0) << run.errors;
        Bytes movie = readFile(scratch.path / "take.gmv");
        ASSERT_EQ(movie.size(), plain.size());
        const uint8_t expectedBytes[4] = {uint8_t(c.rerecords), uint8_t(c.rerecords >> 8), uint8_t(c.rerecords >> 16),
                                          uint8_t(c.rerecords >> 24)};
        EXPECT_TRUE(std::equal(movie.begin() + 16, movie.begin() + 20, expectedBytes)) << "little-endian at 16";
        std::string comment(movie.begin() + 24, movie.begin() + 64);
        std::string expected = c.comment;
        expected.resize(40, '\0');
        EXPECT_EQ(comment, expected);
        for (std::size_t at : {16u, 17u, 18u, 19u})
            movie[at] = plain[at];
        std::copy(plain.begin() + 24, plain.begin() + 64, movie.begin() + 24);
        EXPECT_TRUE(movie == plain) << "a byte outside the two fields differs";
    }
}

// Standard input gives the outputs and messages the file gives: redirected
// from the file, plain or gzip, and through a pipe.
TEST(CommandLine, StandardInputConvertsAsTheFileDoes) {
    ScopedTempDir scratch;
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE;
    fields.frameCount = 20000; // more than one of the reader's pieces
    fields.saveStateSize = 5000;
    // cut short, so that the warning is compared too
    Bytes rec = girRecording(fields, blockContent(5000, 4), {}, playFrames(19000, 3, false, 5));
    writeFile(scratch.path / "rec.gir", rec);
    writeGzipFile(scratch.path / "rec.giz", rec);
    for (const char* name : {"rec.gir", "rec.giz"}) {
        SCOPED_TRACE(name);
        const std::string warning = ": warning: recording ends after 19000 of 20000 frames; the movie holds 19000 "
                                    "frames\n";
        ToolRun file = runTool(scratch.path, {"-o", "file", name});
        ASSERT_EQ(file.status, 0) << file.errors;
        EXPECT_EQ(file.errors, "girconv: " + std::string(name) + warning);
        std::vector<ToolRun> runs = {runToolReading(scratch.path, {"-o", "input", "-"}, name)};
#ifndef _WIN32
        runs.push_back(runTool(scratch.path, {"-o", "input", "-"}, "cat " + shellQuote(name) + " |"));
#endif
        for (const ToolRun& run : runs) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.errors, "girconv: -" + warning);
            for (const char* extension : {".gmv", ".gst"})
                EXPECT_TRUE(readFile(scratch.path / (std::string("input") + extension)) ==
                            readFile(scratch.path / (std::string("file") + extension)))
                    << extension;
        }
    }
}

// Standard input redirected from one of the outputs is the recording, as
// the file named would be: nothing is replaced.
TEST(CommandLine, StandardInputFromAnOutputIsRefused) {
    ScopedTempDir scratch;
    Bytes rec = recording();
    writeFile(scratch.path / "take.gst", rec);
    ToolRun run = runToolReading(scratch.path, {"-o", "take", "-"}, "take.gst");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "girconv: take.gst: is the recording being converted; not replaced\n");
    EXPECT_TRUE(readFile(scratch.path / "take.gst") == rec);
    EXPECT_EQ(listDirectory(scratch.path), std::vector<std::string>{"take.gst"});
}

// -q drops the warning of a recording cut short, and a batch still counts
// it among those with warnings when it fails.
TEST(CommandLine, QuietDropsWarningsNotTheirCount) {
    ScopedTempDir scratch;
    GirFields fields;
    fields.frameCount = 10;
    writeFile(scratch.path / "short.gir", girRecording(fields, {}, {}, playFrames(4, 3, false, 6)));
    const std::string warning =
        "girconv: short.gir: warning: recording ends after 4 of 10 frames; the movie holds 4 frames\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errors;
    };
    const Case cases[] = {
        {{"short.gir"}, 0, warning},
        {{"-q", "short.gir"}, 0, ""},
        {{"-v", "short.gir"}, 0, warning + "girconv: short.gir: output.gmv, 4 frames\n"},
        // each recording's messages come in the order of the command line
        {{"-d", ".", "short.gir", "missing.gir"},
         1,
         warning + "girconv: missing.gir: cannot open: No such file or directory\n" +
             "girconv: 1 converted (1 with warnings), 1 failed\n"},
        {{"-q", "-d", ".", "short.gir", "missing.gir"},
         1,
         "girconv: missing.gir: cannot open: No such file or directory\n"
         "girconv: 1 converted (1 with warnings), 1 failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ToolRun run = runTool(scratch.path, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, c.errors);
    }
}

std::string textOf(const fs::path& path) {
    Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The help lists every option, and the man page, the README and the shell
// completions tell of each.
TEST(CommandLine, HelpManPageAndReadmeNameTheSameOptions) {
    std::string help = helpText();
    const fs::path source = GIRCONV_SOURCE_DIR;
    std::string pageText = textOf(source / "girconv.1");
    std::string readmeText = textOf(source / "README.md");
    const fs::path completions = source / "packaging" / "completions";
    std::string bash = textOf(completions / "girconv.bash");
    std::string zsh = textOf(completions / "_girconv");
    std::string fish = textOf(completions / "girconv.fish");
    std::size_t options = 0;
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::size_t end = help.find_first_of(" =\n'", at);
        std::string option = help.substr(at, end - at);
        if (option == "--help'" || option.size() < 3)
            continue;
        SCOPED_TRACE(option);
        options++;
        // roff spells each hyphen \-
        std::string roff;
        for (char c : option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(pageText.find(roff), std::string::npos);
        EXPECT_NE(readmeText.find("`" + option), std::string::npos);
        EXPECT_NE(bash.find("\n" + option), std::string::npos) << "bash";
        EXPECT_NE(zsh.find(option), std::string::npos) << "zsh";
        EXPECT_NE(fish.find("-l " + option.substr(2) + " "), std::string::npos) << "fish";
    }
    EXPECT_GE(options, 5u) << help;
    for (const char* text : {"-o, --output=MOVIE", "-i, --info", "--no-sync", "-h, --help", "--version", "Example: "})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

#ifdef _WIN32
// A command prompt hands a wildcard over as typed, and the tool expands it;
// one that matches nothing is told as such, and nothing is written. A
// '?' that is no file name stays as it is.
TEST(CommandLine, WildcardThatMatchesNothingIsToldSo) {
    struct Case {
        std::string typed;
        int status;
        std::string errors;
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"-d out *.giz", 1, "girconv: *.giz: no file matches\n", {}},
        {"-i take?.gir", 1, "girconv: take?.gir: no file matches\n", {}},
        {"-o out\\nomatch*.gmv rec.gir", 1, "girconv: out\\nomatch*.gmv: no file matches\n", {}},
        {"-o out\\take rec*.gir", 0, "", {"take.gmv", "take.gst", "take.srm"}},
        {"--comment \"what?\" -o out\\take rec.gir", 0, "", {"take.gmv", "take.gst", "take.srm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ScopedTempDir scratch;
        fs::create_directory(scratch.path / "out");
        writeFile(scratch.path / "rec.gir", recording());
        ToolRun run = runToolAsTyped(scratch.path, c.typed);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(listDirectory(scratch.path / "out"), c.made);
    }
}
#endif

#ifndef _WIN32
// The bash completion, sourced into a plain bash as bash-completion would:
// each row is the words typed so far and what completing the last gives.
TEST(CommandLine, BashCompletesOptionsRecordingsAndDirectories) {
    ScopedTempDir scratch;
    for (const char* name : {"take.giz", "Take2.GIR", "old.gz", "notes.txt"})
        writeFile(scratch.path / name, {});
    fs::create_directory(scratch.path / "movies");
    struct Case {
        std::vector<std::string> words;
        std::string replies; // sorted, one per line
    };
    const Case cases[] = {
        {{"--re"}, "--rerecords=\n"},
        {{"--ver"}, "--verbose\n--version\n"},
        {{"--h"}, "--help\n"},
        {{""}, "Take2.GIR\nmovies\nold.gz\ntake.giz\n"},
        {{"-v", "t"}, "take.giz\n"},
        {{"-d", ""}, "movies\n"},
        {{"--directory", "=", "m"}, "movies\n"},
        {{"-o", "n"}, "notes.txt\n"},
        {{"--comment", ""}, ""},
        {{"--", "-"}, ""},
    };
    // the script that completes stays outside the directory completed in
    ScopedTempDir tools;
    const std::string completion = std::string(GIRCONV_SOURCE_DIR) + "/packaging/completions/girconv.bash";
    for (const Case& c : cases) {
        std::string words = "girconv";
        for (const std::string& word : c.words)
            words += " " + shellQuote(word);
        SCOPED_TRACE(words);
        std::string script = "source " + shellQuote(completion) + "\nCOMP_WORDS=(" + words +
                             ")\nCOMP_CWORD=" + std::to_string(c.words.size()) +
                             "\n_girconv\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        writeFile(tools.path / "complete", Bytes(script.begin(), script.end()));
        ASSERT_EQ(runScript(scratch.path, "bash " + shellQuote((tools.path / "complete").string()) +
                                              " | grep -v '^$' | LC_ALL=C sort >" +
                                              shellQuote((tools.path / "replies").string())),
                  0);
        Bytes replies = readFile(tools.path / "replies");
        EXPECT_EQ(std::string(replies.begin(), replies.end()), c.replies);
    }
}

// fish, as it completes what is typed: recordings (any case) and the
// directories that may hold them as operands, never any other file.
TEST(CommandLine, FishCompletesRecordingsAndDirectoriesOnly) {
    ScopedTempDir scratch;
    if (runScript(scratch.path, "command -v fish >/dev/null") != 0)
        GTEST_SKIP() << "fish is not installed";
    for (const char* name : {"take.giz", "Take2.GIR", "old.gz", "notes.txt"})
        writeFile(scratch.path / name, {});
    fs::create_directory(scratch.path / "movies");
    struct Case {
        std::string typed;
        std::string replies; // sorted, one per line
    };
    const std::string operands = "Take2.GIR\nmovies/\nold.gz\ntake.giz\n";
    const Case cases[] = {
        {"girconv ", operands},       {"girconv -v t", "take.giz\n"},  {"girconv -- ", operands},
        {"girconv -d ", "movies/\n"}, {"girconv -o n", "notes.txt\n"}, {"girconv --comment ", ""},
    };
    const std::string completion = std::string(GIRCONV_SOURCE_DIR) + "/packaging/completions/girconv.fish";
    ScopedTempDir tools;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string script = "source " + shellQuote(completion) + "; complete -C " + shellQuote(c.typed);
        ASSERT_EQ(runScript(scratch.path, "fish --no-config -c " + shellQuote(script) +
                                              " | cut -f 1 | LC_ALL=C sort >" +
                                              shellQuote((tools.path / "replies").string())),
                  0);
        Bytes replies = readFile(tools.path / "replies");
        EXPECT_EQ(std::string(replies.begin(), replies.end()), c.replies);
    }
}

// The progress line of a batch fits the terminal it is drawn on, so that
// each update overwrites the last: as wide as the terminal tells, COLUMNS
// where it tells none, else 80; the last column stays free.
TEST(CommandLine, ProgressLineFitsTheTerminal) {
    std::string why;
    if (!canOpenTerminal(why))
        GTEST_SKIP() << why;
    struct Case {
        const char* what;
        Terminal terminal;
        std::size_t width;
    };
    const Case cases[] = {
        {"a terminal of 40 columns", {40, false, {"COLUMNS"}}, 40},
        {"a terminal of 200 columns", {200, false, {"COLUMNS"}}, 200},
        {"COLUMNS where the terminal tells none", {0, false, {"COLUMNS=30"}}, 30},
        {"the terminal's width over COLUMNS", {50, false, {"COLUMNS=30"}}, 50},
        {"80 where nothing tells", {0, false, {"COLUMNS"}}, 80},
    };
    // longer than any of the widths, so that each cuts it
    const std::string longName = std::string(220, 'n') + ".gir";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir scratch;
        fs::create_directory(scratch.path / "out");
        writeFile(scratch.path / "a.gir", recording());
        writeFile(scratch.path / longName, recording());
        // the second recording arrives after 1.5 s: the third starts late
        // enough for the line to be drawn
        ASSERT_EQ(mkfifo((scratch.path / "slow.gir").c_str(), 0600), 0);
        std::thread feeder = feedLater(scratch.path / "slow.gir", recording(), std::chrono::milliseconds(1500));
        ToolRun run = runOnTerminal(scratch.path, {"-d", "out", "a.gir", "slow.gir", longName}, c.terminal);
        feeder.join();
        EXPECT_EQ(run.status, 0) << run.errors;
        // what is drawn to be overwritten, from a "\r" to the next one (a
        // message's line ends "\r\n" on a terminal): the widest is cut to fit
        std::size_t widest = 0;
        const std::string& shown = run.errors;
        for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
            std::size_t end = shown.find_first_of("\r\n", at + 1);
            if (end != std::string::npos && shown[end] == '\r' && shown.compare(end, 2, "\r\n") != 0)
                widest = std::max(widest, end - at - 1);
        }
        EXPECT_EQ(widest, c.width - 1) << run.errors;
        EXPECT_NE(run.errors.find("\rgirconv: 2/3 nnn"), std::string::npos) << run.errors;
        EXPECT_EQ(screenOf(run.errors),
                  (std::vector<std::string>{"girconv: 3 converted (0 with warnings), 0 failed", ""}))
            << run.errors;
    }
}

// A terminal as standard input would have the run wait for typed bytes: it
// is refused at once, as gzip refuses one, and nothing is written.
TEST(CommandLine, TerminalAsStandardInputIsRefused) {
    std::string why;
    if (!canOpenTerminal(why))
        GTEST_SKIP() << why;
    const std::string refused = "girconv: -: standard input is a terminal; pipe a recording in (girconv - <take.giz) "
                                "or name its file";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> screen; // what the terminal shows
    };
    const Case cases[] = {
        {{"-"}, {refused, ""}},
        {{"-o", "take", "-"}, {refused, ""}},
        {{"-i", "-"}, {refused, ""}},
        // the others are still described, on standard output
        {{"-i", "rec.gir", "-"}, {refused, ""}},
    };
    for (const Case& c : cases) {
        std::string typed = "girconv";
        for (const std::string& arg : c.args)
            typed += " " + arg;
        SCOPED_TRACE(typed);
        ScopedTempDir scratch;
        writeFile(scratch.path / "rec.gir", recording());
        ToolRun run = runOnTerminal(scratch.path, c.args, {80, true, {}});
        EXPECT_EQ(run.status, 1) << run.errors;
        EXPECT_EQ(screenOf(run.errors), c.screen) << run.errors;
        EXPECT_EQ(listDirectory(scratch.path), std::vector<std::string>{"rec.gir"});
    }
}

// zsh and fish read their completions without complaint, where installed.
TEST(CommandLine, ZshAndFishReadTheirCompletions) {
    ScopedTempDir scratch;
    const std::string completions = std::string(GIRCONV_SOURCE_DIR) + "/packaging/completions/";
    int checked = 0;
    for (const auto& [shell, check] : {std::pair<std::string, std::string>{"zsh", "zsh -n "},
                                       std::pair<std::string, std::string>{"fish", "fish --no-execute "}}) {
        if (runScript(scratch.path, "command -v " + shell + " >/dev/null") != 0)
            continue;
        std::string file = completions + (shell == "zsh" ? "_girconv" : "girconv.fish");
        EXPECT_EQ(runScript(scratch.path, check + shellQuote(file)), 0) << shell;
        checked++;
    }
    if (checked == 0)
        GTEST_SKIP() << "neither zsh nor fish is installed";
}
#endif

} // namespace
