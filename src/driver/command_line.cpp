// Reads girconv's command line and runs what it asks for.
#include "driver/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "driver/batch.h"
#include "driver/info.h"
#include "driver/messages.h"
#include "driver/outputs.h"
#include "platform/platform.h"

#ifndef GIRCONV_VERSION
#error "GIRCONV_VERSION comes from the build: the project's version"
#endif

namespace {

// Each value ties a row of OPTIONS to a case in applyOption. That switch has no default, so a new
// option needs both: with a row alone it would be accepted and do nothing.
enum OptionId {
    OPTION_OUTPUT,
    OPTION_DIRECTORY,
    OPTION_INFO,
    OPTION_NO_SYNC,
    OPTION_RERECORDS,
    OPTION_COMMENT,
    OPTION_HELP,
    OPTION_VERSION,
};

// One row serves both the parser and the help. Whether argument is nullptr decides if the readers
// look for a value at all, so it is more than help text.
struct OptionSpec {
    OptionId id;
    char shortName; // '\0' for none
    const char* longName;
    const char* argument; // its name in the help, or nullptr for none
    const char* help;     // lines of the help after the first are indented
};

// The one list of options, in the order --help shows them.
constexpr OptionSpec OPTIONS[] = {
    {OPTION_OUTPUT, 'o', "output", "MOVIE",
     "name the movie MOVIE (.gmv is added unless it ends so);\n"
     "the save state and SRAM go beside it as .gst and .srm"},
    {OPTION_DIRECTORY, 'd', "directory", "DIR",
     "convert every RECORDING into DIR, each named after\n"
     "itself: take.giz gives DIR/take.gmv, .gst and .srm"},
    {OPTION_INFO, 'i', "info", nullptr, "describe each RECORDING on standard output and\nwrite nothing"},
    {OPTION_NO_SYNC, '\0', "no-sync", nullptr,
     "do not wait for the outputs to reach the disk\n"
     "(faster, but a crash or power loss soon after\n"
     "may leave them empty or old)"},
    {OPTION_RERECORDS, '\0', "rerecords", "N", "set the movie's rerecord count (0 to 4294967295)"},
    {OPTION_COMMENT, '\0', "comment", "TEXT", "set the movie's comment (at most 40 bytes)"},
    {OPTION_HELP, 'h', "help", nullptr, "show this help and exit"},
    {OPTION_VERSION, '\0', "version", nullptr, "show the versions of girconv and zlib and exit"},
};

constexpr const char* USAGE = "usage: girconv [OPTION]... RECORDING";
constexpr const char* BATCH_USAGE = "   or: girconv -d DIR [OPTION]... RECORDING...";
constexpr const char* HINT = "Try 'girconv --help'.";

// Takes the name without its dashes and matches it whole: "out" does not find "output". Returns
// nullptr when no row matches.
const OptionSpec* findLong(const std::string& name) {
    for (const OptionSpec& option : OPTIONS) {
        if (name == option.longName)
            return &option;
    }
    return nullptr;
}

const OptionSpec* findShort(char name) {
    for (const OptionSpec& option : OPTIONS) {
        // Rows without a short name hold '\0'; the first test keeps a NUL character from matching
        // them.
        if (option.shortName != '\0' && name == option.shortName)
            return &option;
    }
    return nullptr;
}

// Help and version end the reading where they stand, as in GNU tools.
bool stopsReading(const CommandLine& line) {
    // A usage error stops the reading too, so the first mistake is the one told and no later
    // option can overwrite it.
    return line.action == COMMAND_HELP || line.action == COMMAND_VERSION || line.action == COMMAND_USAGE_ERROR;
}

// Only records the error; printUsageError prints it once the reading has ended. An empty error
// asks for the plain usage line.
void failUsage(CommandLine& line, const std::string& error) {
    line.action = COMMAND_USAGE_ERROR;
    line.error = error;
}

// Decimal digits only, as many as fit 32 bits.
bool readCount(const std::string& text, uint32_t& count) {
    // Held in 64 bits so that the check after each digit comes before any overflow: value is at
    // most 4294967295 when multiplied by ten. "4294967296" passes nine digits and is refused at
    // the tenth.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX)
            return false;
    }
    count = uint32_t(value);
    // Empty text runs through no digit, so it has to be refused here.
    return !text.empty();
}

