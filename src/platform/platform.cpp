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

namespace {

// The lower case of an upper-case Latin, Greek or Cyrillic letter; any
// other code point as it is.
char32_t lowerCase(char32_t c) {
    bool pairs = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if ((pairs && c % 2 == 0) || (oddPairs && c % 2 == 1))
        return c + 1;
    return c;
}

} // namespace

std::string foldCase(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        auto byte = static_cast<unsigned char>(name[i]);
        // one- and two-byte sequences hold every letter folded here
        bool pair = byte >= 0xC2 && byte <= 0xDF && i + 1 < name.size() &&
                    (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80;
        if (!pair) {
            text += char(byte < 0x80 ? char32_t(lowerCase(byte)) : byte);
            i++;
            continue;
        }
        char32_t c = char32_t(byte & 0x1F) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
        c = lowerCase(c);
        text += char(0xC0 | (c >> 6));
        text += char(0x80 | (c & 0x3F));
        i += 2;
    }
    return text;
}
