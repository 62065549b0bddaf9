// The output set: the files one recording makes, each written under a
// temporary name of its own and then put in place together with the others,
// or not at all.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "platform/platform.h"

// Calling sequence
//
//   OutputDirectories directories;          (kept for several sets)
//   OutputSet set;
//   beginOutputSet(directories, set);
//   int movie = addOutput(set, "runs/level1.gmv");   (-1: failed)
//   std::FILE* stream = createOutput(set, movie);     (null: failed)
//   ... write into stream, then std::fclose(stream) and check it ...
//   syncOutputSet(set);                     (unless told not to)
//   replaceOutputSet(set);
//   syncOutputDirectories(directories);     (unless told not to)
//   endOutputSet(set);
//   releaseOutputDirectories(directories);
//
// The temporary files are synced by the handles made with them, which
// replaceOutputSet closes: a set is synced before it is replaced.
// Any step that fails is followed by abandonOutputSet(set), which removes
// what the set made; nothing earlier has changed. The first output added
// is the main one (the movie, which players look for): it is checked first
// and replaces its earlier file last, after the others. Outputs may be
// created in any order.
//
// A batch keeps one OutputDirectories for many sets: each directory is
// opened once and its lock, taken by the first replaceOutputSet that needs
// it, is held until releaseOutputDirectories. Several sets may be written
// and synced before any is replaced: startSyncingOutputSet on each, then
// syncOutputSet on each, and one syncOutputDirectories after their
// replaceOutputSet calls. A caller that wants the directories synced before
// a signal may end the run holds signals (holdSignals, which nests) around
// replaceOutputSet and syncOutputDirectories.
//
// Names
//
// An output is named as the user gave it; a symbolic link under that name
// is followed to its final target, which is replaced there (a dangling
// link gets its target made). Each file is made in the directory it is to
// replace a file in, as NAME.girconv-XXXXXXXX.tmp (X random), or
// .girconv-XXXXXXXX.tmp where the long form would pass the file system's
// longest name; while the set is replaced, an earlier file keeps a second
// name of the same form ending .bak. No name is ever opened again: every
// file operation is relative to the directory held open, and the files by
// the handles made with them, so a directory renamed meanwhile strands
// nothing. A replaced file keeps the earlier file's permission bits, and
// its owner and group where this process may set them; a new one has
// 0666 less the umask.
//
// States of a set, and what moves it on
//
//   begun      beginOutputSet: no file yet
//   named      addOutput: its directories are open
//   writing    createOutput: temporary files exist; a signal that ends
//              the process removes them first
//   replacing  replaceOutputSet: locked, signals held; earlier files kept
//              under their second names, the new ones renamed over them
//   replaced   replaceOutputSet succeeded: every output is new, no copy
//              or temporary file is left
//   ended      endOutputSet after replaced, or abandonOutputSet from any
//              state (a set that was replaced is then left as it is)
//
// The files tell the states apart (directory set, exists set, earlier
// reached, replaced); the set keeps no word of its own for them.
//
// Errors
//
// Every function that fails has printed one line first, "girconv: NAME:
// cannot create|cannot write|cannot replace: REASON", NAME being the output
// as it was given; further lines follow only for files that could not be
// put back or removed, each named. A replaceOutputSet that fails has put
// every earlier file back. Warnings (a directory that cannot be synced or
// locked, a copy that cannot be removed) leave the result true.
//
// Signals
//
// From the first beginOutputSet until releaseOutputDirectories, every
// signal that would end the process is caught (see catchSignals): the
// handler removes the temporary files of every set in the writing state,
// then the signal takes the action it had before (for the tool, ending the
// process). While a set is replaced the signals
// wait, so a run ends with the earlier set or the whole new one. Only
// SIGKILL, or a crash inside the replacing step, can leave a .tmp or .bak
// file (and then possibly a mix of earlier and new outputs).

