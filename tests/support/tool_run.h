// Runs the built girconv as a user would, in a directory of the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct ToolRun {
    int status = -1;         // exit status, or -1 when the tool did not exit normally
    std::string errors;      // what it wrote to standard error
    std::string output = {}; // what it wrote to standard output
};

// Runs the built girconv with args in directory dir. A non-empty prefix is a
// shell fragment put before the command, e.g. "ulimit -f 1;"; on Windows,
// which has no such shell, a run with one fails with status -1.
#ifndef _WIN32
// text as one word of a POSIX shell command
std::string shellQuote(const std::string& text);

// Runs script with sh in dir; its exit status, 128 + N for a signal N, or
// -1 when sh did not exit normally.
int runScript(const std::filesystem::path& dir, const std::string& script);
#endif

ToolRun runTool(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& prefix = "");

#ifndef _WIN32
// The pseudo-terminal runOnTerminal puts the tool on.
struct Terminal {
    unsigned short columns = 0;                // the width it tells; 0: it tells none
    bool input = false;                        // standard input on it too, not /dev/null
    std::vector<std::string> environment = {}; // NAME=VALUE in place of the test's NAME; NAME alone unsets it
};

// Whether a pseudo-terminal can be opened here (a chroot without /dev/pts
// has none); why not, when it cannot.
bool canOpenTerminal(std::string& why);

// Runs the built girconv in dir with standard error on a new
// pseudo-terminal, standard output on /dev/null; errors is what the
// terminal got. A run that has not ended after 10 s is killed, status -1.
ToolRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const Terminal& terminal = {});

// Writes bytes into the FIFO at path after delay, so that a run reading it
// takes that long; gives up when nobody has opened it 10 s later.
std::thread feedLater(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                      std::chrono::milliseconds delay);

// What a terminal shows of text: "\r" returns to the line's start, "\n"
// ends the line; the last element is the line the cursor is on.
std::vector<std::string> screenOf(const std::string& text);
#endif
// The same with the file input, a path from dir, as standard input; on
// every system.
ToolRun runToolReading(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::filesystem::path& input);

#ifdef _WIN32
// Runs the built girconv in dir with arguments as a command prompt hands
// them over, unquoted words and wildcards as typed.
ToolRun runToolAsTyped(const std::filesystem::path& dir, const std::string& arguments);
#endif

// The names of the entries of dir, sorted.
std::vector<std::string> listDirectory(const std::filesystem::path& dir);

// The files of dir, which holds no directory, each as its bytes by name.
using DirectoryContent = std::map<std::string, std::vector<uint8_t>>;
DirectoryContent readDirectory(const std::filesystem::path& dir);
