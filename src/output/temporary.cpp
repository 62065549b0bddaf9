// Temporary files: their names, and their removal when a signal ends the
// process before they replace anything.
#include "output/temporary.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// The sets the signal handler looks through, in the few areas watched at
// once: the batch's ring of records, a single run's one set.
constexpr std::size_t WATCHED_AREAS = 4;
struct WatchedArea {
    std::atomic<OutputSet*> sets{nullptr};
    std::atomic<std::size_t> count{0};
};
WatchedArea watchedAreas[WATCHED_AREAS];
// Set by the handler before it looks: no thread makes a file after.
std::atomic<int> ending{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<OutputSet*>::is_always_lock_free,
              "the signal handler reads them");

// An area's count is set before its sets, which the handler looks at first.
std::mutex watching;

// A thread in the middle of making a file finishes that first, for a
// while: a thread that makes files with signals open holds them meanwhile,
// so it is never the one waited for.
void waitForCreators(OutputSet* sets, std::size_t count) {
    for (std::size_t k = 0; k < count; k++) {
        for (long spins = 0; spins < 100000000L && sets[k].creating.load() != 0; spins++) {
        }
    }
}

void removeTemporariesOnSignal() {
    ending.store(1);
    for (const WatchedArea& area : watchedAreas) {
        OutputSet* sets = area.sets.load();
        std::size_t count = area.count.load();
        if (sets == nullptr)
            continue;
        waitForCreators(sets, count);
        for (std::size_t k = 0; k < count; k++) {
            for (OutputFile& file : sets[k].files) {
                if (file.exists.exchange(0) != 0)
                    removeInQuietly(file.folderHandle, file.removable, file.removable);
            }
        }
    }
}

} // namespace

void catchEndingSignals() {
    static std::mutex catching;
    std::lock_guard<std::mutex> lock(catching);
    catchSignals(removeTemporariesOnSignal);
}

bool watchOutputSets(OutputSet sets[], std::size_t count) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& area : watchedAreas) {
        if (area.sets.load() == nullptr) {
            area.count.store(count);
            area.sets.store(sets);
            return true;
        }
    }
    return false;
}

void unwatchOutputSets(OutputSet sets[]) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& area : watchedAreas) {
        if (area.sets.load() == sets) {
            area.sets.store(nullptr);
            area.count.store(0);
        }
    }
}

std::string temporaryName(const OutputFile& file, const char* suffix, bool& shortened) {
    char random[16];
    (void)std::snprintf(random, sizeof random, "%08x", unsigned(randomWord()));
    std::string tail = std::string(".girconv-") + random + suffix;
    if (!shortened && file.entry.size() + tail.size() > file.directory->longestName)
        shortened = true;
    return shortened ? tail : file.entry + tail;
}

int createNamedTemporaries(OutputSet& set, std::size_t& failed) {
    int error = 0;
    // held here, where the handler could interrupt a making; caught only
    // once a run makes a named file: one that fails before, or makes none,
    // costs no call for them
    catchEndingSignals();
    holdSignals();
    set.creating.store(1);
    for (std::size_t i = 0; i < set.count && error == 0 && ending.load() == 0; i++) {
        OutputFile& file = set.files[i];
        if (file.unnamed)
            continue;
        error = takeTemporaryName(
            file, [&](const std::string& name) { return callsOf(file).create(folderOf(file), name, file.handle); });
        if (error != 0) {
            file.handle = -1;
            failed = i;
        }
    }
    set.creating.store(0);
    releaseSignals();
    return error;
}
