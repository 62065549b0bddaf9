// An output's name to its final target, through the links the system
// would follow.
#include "output/resolve.h"

#include <cerrno>

namespace {

// Links followed from one name, as the kernel's own limit.
constexpr int LINK_HOPS = 40;

// Lets go of a directory the resolution held, if any.
void letGo(OutputDirectories& directories, OutputDirectory*& directory) {
    if (directory != nullptr)
        leaveDirectory(directories, directory);
    directory = nullptr;
}

} // namespace

OutputTarget resolveOutput(OutputDirectories& directories, const std::string& name) {
    const OutputSetCalls& calls = *directories.calls;
    OutputTarget target;
    // path names the file for messages and for the directories held;
    // relative is the same from base, the directory the last link is in
    std::string path = name;
    std::string relative = name;
    OutputDirectory* base = nullptr;
    int& error = target.error;
    for (int hop = 0; error == 0; hop++) {
        target.entry = nameOf(path);
        if (target.entry.empty() || target.entry == "." || target.entry == "..") {
            error = EISDIR;
            break;
        }
        target.directory = openDirectory(directories, base, directoryOf(relative), directoryOf(path), hop == 0, error);
        letGo(directories, base);
        if (target.directory == nullptr)
            break;
        if (surelyAbsent(*target.directory, target.entry)) {
            target.facts = EntryFacts{};
            break;
        }
        if ((error = calls.stat(target.directory->folder, target.entry, target.facts)) != 0)
            break;
        if (target.facts.type != ENTRY_SYMLINK)
            break;
        // the system decides which links this process may follow
        error = calls.mayFollowLink(target.directory->folder, target.entry);
        if (error != 0) {
            target.doing = "cannot replace";
            break;
        }
        std::string link;
        error = hop == LINK_HOPS ? ELOOP : calls.readLink(target.directory->folder, target.entry, link);
        // a relative link is read from the directory it is in, held open,
        // never from its name, which a rename may have taken
        bool absolute = isAbsolutePath(link);
        path = absolute ? link : pathIn(target.directory->folder.path, link);
        relative = link;
        base = target.directory;
        target.directory = nullptr;
        if (absolute || error != 0)
            letGo(directories, base);
        target.followed = true;
    }
    if (error != 0)
        letGo(directories, target.directory);
    return target;
}
