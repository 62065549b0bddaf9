// Reads girconv's command line and runs what it asks for.
#include "cli/command_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include <getopt.h>
#include <zlib.h>

#include "cli/info.h"
#include "cli/printer.h"
#include "gmv/movie_writer.h"
#include "output/output_names.h"
#include "platform/platform.h"
#include "run/batch.h"
#include "run/run.h"

#ifndef GIRCONV_VERSION
#error "GIRCONV_VERSION comes from the build: the project's version"
#endif

namespace {

// Each option is one row of OPTIONS: its names, its argument, its help and
// the function that applies it. spelled is the option as the messages name
// it; value is its argument, empty for an option that takes none.
struct OptionSpec {
    char shortName; // '\0' for none
    const char* longName;
    const char* argument; // its name in the help, or nullptr for none
    const char* help;     // lines of the help after the first are indented
    void (*apply)(CommandLine& line, const std::string& spelled, const std::string& value);
};

void failUsage(CommandLine& line, const std::string& error) {
    line.action = COMMAND_USAGE_ERROR;
    line.error = error;
}

// Decimal digits only, as many as fit 32 bits.
bool readCount(const std::string& text, uint32_t& count) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX)
            return false;
    }
    count = uint32_t(value);
    return !text.empty();
}

void applyOutput(CommandLine& line, const std::string& spelled, const std::string& value) {
    // a name must be left once the directory part is taken off
    char last = value.empty() ? '/' : value.back();
    if (last == '/' || last == '\\')
        failUsage(line, "option '" + spelled + "' needs a file name, not '" + value + "'");
    else if (value == STANDARD_INPUT)
        // a movie comes with its save state and SRAM, which one stream
        // cannot hold beside it
        failUsage(line, "option '" + spelled +
                            "' needs a file name, not '-': girconv writes no movie to standard output (./- names "
                            "the files -.gmv and the rest)");
    else {
        line.settings.outputName = value;
        nameOutputs(value, line.settings.outputs);
    }
}

void applyDirectory(CommandLine& line, const std::string& spelled, const std::string& value) {
    if (value.empty())
        failUsage(line, "option '" + spelled + "' needs a directory, not ''");
    else
        line.directory = value;
}

void applyInfo(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.action = COMMAND_INFO;
}

void applyVerbose(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.verbosity = VERBOSITY_VERBOSE;
}

void applyQuiet(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.verbosity = VERBOSITY_QUIET;
}

void applyNoSync(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.settings.sync = false;
}

void applyRerecords(CommandLine& line, const std::string& spelled, const std::string& value) {
    if (!readCount(value, line.settings.rerecords))
        failUsage(line, "option '" + spelled + "' needs a count from 0 to 4294967295, not '" + value + "'");
}

// More threads than this would only wait on one another.
constexpr uint32_t MOST_JOBS = 1024;

void applyJobs(CommandLine& line, const std::string& spelled, const std::string& value) {
    uint32_t jobs = 0;
    if (!readCount(value, jobs) || jobs == 0 || jobs > MOST_JOBS)
        failUsage(line, "option '" + spelled + "' needs a count of threads from 1 to " + std::to_string(MOST_JOBS) +
                            ", not '" + value + "'");
    else
        line.settings.jobs = jobs;
}

// A control character in the movie's comment would reach whoever shows it;
// bidirectional controls would show it in another order than it is stored.
void applyComment(CommandLine& line, const std::string& spelled, const std::string& value) {
    if (value.size() > GMV_COMMENT_SIZE)
        failUsage(line, "option '" + spelled + "' takes at most " + std::to_string(GMV_COMMENT_SIZE) + " bytes, not " +
                            std::to_string(value.size()));
    else if (containsControl(value))
        failUsage(line, "option '" + spelled + "' takes no control character, not '" + value + "'");
    else
        line.settings.comment = value;
}

void applyHelp(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.action = COMMAND_HELP;
}

void applyVersion(CommandLine& line, const std::string& /*spelled*/, const std::string& /*value*/) {
    line.action = COMMAND_VERSION;
}

