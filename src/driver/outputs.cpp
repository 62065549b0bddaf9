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

// The recording's name under another case in its own directory: a
// case-insensitive file system opens the recording under it, and may even
// give it another inode number there.
bool isRecordingInAnotherCase(const std::string& recording, const std::string& output) {
    std::error_code failure;
    fs::path real = fs::canonical(nativePath(recording), failure);
    if (failure)
        return false;
    fs::path directory = fs::weakly_canonical(nativePath(directoryOf(output)), failure);
    if (failure || foldCase(nameOf(output)) != foldCase(real.filename().string()))
        return false;
    return foldCase(directory.string()) == foldCase(real.parent_path().string()) ||
           fs::equivalent(directory, real.parent_path(), failure);
}

bool isRecording(const std::string& recording, const std::string& output) {
    // standard input redirected from an output: the file it reads
    if (recording == STANDARD_INPUT) {
        FileIdentity input;
        FileIdentity target;
        return identifyStandardInput(input) && identifyFile(output, target) && input == target;
    }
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
