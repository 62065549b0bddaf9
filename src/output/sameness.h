// Whether two names are one file, as the file system that holds them says:
// by identity where a file exists, and where a directory compares names
// without regard to case, as it does.
#pragma once

#include <string>

#include "output/output_set.h"
#include "platform/platform.h"

// True when directory's file system takes a name in another case for the
// same: asked once, by making a file of the run's own there and looking it
// up in upper case, then removing it (a probe that cannot be removed is
// told in log, here and below). A directory where no file can be made
// counts as keeping case: nothing can be written there anyway.
bool foldsCase(OutputDirectory& directory, MessageLog& log);

// True when directory's file system takes other for entry, two names that
// a library's fold joins: asked with a probe of the run's own named as
// entry is, looked up as other is named, then removed. Where no probe can
// be made, or the names leave no room for one, true, as the directory
// folds case at all: nothing is left to ask.
bool foldsPair(OutputDirectory& directory, const std::string& entry, const std::string& other, MessageLog& log);

// True when entry in first and other in second are one directory entry:
// the same name, or, in one directory that folds case, names that differ by
// case alone (each name looked up, where a file has it, tells which pair the
// file system's own table folds).
bool sameEntry(OutputDirectory& first, const std::string& entry, OutputDirectory& second, const std::string& other,
               MessageLog& log);

// A recording as its outputs are compared with it: the file it leads to,
// and its name as given, whose final name is folded only when two files
// look alike. A FUSE file system may give each spelling of a name its own
// inode number: there the file's size and times tell.
struct RecordingFile {
    bool found = false;
    EntryFacts facts;
    std::string path;
};
RecordingFile lookUpRecording(const std::string& recording);
// One file, named twice.
bool sameRecording(const RecordingFile& first, const RecordingFile& second);
bool isRecordingFile(const RecordingFile& recording, OutputDirectory& directory, const std::string& entry);

// Before anything is written: no output of set is the recording itself, and
// no two outputs of it are one file (a link from one to the other, or names
// a case-insensitive directory takes for one). False after one message.
bool checkRecordingIsNoOutput(const std::string& recording, const OutputSet& set, MessageLog& log);
bool checkOutputsAreDistinct(const OutputSet& set, MessageLog& log);
