// The run of every conversion: recordings converted by worker threads into
// a ring of output sets, put in place in groups and told of in the order of
// the command line.
#include "run/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "output/output_set.h"
#include "output/temporary.h"
#include "platform/platform.h"

namespace {

// Recordings written before their sets are synced and replaced together:
// a group's files reach the disk in one pass, its directories are locked
// once and synced once, so the larger the group the fewer the passes of
// the disk's journal. Each waiting set holds its files open, three at most:
// a group is smaller where the process may hold few files (and a recording
// short of them is tried again alone, see takeWritten).
constexpr std::size_t GROUP_UNSYNCED_MOST = 128;
constexpr std::size_t GROUP_FEWEST = 32;
// A synced group waits for the disk and a pass of its journal once, while
// the workers convert the next (see syncGroups): the larger the group, the
// fewer the waits. Measured on 10,000 small recordings, 15 cores, ext4,
// against writing them all and one syncfs after: 2.0 x at 128 sets a
// group, 1.1 to 1.3 x at 512, 1.06 x at 1024. A waiting set takes a few
// KiB of memory, three groups of them in the ring, so a group grows with
// the workers, as the memory a run may take does.
constexpr std::size_t GROUP_SYNCED_PER_WORKER = 64;
constexpr std::size_t GROUP_MOST = 1024;

// The progress line of a batch, once it has run a second (the top shows it
// on a terminal only).
struct Progress {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn{};
};

// Tells the recordings done, and the one waited for, whose name is made
// only when the line is due.
void tellProgress(Progress& progress, std::size_t done, const RunPlan& plan) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::now();
    if (now - progress.started < 1s || now - progress.drawn < 100ms)
        return;
    progress.drawn = now;
    addMessage(MESSAGE_PROGRESS,
               "girconv: " + std::to_string(done) + "/" + std::to_string(plan.count) + " " + plan.name(done),
               *plan.log);
}

struct Counts {
    std::size_t converted = 0;
    std::size_t warned = 0;
    std::size_t failed = 0;
};

// Space, quota or handles ran out: what other sets hold may free them.
bool isShortOfRoom(int error) {
    return error == ENOSPC || error == EMFILE || error == ENFILE
#ifdef EDQUOT
           || error == EDQUOT
#endif
        ;
}

// What a slot of the ring holds besides its output set.
struct Slot {
    RecordingReader reader;
    MessageLog log;
    std::string recording; // for the warnings after the commit
    bool prepared = false;
    bool again = false; // its work was undone: the calling thread converts it when it comes
    // guarded by the ring's guard: the recording the slot is for, whether it
    // is written, and the worker's wake-up when it has a new owner or the
    // workers may go on, one each so that a slot let go wakes only the
    // worker that waits for it
    std::size_t owner = 0;
    bool done = false;
    bool keptLeft = false; // its last set left earlier files for a remover
    bool sleeping = false; // its worker waits on freed
    std::condition_variable freed;
    MessageLog removed; // what their removal said, told with the slot's next recording
    // what the syncer found of its set ahead of the commit: still ready (not
    // where its files could not be synced, said in log), and synced
    CommitOutcome ahead;
};

// The ring: slot k is recording i's while i % size == k, from the moment
// its worker may start on it until the calling thread is done with it.
struct Ring {
    std::size_t size = 0;
    std::unique_ptr<OutputSet[]> sets; // watched as one area
    std::unique_ptr<Slot[]> slots;
    bool paused = false; // guarded by guard: no worker starts a recording
    unsigned busy = 0;   // and the workers converting a recording
    // guarded by guard too: the slots whose sets left earlier files, in
    // the order they are to be reused; those being removed; the removers'
    // end, once the last set is in
    std::deque<std::size_t> toRemove;
    unsigned removing = 0;
    bool removersEnd = false;
    // guarded by guard too: the syncer has a group to sync (Run::syncing);
    // its end, once the last group is in
    bool toSync = false;
    bool syncerEnd = false;
    std::mutex guard;
    std::condition_variable written;   // a slot is done, or a worker idle
    std::condition_variable removable; // a slot is to be removed from, or the removers end
    std::condition_variable removed;   // a remover is done with a slot
    std::condition_variable syncable;  // a group is to be synced, or the syncer ends
    std::condition_variable synced;    // the syncer is done with its group
};

