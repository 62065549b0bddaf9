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
bool hasMovieExtension(const std::string& name) {
    std::string extension = MOVIE_EXTENSION;
    if (name.size() < extension.size())
        return false;
    std::size_t start = name.size() - extension.size();
    for (std::size_t i = 0; i < extension.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(name[start + i])) != extension[i])
            return false;
    }
    return true;
}

bool isRecording(const std::string& recording, const std::string& output) {
    std::error_code failure; // an output that does not exist yet is none
    return fs::equivalent(nativePath(recording), nativePath(output), failure);
}

} // namespace

void nameOutputs(const std::string& movie, ConversionSettings& settings) {
    bool named = hasMovieExtension(movie);
    std::string stem = named ? movie.substr(0, movie.size() - std::string(MOVIE_EXTENSION).size()) : movie;
    settings.moviePath = named ? movie : movie + MOVIE_EXTENSION;
    settings.saveStatePath = stem + SAVE_STATE_EXTENSION;
    settings.sramPath = stem + SRAM_EXTENSION;
}

bool checkOutputs(const ConversionSettings& settings, const GirHeader& header) {
    std::string directory = directoryOf(settings.moviePath);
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

    const std::string* replaced[] = {
        &settings.moviePath,
        (header.flags & GIR_FLAG_SAVESTATE) != 0 ? &settings.saveStatePath : nullptr,
        (header.flags & GIR_FLAG_SRAM) != 0 ? &settings.sramPath : nullptr,
    };
    const auto* taken = std::find_if(std::begin(replaced), std::end(replaced), [&settings](const std::string* output) {
        return output != nullptr && isRecording(settings.recording, *output);
    });
    if (taken == std::end(replaced))
        return true;
    reportProblem(**taken, "is the recording being converted; not replaced");
    return false;
}
