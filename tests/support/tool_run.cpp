// Runs the built girconv as a user would, in a directory of the test's.
#include "tool_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "fixture.h"

namespace {

#ifdef _WIN32
// Quotes one argument so that the C runtime's parser gives it back as it was.
void appendArgument(std::wstring& line, const std::wstring& arg) {
    // The leading space separates this argument from what precedes it, so the result can follow
    // the quoted program name directly. Quoting every argument also keeps an empty one as "" and
    // keeps spaces inside it.
    line += L" \"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            // Backslashes are held back until the next character shows whether they need escaping.
            // For a\"b, one is pending at the quote, so 1 * 2 + 1 = 3 are written before it; for
            // a\b just the one is.
            backslashes++;
            continue;
        }
        // backslashes are literal unless a quote follows them
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Arguments are UTF-8 here and reach the tool in UTF-16, as from a console.
std::wstring widen(const std::string& text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered first.
    if (text.empty())
        return std::wstring();
    // The first call measures and the second converts. With an explicit length no terminator is
    // counted, so size is exactly the number of UTF-16 units.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

// Starts the tool directly rather than through cmd.exe, whose quoting rules
// differ from the runtime's, with the arguments after its name as
// arguments, written as typed; returns its exit status, or -1.
int runProcess(const std::filesystem::path& dir, const std::wstring& arguments, const std::filesystem::path& errorsPath,
               const std::filesystem::path& outputPath, const std::filesystem::path& inputPath = "NUL") {
    // The TRUE makes the three handles below inheritable; without it the tool could not use them
    // as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errors = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW resolves a relative path against this process's directory, not the tool's, so
    // dir is put in front. NUL is a device name and stays as it is.
    std::filesystem::path inputFile = inputPath.is_absolute() || inputPath == "NUL" ? inputPath : dir / inputPath;
    DWORD access = inputPath == "NUL" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE standardInput =
        CreateFileW(inputFile.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    int status = -1;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. If one of the files can't be
    // opened, the tool isn't started and status stays -1.
    if (errors != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE && standardInput != INVALID_HANDLE_VALUE) {
        const std::wstring tool = std::filesystem::path(GIRCONV_BINARY).wstring();
        // the program name has simpler rules: quoted, no escapes
        std::wstring line = L"\"" + tool + L"\"" + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = standardInput;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write to the command line, hence the mutable line.data(). The first
        // TRUE lets the tool inherit the handles set in startup.
        if (CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup,
                           &process)) {
            DWORD code = 0;
            // The wait has to come first: a process still running reports STILL_ACTIVE, 259, as
            // its exit code.
            if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process.hProcess, &code) && code <= 255)
                status = int(code); // larger codes are exceptions, such as 0xC0000005
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    // Closed before the caller runs takeOutput: the files were opened without FILE_SHARE_DELETE,
    // so an open handle here would keep them from being removed.
    if (errors != INVALID_HANDLE_VALUE)
        CloseHandle(errors);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    if (standardInput != INVALID_HANDLE_VALUE)
        CloseHandle(standardInput);
    return status;
}

std::wstring quotedArguments(const std::vector<std::string>& args) {
    std::wstring line;
    for (const std::string& arg : args)
        appendArgument(line, widen(arg));
    return line;
}
#else
} // namespace

// Nothing is special between single quotes except the quote itself, which is written by closing,
// adding an escaped quote and reopening: it's becomes 'it'\''s'. Empty text gives '', still one
// word.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int runScript(const std::filesystem::path& dir, const std::string& script) {
    // appended piece by piece: "literal" + std::string trips GCC 12's
    // -Wrestrict at -O3
    std::string command = "cd ";
    command += shellQuote(dir.string());
    // The && keeps script from running elsewhere when cd fails, and the braces put the whole of it
    // under that condition. The newline before the closing brace ends script's last command, so it
    // needs no semicolon of its own.
    command += " && {\n";
    command += script;
    command += "\n}";
    // Flushes this process's buffered output first, so that it comes before anything the child
    // prints to the same place.
    std::fflush(nullptr);
    int result = std::system(command.c_str());
    return result != -1 && WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

namespace {

int runProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
               const std::filesystem::path& errorsPath, const std::filesystem::path& outputPath,
               const std::string& prefix) {
    // The prefix is pasted in unquoted with just a space after it, so it must bring its own
    // separator, as in "ulimit -f 1;". The exec then replaces the shell with the tool, so a signal
    // that kills the tool ends the very process runScript waits for and gives -1.
    std::string script = prefix;
    script += " exec ";
    script += shellQuote(GIRCONV_BINARY);
    for (const std::string& arg : args) {
        script += ' ';
        script += shellQuote(arg);
    }
    // The shell opens these paths after the cd; an absolute dir makes them name the same files
    // here and in takeOutput.
    script += " 2>";
    script += shellQuote(errorsPath.string());
    script += " >";
    script += shellQuote(outputPath.string());
    return runScript(dir, script);
}
#endif

// What the tool printed, from where runTool put it, which then goes.
void takeOutput(const std::filesystem::path& errorsPath, const std::filesystem::path& outputPath, ToolRun& run) {
    auto take = [](const std::filesystem::path& path, std::string& text) {
        std::error_code ignored;
        // The file is missing when the run failed before creating it; text then stays empty. The
        // error code keeps a failed check or removal from throwing.
        if (!std::filesystem::exists(path, ignored))
            return;
        Bytes bytes = readFile(path);
        text.assign(bytes.begin(), bytes.end());
        std::filesystem::remove(path, ignored);
    };
    take(errorsPath, run.errors);
    take(outputPath, run.output);
}

// What the tool prints goes beside dir, so that dir holds only what the
// tool made.
std::filesystem::path besideDirectory(const std::filesystem::path& dir, const char* suffix) {
    // /tmp/t1 with .stderr gives /tmp/t1.stderr. dir must not end in a separator: its filename
    // would then be empty and the file would land inside it.
    return dir.parent_path() / (dir.filename().string() + suffix);
}

} // namespace

