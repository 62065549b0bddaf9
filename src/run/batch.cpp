// A batch: names each recording's outputs, refuses those that clash, then
// converts the others in groups whose sets reach the disk and their places
// together, and counts what became of them.
#include "run/batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "output/output_names.h"
#include "output/resolve.h"
#include "output/sameness.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

// One recording's settings, its outputs named after it in directory.
ConversionSettings entrySettings(const ConversionSettings& settings, const std::string& directory,
                                 const std::string& recording) {
    ConversionSettings entry = settings;
    entry.recording = recording;
    nameOutputsAfter(pathIn(directory, recordingStem(recording)), entry.outputs);
    return entry;
}

// What becomes of a recording before any is converted: a byte each.
enum Verdict : uint8_t {
    CONVERT,
    REFUSED,  // told why; counts as failed
    REPEATED, // the same file as a recording before it, converted once
};

// The check keeps one word for each recording and each output: a hash in
// the high bits and, in the low ones, the index of what it hashes (a
// recording; an output as recording * the roles + role). Sorted, the words
// of one hash stand together, in the order of their indices. A hash met
// twice only says that two may be one file: the names, made again from the
// recordings, decide.
struct Keys {
    unsigned bits = 1;         // of the index
    uint64_t hashMask = ~0ull; // the bits of a hash kept
    std::vector<uint64_t> words;
};

Keys keysFor(std::size_t items, uint64_t hashMask) {
    Keys keys;
    keys.hashMask = hashMask;
    keys.bits = items > 2 ? unsigned(std::bit_width(items - 1)) : 1;
    keys.words.reserve(items);
    return keys;
}

uint64_t keyWord(const Keys& keys, uint64_t hash, std::size_t index) {
    return ((hash & keys.hashMask) >> keys.bits << keys.bits) | index;
}

std::size_t indexOf(const Keys& keys, uint64_t word) {
    return std::size_t(word & ((uint64_t(1) << keys.bits) - 1));
}

bool sameHash(const Keys& keys, uint64_t one, uint64_t other) {
    return one >> keys.bits == other >> keys.bits;
}

// Mixes value into seed, as boost's hash_combine does, in 64 bits on every
// system.
uint64_t combined(uint64_t seed, uint64_t value) {
    return seed ^ (value * 0xff51afd7ed558ccdu + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2));
}

// Equal for one file, however it was reached or spelled.
uint64_t factsKey(const EntryFacts& facts) {
    return combined(combined(combined(facts.size, uint64_t(facts.modified)), uint64_t(facts.changed)), facts.type);
}

// Calls same(first, later) for every two items of equal hash in sorted
// keys, first before later, until it is true for later: each is paired
// with one that came before it at most.
template <typename Same> void forEqualKeys(const Keys& keys, Same same) {
    const std::vector<uint64_t>& words = keys.words;
    for (std::size_t end = 0, start = 0; start < words.size(); start = end) {
        for (end = start + 1; end < words.size() && sameHash(keys, words[end], words[start]); end++) {
        }
        for (std::size_t later = start + 1; later < end; later++) {
            for (std::size_t first = start;
                 first < later && !same(indexOf(keys, words[first]), indexOf(keys, words[later])); first++) {
            }
        }
    }
}

// The check's look-ups, spread over threads in runs of recordings, each
// thread taking the next run left: none but the calling thread for a batch
// of a few hundred, where starting threads would cost more than they save.
struct Chunks {
    std::size_t items = 0;
    std::size_t size = 1; // items a chunk
    std::size_t count = 0;
    unsigned threads = 1; // the calling one among them
};

constexpr std::size_t RECORDINGS_A_THREAD = 256;

// Each thread holds directories of its own open (the batch's, those a link
// led to, a few idle ones), within what the process may hold open.
Chunks chunksFor(std::size_t items, unsigned asked) {
    std::size_t files = openFileLimit();
    std::size_t byFiles = files > 96 ? (files - 64) / 32 : 1;
    Chunks chunks;
    chunks.items = items;
    chunks.threads =
        unsigned(std::max<std::size_t>(1, std::min({std::size_t(asked), byFiles, items / RECORDINGS_A_THREAD})));
    // several a thread, so that one slowed by a distant file leaves its share
    // to the others
    chunks.size = std::max<std::size_t>(64, items / (8 * std::size_t(chunks.threads)));
    chunks.count = (items + chunks.size - 1) / chunks.size;
    return chunks;
}

