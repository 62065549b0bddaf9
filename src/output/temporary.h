// A temporary file's life: the name it is made under beside its output,
// found free however many runs share the directory, and its removal when a
// signal ends the process before it replaces anything.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "output/output_names.h"
#include "platform/platform.h"

// Signals
//
// From the first named temporary file on, every signal that would end the
// process is caught (see catchSignals): the handler removes every watched
// temporary file that exists, then the signal takes the action it had
// before (for the tool, ending the process). The handler reads only what
// is set before a file is marked as existing: the mark itself (a lock-free
// atomic), the directory's handle and the name as a plain array, never a
// string. Files may be made by several threads at once: threads other than
// the one that takes the signals block them (blockSignalsInThisThread);
// the handler first marks the run as ending, so that no thread makes a
// file after it looked, and waits for a thread that is making one. Where
// several threads crash or abort at once, the first handler sweeps and the
// others wait until it is done before they go on to end the process.
//
// A named temporary file, and what moves it on
//
//   unmarked   takeTemporaryName: its name is chosen and copied where the
//              handler reads it
//   marked     exists is set, then the file is made (cleared where the
//              name was not made: another has it, or it is too long)
//   made       a signal removes it; its owner renames it into place
//   gone       renamed, or removed by its owner: exists is clear

// Room for a temporary file's name (its path on Windows) that the signal
// handler can read. A name in a directory has at most 255 bytes on the
// systems girconv runs on; a batch's ring holds thousands of these.
#ifdef _WIN32
constexpr std::size_t REMOVABLE_NAME_SIZE = 1024;
#else
constexpr std::size_t REMOVABLE_NAME_SIZE = 256;
#endif

struct TemporaryFile {
    std::string name; // in its directory
    std::string path; // the same, named whole, for messages
    // what the signal handler removes, all set before exists
    intptr_t folderHandle = -1;
    char removable[REMOVABLE_NAME_SIZE] = {}; // name, or on Windows path
    std::atomic<int> exists{0};               // the file may exist
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

// Forgets the file, which is to be made anew in the directory folder holds.
void resetTemporary(TemporaryFile& file, intptr_t folderHandle);

// Removes the file where it exists, and marks it gone; what a signal
// handler may call.
void removeTemporaryQuietly(TemporaryFile& file);

// An area of records whose temporary files an ending signal removes, with
// the function that removes them; sweep must be async-signal-safe (it may
// call removeTemporaryQuietly and waitWhileMaking).
using TemporarySweep = void (*)(void* area, std::size_t count);
// Watches count records at area: an ending signal sweeps them from before
// the first file is made until the last is gone. A few areas are watched
// at once (a batch's ring); false, with nothing watched, when all are
// taken, so that no file is ever made unwatched.
bool watchTemporaries(void* area, std::size_t count, TemporarySweep sweep);
void unwatchTemporaries(void* area);

// Catches the ending signals now, not when the first named file is made: a
// run that starts other threads to write outputs does so before it starts
// them. Once caught, they stay caught for the process.
void catchEndingSignals();

// An ending signal has come: no more file is to be made.
bool runIsEnding();

// What a sweep does while a thread is in the middle of making a file
// (making, set by that thread): waits for it a while. A thread that makes
// files with signals open holds them meanwhile, so it is never the one
// waited for.
void waitWhileMaking(const std::atomic<int>& making);

// Tries for a name that is free, as often as a run could meet one taken.
constexpr int NAME_ATTEMPTS = 100;

// entry + ".girconv-XXXXXXXX" + suffix, X random, or without entry where
// that would be longer than longestName allows, which then sets shortened
// for the next tries.
std::string temporaryName(const std::string& entry, std::size_t longestName, const char* suffix, bool& shortened);

// Calls attempt(name, shortened) with a fresh temporary name beside entry
// until it gives anything but EEXIST, or NAME_ATTEMPTS times; where it gives
// ENAMETOOLONG for the long form, the names are shortened and it goes on.
// Returns what the last attempt gave.
template <typename Attempt>
int tryFreeNames(const std::string& entry, std::size_t longestName, const char* suffix, Attempt attempt) {
    bool shortened = false;
    int error = EEXIST;
    for (int tries = 0; tries < NAME_ATTEMPTS && error == EEXIST; tries++) {
        std::string name = temporaryName(entry, longestName, suffix, shortened);
        error = attempt(name, shortened);
        if (error == ENAMETOOLONG && !shortened) {
            shortened = true;
            error = EEXIST;
        }
    }
    return error;
}

// Gives file a free temporary name beside entry in the directory at
// folderPath, by make(name), which creates the file under it or names an
// unnamed one. The name is set for the signal handler before the file is
// marked as existing, and the mark before the file is made.
template <typename Make>
int takeTemporaryName(TemporaryFile& file, const std::string& folderPath, const std::string& entry,
                      std::size_t longestName, Make make) {
    bool tooLong = false;
    int error = tryFreeNames(entry, longestName, TEMPORARY_SUFFIX, [&](const std::string& name, bool shortened) {
        file.name = name;
        file.path = pathIn(folderPath, name);
#ifdef _WIN32
        const std::string& removable = file.path;
#else
        const std::string& removable = file.name;
#endif
        // too long for the room, as the system would refuse it: the short
        // form is tried
        if (removable.size() >= sizeof file.removable && !shortened)
            return ENAMETOOLONG;
        if (removable.size() >= sizeof file.removable) {
            tooLong = true;
            return 0;
        }
        std::memcpy(file.removable, removable.c_str(), removable.size() + 1);
        file.exists.store(1);
        int made = make(file.name);
        // a name that another holds, or that is too long, was not made;
        // after any other failure the file may stand, as where the file
        // system turned read-only half-way: it is removed as a made one is
        if (made == EEXIST || made == ENAMETOOLONG)
            file.exists.store(0);
        return made;
    });
    return tooLong ? ENAMETOOLONG : error;
}