bool isControl(char c) {
    // Where char is signed, the bytes of a UTF-8 character beyond ASCII are negative and would
    // count as below 0x20 without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// spelled is the option as the user wrote it, for messages.
void applyOption(const OptionSpec& option, const std::string& spelled, const std::string& value, CommandLine& line,
                 bool& named) {
    switch (option.id) {
    case OPTION_OUTPUT: {
        // a name must be left once the directory part is taken off
        char last = value.empty() ? '/' : value.back();
        // An empty value was given '/' above, so this one test refuses "", "runs/" and "runs\"
        // alike. Both separators count on every system.
        if (last == '/' || last == '\\') {
            failUsage(line, "option '" + spelled + "' needs a file name, not '" + value + "'");
            return;
        }
        nameOutputs(value, line.settings);
        // Kept apart from the settings so that parseCommandLine can refuse --output beside --info
        // or --directory, whichever came first.
        named = true;
        return;
    }
    case OPTION_DIRECTORY:
        // An empty line.directory means that no -d was given, so an empty value must not get
        // through as one.
        if (value.empty()) {
            failUsage(line, "option '" + spelled + "' needs a directory, not ''");
            return;
        }
        line.directory = value;
        return;
    case OPTION_INFO:
        // Reading goes on after this, since the recordings may still follow; a later --help or
        // --version replaces the action.
        line.action = COMMAND_INFO;
        return;
    case OPTION_NO_SYNC:
        line.settings.sync = false;
        return;
    case OPTION_RERECORDS:
        if (!readCount(value, line.settings.rerecords))
            failUsage(line, "option '" + spelled + "' needs a count from 0 to 4294967295, not '" + value + "'");
        return;
    case OPTION_COMMENT:
        // Counts bytes, not characters: an accented letter of two bytes in UTF-8 uses up two of
        // them. An empty comment is accepted.
        if (value.size() > GMV_COMMENT_SIZE)
            failUsage(line, "option '" + spelled + "' takes at most " + std::to_string(GMV_COMMENT_SIZE) +
                                " bytes, not " + std::to_string(value.size()));
        else if (std::any_of(value.begin(), value.end(), isControl))
            failUsage(line, "option '" + spelled + "' takes no control character, not '" + value + "'");
        else
            line.settings.comment = value;
        return;
    case OPTION_HELP:
        line.action = COMMAND_HELP;
        return;
    case OPTION_VERSION:
        line.action = COMMAND_VERSION;
        return;
    }
}

// --name, --name=value or --name value; returns the next argument's index.
std::size_t readLongOption(const std::vector<std::string>& args, std::size_t next, CommandLine& line, bool& named) {
    const std::string& arg = args[next++];
    std::size_t equals = arg.find('=');
    // Without '=' equals is npos and this takes the whole argument. For "--=x" it leaves "--",
    // whose empty name matches no option.
    std::string spelled = arg.substr(0, equals);
    const OptionSpec* option = findLong(spelled.substr(2));
    if (option == nullptr) {
        failUsage(line, "unknown option '" + arg + "'");
        return next;
    }
    std::string value;
    if (option->argument == nullptr) {
        // Even an empty value is refused here: "--info=" is an error, as "--info=x" is.
        if (equals != std::string::npos)
            failUsage(line, "option '" + spelled + "' takes no argument");
    } else if (equals != std::string::npos) {
        // "--output=" gives an empty value rather than taking the next argument; applyOption
        // decides whether empty will do.
        value = arg.substr(equals + 1);
    } else if (next < args.size()) {
        // Taken whatever it looks like: in "--comment -h" the comment is "-h", not a request for
        // help.
        value = args[next++];
    } else {
        failUsage(line, "option '" + spelled + "' needs an argument");
    }
    // After an error above, value is empty or unwanted; applying it could replace the message with
    // a less fitting one.
    if (line.action != COMMAND_USAGE_ERROR)
        applyOption(*option, spelled, value, line, named);
    return next;
}

// -x, several together (-ih), or -oVALUE and -o VALUE; returns the next
// argument's index.
std::size_t readShortOptions(const std::vector<std::string>& args, std::size_t next, CommandLine& line, bool& named) {
    const std::string& arg = args[next++];
    // Starts past the dash. The test on each turn ends a group at help or at an error: in "-hx"
    // the x is never looked at.
    for (std::size_t at = 1; at < arg.size() && !stopsReading(line); at++) {
        std::string spelled = std::string("-") + arg[at];
        const OptionSpec* option = findShort(arg[at]);
        if (option == nullptr) {
            failUsage(line, "unknown option '" + spelled + "'");
            break;
        }
        if (option->argument == nullptr) {
            applyOption(*option, spelled, "", line, named);
            continue;
        }
        std::string value;
        // The rest of the group is the value, so "-oi" names the movie "i", while "-io take"
        // applies -i and then takes "take". An '=' is not skipped: "-o=x" gives "=x".
        if (at + 1 < arg.size())
            value = arg.substr(at + 1);
        else if (next < args.size())
            value = args[next++];
        else {
            failUsage(line, "option '" + spelled + "' needs an argument");
            break;
        }
        applyOption(*option, spelled, value, line, named);
        // The value used up the rest of the group or the next argument, so no letter is left to
        // read.
        break;
    }
    return next;
}

// Both lines go out as messages, and the status differs from the 1 of a failed conversion, so a
// script can tell the two apart.
int printUsageError(const CommandLine& line) {
    printMessage(line.error.empty() ? USAGE : "girconv: " + line.error);
    printMessage(HINT);
    return EXIT_USAGE;
}

// Only a warning: the first recording is still converted, and the exit status is that of its
// conversion.
void warnIgnored(std::size_t ignored) {
    printMessage("girconv: warning: " + std::to_string(ignored) +
                 (ignored == 1 ? " more argument" : " more arguments") +
                 " ignored; without -d girconv converts one recording (-d DIR converts each into DIR)");
}

} // namespace

