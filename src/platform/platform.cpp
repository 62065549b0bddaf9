// The parts of the platform functions that both halves share; see
// platform.h.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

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

bool laterChangesShow(int64_t changed, int64_t now) {
    constexpr int64_t SECOND = 1000000000;
    int64_t below = changed % SECOND;
    int64_t grain = 2 * SECOND;
    if (below != 0) {
        grain = 1;
        while (grain < SECOND && below % (grain * 10) == 0)
            grain *= 10;
    }
    return now != INT64_MIN && now - grain >= changed;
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

namespace {

namespace fs = std::filesystem;

// The path a name leads to through every link, or the name made absolute
// where it leads nowhere.
fs::path finalPath(const std::string& name) {
    std::error_code failure;
    fs::path real = fs::canonical(nativePath(name), failure);
    return failure ? fs::absolute(nativePath(name), failure) : real;
}

std::string utf8Of(const fs::path& part) {
    std::u8string text = part.u8string();
    return std::string(text.begin(), text.end());
}

// Whether the directory at parent lists both spellings as names of their
// own: then they are two files. One it cannot read tells nothing.
bool listedApart(const fs::path& parent, const fs::path& one, const fs::path& other) {
    bool first = false;
    bool second = false;
    std::error_code failure;
    for (fs::directory_iterator at(parent, failure), end; !failure && at != end; at.increment(failure)) {
        fs::path name = at->path().filename();
        first = first || name == one;
        second = second || name == other;
    }
    return first && second;
}

} // namespace

bool spellOneFile(const std::string& first, const std::string& second) {
    fs::path one = finalPath(first);
    fs::path other = finalPath(second);
    fs::path parent;
    auto at = one.begin();
    auto atOther = other.begin();
    for (; at != one.end() && atOther != other.end(); ++at, ++atOther) {
        if (*at != *atOther &&
            (foldCase(utf8Of(*at)) != foldCase(utf8Of(*atOther)) || listedApart(parent, *at, *atOther)))
            return false;
        parent /= *at;
    }
    return at == one.end() && atOther == other.end();
}
