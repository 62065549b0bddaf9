// girconv's command line through the built tool: each option alone and
// combined, "--", wrong command lines and extra arguments, with the status,
// what is printed and the files left, row by row.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "driver/messages.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "pads/pad_table.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// Runs the built tool once for each table row in a fresh directory and compares its status, both
// output streams and the files it made. Expected texts are put together by small builders, with
// placeholders for the help and --info texts that are filled in during the test. A first run
// without options gives reference bytes for each kind of output, so options may change where
// outputs go but not what they hold. The remaining tests read back the two header fields that
// options set, hold the help against the documentation and call escapeControls directly.
const std::string HINT = "Try 'girconv --help'.\n";
// HINT has to stand above: these strings and ROWS are set up at run time in the order of their
// definitions, so one used earlier would not be ready.
const std::string USAGE = "usage: girconv [OPTION]... RECORDING\n" + HINT;
// stand-ins for texts checked on their own
const std::string HELP = "<help>";
// A row may place this inside a longer text, more than once, while HELP has to be a row's whole
// output.
const std::string INFO = "<info>";

const std::vector<std::string> DEFAULT_OUTPUTS = {"output.gmv", "output.gst", "output.srm"};

// The stem goes in as it stands, directories and dots included: runs/a.b gives runs/a.b.gmv.
std::vector<std::string> outputsNamed(const std::string& stem) {
    return {stem + ".gmv", stem + ".gst", stem + ".srm"};
}

// count leaves out the first recording, which is still converted: rec.gir other.gir gives 1 and
// the singular form. The warning leaves the status at 0.
std::string ignored(int count) {
    return "girconv: warning: " + std::to_string(count) + (count == 1 ? " more argument" : " more arguments") +
           " ignored; without -d girconv converts one recording (-d DIR converts each into DIR)\n";
}

// The summary of a -d run with several recordings. failed counts recordings, not messages, and the
// warnings are fixed at 0 because no row expects one.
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
    // 255 for a command line that cannot be used, 1 when a recording or directory fails after the
    // line was understood, and 0 otherwise, also when arguments were ignored.
    int status;
    std::string output;             // standard output
    std::string errors;             // standard error
    // In any order, as the test sorts them. An empty list claims that the run made nothing.
    std::vector<std::string> files; // made by the run, as relative paths
};

// Reading goes from left to right, and help or an error ends it: --help before --x prints the
// help, --x before --help fails. Where two recordings share a name, rec.gir and rec.Gir.gz both
// count as failed though one line tells of them, and the third is converted: counts(1, 2). A
// missing -d directory is told alone, with neither the shared name nor the counts.
const Row ROWS[] = {
    {"no argument", {}, 255, "", USAGE, {}},
    {"--help", {"--help"}, 0, HELP, "", {}},
    {"-h", {"-h"}, 0, HELP, "", {}},
    // help ends the reading: nothing after it counts
    {"--help before a recording and an unknown option", {"--help", "rec.gir", "--x"}, 0, HELP, "", {}},
    {"-h after -i in one cluster", {"-ih", "rec.gir"}, 0, HELP, "", {}},
    {"--version", {"--version"}, 0, "girconv " GIRCONV_VERSION "\nzlib " + std::string(zlibVersion()) + "\n", "", {}},

    {"unknown long option", {"--x"}, 255, "", "girconv: unknown option '--x'\n" + HINT, {}},
    {"unknown option before --help", {"--x", "--help"}, 255, "", "girconv: unknown option '--x'\n" + HINT, {}},
    {"unknown long option with a value",
     {"--out=a", "rec.gir"},
     255,
     "",
     "girconv: unknown option '--out=a'\n" + HINT,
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
    {"-i without a recording", {"-i"}, 255, "", USAGE, {}},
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
    {"a tab in a directory's name",
     {"-o", "a\tb/take", "rec.gir"},
     1,
     "",
     "girconv: a\\tb: directory does not exist\n",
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
    // Pads 1A and 2A get different kinds and the other six keep the default. RECORDING_INFO spells
    // the result out, so it has to change along with these fields.
    fields.padTypes[0] = PAD_TYPE_SIX_BUTTON;
    fields.padTypes[1] = PAD_TYPE_ADAPTOR;
    fields.saveStateSize = 100;
    fields.sramSize = 64;
    // The block lengths have to equal saveStateSize and sramSize, since the reader splits the data
    // by the sizes in the header.
    return girRecording(fields, blockContent(100, 1), blockContent(64, 2), playFrames(30, 3, false, 3));
}

// Written by hand from the fields of recording(): 30 frames at 60 a second last 0.500 seconds.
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
    // u8string returns char8_t characters, which do not convert to std::string, so the bytes are
    // copied over. The generic form has forward slashes on Windows too, which lets rows spell
    // paths in one way.
    std::u8string name = path.generic_u8string();
    return std::string(name.begin(), name.end());
}

// Every file under dir, by its path from dir.
std::map<std::string, Bytes> filesUnder(const fs::path& dir) {
    // The map hands names out sorted, which the comparison of the files made relies on. It holds
    // whole contents, so a changed file shows as well as a new one.
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[utf8Name(fs::relative(entry.path(), dir))] = readFile(entry.path());
    }
    return files;
}

