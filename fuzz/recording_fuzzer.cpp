// Fuzz entry: arbitrary bytes taken as a recording and converted six ways,
// plain, behind a gzip wrapper, behind one that lacks its trailer, and behind
// one damaged (a bit flipped, cut short, more bytes after it), each run from
// a fresh start in a scratch directory; the damaged ones again with zlib
// alone, which the faster inflater's conversions must equal. The replay
// driver links it too, so every input found stays a regression test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/time.h>
#include <zlib.h>

#include "cli/printer.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "run/run.h"

namespace {

constexpr const char* RECORDING_NAME = "recording.gir";

using Files = std::vector<std::pair<std::string, Bytes>>; // by name

struct RunResult {
    int status = 0;
    std::string messages;
    Files files; // every file but the recording
};

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "girconv fuzz: check failed: %s\n", what);
    std::abort();
}

// The run takes over the signals that end a process. They are held back
// until libFuzzer's handlers are in place again, so an interrupted fuzzer
// still reports. libFuzzer's own alarm (for -timeout and -max_total_time)
// waits too: it goes to whichever thread does not block it, libFuzzer's
// memory watcher among them, so its timer is stopped for the run.
constexpr int RUN_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM,
                               SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

struct HeldSignals {
    sigset_t previousMask;
    struct sigaction handlers[std::size(RUN_SIGNALS)];
    itimerval alarm;
};

void holdSignals(HeldSignals& held) {
    itimerval stopped{};
    (void)setitimer(ITIMER_REAL, &stopped, &held.alarm);
    sigset_t blocked;
    (void)sigemptyset(&blocked);
    for (int number : RUN_SIGNALS)
        (void)sigaddset(&blocked, number);
    (void)sigprocmask(SIG_BLOCK, &blocked, &held.previousMask);
    for (std::size_t i = 0; i < std::size(RUN_SIGNALS); i++)
        (void)sigaction(RUN_SIGNALS[i], nullptr, &held.handlers[i]);
}

void releaseSignals(const HeldSignals& held) {
    for (std::size_t i = 0; i < std::size(RUN_SIGNALS); i++)
        (void)sigaction(RUN_SIGNALS[i], &held.handlers[i], nullptr);
    (void)sigprocmask(SIG_SETMASK, &held.previousMask, nullptr);
    (void)setitimer(ITIMER_REAL, &held.alarm, nullptr);
}

// fast: gzip data through the faster inflater first, where the build has one
RunResult convertRecording(bool fast = true) {
    RunResult run;
    ConversionSettings settings;
    settings.recording = RECORDING_NAME;
    settings.sync = false; // what a crash leaves is not checked here
    settings.fastInflate = fast;

    // The tool's messages are caught by swapping the stdio stream (glibc
    // lets stderr be assigned); sanitizer and libFuzzer reports still reach
    // the descriptor.
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* capture = open_memstream(&text, &length);
    check(capture != nullptr, "messages can be caught");
    std::FILE* console = stderr;
    HeldSignals held{};
    holdSignals(held);
    stderr = capture;
    MessageLog log = printingLog();
    run.status = ::convertRecording(settings, log);
    stderr = console;
    releaseSignals(held);
    std::fclose(capture);
    run.messages.assign(text, length);
    std::free(text);

    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        if (name != RECORDING_NAME)
            run.files.emplace_back(name, readFile(entry.path()));
    }
    std::sort(run.files.begin(), run.files.end());
    // the next run starts in an empty directory
    for (const auto& file : run.files)
        std::filesystem::remove(file.first);
    return run;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What holds for any input, gzip data or not.
void checkRun(const RunResult& run) {
    check(run.status == 0 || run.status == 1, "status is 0 or 1");

    // one line naming a file, or silence after success
    const std::string& text = run.messages;
    if (!(run.status == 0 && text.empty())) {
        check(std::count(text.begin(), text.end(), '\n') == 1 && text.back() == '\n', "a message is one line");
        bool namesFile = false;
        for (const char* name : {RECORDING_NAME, MOVIE_PATH, SAVE_STATE_PATH, SRAM_PATH})
            namesFile = namesFile || startsWith(text, std::string("girconv: ") + name + ": ");
        check(namesFile, "a message names its file");
        if (run.status == 0)
            check(startsWith(text, std::string("girconv: ") + RECORDING_NAME + ": warning: "),
                  "success says at most a warning");
    }

    // temporary files would show here under their own names
    for (const auto& file : run.files)
        check(file.first == MOVIE_PATH || file.first == SAVE_STATE_PATH || file.first == SRAM_PATH,
              "only outputs are left");
    if (run.status != 0) {
        check(run.files.empty(), "a failed run leaves no file");
        return;
    }
    check(!run.files.empty() && run.files.front().first == MOVIE_PATH, "a successful run leaves a movie");
    const Bytes& movie = run.files.front().second;
    check(movie.size() >= GMV_HEADER_SIZE && (movie.size() - GMV_HEADER_SIZE) % GMV_FRAME_SIZE == 0,
          "the movie is a header and whole frames");
}