std::size_t chunkBegin(const Chunks& chunks, std::size_t chunk) {
    return chunk * chunks.size;
}

std::size_t chunkEnd(const Chunks& chunks, std::size_t chunk) {
    return std::min(chunks.items, (chunk + 1) * chunks.size);
}

// Calls each(chunk, thread) once for every chunk, on the calling thread
// (thread 0) and as many more as chunks.threads asks and the system starts:
// a thread refused (a limit on processes or memory) leaves its chunks to
// the others, and nothing is said, since the run's own workers say it if
// it lasts. What one throws is thrown here once all are done.
template <typename Each> void forEachChunk(const Chunks& chunks, Each each) {
    std::atomic<std::size_t> next{0};
    std::mutex guard;
    std::exception_ptr thrown;
    auto work = [&](unsigned thread) {
        try {
            for (std::size_t chunk = next.fetch_add(1); chunk < chunks.count; chunk = next.fetch_add(1))
                each(chunk, thread);
        } catch (...) {
            std::lock_guard<std::mutex> lock(guard);
            thrown = thrown != nullptr ? thrown : std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(chunks.threads - 1);
        for (unsigned t = 1; t < chunks.threads; t++)
            helpers.emplace_back([&work, t] {
                blockSignalsInThisThread();
                work(t);
            });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& helper : helpers)
        helper.join();
    if (thrown != nullptr)
        std::rethrow_exception(thrown);
}

// Sorts the words a chunk made, at the start of its own room from begin:
// the threads sort their own, and gatherWords merges them.
void sortChunkWords(std::vector<uint64_t>& words, std::size_t begin, std::size_t made) {
    std::sort(words.begin() + std::ptrdiff_t(begin), words.begin() + std::ptrdiff_t(begin + made));
}

// Moves the words each chunk made to the start of its own room (stride a
// recording), sorted, together, and merges them into one sorted run.
void gatherWords(std::vector<uint64_t>& words, const Chunks& chunks, std::size_t stride,
                 const std::vector<std::size_t>& made) {
    std::vector<std::size_t> ends;
    std::size_t to = 0;
    for (std::size_t chunk = 0; chunk < chunks.count; chunk++) {
        std::size_t from = chunkBegin(chunks, chunk) * stride;
        if (from != to)
            std::copy(words.begin() + std::ptrdiff_t(from), words.begin() + std::ptrdiff_t(from + made[chunk]),
                      words.begin() + std::ptrdiff_t(to));
        to += made[chunk];
        ends.push_back(to);
    }
    words.resize(to);
    // neighbours merged pass by pass, each pass over every word once
    for (std::vector<std::size_t> merged; ends.size() > 1; ends.swap(merged)) {
        merged.clear();
        for (std::size_t k = 0; k < ends.size(); k += 2) {
            if (k + 1 < ends.size()) {
                std::size_t begin = k == 0 ? 0 : ends[k - 1];
                std::inplace_merge(words.begin() + std::ptrdiff_t(begin), words.begin() + std::ptrdiff_t(ends[k]),
                                   words.begin() + std::ptrdiff_t(ends[k + 1]));
            }
            merged.push_back(ends[std::min(k + 1, ends.size() - 1)]);
        }
    }
}

// What the check works with: the recordings as named, what has become of
// each, the directories held open for it, the log it tells its refusals in
// and how its look-ups are shared out.
struct Check {
    const ConversionSettings& settings;
    const std::string& directory;
    std::span<const char* const> recordings;
    std::vector<Verdict> verdicts;
    uint64_t hashMask;
    OutputDirectories directories;
    MessageLog& log;
    Chunks chunks;
};

// The output a recording's role is, named as the batch names it.
std::string outputName(const Check& check, std::size_t recording, std::size_t role) {
    return entrySettings(check.settings, check.directory, check.recordings[recording]).outputs[role];
}

// Where one output of a recording goes: its final target, found again as
// the check first found it.
struct Target {
    OutputDirectory* directory = nullptr;
    std::string entry;
};

// A resolved target's directory, if any, is needed no more.
void leaveTarget(OutputDirectories& directories, OutputDirectory* directory) {
    if (directory != nullptr)
        leaveDirectory(directories, directory);
}

// The target of output (recording * the roles + role), held until
// leaveTarget, or none when it cannot be resolved now: its conversion will
// tell why.
Target targetOf(Check& check, std::size_t output) {
    std::size_t recording = output / OUTPUT_ROLE_COUNT;
    std::size_t role = output % OUTPUT_ROLE_COUNT;
    Target target;
    OutputTarget resolved = resolveOutput(check.directories, outputName(check, recording, role));
    if (resolved.error == 0) {
        target.directory = resolved.directory;
        target.entry = std::move(resolved.entry);
    }
    return target;
}

// Marks each recording that is a file named before it as repeated; returns
// the words of the others that were found, hashed by what each file is.
Keys markRepeated(Check& check) {
    Keys keys = keysFor(check.recordings.size(), check.hashMask);
    keys.words.resize(check.recordings.size());
    std::vector<std::size_t> found(check.chunks.count);
    forEachChunk(check.chunks, [&](std::size_t chunk, unsigned) {
        std::size_t at = chunkBegin(check.chunks, chunk);
        for (std::size_t i = at; i < chunkEnd(check.chunks, chunk); i++) {
            RecordingFile file = lookUpRecording(check.recordings[i]);
            if (file.found)
                keys.words[at++] = keyWord(keys, factsKey(file.facts), i);
        }
        found[chunk] = at - chunkBegin(check.chunks, chunk);
        sortChunkWords(keys.words, chunkBegin(check.chunks, chunk), found[chunk]);
    });
    gatherWords(keys.words, check.chunks, 1, found);
    forEqualKeys(keys, [&](std::size_t first, std::size_t later) {
        if (check.verdicts[first] == REPEATED ||
            !sameRecording(lookUpRecording(check.recordings[first]), lookUpRecording(check.recordings[later])))
            return false;
        check.verdicts[later] = REPEATED;
        return true;
    });
    std::erase_if(keys.words, [&](uint64_t word) { return check.verdicts[indexOf(keys, word)] == REPEATED; });
    return keys;
}

// An output that would replace another recording.
struct Replacing {
    std::size_t recording;
    std::size_t role;
    std::size_t other;
};

// The first recording but its own that the file at entry in directory is,
// if any (facts: what stands there): byFacts holds what the recordings are.
// Its own recording is refused as in a single run, by prepareConversion.
bool findReplaced(std::span<const char* const> recordings, const Keys& byFacts, std::size_t recording,
                  OutputDirectory& directory, const std::string& entry, const EntryFacts& facts, std::size_t& other) {
    if (facts.type == ENTRY_NONE)
        return false;
    uint64_t key = keyWord(byFacts, factsKey(facts), 0);
    for (auto found = std::lower_bound(byFacts.words.begin(), byFacts.words.end(), key);
         found != byFacts.words.end() && sameHash(byFacts, *found, key); found++) {
        other = indexOf(byFacts, *found);
        if (other != recording && isRecordingFile(lookUpRecording(recordings[other]), directory, entry))
            return true;
    }
    return false;
}

// Equal for one directory entry, however it was reached: a directory by its
// identity, the name in one case.
uint64_t targetKey(const OutputDirectory& directory, const std::string& entry) {
    uint64_t name = std::hash<std::string>{}(foldCase(entry));
    return combined(combined(name, directory.facts.device), directory.facts.inode);
}

// An output that cannot be resolved, told once the chunks are done.
struct Unresolved {
    std::string name;
    const char* doing;
    int error;
};

// What one chunk of resolveOutputs found besides its words.
struct ResolvedChunk {
    std::size_t words = 0;
    std::vector<Replacing> replacing;
    std::vector<Unresolved> unresolved;
};

// Resolves the outputs of the recordings of one chunk in directories, its
// words left at the start of the chunk's room in words.
void resolveChunk(Check& check, OutputDirectories& directories, const Keys& byFacts, std::size_t chunk, Keys& keys,
                  ResolvedChunk& found) {
    std::size_t at = chunkBegin(check.chunks, chunk) * OUTPUT_ROLE_COUNT;
    for (std::size_t i = chunkBegin(check.chunks, chunk); i < chunkEnd(check.chunks, chunk); i++) {
        if (check.verdicts[i] != CONVERT)
            continue;
        ConversionSettings entry = entrySettings(check.settings, check.directory, check.recordings[i]);
        OutputTarget targets[OUTPUT_ROLE_COUNT];
        for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT && check.verdicts[i] == CONVERT; role++) {
            targets[role] = resolveOutput(directories, entry.outputs[role]);
            if (targets[role].error != 0) {
                found.unresolved.push_back({entry.outputs[role], targets[role].doing, targets[role].error});
                check.verdicts[i] = REFUSED;
            }
        }
        for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT && check.verdicts[i] == CONVERT; role++) {
            const OutputTarget& target = targets[role];
            keys.words[at++] = keyWord(keys, targetKey(*target.directory, target.entry), i * OUTPUT_ROLE_COUNT + role);
            std::size_t other = 0;
            if (findReplaced(check.recordings, byFacts, i, *target.directory, target.entry, target.facts, other))
                found.replacing.push_back({i, role, other});
        }
        for (OutputTarget& target : targets)
            leaveTarget(directories, target.directory);
    }
    found.words = at - chunkBegin(check.chunks, chunk) * OUTPUT_ROLE_COUNT;
    sortChunkWords(keys.words, chunkBegin(check.chunks, chunk) * OUTPUT_ROLE_COUNT, found.words);
}

