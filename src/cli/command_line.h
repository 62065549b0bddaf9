// girconv's command line, read as GNU tools read theirs: options anywhere
// among the recordings, until "--" ends them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cli/printer.h"
#include "run/settings.h"

enum CommandAction {
    COMMAND_CONVERT,
    COMMAND_INFO,
    COMMAND_HELP,
    COMMAND_VERSION,
    COMMAND_USAGE_ERROR, // status EXIT_USAGE
};

struct CommandLine {
    CommandAction action = COMMAND_CONVERT;
    ConversionSettings settings;             // recording: the first one named
    std::span<const char* const> recordings; // in the argv parseCommandLine read
    std::string directory;                   // -d, never empty: every recording's outputs go here, named after it
    std::string error;                       // what is wrong with a usage error; empty: no recording named
    std::vector<std::string> usage;          // without a recording: the usage lines of the form asked for
    Verbosity verbosity = VERBOSITY_NORMAL;
};

// Runs girconv's command line: converts the recording it names, or does
// what its options ask. Returns the exit status: 0 done (a warning on
// standard error when frames were missing), 1 failed (one line on standard
// error), EXIT_USAGE when the command line is wrong.
int runCommandLine(int argc, char** argv);

// Reads argv[1] to argv[argc - 1], moving the recordings' pointers after
// the options (as getopt_long does), where recordings points to: argv must
// outlive the command line.
CommandLine parseCommandLine(int argc, char** argv);

std::string helpText();

// girconv's version, that of the zlib it runs with, and the license.
std::string versionText();