// Whether recording i's worker may start on it in slot k; under the guard.
bool mayStart(const Ring& ring, std::size_t k, std::size_t i) {
    return ring.slots[k].owner == i && !ring.paused && !ring.slots[k].keptLeft;
}

// The workers to wake: those of up to two recordings from first on that
// wait for slots they may start on, found under the guard. The slots go to
// their recordings in turn, so the search ends at the first not yet given.
// Waking a sleeping thread costs tens of microseconds on a virtual machine:
// each worker that a group's release wakes wakes the next ones, so that
// the calling thread pays for one wake a group, not one a worker.
struct Wakes {
    std::size_t slots[2];
    std::size_t count = 0;
};

Wakes waitingFrom(const Ring& ring, std::size_t first, std::size_t recordings) {
    Wakes wakes;
    for (std::size_t i = first; i < first + ring.size && i < recordings && wakes.count < 2; i++) {
        std::size_t k = i % ring.size;
        if (ring.slots[k].owner != i)
            break;
        if (ring.slots[k].sleeping && mayStart(ring, k, i))
            wakes.slots[wakes.count++] = k;
    }
    return wakes;
}

// Once the guard is let go.
void wake(Ring& ring, const Wakes& wakes) {
    for (std::size_t w = 0; w < wakes.count; w++)
        ring.slots[wakes.slots[w]].freed.notify_one();
}

// Lets the workers start recordings again, each woken for its slot.
void resumeWorkers(Ring& ring) {
    {
        std::lock_guard<std::mutex> lock(ring.guard);
        ring.paused = false;
    }
    for (std::size_t slot = 0; slot < ring.size; slot++)
        ring.slots[slot].freed.notify_one();
}

void makeRing(Ring& ring, std::size_t size) {
    ring.size = size;
    ring.sets = std::make_unique<OutputSet[]>(size);
    ring.slots = std::make_unique<Slot[]>(size);
    for (std::size_t k = 0; k < size; k++)
        ring.slots[k].owner = k;
}

// Converts recording i into its slot through work, its messages kept there.
void prepareInSlot(const RunPlan& plan, OutputDirectories& directories, Ring& ring, std::size_t i,
                   ConversionWork& work) {
    std::size_t k = i % ring.size;
    ring.slots[k].log = std::move(ring.slots[k].removed);
    ring.slots[k].removed = MessageLog{};
    ring.slots[k].prepared = false;
    ring.slots[k].ahead = CommitOutcome{};
    if (!plan.refused.empty() && plan.refused[i])
        return;
    ConversionSettings entry = plan.entry(i);
    ring.slots[k].recording = entry.recording;
    BatchCheck batch;
    if (plan.checked)
        batch = [&plan, i](const OutputSet& set, MessageLog& log) { return plan.checked(i, set, log); };
    ring.slots[k].prepared = prepareConversion(entry, plan.checked ? &batch : nullptr, directories, ring.sets[k],
                                               ring.slots[k].reader, work, ring.slots[k].log);
    if (ring.slots[k].prepared && plan.asked->sync)
        startSyncingOutputSet(ring.sets[k]);
}

// What the calling thread keeps of the run.
struct Run {
    const RunPlan& plan;
    OutputDirectories directories;
    Ring ring;
    std::vector<std::size_t> group; // slots waiting to be committed
    Counts counts;
    std::unique_ptr<ConversionWork> work; // this thread's, made when it converts
    unsigned workers = 0;
    std::size_t groupSize = GROUP_FEWEST;
    // a commit leaves the earlier files it swaps out to the removers, where
    // there are workers beside them and no sync to wait for
    bool leaveCopies = false;
    // with a syncer beside the workers: the group it syncs, or synced, to be
    // committed once the next is gathered; the one being committed meanwhile
    std::vector<std::size_t> syncing{};
    std::vector<std::size_t> committing{};
    bool syncsAhead = false;
};

// Ends the removers once they have removed all that is left to them, and
// tells what they said.
void endRemovers(Run& run, std::vector<std::thread>& removers) {
    {
        std::lock_guard<std::mutex> lock(run.ring.guard);
        run.ring.removersEnd = true;
    }
    run.ring.removable.notify_all();
    for (std::thread& thread : removers)
        thread.join();
    for (std::size_t k = 0; k < run.ring.size; k++)
        passMessages(run.ring.slots[k].removed, *run.plan.log);
}

ConversionWork& workOf(Run& run) {
    if (!run.work)
        run.work = newConversionWork();
    return *run.work;
}