// The directories each thread of resolveOutputs resolves in: the calling
// thread the check's own, each other thread directories of its own, since
// sharing one guard they would wait for each other at every name. The
// batch's directory, held by the check's, is opened for each through that
// handle, so that renamed meanwhile it is still the one; a directory reached
// in two threads' is still one by its identity, which the keys are made of.
struct ThreadDirectories {
    std::unique_ptr<OutputDirectories[]> own;
    std::vector<uint8_t> begun; // by thread: its own opened
    OutputDirectory* batch = nullptr;
    std::string batchPath;
};

ThreadDirectories threadDirectories(Check& check) {
    ThreadDirectories directories;
    directories.own = std::make_unique<OutputDirectories[]>(check.chunks.threads);
    directories.begun.assign(check.chunks.threads, 0);
    if (check.chunks.threads > 1 && !check.recordings.empty()) {
        int error = 0;
        directories.batchPath = directoryOf(outputName(check, 0, OUTPUT_MOVIE));
        directories.batch =
            openDirectory(check.directories, nullptr, directories.batchPath, directories.batchPath, true, error);
    }
    return directories;
}

// Called by that thread alone.
OutputDirectories& directoriesOf(Check& check, ThreadDirectories& directories, unsigned thread) {
    if (thread == 0)
        return check.directories;
    OutputDirectories& own = directories.own[thread];
    if (directories.begun[thread] == 0) {
        directories.begun[thread] = 1;
        own.calls = check.directories.calls;
        own.namesToResolve = check.directories.namesToResolve / check.chunks.threads;
        int error = 0;
        if (directories.batch != nullptr)
            (void)openDirectory(own, directories.batch, ".", directories.batchPath, true, error);
    }
    return own;
}