// The one list of options, in the order --help shows them.
constexpr OptionSpec OPTIONS[] = {
    {'o', "output", "MOVIE",
     "name the movie MOVIE (.gmv is added unless it ends so);\n"
     "the save state and SRAM go beside it as .gst and .srm",
     applyOutput},
    {'d', "directory", "DIR",
     "convert every RECORDING into DIR, each named after\n"
     "itself: take.giz gives DIR/take.gmv, .gst and .srm",
     applyDirectory},
    {'i', "info", nullptr, "describe each RECORDING, or GMV movie, on standard\noutput and write nothing", applyInfo},
    {'j', "jobs", "N",
     "convert with N threads (default: one for each\n"
     "processor girconv may use)",
     applyJobs},
    {'v', "verbose", nullptr, "tell of each recording converted, on standard error", applyVerbose},
    {'q', "quiet", nullptr, "print no warning and no progress line", applyQuiet},
    {'\0', "no-sync", nullptr,
     "do not wait for the outputs to reach the disk\n"
     "(faster, but a crash or power loss soon after\n"
     "may leave them empty or old)",
     applyNoSync},
    {'\0', "rerecords", "N", "set the movie's rerecord count (0 to 4294967295)", applyRerecords},
    {'\0', "comment", "TEXT", "set the movie's comment (at most 40 bytes)", applyComment},
    {'h', "help", nullptr, "show this help and exit", applyHelp},
    {'\0', "version", nullptr, "show the versions of girconv and zlib, the license,\nand exit", applyVersion},
};
constexpr int OPTION_COUNT = int(std::size(OPTIONS));

// getopt_long returns a long option as its row's number from here on, so
// that a long option's error tells which one it was.
constexpr int LONG_OPTION_BASE = 256;

// The command line's forms, each with its usage line.
enum Form { FORM_CONVERT, FORM_BATCH, FORM_INFO, FORM_COUNT };
constexpr const char* USAGE[FORM_COUNT] = {
    "girconv [OPTION]... RECORDING",
    "girconv -d DIR [OPTION]... RECORDING...",
    "girconv -i [OPTION]... RECORDING...",
};
constexpr const char* HINT = "Try 'girconv --help'.";

// The usage lines of the forms from first to last, one per line.
std::vector<std::string> usageLines(int first, int last) {
    std::vector<std::string> lines;
    for (int form = first; form <= last; form++)
        lines.push_back(std::string(form == first ? "usage: " : "   or: ") + USAGE[form]);
    return lines;
}

const OptionSpec* findShort(int name) {
    for (const OptionSpec& option : OPTIONS) {
        if (option.shortName != '\0' && name == static_cast<unsigned char>(option.shortName))
            return &option;
    }
    return nullptr;
}

// Help and version end the reading where they stand, as in GNU tools.
bool stopsReading(const CommandLine& line) {
    return line.action == COMMAND_HELP || line.action == COMMAND_VERSION || line.action == COMMAND_USAGE_ERROR;
}

// What getopt_long's '?' or ':' was about. Its optopt is the option that
// lacks or must not have an argument, a short option it does not know, or
// 0 for a long option it does not know or cannot tell from a prefix, which
// is then the argument just read.
std::string optionProblem(int optopt, const char* argument) {
    if (optopt >= LONG_OPTION_BASE && optopt < LONG_OPTION_BASE + OPTION_COUNT) {
        const OptionSpec& option = OPTIONS[optopt - LONG_OPTION_BASE];
        return std::string("option '--") + option.longName + "' " +
               (option.argument != nullptr ? "needs an argument" : "takes no argument");
    }
    if (optopt != 0) {
        std::string spelled = std::string("-") + char(optopt);
        const OptionSpec* option = findShort(optopt);
        if (option != nullptr && option->argument != nullptr)
            return "option '" + spelled + "' needs an argument";
        return "unknown option '" + spelled + "'";
    }
    std::string spelled = argument;
    // "--name" or "--name=value"
    std::string name = spelled.size() > 2 ? spelled.substr(2, spelled.find('=') - 2) : "";
    std::string candidates;
    for (const OptionSpec& option : OPTIONS) {
        if (std::string(option.longName).rfind(name, 0) == 0)
            candidates += (candidates.empty() ? "--" : " or --") + std::string(option.longName);
    }
    if (!name.empty() && candidates.find(" or ") != std::string::npos)
        return "option '--" + name + "' is ambiguous: " + candidates;
    return "unknown option '" + spelled + "'";
}