// Gives the key into the reference outputs. Lower case lets take.GMV find the bytes kept for .gmv,
// and the last dot counts: runs/a.b.gmv gives .gmv. A name without a dot gives an empty text.
std::string extensionOf(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    // tolower is undefined for negative values other than EOF, and char may be signed, so each
    // byte goes in as unsigned char.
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
        // Stops the test on failure, because every row that makes files is compared with this
        // run's outputs.
        ASSERT_EQ(run.status, 0) << run.errors;
        for (const std::string& name : DEFAULT_OUTPUTS)
            reference[extensionOf(name)] = readFile(scratch.path / name);
    }
    ScopedTempDir helpDir; // the run's messages go beside its directory
    // Taken from the tool once and then expected of each row that asks for help; here just its
    // first line is checked.
    std::string help = runTool(helpDir.path, {"--help"}).output;
    ASSERT_EQ(help.rfind("usage: girconv [OPTION]... RECORDING\n", 0), 0u) << help;

    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.what);
        ScopedTempDir scratch;
        // The run's messages land beside its directory, so a level below scratch keeps them out of
        // what filesUnder lists.
        fs::path dir = scratch.path / "work";
        // Makes work and runs in one call. Rows that write into runs need it to exist, since the
        // tool reports a missing directory as an error and does not create it.
        fs::create_directories(dir / "runs");
        // The same bytes under four names, so whichever is converted has to match the reference.
        // rec.Gir.gz is not compressed; the rows use it for its name, which clashes with rec.gir,
        // and none converts it.
        writeFile(dir / "rec.gir", rec);
        writeFile(dir / "-take.gir", rec);
        writeFile(dir / "rec.Gir.gz", rec);
        writeFile(dir / fs::path(u8"☃ 日本.gir"), rec);
        fs::create_directory(dir / fs::path(u8"日本"));
        std::map<std::string, Bytes> before = filesUnder(dir);

        ToolRun run = runTool(dir, row.args);
        EXPECT_EQ(run.status, row.status);
        std::string output = row.output == HELP ? help : row.output;
        // The search goes on behind the inserted text, so the second placeholder of a row with two
        // recordings is replaced too.
        for (std::size_t info = output.find(INFO); info != std::string::npos;
             info = output.find(INFO, info + RECORDING_INFO.size()))
            output.replace(info, INFO.size(), RECORDING_INFO);
        EXPECT_EQ(run.output, output);
        EXPECT_EQ(run.errors, row.errors);

        std::map<std::string, Bytes> after = filesUnder(dir);
        std::vector<std::string> made;
        for (const auto& [name, bytes] : after) {
            // What was not there before was made by the run. For an extension without a reference,
            // operator[] gives empty bytes, so an unexpected kind of file with content fails here
            // too.
            if (before.count(name) == 0) {
                made.push_back(name);
                EXPECT_TRUE(bytes == reference[extensionOf(name)]) << name;
            } else {
                // Inputs must keep their bytes, also when -o names a path below rec.gir as if it
                // were a directory.
                EXPECT_TRUE(bytes == before[name]) << name << " changed";
            }
        }
        // row is const, so a copy is sorted; made is already in order because it was filled from a
        // map.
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
    // 258 is 0x0102, stored as 02 01 00 00, and so shows a wrong byte order, which 0 and
    // 0xFFFFFFFF cannot. Forty x fill the field to its last byte with no zero behind them. The
    // snowman takes three bytes, which makes that comment ten bytes long.
    const Case cases[] = {
        {{}, 0, "Converted from Gens+ GIR"},
        {{"--rerecords=4294967295", "--comment", std::string(40, 'x')}, 0xFFFFFFFF, std::string(40, 'x')},
        // as given: an empty comment is all zeros, UTF-8 passes byte for byte
        {{"--rerecords", "0", "--comment="}, 0, ""},
        {{"--comment=take 3 ☃", "--rerecords=258"}, 258, "take 3 ☃"},
    };
    // One directory serves all cases: each run writes take.gmv over the one from the case before.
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
        // Stops on a difference in length, since positions in one movie are used for the other
        // below.
        ASSERT_EQ(movie.size(), plain.size());
        uint32_t rerecords =
            uint32_t(movie[16]) | uint32_t(movie[17]) << 8 | uint32_t(movie[18]) << 16 | uint32_t(movie[19]) << 24;
        EXPECT_EQ(rerecords, c.rerecords);
        // Takes all 40 bytes, zeros included, so anything left behind a short comment would show.
        std::string comment(movie.begin() + 24, movie.begin() + 64);
        std::string expected = c.comment;
        expected.resize(40, '\0');
        EXPECT_EQ(comment, expected);
        // Puts the plain values back into both fields, after which the whole movies must be equal.
        // Offsets 20 to 23 lie between the fields and are not put back, so a count written too
        // wide would be noticed.
        for (std::size_t at : {16u, 17u, 18u, 19u})
            movie[at] = plain[at];
        std::copy(plain.begin() + 24, plain.begin() + 64, movie.begin() + 24);
        EXPECT_TRUE(movie == plain) << "a byte outside the two fields differs";
    }
}