// Every output of every recording, resolved to its final target as the
// conversion will: a link followed, another directory opened and held.
// The save state and SRAM count whether or not the recording has their
// blocks: its header is read only when it is converted. A recording with
// an output that cannot be resolved is refused, told once, in the order of
// the recordings however the chunks were shared out.
// Returns the keys of where the outputs go, sorted; replacing gets those
// that are another recording.
Keys resolveOutputs(Check& check, const Keys& byFacts, std::vector<Replacing>& replacing) {
    Keys keys = keysFor(check.recordings.size() * OUTPUT_ROLE_COUNT, check.hashMask);
    keys.words.resize(check.recordings.size() * OUTPUT_ROLE_COUNT);
    std::vector<ResolvedChunk> found(check.chunks.count);
    ThreadDirectories directories = threadDirectories(check);
    forEachChunk(check.chunks, [&](std::size_t chunk, unsigned thread) {
        resolveChunk(check, directoriesOf(check, directories, thread), byFacts, chunk, keys, found[chunk]);
    });
    for (unsigned thread = 1; thread < check.chunks.threads; thread++)
        releaseOutputDirectories(directories.own[thread]);
    std::vector<std::size_t> made(check.chunks.count);
    for (std::size_t chunk = 0; chunk < check.chunks.count; chunk++) {
        made[chunk] = found[chunk].words;
        for (const Unresolved& output : found[chunk].unresolved)
            reportError(output.name, output.doing, output.error, check.log);
        replacing.insert(replacing.end(), found[chunk].replacing.begin(), found[chunk].replacing.end());
    }
    gatherWords(keys.words, check.chunks, OUTPUT_ROLE_COUNT, made);
    return keys;
}