int printUsageError(const CommandLine& line) {
    MessageLog log;
    if (line.error.empty()) {
        for (const std::string& usage : line.usage)
            addMessage(MESSAGE_ERROR, usage, log);
    } else {
        addMessage(MESSAGE_ERROR, "girconv: " + line.error, log);
    }
    addMessage(MESSAGE_ERROR, HINT, log);
    printLog(log);
    return EXIT_USAGE;
}

void warnIgnored(std::size_t ignored, MessageLog& log) {
    addMessage(MESSAGE_NOTICE,
               "girconv: warning: " + std::to_string(ignored) + (ignored == 1 ? " more argument" : " more arguments") +
                   " ignored; without -d girconv converts one recording (-d DIR converts each into DIR)",
               log);
}

// Reads the options with getopt_long, which moves the recordings, in their
// order, after the options: argv[0] is the program's name.
void readOptions(int argc, char** argv, CommandLine& line) {
    // ':' first: errors come back to be told here, not printed
    std::string shortOptions = ":";
    std::vector<option> longOptions;
    for (int i = 0; i < OPTION_COUNT; i++) {
        const OptionSpec& row = OPTIONS[i];
        if (row.shortName != '\0')
            shortOptions += std::string(1, row.shortName) + (row.argument != nullptr ? ":" : "");
        longOptions.push_back(
            {row.longName, row.argument != nullptr ? required_argument : no_argument, nullptr, LONG_OPTION_BASE + i});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 0; // 0 starts afresh, as every getopt_long takes it
    while (!stopsReading(line)) {
        int found = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (found == -1)
            break;
        if (found == '?' || found == ':') {
            failUsage(line, optionProblem(optopt, argv[std::max(optind, 1) - 1]));
            break;
        }
        const OptionSpec* row = found >= LONG_OPTION_BASE ? &OPTIONS[found - LONG_OPTION_BASE] : findShort(found);
        if (row == nullptr)
            break;
        std::string spelled =
            found >= LONG_OPTION_BASE ? std::string("--") + row->longName : std::string("-") + row->shortName;
        row->apply(line, spelled, optarg != nullptr ? optarg : "");
    }
    int first = std::max(optind, 1);
    if (first < argc && !stopsReading(line))
        line.recordings = std::span<const char* const>(argv + first, std::size_t(argc - first));
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    readOptions(argc, argv, line);
    if (stopsReading(line))
        return line;
    bool named = !line.settings.outputName.empty();
    if (line.action == COMMAND_INFO && (named || !line.directory.empty())) {
        failUsage(line, std::string("--info writes nothing; it takes no ") + (named ? "--output" : "--directory"));
        return line;
    }
    if (!line.directory.empty() && named) {
        failUsage(line, "--directory names each movie after its recording; it takes no --output");
        return line;
    }
    if (!line.directory.empty() && std::any_of(line.recordings.begin(), line.recordings.end(), [](const char* name) {
            return std::string_view(name) == STANDARD_INPUT;
        })) {
        failUsage(line, "standard input has no name to give its outputs; --directory names them after each recording");
        return line;
    }
    if (line.recordings.empty()) {
        int form = line.action == COMMAND_INFO ? FORM_INFO : !line.directory.empty() ? FORM_BATCH : FORM_CONVERT;
        line.usage = argc <= 1 ? usageLines(FORM_CONVERT, FORM_INFO) : usageLines(form, form);
        failUsage(line, "");
        return line;
    }
    line.settings.recording = line.recordings.front();
    return line;
}

std::string helpText() {
    std::string text;
    for (const std::string& usage : usageLines(FORM_CONVERT, FORM_INFO))
        text += usage + "\n";
    text += "Converts the GIR input recording RECORDING, plain or gzip-compressed, into the\n"
            "GMV movie output.gmv, with its save state (output.gst) and SRAM (output.srm)\n"
            "when it carries them, or with -d each RECORDING into DIR. Nothing is replaced\n"
            "unless all outputs of a recording are complete. RECORDING - is standard input.\n"
            "\n";
    const std::size_t column = 24;
    for (const OptionSpec& option : OPTIONS) {
        std::string names = option.shortName != '\0' ? std::string("  -") + option.shortName + ", " : "      ";
        names += std::string("--") + option.longName;
        if (option.argument != nullptr)
            names += std::string("=") + option.argument;
        names.resize(column > names.size() + 1 ? column : names.size() + 1, ' ');
        text += names;
        for (const char* c = option.help; *c != '\0'; c++)
            text += *c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, *c);
        text += "\n";
    }
    text += "\n"
            "Example: girconv -o runs/level1.gmv level1.giz\n"
            "writes runs/level1.gmv, and runs/level1.gst and runs/level1.srm when the\n"
            "recording has a save state and SRAM; girconv -d movies *.giz converts every\n"
            "recording into movies. Status: 0 done (all of them), 1 failed (any of them),\n"
            "255 usage.\n";
    return text;
}