// Works in two steps: the loop applies the arguments from left to right, then the checks below
// judge the combination, which cannot be known until all are read. Errors come back in the
// returned line; runConversion acts on them.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    bool named = false;
    bool optionsEnded = false;
    std::size_t next = 0;
    while (next < args.size() && !stopsReading(line)) {
        const std::string& arg = args[next];
        // Only the first "--" is dropped; a later one is taken as a recording of that name.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            next++;
            continue;
        }
        // "-" alone is a file name
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // Recordings and options may be mixed in any order, as this does not end the options.
            line.recordings.push_back(arg);
            next++;
            continue;
        }
        // The argument has at least two characters here, and a long one at least three, since "--"
        // was handled above. Both readers return an index past what they used, so the loop always
        // advances.
        next = arg[1] == '-' ? readLongOption(args, next, line, named) : readShortOptions(args, next, line, named);
    }
    // Help and version need no recording and ignore conflicts, so they leave before the checks.
    if (stopsReading(line))
        return line;
    if (line.action == COMMAND_INFO && (named || !line.directory.empty())) {
        failUsage(line, std::string("--info writes nothing; it takes no ") + (named ? "--output" : "--directory"));
        return line;
    }
    if (!line.directory.empty() && named) {
        failUsage(line, "--directory names each movie after its recording; it takes no --output");
        return line;
    }
    // Applies to --info and -d as well. The empty error makes printUsageError show the usage line
    // in place of a message.
    if (line.recordings.empty()) {
        failUsage(line, "");
        return line;
    }
    // The single conversion reads this one; a batch and --info go by line.recordings instead.
    line.settings.recording = line.recordings.front();
    return line;
}

std::string helpText() {
    std::string text = std::string(USAGE) + "\n" + BATCH_USAGE +
                       "\n"
                       "Converts the GIR input recording RECORDING, plain or gzip-compressed, into the\n"
                       "GMV movie output.gmv, with its save state (output.gst) and SRAM (output.srm)\n"
                       "when it carries them, or with -d each RECORDING into DIR. Nothing is replaced\n"
                       "unless all outputs of a recording are complete.\n"
                       "\n";
    const std::size_t column = 24;
    for (const OptionSpec& option : OPTIONS) {
        std::string names = option.shortName != '\0' ? std::string("  -") + option.shortName + ", " : "      ";
        names += std::string("--") + option.longName;
        if (option.argument != nullptr)
            names += std::string("=") + option.argument;
        // Pads to the column, but keeps at least one space after a name too long for it. "  -d,
        // --directory=DIR" has 21 characters and gets three spaces; one of 30 would get one.
        names.resize(column > names.size() + 1 ? column : names.size() + 1, ' ');
        text += names;
        // Each line break in the help text is followed by 24 spaces, so the further lines stand
        // under the first.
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

// zlibVersion tells the library girconv runs with, which may differ from the header it was built
// against.
std::string versionText() {
    return std::string("girconv ") + GIRCONV_VERSION + "\nzlib " + zlibVersion() + "\n";
}

int runConversion(int argc, char** argv) {
    useBinaryStandardStreams();
    std::vector<std::string> args;
    // Skips the program's name; with an argc of 0 the loop does not run, and the empty list ends
    // as a usage error.
    for (int i = 1; i < argc && argv[i] != nullptr; i++)
        args.emplace_back(argv[i]);
    CommandLine line = parseCommandLine(args);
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
        return printRecordingsInfo(line.recordings);
    case COMMAND_CONVERT:
        break;
    }
    // The directory alone selects a batch, even for one recording. This comes before the warning
    // because a batch uses every recording.
    if (!line.directory.empty())
        return convertBatch(line.settings, line.directory, line.recordings);
    if (line.recordings.size() > 1)
        warnIgnored(line.recordings.size() - 1);
    return convertRecording(line.settings);
}
