// girconv: converts a GIR recording into a GMV movie.
#include "cli/command_line.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/platform.h"

// A command prompt hands "*.giz" over as it is: MinGW's start-up code
// expands wildcards in the arguments, as a POSIX shell would, when this is
// set.
extern "C" {
int _dowildcard = -1;
}

// Windows hands over the arguments in UTF-16, which holds every name; from
// here on girconv works in UTF-8, as elsewhere.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args = utf8Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return runCommandLine(int(args.size()), pointers.data());
}
#else
int main(int argc, char** argv) {
    return runCommandLine(argc, argv);
}
#endif
