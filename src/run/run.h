// One route for every conversion: a single run is a batch of one. The
// recordings are converted by a few threads, each with its own conversion
// record, while this thread puts their sets in place in groups, in the
// order of the command line, and tells what each has to say in that order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "output/directories.h"
#include "report/message_log.h"
#include "run/conversion.h"
#include "run/settings.h"

// Who owns what
//
// The calling thread owns the run: the ring of output sets (watched for
// the signal handler), the directories, the group being committed and the
// counts; it alone commits, fills the run's log and takes the ending
// signals. Each
// worker thread owns one conversion record and, while it converts
// recording i, slot i of the ring (its set, its reader's end, its kept
// messages), which it hands back once written. With one job there are no
// workers: the calling thread converts too, in the order of the command
// line, as a single run always has. In a batch with workers and without
// sync, a remover owns a committed slot from its release until it has
// removed the earlier files its set left (swapped out at the commit), and
// only then may its next worker start on it. Where the system refuses a
// thread or the memory of its conversion record, the run goes on with the
// workers it has, or none, after one warning.

// Recording i's settings, made when it is converted.
using EntryMaker = std::function<ConversionSettings(std::size_t)>;
// Recording i's name, for the progress line.
using EntryName = std::function<std::string(std::size_t)>;

// What a run is to do and with what: asked, what the user asked of the
// whole run (its sync); count recordings, entry(i) giving each one's
// settings, refused[i] (when not empty) those already refused with a
// message; the threads to convert with (at least 1); for a batch, its
// check, checked(i, set, log) holding recording i's outputs to what it
// compared (see BatchCheck); the file calls the output sets make; whether
// the counts line ends the run (a batch of more than one); and the log
// that what the run says goes to, in the order of the command line.
struct RunPlan {
    const ConversionSettings* asked = nullptr;
    std::size_t count = 0;
    EntryMaker entry;
    EntryName name; // for the progress line of a batch of more than one
    std::vector<bool> refused;
    unsigned threads = 1;
    std::function<bool(std::size_t, const OutputSet&, MessageLog&)> checked;
    const OutputSetCalls* fileCalls = &OUTPUT_SET_SYSTEM_CALLS;
    bool countsLine = false;
    MessageLog* log = nullptr;
};

// Converts every recording of plan, each its own all-or-nothing set of
// outputs; one that fails is told and the rest go on. Returns 0 when all
// were converted, 1 when any failed.
int runConversions(const RunPlan& plan);

// Converts settings.recording into its output paths, as one output set
// (output_set.h): all are replaced, or none; what it says goes to log.
// Returns the exit status: 0 done, 1 failed.
int convertRecording(const ConversionSettings& settings, MessageLog& log,
                     const OutputSetCalls& calls = OUTPUT_SET_SYSTEM_CALLS);
