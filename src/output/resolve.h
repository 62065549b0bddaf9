// An output's name to its final target: the directory it is made in and
// its name there, symbolic links followed only where the system itself
// would follow them for this process.
#pragma once

#include <string>

#include "output/directories.h"
#include "platform/platform.h"

// Where an output goes, or why it cannot go anywhere: error is 0, or the
// errno that stopped the resolution, with what the run could not do
// ("cannot create" or, for a link the system will not follow, "cannot
// replace").
struct OutputTarget {
    OutputDirectory* directory = nullptr; // held for the caller, where error is 0
    std::string entry;                    // the final target's name in directory
    EntryFacts facts;                     // what stood there: ENTRY_NONE for nothing
    bool followed = false;                // a symbolic link led there
    int error = 0;
    const char* doing = "cannot create";
};

// Follows name to its final target: a symbolic link under it is followed
// (a dangling one to the target it names), each link on the way first
// opened by the system itself, so that one another user planted in a
// sticky directory such as /tmp (fs.protected_symlinks) is refused as cp
// would refuse it. Each directory on the way is opened in directories, a
// relative link's from the directory it is in; the last is held for the
// caller (see leaveDirectory) where error is 0. A name that is surely not
// in a listed directory is not looked up.
OutputTarget resolveOutput(OutputDirectories& directories, const std::string& name);