// Hands slot k to the worker of its next recording; first to a remover
// where its set left earlier files (kept). Its worker is woken unless wake
// is false: then the caller wakes those waiting (waitingFrom).
void releaseSlot(Run& run, std::size_t k, bool kept = false, bool wake = true) {
    {
        std::lock_guard<std::mutex> lock(run.ring.guard);
        run.ring.slots[k].owner += run.ring.size;
        run.ring.slots[k].done = false;
        run.ring.slots[k].keptLeft = kept;
        if (kept)
            run.ring.toRemove.push_back(k);
    }
    if (kept)
        run.ring.removable.notify_one();
    if (wake)
        run.ring.slots[k].freed.notify_one();
}

// A remover: removes the earlier files that committed sets left, slot by
// slot in the order they are reused, so that the commit and the workers
// never wait for them (freeing a file's blocks can wait for the disk, as
// on a file system mounted to discard them).
void removeEarlierFiles(Run& run) {
    blockSignalsInThisThread();
    Ring& ring = run.ring;
    for (;;) {
        std::size_t k = 0;
        {
            std::unique_lock<std::mutex> lock(ring.guard);
            ring.removable.wait(lock, [&] { return !ring.toRemove.empty() || ring.removersEnd; });
            if (ring.toRemove.empty())
                return;
            k = ring.toRemove.front();
            ring.toRemove.pop_front();
            ring.removing++;
        }
        (void)removeKeptFiles(ring.sets[k], ring.slots[k].removed);
        {
            std::lock_guard<std::mutex> lock(ring.guard);
            // what an ending signal's handler is to remove stays, and with it
            // the set: no worker begins it anew meanwhile
            ring.slots[k].keptLeft = leftEarlierFiles(ring.sets[k]);
            ring.removing--;
        }
        ring.slots[k].freed.notify_one();
        ring.removed.notify_all();
    }
}

// Waits until the removers have removed all that is left to them.
void waitForRemovers(Ring& ring) {
    std::unique_lock<std::mutex> lock(ring.guard);
    ring.removed.wait(lock, [&] { return ring.toRemove.empty() && ring.removing == 0; });
}

// A group's sets, their outcomes and logs, as the commit takes them.
struct GroupView {
    OutputSet* sets[GROUP_MOST] = {};
    CommitOutcome outcomes[GROUP_MOST];
    MessageLog* logs[GROUP_MOST] = {};
};

// Fills view with the slots of group, each ready as its slot says.
void viewGroup(Ring& ring, const std::vector<std::size_t>& group, GroupView& view) {
    for (std::size_t g = 0; g < group.size(); g++) {
        std::size_t k = group[g];
        view.sets[g] = &ring.sets[k];
        view.outcomes[g] = ring.slots[k].ahead;
        view.outcomes[g].ready = ring.slots[k].prepared && ring.slots[k].ahead.ready;
        view.logs[g] = &ring.slots[k].log;
    }
}

// The syncer: syncs each group it is handed while the calling thread
// commits the one before and the workers convert the next, so that no one
// waits for the disk but the commit that needs it.
void syncGroups(Run& run) {
    blockSignalsInThisThread();
    Ring& ring = run.ring;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(ring.guard);
            ring.syncable.wait(lock, [&] { return ring.toSync || ring.syncerEnd; });
            if (!ring.toSync)
                return;
        }
        GroupView view;
        viewGroup(ring, run.syncing, view);
        syncOutputSets(view.sets, view.outcomes, view.logs, run.syncing.size());
        for (std::size_t g = 0; g < run.syncing.size(); g++)
            ring.slots[run.syncing[g]].ahead = view.outcomes[g];
        {
            std::lock_guard<std::mutex> lock(ring.guard);
            ring.toSync = false;
        }
        ring.synced.notify_one();
    }
}

// Waits until the syncer is done with the group it was handed.
void waitForSyncer(Ring& ring) {
    std::unique_lock<std::mutex> lock(ring.guard);
    ring.synced.wait(lock, [&] { return !ring.toSync; });
}