// The file operations a set makes, in one table that a test may replace to
// make any of them fail; OUTPUT_SET_SYSTEM_CALLS are the system's own.
struct OutputSetCalls {
    int (*create)(const Folder& folder, const std::string& name, intptr_t& file);
    int (*link)(const Folder& folder, const std::string& existing, const std::string& name);
    int (*rename)(const Folder& folder, const std::string& from, const std::string& to);
    int (*remove)(const Folder& folder, const std::string& name);
    int (*sync)(intptr_t file);
    int (*syncFolder)(const Folder& folder);
    int (*lock)(const Folder& folder, FolderLock& lock);
    int (*stat)(const Folder& folder, const std::string& name, EntryFacts& facts);
};
extern const OutputSetCalls OUTPUT_SET_SYSTEM_CALLS;
extern OutputSetCalls outputSetCalls;

// Whether a directory's file system tells names apart by case; asked only
// when two names differ by case alone (see driver/sameness.h).
enum CaseRule { CASE_UNKNOWN, CASE_KEPT, CASE_FOLDED };

// A directory outputs are made in, held open with its lock.
struct OutputDirectory {
    Folder folder;
    EntryFacts facts;
    CaseRule caseRule = CASE_UNKNOWN;
    std::size_t longestName = 0; // bytes, as its file system allows
    FolderLock lock;
    bool locked = false;
    bool changed = false; // a set was replaced in it since its last sync
};

struct OutputDirectories {
    std::deque<OutputDirectory> directories; // never moves an element
    bool catching = false;                   // signals are caught
};

// What stood under an output's name when the set was replaced.
enum EarlierFile {
    EARLIER_UNKNOWN, // not reached
    EARLIER_NONE,    // there was no file
    EARLIER_LINKED,  // the earlier file has its second name, copy
    EARLIER_MOVED,   // the earlier file was moved to copy
};

struct OutputFile {
    std::string name;                // as given, for messages
    OutputDirectory* directory = nullptr;
    std::string entry;               // the final target's name in directory
    std::string temporary;           // set before the file exists
    std::string temporaryPath;       // the same, named whole
    intptr_t handle = -1;            // the temporary file, open
    intptr_t folderHandle = -1;      // directory's, for the signal handler
    volatile std::sig_atomic_t exists = 0; // the temporary file exists
    std::string copy;
    EarlierFile earlier = EARLIER_UNKNOWN;
    EntryFacts earlierFacts;
    bool replaced = false;
};

constexpr std::size_t OUTPUT_SET_MAX_FILES = 3;

// A set must stay where it is from beginOutputSet to its end: the signal
// handler finds it by its address.
struct OutputSet {
    OutputDirectories* directories = nullptr;
    OutputFile files[OUTPUT_SET_MAX_FILES];
    std::size_t count = 0;
    OutputSet* volatile next = nullptr; // the next set begun and not ended
};

// Starts an empty set whose files go into directories; catches the
// signals that end the process if they are not caught yet.
void beginOutputSet(OutputDirectories& directories, OutputSet& set);

// Adds the output named name; nothing is made yet. Returns its index, or
// -1 after a message when its directory cannot be opened or its link
// cannot be followed.
int addOutput(OutputSet& set, const std::string& name);

// Where output index is to be written: its final target, named whole.
std::string outputTarget(const OutputSet& set, int index);

// Creates output index's temporary file and returns a stream for update on
// it, to be closed by the caller; null after a message.
std::FILE* createOutput(OutputSet& set, int index);

// Starts writing the set's temporary files to the disk without waiting.
void startSyncingOutputSet(OutputSet& set);
// Waits until every temporary file of the set is on the disk; false after
// a message.
bool syncOutputSet(OutputSet& set);

// Replaces the earlier outputs by the new ones, all of them or none; false
// after a message, with every earlier file back in place.
bool replaceOutputSet(OutputSet& set);

// Syncs every directory a set was replaced in since the last call; a
// directory that cannot be synced gets a warning.
void syncOutputDirectories(OutputDirectories& directories);

// Forgets a replaced set: its files are the outputs now.
void endOutputSet(OutputSet& set);

// Removes what the set made and did not put in place, telling what it
// cannot remove; the set is then ended.
void abandonOutputSet(OutputSet& set);

// Unlocks and closes every directory, and stops catching signals once no
// set is left.
void releaseOutputDirectories(OutputDirectories& directories);
