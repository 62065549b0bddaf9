// The names of a recording's outputs, from -o or from the recording's own.
#include "output/output_names.h"

#include <cctype>

#include "platform/platform.h"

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

} // namespace

void nameOutputsAfter(const std::string& stem, std::string (&outputs)[OUTPUT_ROLE_COUNT]) {
    for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT; role++)
        outputs[role] = stem + OUTPUT_KINDS[role].extension;
}

void nameOutputs(const std::string& movie, std::string (&outputs)[OUTPUT_ROLE_COUNT]) {
    bool named = endsWith(movie, MOVIE_EXTENSION);
    nameOutputsAfter(named ? movie.substr(0, movie.size() - std::string(MOVIE_EXTENSION).size()) : movie, outputs);
    if (named)
        outputs[OUTPUT_MOVIE] = movie;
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
