// The names of a run's outputs and the checks made on them before anything
// is written.
#include "driver/outputs.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <filesystem>
#include <system_error>

#include "driver/messages.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// ".GMV" counts too: Windows users type names in any case.
bool endsWith(const std::string& name, const std::string& extension) {
    if (name.size() < extension.size())
        return false;
    std::size_t start = name.size() - extension.size();
    for (std::size_t i = 0; i < extension.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(name[start + i])) != extension[i])
            return false;
    }
    return true;
}

bool hasMovieExtension(const std::string& name) {
    return endsWith(name, MOVIE_EXTENSION);
}

// The lower case of an upper-case letter of the Latin, Greek and Cyrillic
// alphabets, as case-insensitive file systems fold them; any other code
// point as it is. Each file system has its own table (FAT a code page,
// exFAT and NTFS one on the volume), and these letters are in all of them.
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

// name with its letters in lower case; bytes that are no UTF-8 stay as
// they are.
std::string folded(const std::string& name) {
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

// The recording's name under another case in its own directory: a
// case-insensitive file system opens the recording under it, and may even
// give it another inode number there.
bool isRecordingInAnotherCase(const std::string& recording, const std::string& output) {
    std::error_code failure;
    fs::path real = fs::canonical(nativePath(recording), failure);
    if (failure)
        return false;
    fs::path directory = fs::weakly_canonical(nativePath(directoryOf(output)), failure);
    if (failure || folded(nameOf(output)) != folded(real.filename().string()))
        return false;
    return folded(directory.string()) == folded(real.parent_path().string()) ||
           fs::equivalent(directory, real.parent_path(), failure);
}

bool isRecording(const std::string& recording, const std::string& output) {
    std::error_code failure; // an output that does not exist yet is none
    return fs::equivalent(nativePath(recording), nativePath(output), failure) || sameFinalPath(recording, output) ||
           isRecordingInAnotherCase(recording, output);
}

} // namespace

void nameOutputs(const std::string& movie, ConversionSettings& settings) {
    bool named = hasMovieExtension(movie);
    std::string stem = named ? movie.substr(0, movie.size() - std::string(MOVIE_EXTENSION).size()) : movie;
    settings.outputName = movie;
    settings.moviePath = named ? movie : movie + MOVIE_EXTENSION;
    settings.saveStatePath = stem + SAVE_STATE_EXTENSION;
    settings.sramPath = stem + SRAM_EXTENSION;
}

std::string recordingStem(const std::string& recording) {
    std::string name = nameOf(recording);
    // the longest first: .gir.gz before .gz
    for (const char* extension : {".gir.gz", ".gir", ".giz", ".gz"}) {
        std::size_t size = std::char_traits<char>::length(extension);
        if (endsWith(name, extension) && name.size() > size)
            return name.substr(0, name.size() - size);
    }
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool checkDirectory(const std::string& directory) {
    std::error_code failure;
    fs::file_type type = fs::status(nativePath(directory), failure).type();
    // any other trouble with the directory shows when the outputs are made
    if (type == fs::file_type::not_found) {
        reportProblem(directory, "directory does not exist");
        return false;
    }
    if (!failure && type != fs::file_type::directory) {
        reportProblem(directory, "not a directory");
        return false;
    }
    return true;
}

bool checkOutputs(const ConversionSettings& settings) {
    std::error_code failure;
    // -o /dev/null would otherwise write /dev/null.gmv; --info is the way to
    // read without writing
    fs::file_type named = fs::status(nativePath(settings.outputName), failure).type();
    if (!settings.outputName.empty() && !failure && named != fs::file_type::regular &&
        named != fs::file_type::directory) {
        reportProblem(settings.outputName, "not a regular file");
        return false;
    }
    return checkDirectory(directoryOf(settings.moviePath));
}

bool checkRecordingIsNoOutput(const std::string& recording, const OutputSet& set) {
    for (std::size_t i = 0; i < set.count; i++) {
        if (isRecording(recording, outputTarget(set, int(i)))) {
            reportProblem(set.files[i].name, "is the recording being converted; not replaced");
            return false;
        }
    }
    return true;
}
