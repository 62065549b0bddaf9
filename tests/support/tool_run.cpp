// Runs the built girconv as a user would, in a directory of the test's.
#include "tool_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "fixture.h"

namespace {

#ifdef _WIN32
// Quotes one argument so that the C runtime's parser gives it back as it was.
void appendArgument(std::wstring& line, const std::wstring& arg) {
    // The leading space separates this argument from whatever the line already holds. The quotes
    // are always written, so an empty argument still arrives as "" instead of vanishing.
    line += L" \"";
    // Length of the current run of backslashes, held back until the next character shows how to
    // write it. For a\"b the run is 1 when the quote comes, so 1 * 2 + 1 = 3 backslashes go before
    // it, which the parser reads as one backslash and a literal quote. For a\b the run is written
    // as it is.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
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
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered without
    // calling it.
    if (text.empty())
        return std::wstring();
    // The first call only measures. As the length is given explicitly, no terminator is counted
    // and size is exactly the number of UTF-16 units the second call writes.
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
    // TRUE makes the three handles below inheritable. CreateProcessW must also be told to inherit
    // handles, or the child could not use them as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errors = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW resolves a relative path against the test's own working directory, not the
    // child's, so a relative input is joined to dir first. NUL is a device name and stays as it
    // is.
    std::filesystem::path inputFile = inputPath.is_absolute() || inputPath == "NUL" ? inputPath : dir / inputPath;
    DWORD access = inputPath == "NUL" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE standardInput =
        CreateFileW(inputFile.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    int status = -1;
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
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer. Naming the program separately means it is not searched for or parsed out of the
        // line.
        if (CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup,
                           &process)) {
            DWORD code = 0;
            if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process.hProcess, &code) && code <= 255)
                status = int(code); // larger codes are exceptions, such as 0xC0000005
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    // The child has ended by now if it was started. The files are opened without delete sharing,
    // so these handles have to be closed before takeOutput can remove them.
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

// Nothing is special inside single quotes except the quote itself, which is written by closing the
// word, adding an escaped quote and opening it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The script runs only if the cd succeeds; otherwise the status is that of the failed cd. The
// newline before the closing brace ends the last command even where the script lacks a terminator
// or ends in a comment.
int runScript(const std::filesystem::path& dir, const std::string& script) {
    // appended piece by piece: "literal" + std::string trips GCC 12's
    // -Wrestrict at -O3
    std::string command = "cd ";
    command += shellQuote(dir.string());
    command += " && {\n";
    command += script;
    command += "\n}";
    // Flushes every output stream, so that what the test has printed so far comes out before
    // anything the script prints.
    std::fflush(nullptr);
    int result = std::system(command.c_str());
    return result != -1 && WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

namespace {

// With exec the tool takes over the shell's process, so a signal that kills it makes runScript
// return -1, not 128 + N. The prefix runs first in that same shell, which is how a limit or
// redirection set there carries over to the tool.
int runProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
               const std::filesystem::path& errorsPath, const std::filesystem::path& outputPath,
               const std::string& prefix) {
    std::string script = prefix;
    script += " exec ";
    script += shellQuote(GIRCONV_BINARY);
    for (const std::string& arg : args) {
        script += ' ';
        script += shellQuote(arg);
    }
    // These redirections are opened after the cd, whereas takeOutput looks the paths up from the
    // test's directory, so both paths need to be absolute.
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
        // A file may be missing when the run failed before opening it; the text then stays empty.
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
    // For /tmp/t1 and ".stderr" this gives /tmp/t1.stderr. dir must not end in a separator, as its
    // filename would then be empty and the file would land inside it.
    return dir.parent_path() / (dir.filename().string() + suffix);
}

} // namespace

// The two output files are named after dir alone, so runs in the same directory must not overlap:
// each would overwrite and remove the other's.
ToolRun runTool(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    std::filesystem::path errorsPath = besideDirectory(dir, ".stderr");
    std::filesystem::path outputPath = besideDirectory(dir, ".stdout");
    ToolRun run;
#ifdef _WIN32
    if (!prefix.empty()) {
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
    // inherits. It happens after the cd, so a relative input is found from dir.
    return runTool(dir, args, "exec <" + shellQuote(input.string()) + ";");
#endif
}

#ifndef _WIN32
bool canOpenTerminal(std::string& why) {
    int terminal = -1, side = -1;
    if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) {
        why = std::string("no pseudo-terminal can be opened here: ") + std::strerror(errno);
        return false;
    }
    (void)close(terminal);
    (void)close(side);
    return true;
}

// The parent closes its copy of side after the fork, so that once the tool is gone the read loop
// ends instead of waiting for the deadline. If no terminal can be opened, the result keeps status
// -1 and empty errors.
ToolRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args, const Terminal& setup) {
    ToolRun run;
    int terminal = -1, side = -1;
    winsize size{};
    size.ws_col = setup.columns;
    // A width of 80 is told as 24 rows by 80 columns; a width of 0 leaves both at 0, the usual
    // sign of an unknown size.
    size.ws_row = setup.columns != 0 ? 24 : 0;
    if (openpty(&terminal, &side, nullptr, nullptr, &size) != 0)
        return run;
    // made before the fork: the child of a threaded process only execs
    std::vector<char*> argv = {const_cast<char*>(GIRCONV_BINARY)};
    // The pointers borrow the strings in args, which outlive the exec.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // the test's variables but those setup names, then setup's own
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; variable++) {
        std::string_view name(*variable, std::strcspn(*variable, "="));
        // Both COLUMNS=40 and a bare COLUMNS in setup drop the test's COLUMNS=80 here. The next
        // loop adds back only entries with a value, so the bare name ends up unset.
        if (std::none_of(setup.environment.begin(), setup.environment.end(),
                         [name](const std::string& given) { return given.substr(0, given.find('=')) == name; }))
            environment.push_back(*variable);
    }
    for (const std::string& variable : setup.environment) {
        if (variable.find('=') != std::string::npos)
            environment.push_back(const_cast<char*>(variable.c_str()));
    }
    environment.push_back(nullptr);
    std::string where = dir.string();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Opened for reading and writing, since it serves as standard output and, unless
        // setup.input is set, as standard input too.
        int nothing = open("/dev/null", O_RDWR);
        // Any failed step ends the child with 127, the status a shell gives for a command it
        // cannot find. _exit skips the exit handlers and stdio buffers copied from the test.
        if (chdir(where.c_str()) != 0 || nothing < 0 || dup2(setup.input ? side : nothing, 0) < 0 ||
            dup2(nothing, 1) < 0 || dup2(side, 2) < 0)
            _exit(127);
        execve(GIRCONV_BINARY, argv.data(), environment.data());
        _exit(127);
    }
    (void)close(side);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{terminal, POLLIN, 0};
        // The deadline covers the whole run, not each wait: after 3 s of output, poll gets at most
        // 7000 ms. It returns 0 when that time passes in silence.
        if (left.count() <= 0 || poll(&ready, 1, int(left.count())) == 0) {
            (void)kill(child, SIGKILL);
            killed = true;
            break;
        }
        char piece[4096];
        // EIO once the tool has exited and the terminal's last user is gone
        ssize_t got = read(terminal, piece, sizeof piece);
        if (got <= 0)
            break;
        run.errors.append(piece, std::size_t(got));
    }
    (void)close(terminal);
    int status = 0;
    // The child is reaped even after a kill, so no zombie stays behind. A failed fork leaves child
    // at -1, which waitpid would take to mean any child, hence the first check. A killed run keeps
    // -1 even if the tool exited just before the signal.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && !killed)
        run.status = WEXITSTATUS(status);
    return run;
}

