// The names of a run's outputs and the checks made on them before anything
// is written.
#include "run/outputs.h"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "report/messages.h"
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

} // namespace

void nameOutputs(const std::string& movie, ConversionSettings& settings) {
    bool named = hasMovieExtension(movie);
    std::string stem = named ? movie.substr(0, movie.size() - std::string(MOVIE_EXTENSION).size()) : movie;
    settings.outputName = movie;
    for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT; role++)
        settings.outputs[role] = stem + OUTPUT_KINDS[role].extension;
    if (named)
        settings.outputs[OUTPUT_MOVIE] = movie;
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

bool checkOutputs(const ConversionSettings& settings, OutputDirectories& directories) {
    // -o /dev/null would otherwise write /dev/null.gmv; --info is the way to
    // read without writing
    if (!settings.outputName.empty()) {
        std::error_code failure;
        fs::file_type named = fs::status(nativePath(settings.outputName), failure).type();
        if (!failure && named != fs::file_type::regular && named != fs::file_type::directory) {
            reportProblem(settings.outputName, "not a regular file");
            return false;
        }
    }
    // a batch's directory is held open: renamed meanwhile, it is still the
    // one the outputs go to
    std::string directory = directoryOf(settings.outputs[OUTPUT_MOVIE]);
    {
        std::lock_guard<std::mutex> lock(directories.guard);
        for (const OutputDirectory& held : directories.directories) {
            if (held.folder.path == directory)
                return true;
        }
    }
    return checkDirectory(directory);
}