std::string versionText() {
    return std::string("girconv ") + GIRCONV_VERSION + "\nzlib " + zlibVersion() + "\nLicense: MIT\n";
}

namespace {

// The file names of the command line that are wildcards no file matched:
// each is told, and the run goes no further, as a shell that fails on
// such a pattern would have it.
bool refusesUnmatchedWildcards(const CommandLine& line) {
    std::vector<std::string> names;
    if (line.action == COMMAND_INFO || !line.directory.empty())
        names.assign(line.recordings.begin(), line.recordings.end());
    else
        names.push_back(line.settings.recording);
    names.push_back(line.settings.outputName);
    names.push_back(line.directory);
    MessageLog log;
    for (const std::string& name : names) {
        if (isUnmatchedWildcard(name))
            reportProblem(name, "no file matches", log);
    }
    printLog(log);
    return !log.lines.empty();
}

} // namespace

int runCommandLine(int argc, char** argv) {
    useBinaryStandardStreams();
    // the names are read where they stand: a batch of thousands holds no
    // copy of them
    int count = 0;
    while (count < argc && argv[count] != nullptr)
        count++;
    CommandLine line = parseCommandLine(count, argv);
    setVerbosity(line.verbosity);
    // what only prints ends quietly when its reader has gone, as cat does;
    // a conversion ignores SIGPIPE while it writes
    if (line.action == COMMAND_HELP || line.action == COMMAND_VERSION || line.action == COMMAND_INFO)
        endOnClosedPipe();
    switch (line.action) {
    case COMMAND_USAGE_ERROR:
        return printUsageError(line);
    case COMMAND_HELP:
        return printOutput(helpText()) ? 0 : 1;
    case COMMAND_VERSION:
        return printOutput(versionText()) ? 0 : 1;
    case COMMAND_INFO:
        return refusesUnmatchedWildcards(line) ? 1 : printRecordingsInfo(line.recordings);
    case COMMAND_CONVERT:
        break;
    }
    if (refusesUnmatchedWildcards(line))
        return 1;
    MessageLog log = printingLog();
    int status = 0;
    if (!line.directory.empty()) {
        status = convertBatch(line.settings, line.directory, line.recordings, log);
    } else {
        if (line.recordings.size() > 1)
            warnIgnored(line.recordings.size() - 1, log);
        status = refusesTerminalInput(line.settings.recording) ? 1 : convertRecording(line.settings, log);
    }
    clearProgress();
    return status;
}
