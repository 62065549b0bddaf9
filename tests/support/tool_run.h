// Runs the built girconv as a user would, in a directory of the test's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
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
