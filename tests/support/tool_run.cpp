// Runs the built girconv as a user would, in a directory of the test's.
#include "tool_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "fixture.h"

namespace {

std::string quote(const std::string& text) {
#ifdef _WIN32
    return "\"" + text + "\"";
#else
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

} // namespace

ToolRun runTool(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    // standard error goes beside dir, so that dir holds only what the tool made
    std::filesystem::path errorsPath = dir.parent_path() / (dir.filename().string() + ".stderr");
    std::string command;
#ifdef _WIN32
    command = "cd /d " + quote(dir.string()) + " && " + prefix + quote(GIRCONV_BINARY);
#else
    command = "cd " + quote(dir.string()) + " && " + prefix + " exec " + quote(GIRCONV_BINARY);
#endif
    for (const std::string& arg : args)
        command += " " + quote(arg);
    command += " 2>" + quote(errorsPath.string());
    std::fflush(nullptr);
    int result = std::system(command.c_str());
    ToolRun run;
#ifdef _WIN32
    run.status = result;
#else
    run.status = result != -1 && WIFEXITED(result) ? WEXITSTATUS(result) : -1;
#endif
    std::error_code ignored;
    if (std::filesystem::exists(errorsPath, ignored)) {
        Bytes errors = readFile(errorsPath);
        run.errors.assign(errors.begin(), errors.end());
        std::filesystem::remove(errorsPath, ignored);
    }
    return run;
}

std::vector<std::string> listDirectory(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
