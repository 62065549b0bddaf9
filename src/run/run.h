// One route for every conversion: a single run is a batch of one. The
// recordings are converted by a few threads, each with its own conversion
// record, while this thread puts their sets in place in groups, in the
// order of the command line, and prints what each has to say in that order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "run/conversion.h"

// Who owns what
//
// The calling thread owns the run: the ring of output sets (watched for
// the signal handler), the directories, the group being committed and the
// counts; it alone commits, prints and takes the ending signals. Each
// worker thread owns one conversion record and, while it converts
// recording i, slot i of the ring (its set, its reader's end, its kept
// messages), which it hands back once written. With one job there are no
// workers: the calling thread converts too, in the order of the command
// line, as a single run always has.

// Recording i's settings, made when it is converted.
using EntryMaker = std::function<ConversionSettings(std::size_t)>;
// Recording i's name, for the progress line.
using EntryName = std::function<std::string(std::size_t)>;

// What a run is asked to do: count recordings, entry(i) giving each one's
// settings, refused[i] (when not empty) those already refused with a
// message, jobs the threads to convert with (at least 1), and whether the
// counts line ends the run (a batch of more than one).
struct RunPlan {
    std::size_t count = 0;
    EntryMaker entry;
    EntryName name; // for a batch of more than one
    std::vector<bool> refused;
    unsigned jobs = 1;
    bool countsLine = false;
    bool sync = true;
    const OutputSetCalls* fileCalls = &OUTPUT_SET_SYSTEM_CALLS;
};

// Converts every recording of plan, each its own all-or-nothing set of
// outputs; one that fails is told and the rest go on. Returns 0 when all
// were converted, 1 when any failed.
int runConversions(const RunPlan& plan);
