// The parts of the platform functions that both halves share; see
// platform.h.
#include "platform/platform.h"

#include <chrono>
#include <random>

uint32_t randomWord() {
    static uint32_t counter = 0;
    counter++;
    try {
        static std::random_device device;
        return device() ^ counter;
    } catch (...) {
        // no source of randomness: names still differ from try to try
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        return uint32_t(ticks) * 2654435761u ^ counter;
    }
}

std::string directoryOf(const std::string& path) {
    std::size_t end = lastSeparator(path);
    if (end == std::string::npos)
        return ".";
    // "C:name" is in the current directory of drive C
    if (end == 1 && path[1] == ':')
        return path.substr(0, 2);
    return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

std::string nameOf(const std::string& path) {
    std::size_t end = lastSeparator(path);
    if (end == std::string::npos)
        return path;
    return path.substr(end + 1);
}

std::string pathIn(const std::string& directory, const std::string& name) {
    if (directory == ".")
        return name;
    std::size_t end = lastSeparator(directory);
    return end != std::string::npos && end + 1 == directory.size() ? directory + name : directory + "/" + name;
}