uint32_t le32(const Bytes& bytes, std::size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

struct Expected {
    int status = 1;
    bool warning = false; // fewer frame records than frameCount
    Files files;
};

// The outputs of a recording, worked out from the two file layouts alone.
Expected expectOutputs(const Bytes& recording) {
    Expected expected;
    if (recording.size() < GIR_HEADER_SIZE || le32(recording, 0) != GIR_MAGIC || le32(recording, 4) != GIR_VERSION)
        return expected;
    uint32_t flags = le32(recording, 8);
    uint32_t frameCount = le32(recording, 12);
    uint32_t frameRate = le32(recording, 16);
    bool hasSaveState = (flags & GIR_FLAG_SAVESTATE) != 0;
    bool hasSram = (flags & GIR_FLAG_SRAM) != 0;
    uint64_t saveStateSize = hasSaveState ? le32(recording, 28) : 0;
    uint64_t sramSize = hasSram ? le32(recording, 32) : 0;
    uint64_t framesAt = GIR_HEADER_SIZE + saveStateSize + sramSize;
    if (saveStateSize > SAVE_STATE_CAPACITY || sramSize > SRAM_CAPACITY || framesAt > recording.size())
        return expected;

    expected.status = 0;
    std::size_t recordSize = (flags & GIR_FLAG_EIGHT_PADS) != 0 ? 12 : 3;
    uint64_t present = (recording.size() - framesAt) / recordSize;
    uint64_t kept = std::min<uint64_t>(present, frameCount);
    expected.warning = present < frameCount;

    ByteWriter movie;
    movie.text("Gens Movie TESTA").u32(0);
    movie.u8((recording[20] & 1) != 0 ? '6' : '3').u8((recording[21] & 1) != 0 ? '6' : '3');
    movie.u8(uint8_t((frameRate == 50 ? GMV_FLAG_RATE50 : 0) | (hasSaveState ? GMV_FLAG_SAVESTATE : 0))).u8(0);
    movie.text("Converted from Gens+ GIR").fill(16, 0);
    // a movie frame is the first group of its record, bit for bit
    for (uint64_t i = 0; i < kept; i++) {
        auto record = recording.begin() + std::ptrdiff_t(framesAt + i * recordSize);
        movie.raw(Bytes(record, record + 3));
    }
    expected.files.emplace_back(MOVIE_PATH, movie.bytes);

    auto block = recording.begin() + std::ptrdiff_t(GIR_HEADER_SIZE);
    if (hasSaveState) {
        Bytes state(block, block + std::ptrdiff_t(saveStateSize));
        state.resize(state.size() + 4, 0);
        expected.files.emplace_back(SAVE_STATE_PATH, state);
    }
    block += std::ptrdiff_t(saveStateSize);
    if (hasSram)
        expected.files.emplace_back(SRAM_PATH, Bytes(block, block + std::ptrdiff_t(sramSize)));
    return expected;
}

void checkExpected(const RunResult& run, const Expected& expected) {
    check(run.status == expected.status, "status as the format says");
    check(run.files == expected.files, "outputs as the format says");
    if (run.status == 0)
        check(run.messages.empty() != expected.warning, "a warning exactly when frames are missing");
}

enum Damage { DAMAGE_FLIP, DAMAGE_CUT, DAMAGE_EXTEND };

// The gzip stream with one kind of damage, where and how much picked from
// seed. An extension may be junk, another member cut short, or a whole
// one: intact, and then more data.
Bytes damage(const Bytes& stream, Damage kind, uint64_t seed) {
    Bytes damaged = stream;
    switch (kind) {
    case DAMAGE_FLIP:
        damaged[seed % stream.size()] ^= uint8_t(1u << (seed >> 32) % 8);
        break;
    case DAMAGE_CUT:
        damaged.resize(std::size_t(seed >> 8) % stream.size());
        break;
    case DAMAGE_EXTEND:
        if (seed % 3 == 0) {
            for (uint64_t i = 0, bytes = 1 + (seed >> 8) % 16; i < bytes; i++)
                damaged.push_back(uint8_t(seed >> (8 * (i % 8)) ^ i));
        } else {
            std::size_t length = seed % 3 == 1 ? 2 + std::size_t(seed >> 8) % (stream.size() - 1) : stream.size();
            damaged.insert(damaged.end(), stream.begin(), stream.begin() + std::ptrdiff_t(length));
        }
        break;
    }
    return damaged;
}

// A damaged stream is never converted in silence: the run fails, or warns.
// The movie keeps every frame whose record inflated before the damage, and
// agrees with the undamaged recording's over every one that arrived as it
// was.
void checkDamaged(const RunResult& run, const Bytes& stream, const Bytes& recording, const Expected& undamaged) {
    Bytes content;
    if (inflateMembers(stream, content)) {
        checkExpected(run, expectOutputs(content));
        return;
    }
    check(run.status != 0 || !run.messages.empty(), "damage is told");
    if (run.status != 0 || undamaged.status != 0)
        return;
    std::size_t agree = 0;
    while (agree < content.size() && agree < recording.size() && content[agree] == recording[agree])
        agree++;
    if (agree < GIR_HEADER_SIZE)
        return;
    uint32_t flags = le32(recording, 8);
    uint64_t framesAt = GIR_HEADER_SIZE + ((flags & GIR_FLAG_SAVESTATE) != 0 ? le32(recording, 28) : 0) +
                        ((flags & GIR_FLAG_SRAM) != 0 ? le32(recording, 32) : 0);
    std::size_t recordSize = (flags & GIR_FLAG_EIGHT_PADS) != 0 ? 12 : 3;
    uint64_t arrived = agree > framesAt ? (agree - framesAt) / recordSize : 0;
    const Bytes& movie = run.files.front().second;
    const Bytes& expected = undamaged.files.front().second;
    uint64_t yielded = content.size() > framesAt ? (content.size() - framesAt) / recordSize : 0;
    check(movie.size() >= GMV_HEADER_SIZE + GMV_FRAME_SIZE * std::min<uint64_t>(yielded, le32(recording, 12)),
          "every frame inflate gave before the damage is kept");
    std::size_t sound = std::size_t(std::min<uint64_t>(GMV_HEADER_SIZE + GMV_FRAME_SIZE * arrived, movie.size()));
    check(sound <= expected.size() &&
              std::equal(movie.begin(), movie.begin() + std::ptrdiff_t(sound), expected.begin()),
          "the movie is the undamaged one up to the damage");
}

uint64_t hashBytes(const uint8_t* data, std::size_t size) {
    uint64_t hash = 14695981039346656037u; // FNV-1a
    for (std::size_t i = 0; i < size; i++)
        hash = (hash ^ data[i]) * 1099511628211u;
    return hash;
}

bool isGzipData(const uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == GZIP_ID1 && data[1] == GZIP_ID2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static ScopedTempDir scratch;
    Bytes recording(data, data + size);
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path);

    writeFile(RECORDING_NAME, recording);
    RunResult plain = convertRecording();
    writeGzipFile(RECORDING_NAME, recording);
    const Bytes packed = readFile(RECORDING_NAME);
    RunResult wrapped = convertRecording();
    // without its trailer the stream is cut short just after the last data byte
    std::filesystem::resize_file(RECORDING_NAME, std::filesystem::file_size(RECORDING_NAME) - GZIP_TRAILER_SIZE);
    RunResult cut = convertRecording();
    std::vector<std::pair<Bytes, RunResult>> damaged;
    std::vector<RunResult> zlibAlone;
    uint64_t seed = hashBytes(data, size);
    for (Damage kind : {DAMAGE_FLIP, DAMAGE_CUT, DAMAGE_EXTEND}) {
        Bytes stream = damage(packed, kind, seed);
        writeFile(RECORDING_NAME, stream);
        damaged.emplace_back(stream, convertRecording());
        zlibAlone.push_back(convertRecording(false));
    }
    std::filesystem::remove(RECORDING_NAME);
    std::filesystem::current_path(previous);

    checkRun(plain);
    checkRun(wrapped);
    checkRun(cut);
    // Unwrapped, gzip data is inflated by zlib; wrapped, anything reads back
    // as itself.
    Expected expected = expectOutputs(recording);
    checkExpected(wrapped, expected);
    if (!isGzipData(data, size))
        checkExpected(plain, expected);
    // every byte still arrives; only the end may be reported as damage
    check(cut.status == wrapped.status && cut.files == wrapped.files, "a missing trailer loses no data");
    for (std::size_t i = 0; i < damaged.size(); i++) {
        const auto& [stream, run] = damaged[i];
        checkRun(run);
        checkDamaged(run, stream, recording, expected);
        // whichever inflater read it, the conversion is zlib's
        check(run.status == zlibAlone[i].status && run.messages == zlibAlone[i].messages &&
                  run.files == zlibAlone[i].files,
              "damaged data converts as zlib alone converts it");
    }
    return 0;
}
