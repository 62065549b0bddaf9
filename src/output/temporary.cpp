// Temporary files: their names, and their removal when a signal ends the
// process before they replace anything.
#include "output/temporary.h"

#include <cstdio>
#include <mutex>

namespace {

// The areas the signal handler sweeps, a few at once: a batch's ring of
// records, a single run's one set.
constexpr std::size_t WATCHED_AREAS = 4;
struct WatchedArea {
    std::atomic<void*> records{nullptr};
    std::atomic<std::size_t> count{0};
    std::atomic<TemporarySweep> sweep{nullptr};
};
WatchedArea watchedAreas[WATCHED_AREAS];
// Set by the first handler before it looks: no thread makes a file after.
std::atomic<int> ending{0};
// Set once that handler has swept: a handler in another thread, which may
// end the process as it returns, waits for it.
std::atomic<int> swept{0};
static_assert(std::atomic<void*>::is_always_lock_free && std::atomic<TemporarySweep>::is_always_lock_free,
              "the signal handler reads them");

// An area's count and sweep are set before its records, which the handler
// looks at first.
std::mutex watching;

// Threads that crash or abort at once each run the handler: one sweeps,
// the others wait until it is done, so that no handler's return ends the
// process while files are left.
void removeTemporariesOnSignal() {
    if (ending.exchange(1) != 0) {
        while (swept.load() == 0) {
        }
        return;
    }
    for (const WatchedArea& area : watchedAreas) {
        void* records = area.records.load();
        TemporarySweep sweep = area.sweep.load();
        if (records != nullptr && sweep != nullptr)
            sweep(records, area.count.load());
    }
    swept.store(1);
}

} // namespace

void resetTemporary(TemporaryFile& file, intptr_t folderHandle) {
    file.exists.store(0);
    file.name.clear();
    file.path.clear();
    file.folderHandle = folderHandle;
    file.removable[0] = '\0';
}

void removeTemporaryQuietly(TemporaryFile& file) {
    if (file.exists.exchange(0) != 0)
        removeInQuietly(file.folderHandle, file.removable, file.removable);
}

bool watchTemporaries(void* area, std::size_t count, TemporarySweep sweep) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& watched : watchedAreas) {
        if (watched.records.load() == nullptr) {
            watched.count.store(count);
            watched.sweep.store(sweep);
            watched.records.store(area);
            return true;
        }
    }
    return false;
}

void unwatchTemporaries(void* area) {
    std::lock_guard<std::mutex> lock(watching);
    for (WatchedArea& watched : watchedAreas) {
        if (watched.records.load() == area) {
            watched.records.store(nullptr);
            watched.count.store(0);
            watched.sweep.store(nullptr);
        }
    }
}

void catchEndingSignals() {
    static std::mutex catching;
    std::lock_guard<std::mutex> lock(catching);
    catchSignals(removeTemporariesOnSignal);
}

bool runIsEnding() {
    return ending.load() != 0;
}

void waitWhileMaking(const std::atomic<int>& making) {
    for (long spins = 0; spins < 100000000L && making.load() != 0; spins++) {
    }
}

std::string temporaryName(const std::string& entry, std::size_t longestName, const char* suffix, bool& shortened) {
    char random[16];
    (void)std::snprintf(random, sizeof random, "%08x", unsigned(randomWord()));
    std::string tail = std::string(".girconv-") + random + suffix;
    if (!shortened && entry.size() + tail.size() > longestName)
        shortened = true;
    return shortened ? tail : entry + tail;
}