// Two recordings whose outputs are one file, told in the order of the
// later recording.
struct Clash {
    std::size_t later;
    std::size_t first;
    std::string file;
    std::string what;
    bool operator<(const Clash& other) const {
        return later != other.later ? later < other.later : first < other.first;
    }
};

// Two outputs that are one file: told by the later recording, or by the
// recording whose own outputs they both are.
Clash clashOf(const Check& check, std::size_t one, std::size_t other) {
    std::size_t oneRecording = one / OUTPUT_ROLE_COUNT;
    std::size_t otherRecording = other / OUTPUT_ROLE_COUNT;
    std::string oneName = outputName(check, oneRecording, one % OUTPUT_ROLE_COUNT);
    std::string otherName = outputName(check, otherRecording, other % OUTPUT_ROLE_COUNT);
    if (oneRecording == otherRecording)
        return {oneRecording, oneRecording, otherName, "is the same file as " + oneName + "; neither is replaced"};
    bool oneFirst = oneRecording < otherRecording;
    std::size_t earlier = oneFirst ? oneRecording : otherRecording;
    std::size_t latter = oneFirst ? otherRecording : oneRecording;
    const std::string& earlierName = oneFirst ? oneName : otherName;
    const std::string& latterName = oneFirst ? otherName : oneName;
    if (foldCase(earlierName) == foldCase(latterName))
        return {latter, earlier, check.recordings[latter],
                "has the same outputs as " + std::string(check.recordings[earlier]) + " (" +
                    outputName(check, latter, OUTPUT_MOVIE) + "); neither is converted"};
    return {latter, earlier, latterName,
            "is the same file as " + earlierName + " (an output of " + check.recordings[earlier] +
                "); neither is converted"};
}

// Refuses the recordings whose outputs are one file, each pair told once.
void refuseSharedTargets(Check& check, const Keys& names) {
    std::vector<Clash> clashes;
    forEqualKeys(names, [&](std::size_t first, std::size_t later) {
        Target one = targetOf(check, first);
        Target other = targetOf(check, later);
        bool same = one.directory != nullptr && other.directory != nullptr &&
                    sameEntry(*one.directory, one.entry, *other.directory, other.entry, check.log);
        leaveTarget(check.directories, one.directory);
        leaveTarget(check.directories, other.directory);
        if (!same)
            return false;
        clashes.push_back(clashOf(check, first, later));
        return true;
    });
    std::sort(clashes.begin(), clashes.end());
    for (const Clash& clash : clashes) {
        if (check.verdicts[clash.later] == REFUSED && check.verdicts[clash.first] == REFUSED)
            continue;
        check.verdicts[clash.later] = check.verdicts[clash.first] = REFUSED;
        reportProblem(clash.file, clash.what, check.log);
    }
}

// Refuses each recording whose output would replace another recording,
// with that recording; each pair told once. A recording refused already
// is still not to be replaced.
void refuseTargetsThatAreRecordings(Check& check, const std::vector<Replacing>& replacing) {
    for (const Replacing& output : replacing) {
        if (check.verdicts[output.recording] == REFUSED)
            continue;
        check.verdicts[output.recording] = check.verdicts[output.other] = REFUSED;
        reportProblem(check.recordings[output.recording],
                      "its output " + outputName(check, output.recording, output.role) +
                          " would replace the recording " + check.recordings[output.other] + "; neither is converted",
                      check.log);
    }
}

// What the run keeps of the check, to hold each conversion to it: a word
// for where each output went, and one for what each recording is.
struct Checked {
    const ConversionSettings& settings;
    const std::string& directory;
    std::span<const char* const> recordings;
    Keys targets; // sorted
    Keys files;   // sorted, the repeated left out
};

// Two recordings whose outputs are one file, or one whose outputs would
// replace another recording: neither is converted, whichever came first.
// A recording named twice, through a link or another spelling too, is
// converted once. Each name is resolved and looked up as the conversion
// will, in directories held open for this check; what it keeps of each
// recording is a few words, which go to checked.
std::vector<Verdict> refuseClashes(const ConversionSettings& settings, const std::string& directory,
                                   std::span<const char* const> recordings, unsigned threads,
                                   const OutputSetCalls& calls, unsigned keptHashBits, Checked& checked,
                                   MessageLog& log) {
    uint64_t hashMask = keptHashBits == 0 ? 0 : keptHashBits >= 64 ? ~0ull : ~0ull << (64 - keptHashBits);
    Chunks chunks = chunksFor(recordings.size(), threads);
    Check check{settings, directory, recordings, std::vector<Verdict>(recordings.size(), CONVERT),
                hashMask, {},        log,        chunks};
    check.directories.calls = &calls;
    check.directories.namesToResolve = recordings.size() * OUTPUT_ROLE_COUNT;
    std::vector<Replacing> replacing;
    checked.files = markRepeated(check);
    checked.targets = resolveOutputs(check, checked.files, replacing);
    refuseSharedTargets(check, checked.targets);
    refuseTargetsThatAreRecordings(check, replacing);
    releaseOutputDirectories(check.directories);
    return std::move(check.verdicts);
}

