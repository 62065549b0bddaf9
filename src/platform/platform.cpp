// The parts of the platform functions that both halves share; see
// platform.h.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <random>

uint32_t randomWord() {
    // each thread draws from its own device; the count tells apart two
    // draws where there is no randomness at all
    static std::atomic<uint32_t> counter{0};
    uint32_t count = ++counter;
    try {
        thread_local std::random_device device;
        return device() ^ count;
    } catch (...) {
        // no source of randomness: names still differ from try to try
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        return uint32_t(ticks) * 2654435761u ^ count;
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