// The help lists every option, and the man page and the README tell of each.
TEST(CommandLine, HelpManPageAndReadmeNameTheSameOptions) {
    // The help comes from a direct call, not from the tool, while the two documents are read from
    // the source tree, which has to be present when the test runs.
    std::string help = helpText();
    const fs::path source = GIRCONV_SOURCE_DIR;
    Bytes page = readFile(source / "girconv.1");
    Bytes readme = readFile(source / "README.md");
    std::string pageText(page.begin(), page.end()), readmeText(readme.begin(), readme.end());
    std::size_t options = 0;
    // An option that the help names several times is checked, and counted, each time. A bare "--"
    // is no option and is passed over.
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        // Stops before the argument's name, so --output=MOVIE gives --output. If nothing follows,
        // end is npos and substr takes the rest.
        std::size_t end = help.find_first_of(" =\n'", at);
        std::string option = help.substr(at, end - at);
        if (option == "--help'" || option.size() < 3)
            continue;
        SCOPED_TRACE(option);
        options++;
        // roff spells each hyphen \-
        std::string roff;
        // For example, --no-sync becomes \-\-no\-sync.
        for (char c : option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(pageText.find(roff), std::string::npos);
        // Asks for the opening backquote alone, so an option written together with its argument is
        // found too.
        EXPECT_NE(readmeText.find("`" + option), std::string::npos);
    }
    // A help text without options would leave the loop with nothing to check and pass; this lower
    // bound makes it fail.
    EXPECT_GE(options, 5u) << help;
    for (const char* text : {"-o, --output=MOVIE", "-i, --info", "--no-sync", "-h, --help", "--version", "Example: "})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

// Newline and tab get their short spellings; other control characters become \x and two lower-case
// hex digits, so a carriage return gives \x0d.
TEST(CommandLine, ControlCharactersAreSpelledOut) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The text with a zero byte needs its length of 7, or the string would end at the zero and
    // hold just "nul". Backslashes are not doubled, and the snowman's bytes, being above 0x7f, are
    // no control characters.
    const Case cases[] = {
        {"plain name.gir", "plain name.gir"},
        {"a\nb\tc", "a\\nb\\tc"},
        {std::string("\x01\x1b\x7f\r", 4), "\\x01\\x1b\\x7f\\x0d"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        // UTF-8 and backslashes (Windows paths) pass as they are
        {"C:\\runs\\\xe2\x98\x83.gir", "C:\\runs\\\xe2\x98\x83.gir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeControls(c.text), c.escaped);
}

} // namespace