// Puts the sets of group in place, each all or nothing; a set that fails is
// told and abandoned, and the others go on. Each recording's messages,
// kept until now, go to the run's log in the group's order, those of its
// commit after those of its conversion.
void commitSlots(Run& run, std::vector<std::size_t>& group) {
    Ring& ring = run.ring;
    std::size_t count = group.size();
    GroupView view;
    viewGroup(ring, group, view);
    CommitOutcome* outcomes = view.outcomes;
    MessageLog& log = *run.plan.log;
    commitOutputSets(view.sets, outcomes, view.logs, count, run.plan.asked->sync, run.leaveCopies, log);
    for (std::size_t g = 0; g < count; g++) {
        std::size_t k = group[g];
        passMessages(ring.slots[k].log, log);
        if (!outcomes[g].replaced) {
            if (ring.slots[k].prepared)
                abandonOutputSet(ring.sets[k], log);
            run.counts.failed++;
        } else {
            endOutputSet(ring.sets[k]);
            run.counts.converted++;
            bool warned = warnAboutFrames(ring.slots[k].recording, ring.slots[k].reader, log);
            run.counts.warned += warned || outcomes[g].warned ? 1 : 0;
            tellConverted(ring.slots[k].recording, ring.sets[k], ring.slots[k].reader, log);
        }
        releaseSlot(run, k, run.leaveCopies && outcomes[g].replaced && leftEarlierFiles(ring.sets[k]), false);
    }
    if (count > 0) {
        Wakes wakes;
        {
            std::lock_guard<std::mutex> lock(ring.guard);
            wakes = waitingFrom(ring, ring.slots[group[0]].owner, run.plan.count);
        }
        wake(ring, wakes);
    }
    group.clear();
}

// Hands the group gathered to the syncer, and puts the group it synced
// before in place meanwhile.
void handToSyncer(Run& run) {
    waitForSyncer(run.ring);
    run.committing.swap(run.syncing);
    run.syncing.swap(run.group);
    {
        std::lock_guard<std::mutex> lock(run.ring.guard);
        run.ring.toSync = true;
    }
    run.ring.syncable.notify_one();
    commitSlots(run, run.committing);
}

// Puts every group waiting in place, in their order: the syncer's, once
// synced, then the one gathered, which the syncer syncs meanwhile.
void commitGroup(Run& run) {
    if (run.syncsAhead && !run.group.empty())
        handToSyncer(run);
    if (!run.syncing.empty()) {
        waitForSyncer(run.ring);
        commitSlots(run, run.syncing);
    }
    commitSlots(run, run.group);
}

// A full group: handed to the syncer where there is one, else put in place.
void passGroup(Run& run) {
    if (run.syncsAhead)
        handToSyncer(run);
    else
        commitGroup(run);
}

// Takes recording i, written in its slot, into the group, or counts it as
// failed; a recording short of room is tried once more alone, after the
// group has gone in place.
void takeWritten(Run& run, std::size_t i) {
    Ring& ring = run.ring;
    std::size_t k = i % ring.size;
    // what the group holds, or what the other workers or the directories
    // no set needs held meanwhile
    bool shortOfRoom = !ring.slots[k].prepared && isShortOfRoom(ring.sets[k].error);
    bool othersHeld = !run.group.empty() || run.workers > 0;
    if (shortOfRoom && (othersHeld || closeIdleDirectories(run.directories))) {
        commitGroup(run);
        // alone: the workers finish what they started and wait meanwhile
        {
            std::unique_lock<std::mutex> lock(ring.guard);
            ring.paused = true;
            ring.written.wait(lock, [&] { return ring.busy == 0; });
        }
        waitForRemovers(ring);
        // what the workers wrote ahead holds room too: it is undone, and
        // made again in its turn
        for (std::size_t j = i + 1; j < i + ring.size && j < run.plan.count; j++) {
            std::size_t slot = j % ring.size;
            std::lock_guard<std::mutex> lock(ring.guard);
            if (ring.slots[slot].owner != j || !ring.slots[slot].done)
                continue;
            if (ring.slots[slot].prepared)
                abandonOutputSet(ring.sets[slot], *run.plan.log);
            ring.slots[slot].again = true;
        }
        (void)closeIdleDirectories(run.directories);
        // the slot is its own again: the commit released none but the group's
        prepareInSlot(run.plan, run.directories, ring, i, workOf(run));
        resumeWorkers(ring);
    }
    // one that failed waits in the group too, so that what each says comes
    // in its turn
    run.group.push_back(k);
    if (run.group.size() == run.groupSize)
        passGroup(run);
}