// The thread works on its own copies of path and bytes, and the caller has to join it. The FIFO is
// opened non-blocking so that the wait for a reader can time out; the flag is then cleared so that
// a write larger than the pipe's buffer waits for room.
std::thread feedLater(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                      std::chrono::milliseconds delay) {
    return std::thread([path, bytes, delay] {
        std::this_thread::sleep_for(delay);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int fifo = -1;
        // without a reader a non-blocking open fails (ENXIO)
        while ((fifo = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fifo < 0)
            return;
        (void)fcntl(fifo, F_SETFL, 0);
        (void)write(fifo, bytes.data(), bytes.size());
        (void)close(fifo);
    });
}

// Characters after a return overwrite without erasing the rest: "abc\rx" shows as "xbc". Each byte
// counts as one column, and escape sequences are not interpreted.
std::vector<std::string> screenOf(const std::string& text) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.push_back("");
            column = 0;
        } else {
            std::string& line = lines.back();
            // column never exceeds the line's length, as it grows by one with each byte written,
            // so the other case is exactly an append.
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            column++;
        }
    }
    // Blanks used to wipe old text are dropped from the ends. For an all-blank line
    // find_last_not_of gives npos, and npos + 1 wraps to 0, which clears the line.
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}
#endif

#ifdef _WIN32
ToolRun runToolAsTyped(const std::filesystem::path& dir, const std::string& arguments) {
    std::filesystem::path errorsPath = besideDirectory(dir, ".stderr");
    std::filesystem::path outputPath = besideDirectory(dir, ".stdout");
    ToolRun run;
    // Only the separating space is added; the text is not quoted, so the tool's runtime does the
    // splitting.
    run.status = runProcess(dir, L" " + widen(arguments), errorsPath, outputPath);
    takeOutput(errorsPath, outputPath, run);
    return run;
}
#endif

std::vector<std::string> listDirectory(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no particular order, so sorting is what makes the result
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

DirectoryContent readDirectory(const std::filesystem::path& dir) {
    DirectoryContent content;
    // The keys are bare names without dir, so the contents of two directories can be compared
    // directly.
    for (const std::string& name : listDirectory(dir))
        content[name] = readFile(dir / name);
    return content;
}