ToolRun runTool(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    std::filesystem::path errorsPath = besideDirectory(dir, ".stderr");
    std::filesystem::path outputPath = besideDirectory(dir, ".stdout");
    ToolRun run;
#ifdef _WIN32
    if (!prefix.empty()) {
        // Returns before a process or file exists, leaving status at -1 and the reason where the
        // tool's own errors would be.
        run.errors = "runTool: a shell prefix needs a POSIX shell: " + prefix;
        return run;
    }
    run.status = runProcess(dir, quotedArguments(args), errorsPath, outputPath);
#else
    run.status = runProcess(dir, args, errorsPath, outputPath, prefix);
#endif
    takeOutput(errorsPath, outputPath, run);
    return run;
}

ToolRun runToolReading(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::filesystem::path& input) {
#ifdef _WIN32
    std::filesystem::path errorsPath = besideDirectory(dir, ".stderr");
    std::filesystem::path outputPath = besideDirectory(dir, ".stdout");
    ToolRun run;
    run.status = runProcess(dir, quotedArguments(args), errorsPath, outputPath, input);
    takeOutput(errorsPath, outputPath, run);
    return run;
#else
    // An exec with only a redirection changes the shell's own standard input, which the tool then
    // inherits. It runs after the cd, so a relative input is found in dir.
    return runTool(dir, args, "exec <" + shellQuote(input.string()) + ";");
#endif
}

#ifdef _WIN32
ToolRun runToolAsTyped(const std::filesystem::path& dir, const std::string& arguments) {
    std::filesystem::path errorsPath = besideDirectory(dir, ".stderr");
    std::filesystem::path outputPath = besideDirectory(dir, ".stdout");
    ToolRun run;
    // The space keeps the first word apart from the quoted program name. Nothing is quoted here,
    // so splitting into words is left to the tool's runtime.
    run.status = runProcess(dir, L" " + widen(arguments), errorsPath, outputPath);
    takeOutput(errorsPath, outputPath, run);
    return run;
}
#endif

std::vector<std::string> listDirectory(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting makes lists comparable between runs and
    // systems.
    std::sort(names.begin(), names.end());
    return names;
}

DirectoryContent readDirectory(const std::filesystem::path& dir) {
    DirectoryContent content;
    // Keys are bare names and values whole contents, so two snapshots can be compared with ==. The
    // captured output of a run lies beside dir and does not show up here.
    for (const std::string& name : listDirectory(dir))
        content[name] = readFile(dir / name);
    return content;
}