// A worker: converts the recordings it takes, in turn, each into its slot,
// through work, made for it by the calling thread (where a refusal can be
// met by converting with fewer threads).
void work(Run& run, std::atomic<std::size_t>& next, ConversionWork* work) {
    blockSignalsInThisThread();
    Ring& ring = run.ring;
    for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= run.plan.count)
            return;
        std::size_t k = i % ring.size;
        Wakes wakes;
        {
            std::unique_lock<std::mutex> lock(ring.guard);
            while (!mayStart(ring, k, i)) {
                ring.slots[k].sleeping = true;
                ring.slots[k].freed.wait(lock);
                ring.slots[k].sleeping = false;
            }
            ring.busy++;
            wakes = waitingFrom(ring, i + 1, run.plan.count);
        }
        wake(ring, wakes);
        prepareInSlot(run.plan, run.directories, ring, i, *work);
        {
            std::lock_guard<std::mutex> lock(ring.guard);
            ring.slots[k].done = true;
            ring.busy--;
        }
        ring.written.notify_all();
    }
}

// Recording i's turn on this thread: converted here, or waited for from
// its worker, then taken into the group or counted.
void takeTurn(Run& run, std::size_t i) {
    Ring& ring = run.ring;
    std::size_t k = i % ring.size;
    // the slot of i must not wait for the group it is to join
    if ((!run.syncing.empty() && run.syncing.front() == k) || (!run.group.empty() && run.group.front() == k))
        commitGroup(run);
    if (run.workers == 0) {
        prepareInSlot(run.plan, run.directories, ring, i, workOf(run));
    } else {
        std::unique_lock<std::mutex> lock(ring.guard);
        ring.written.wait(lock, [&] { return ring.slots[k].owner == i && ring.slots[k].done; });
    }
    if (ring.slots[k].again) {
        ring.slots[k].again = false;
        prepareInSlot(run.plan, run.directories, ring, i, workOf(run));
    }
    if (!run.plan.refused.empty() && run.plan.refused[i]) {
        run.counts.failed++;
        releaseSlot(run, k);
    } else {
        takeWritten(run, i);
    }
}

// The workers a plan gets: each holds a few files open, and each set
// written ahead three, within what the process may hold.
unsigned workersFor(const RunPlan& plan) {
    std::size_t files = openFileLimit();
    std::size_t byFiles = files > 80 ? (files - 64) / 16 : 1;
    std::size_t jobs = std::min({std::size_t(plan.threads), byFiles, plan.count});
    return jobs > 1 ? unsigned(jobs) : 0;
}

// The sets that may hold their files open at once, with the files the
// workers hold set aside.
std::size_t setsByFiles(unsigned workers) {
    std::size_t files = openFileLimit();
    std::size_t aside = 64 + 16 * std::size_t(workers);
    return files > aside ? (files - aside) / 3 : 0;
}

// The sets a synced group may gather, with workers beside the calling thread.
std::size_t syncedGroupMost(unsigned workers) {
    return std::clamp(GROUP_SYNCED_PER_WORKER * workers, GROUP_UNSYNCED_MOST, GROUP_MOST);
}

// The sets a group gathers.
std::size_t groupSizeFor(unsigned workers, bool sync) {
    return std::clamp(setsByFiles(workers), GROUP_FEWEST, sync ? syncedGroupMost(workers) : GROUP_UNSYNCED_MOST);
}

// Starts run.workers workers, or as many as the system gives threads and
// their memory to (a limit on processes or on memory, as containers set):
// run.workers is then those started, none at the least, when the calling
// thread converts every recording itself. A refusal is told once.
void startWorkers(Run& run, std::atomic<std::size_t>& next, std::vector<std::unique_ptr<ConversionWork>>& works,
                  std::vector<std::thread>& threads) {
    unsigned wanted = run.workers;
    int refused = 0;
    try {
        works.reserve(wanted);
        threads.reserve(wanted);
        for (unsigned w = 0; w < wanted; w++) {
            works.push_back(newConversionWork());
            threads.emplace_back(work, std::ref(run), std::ref(next), works.back().get());
        }
    } catch (const std::system_error& refusal) {
        refused = refusal.code().value() != 0 ? refusal.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        refused = ENOMEM;
    }
    run.workers = unsigned(threads.size());
    if (refused == 0)
        return;
    unsigned threadsLeft = std::max(run.workers, 1u);
    addMessage(MESSAGE_NOTICE,
               std::string("girconv: warning: cannot start another thread: ") + std::strerror(refused) +
                   "; converting with " + std::to_string(threadsLeft) + (threadsLeft == 1 ? " thread" : " threads"),
               *run.plan.log);
}

