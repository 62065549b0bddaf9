// A temporary file's life: the name it is made or kept under beside its
// output, and the registry of sets whose named temporary files an ending
// signal removes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "output/output_names.h"
#include "output/output_set.h"

// Signals
//
// From the first named temporary file on, every signal that would end the
// process is caught (see catchSignals): the handler removes the temporary
// files of every watched set in the writing state, then the signal takes
// the action it had before (for the tool, ending the process). The handler
// reads only what is set before a file is marked as existing: the mark
// itself (a lock-free atomic), the directory's handle and the name as a
// plain array, never a string. Sets may be written by several threads at
// once: threads other than the one that takes the signals block them
// (blockSignalsInThisThread); the handler first marks the run as ending,
// so that no thread makes a file after it looked, and waits for a thread
// that is making one.
//
// A named temporary file, and what moves it on
//
//   unmarked   its name is chosen and copied where the handler reads it
//   marked     exists is set, then the file is made (cleared if that fails)
//   made       a signal removes it; the commit renames it over its output
//   gone       replaced, or removed by abandonOutputSet: exists is clear

// Watches count sets: an ending signal removes their named temporary files
// from before the first is made until the last is gone. A few areas are
// watched at once (a batch's ring, its check); false, with nothing
// watched, when all are taken, so that no set is ever made unwatched.
bool watchOutputSets(OutputSet sets[], std::size_t count);
void unwatchOutputSets(OutputSet sets[]);
// Catches the ending signals now, not when the first named file is made: a
// run that starts other threads to write outputs does so before it starts
// them. Once caught, they stay caught for the process.
void catchEndingSignals();

// Tries for a name that is free, as often as a run could meet one taken.
constexpr int NAME_ATTEMPTS = 100;

// entry + ".girconv-XXXXXXXX" + suffix, X random, or without entry where
// that would be longer than the file system allows, which then sets
// shortened for the next tries.
std::string temporaryName(const OutputFile& file, const char* suffix, bool& shortened);

// Calls attempt(name, shortened) with a fresh temporary name for file until
// it gives anything but EEXIST, or NAME_ATTEMPTS times; where it gives
// ENAMETOOLONG for the long form, the names are shortened and it goes on.
// Returns what the last attempt gave.
template <typename Attempt> int tryFreeNames(const OutputFile& file, const char* suffix, Attempt attempt) {
    bool shortened = false;
    int error = EEXIST;
    for (int tries = 0; tries < NAME_ATTEMPTS && error == EEXIST; tries++) {
        std::string name = temporaryName(file, suffix, shortened);
        error = attempt(name, shortened);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
    }
    return error;
}

// Gives file a temporary name that is free, by make(name), which creates
// the file under it or names the unnamed one. The name is set for the
// signal handler before the file is marked as existing, and the mark before
// the file is made.
template <typename Make> int takeTemporaryName(OutputFile& file, Make make) {
    bool tooLong = false;
    int error = tryFreeNames(file, TEMPORARY_SUFFIX, [&](const std::string& name, bool /*shortened*/) {
        file.temporary = name;
        file.temporaryPath = pathOf(file, name);
#ifdef _WIN32
        const std::string& removable = file.temporaryPath;
#else
        const std::string& removable = file.temporary;
#endif
        if (removable.size() >= sizeof file.removable) {
            tooLong = true;
            return 0;
        }
        std::memcpy(file.removable, removable.c_str(), removable.size() + 1);
        file.exists.store(1);
        int made = make(file.temporary);
        if (made != 0)
            file.exists.store(0);
        return made;
    });
    return tooLong ? ENAMETOOLONG : error;
}

// Makes the temporary files of the set that could not be made unnamed,
// each under a name of its own, with the ending signals caught and held
// meanwhile; the errno of the first that fails, at failed.
int createNamedTemporaries(OutputSet& set, std::size_t& failed);