// Holds recording's outputs, as its conversion resolved them, to what the
// check found: one that a link leads somewhere is compared again with
// every output of another recording that the check's words say may be the
// same file, resolved anew, and with every other recording.
bool holdsToCheck(const Checked& checked, std::size_t recording, const OutputSet& set, MessageLog& log) {
    const Keys& targets = checked.targets;
    for (std::size_t k = 0; k < set.count; k++) {
        const OutputFile& file = set.files[k];
        if (!file.followed)
            continue;
        uint64_t key = keyWord(targets, targetKey(*file.directory, file.entry), 0);
        for (auto found = std::lower_bound(targets.words.begin(), targets.words.end(), key);
             found != targets.words.end() && sameHash(targets, *found, key); found++) {
            std::size_t output = indexOf(targets, *found);
            std::size_t other = output / OUTPUT_ROLE_COUNT;
            if (other == recording)
                continue;
            std::string name = entrySettings(checked.settings, checked.directory, checked.recordings[other])
                                   .outputs[output % OUTPUT_ROLE_COUNT];
            OutputTarget target = resolveOutput(*set.directories, name);
            bool same =
                target.error == 0 && sameEntry(*file.directory, file.entry, *target.directory, target.entry, log);
            leaveTarget(*set.directories, target.directory);
            if (same) {
                reportProblem(file.name,
                              "is the same file as " + name + " (an output of " + checked.recordings[other] +
                                  "); not replaced",
                              log);
                return false;
            }
        }
        std::size_t other = 0;
        if (findReplaced(checked.recordings, checked.files, recording, *file.directory, file.entry, file.targetFacts,
                         other)) {
            reportProblem(file.name,
                          std::string("would replace the recording ") + checked.recordings[other] + "; not replaced",
                          log);
            return false;
        }
    }
    return true;
}

} // namespace

int convertBatch(const ConversionSettings& settings, const std::string& directory,
                 std::span<const char* const> recordings, MessageLog& log, const OutputSetCalls& calls,
                 unsigned keptHashBits) {
    if (!checkDirectory(directory, log))
        return 1;
    // a recording named again is left out, converted and counted once: the
    // run's i-th recording is the i-th of the others, found by how many were
    // left out before it (for the j-th left out at p, p - j of the others
    // come before it)
    std::vector<std::size_t> leftOut;
    std::vector<bool> refused;
    Checked checked{settings, directory, recordings, {}, {}};
    unsigned threads = settings.jobs != 0 ? settings.jobs : usableProcessors();
    {
        std::vector<Verdict> verdicts =
            refuseClashes(settings, directory, recordings, threads, calls, keptHashBits, checked, log);
        refused.reserve(recordings.size());
        for (std::size_t i = 0; i < recordings.size(); i++) {
            if (verdicts[i] == REPEATED)
                leftOut.push_back(i - leftOut.size());
            else
                refused.push_back(verdicts[i] == REFUSED);
        }
    }
    auto original = [&](std::size_t i) {
        return i + std::size_t(std::upper_bound(leftOut.begin(), leftOut.end(), i) - leftOut.begin());
    };
    auto named = [&](std::size_t i) { return recordings[original(i)]; };
    RunPlan plan;
    plan.asked = &settings;
    plan.count = refused.size();
    plan.entry = [&](std::size_t i) { return entrySettings(settings, directory, named(i)); };
    plan.name = [&](std::size_t i) { return std::string(named(i)); };
    plan.refused = std::move(refused);
    plan.threads = threads;
    // every output was compared with every other above
    plan.checked = [&](std::size_t i, const OutputSet& set, MessageLog& entryLog) {
        return holdsToCheck(checked, original(i), set, entryLog);
    };
    plan.fileCalls = &calls;
    plan.countsLine = recordings.size() > 1;
    plan.log = &log;
    return runConversions(plan);
}