// Starts as many removers as workers, or as many as the system gives;
// none where it gives none, and the commit then removes the earlier files
// itself.
void startRemovers(Run& run, std::vector<std::thread>& removers) {
    try {
        removers.reserve(run.workers);
        for (unsigned r = 0; r < run.workers; r++)
            removers.emplace_back(removeEarlierFiles, std::ref(run));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

// Starts the syncer, where there is more than one group; none where the
// system gives no thread, and each group is then synced as it is
// committed.
std::thread startSyncer(Run& run) {
    std::thread syncer;
    if (run.plan.count <= run.groupSize)
        return syncer;
    try {
        syncer = std::thread(syncGroups, std::ref(run));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    run.syncsAhead = syncer.joinable();
    return syncer;
}

void endSyncer(Run& run, std::thread& syncer) {
    if (!syncer.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(run.ring.guard);
        run.ring.syncerEnd = true;
    }
    run.ring.syncable.notify_one();
    syncer.join();
}

} // namespace

int runConversions(const RunPlan& plan) {
    // a message into a closed pipe, or a file past the size limit, fails
    // like any other write, also once the outputs are in place
    ignoreWriteSignals();
    Run run{plan, {}, {}, {}, {}, {}, workersFor(plan)};
    run.directories.calls = plan.fileCalls;
    run.groupSize = groupSizeFor(run.workers, plan.asked->sync);
    // room for a full group and every worker ahead of it, as far as the
    // open files allow: where the earlier files may be left to removers,
    // for a second group converted while the first is removed from; where
    // a syncer syncs a group, for one converted meanwhile and one committed
    std::size_t ahead = 2 * std::size_t(run.workers);
    std::size_t beyond = setsByFiles(run.workers) - std::min(setsByFiles(run.workers), run.groupSize);
    if (run.workers > 0)
        ahead += std::min((plan.asked->sync ? 2 : 1) * run.groupSize, beyond);
    makeRing(run.ring, std::min(plan.count, run.groupSize + ahead));
    if (!watchOutputSets(run.ring.sets.get(), run.ring.size)) {
        // no set is made where a signal would strand its files
        std::string first = plan.count > 0 ? plan.entry(0).recording : "girconv";
        reportProblem(first, "cannot create its outputs: too many runs at once in this process", *plan.log);
        return 1;
    }
    if (run.workers > 0)
        catchEndingSignals();
    std::atomic<std::size_t> next{0};
    std::vector<std::unique_ptr<ConversionWork>> works;
    std::vector<std::thread> threads;
    // no worker starts a recording until all are started: one that ended
    // meanwhile would free its place under a limit of tasks, and the next
    // would take it
    run.ring.paused = true;
    // each set of the ring holds three files at most, each worker a few
    if (run.workers > 0)
        reserveFileHandles(64 + 3 * run.ring.size + 16 * std::size_t(run.workers));
    startWorkers(run, next, works, threads);
    std::vector<std::thread> removers;
    if (run.workers > 0 && !plan.asked->sync)
        startRemovers(run, removers);
    run.leaveCopies = !removers.empty();
    std::thread syncer;
    if (run.workers > 0 && plan.asked->sync)
        syncer = startSyncer(run);
    resumeWorkers(run.ring);

    Progress progress;
    for (std::size_t i = 0; i < plan.count; i++) {
        if (plan.name)
            tellProgress(progress, i, plan);
        takeTurn(run, i);
    }
    commitGroup(run);
    for (std::thread& thread : threads)
        thread.join();
    endRemovers(run, removers);
    endSyncer(run, syncer);
    releaseOutputDirectories(run.directories);
    unwatchOutputSets(run.ring.sets.get());
    // -q keeps the counts of a batch that failed
    if (plan.countsLine)
        addMessage(run.counts.failed != 0 ? MESSAGE_ERROR : MESSAGE_NOTICE,
                   "girconv: " + std::to_string(run.counts.converted) + " converted (" +
                       std::to_string(run.counts.warned) + " with warnings), " + std::to_string(run.counts.failed) +
                       " failed",
                   *plan.log);
    return run.counts.failed == 0 ? 0 : 1;
}

int convertRecording(const ConversionSettings& settings, MessageLog& log, const OutputSetCalls& calls) {
    RunPlan plan;
    plan.asked = &settings;
    plan.count = 1;
    plan.entry = [&settings](std::size_t) { return settings; };
    plan.fileCalls = &calls;
    plan.log = &log;
    return runConversions(plan);
}
