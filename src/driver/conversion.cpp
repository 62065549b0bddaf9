// Runs one conversion: reader to pad table to writer, then the save-state and
// SRAM files, then everything renamed into place.
#include "driver/conversion.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"

namespace {

enum OutputIndex { OUTPUT_MOVIE, OUTPUT_SAVE_STATE, OUTPUT_SRAM, OUTPUT_COUNT };

struct Output {
    std::string path;
    char temporary[MOVIE_PATH_SIZE];
    bool written; // a temporary file may exist
};

// The temporary files of this run, for the signal handler to remove.
Output outputs[OUTPUT_COUNT];

void report(const char* file, const std::string& what) {
    std::fprintf(stderr, "girconv: %s: %s\n", file, what.c_str());
}

void removeTemporaries() {
    for (Output& output : outputs) {
        if (output.written)
            (void)std::remove(output.temporary);
        output.written = false;
    }
}

#ifndef _WIN32
// An interrupted run leaves no temporary file behind. Only unlink and
// raise are called here, both safe in a handler.
extern "C" void onSignal(int signal) {
    for (const Output& output : outputs) {
        if (output.written)
            (void)unlink(output.temporary);
    }
    std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

void catchSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        (void)std::signal(signal, onSignal);
}
#else
void catchSignals() {}
#endif

void prepareOutput(OutputIndex index, const std::string& path) {
    Output& output = outputs[index];
    output.path = path;
    temporaryPath(path.c_str(), output.temporary, sizeof output.temporary);
    output.written = false;
}

// Writes data and then tail to the output's temporary file; every write and
// the close are checked.
bool writeOutput(Output& output, const uint8_t* data, std::size_t size, const uint8_t* tail, std::size_t tailSize) {
    output.written = true;
    errno = 0;
    std::FILE* file = std::fopen(output.temporary, "wb");
    if (file == nullptr) {
        report(output.path.c_str(), std::string("cannot create: ") + std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(data, 1, size, file) == size && std::fwrite(tail, 1, tailSize, file) == tailSize &&
              std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        report(output.path.c_str(), std::string("cannot write: ") + std::strerror(error != 0 ? error : EIO));
    return ok;
}

#ifndef _WIN32
// In a sticky directory such as /tmp only the owner of a file, or of the
// directory, may rename over it.
bool stickyForbids(const char* path) {
    struct stat directory {};
    struct stat file {};
    if (stat(".", &directory) != 0 || (directory.st_mode & S_ISVTX) == 0 || lstat(path, &file) != 0)
        return false;
    uid_t user = geteuid();
    return user != 0 && user != file.st_uid && user != directory.st_uid;
}
#else
bool stickyForbids(const char*) {
    return false;
}
#endif

// Finds what would stop a rename before any earlier output is replaced.
bool checkReplaceable(const Output& output) {
    std::error_code failure;
    int reason = std::filesystem::is_directory(output.path, failure) ? EISDIR
                 : stickyForbids(output.path.c_str())                ? EPERM
                                                                     : 0;
    if (reason == 0)
        return true;
    report(output.path.c_str(), std::string("cannot replace: ") + std::strerror(reason));
    return false;
}

bool replaceOutput(Output& output) {
    std::error_code failure;
    std::filesystem::rename(output.temporary, output.path, failure);
    if (failure) {
        report(output.path.c_str(), "cannot replace: " + failure.message());
        return false;
    }
    output.written = false;
    return true;
}

// The movie frames between reader and writer, one block at a time.
uint8_t frameBlock[FRAME_BLOCK_BYTES];

// The frame loop; the pass that ends the recording goes frame by frame and
// still writes its index, which finishMovie cuts off again.
void moveFrames(RecordingReader& reader, uint32_t frameCount, MovieWriter& writer, uint32_t framesPerBlock) {
    uint32_t block = std::min(framesPerBlock, FRAME_BLOCK_SIZE);
    uint32_t index = 0;
    while (reader.state != 0 && writer.error == 0) {
        uint32_t passes = block > 0 ? readRecordingFrames(reader, index, frameCount, frameBlock, block) : 0;
        writeMovieFrames(index, frameBlock, passes, writer);
        index += passes;
        if (passes == block && block > 0)
            continue;
        readRecordingFrame(reader, index, frameCount);
        writeMovieFrame(index, writer);
        index++;
    }
}

// The movie's stream is closed first: an open file cannot be removed on
// Windows, and the stream's buffer is the one the next movie reuses.
int failRun(RecordingReader& reader, MovieWriter& writer) {
    if (writer.stream != nullptr)
        (void)std::fclose(writer.stream);
    writer.stream = nullptr;
    (void)closeRecording(reader);
    removeTemporaries();
    return 1;
}

} // namespace

int convertRecording(const ConversionSettings& settings) {
    const char* path = settings.recording.c_str();

    GirHeader header{};
    RecordingReader reader;
    MovieWriter writer;

    reader.state = openRecording(path, header, reader);
    if (reader.state == 0) {
        report(path, readerMessage(reader));
        return 1;
    }

    prepareOutput(OUTPUT_MOVIE, settings.moviePath);
    prepareOutput(OUTPUT_SAVE_STATE, settings.saveStatePath);
    prepareOutput(OUTPUT_SRAM, settings.sramPath);
    catchSignals();
    bool hasSaveState = (header.flags & GIR_FLAG_SAVESTATE) != 0;
    bool hasSram = (header.flags & GIR_FLAG_SRAM) != 0;

    outputs[OUTPUT_MOVIE].written = true;
    if (!createMovie(header, settings.moviePath.c_str(), writer)) {
        report(settings.moviePath.c_str(), std::string("cannot create: ") + std::strerror(writer.error));
        return failRun(reader, writer);
    }

    moveFrames(reader, header.frameCount, writer, settings.framesPerBlock);
    if (writer.error != 0) {
        report(settings.moviePath.c_str(), std::string("cannot write: ") + std::strerror(writer.error));
        return failRun(reader, writer);
    }

    // the four bytes after the save state are the reader's final state word
    uint8_t stateWord[4] = {
        uint8_t(reader.state),
        uint8_t(reader.state >> 8),
        uint8_t(reader.state >> 16),
        uint8_t(reader.state >> 24),
    };
    if (hasSaveState &&
        !writeOutput(outputs[OUTPUT_SAVE_STATE], saveStateBuffer, header.saveStateSize, stateWord, sizeof stateWord))
        return failRun(reader, writer);
    if (hasSram && !writeOutput(outputs[OUTPUT_SRAM], sramBuffer, header.sramSize, stateWord, 0))
        return failRun(reader, writer);

    if (!finishMovie(header.frameRate, writer)) {
        report(settings.moviePath.c_str(), std::string("cannot write: ") + std::strerror(writer.error));
        return failRun(reader, writer);
    }

    // nothing is replaced unless everything can be
    if (!checkReplaceable(outputs[OUTPUT_MOVIE]) || (hasSaveState && !checkReplaceable(outputs[OUTPUT_SAVE_STATE])) ||
        (hasSram && !checkReplaceable(outputs[OUTPUT_SRAM])))
        return failRun(reader, writer);
    if ((hasSaveState && !replaceOutput(outputs[OUTPUT_SAVE_STATE])) ||
        (hasSram && !replaceOutput(outputs[OUTPUT_SRAM])) || !replaceOutput(outputs[OUTPUT_MOVIE]))
        return failRun(reader, writer);

    std::string frames = std::to_string(reader.count);
    if (reader.status == READER_ENDED_EARLY || reader.status == READER_DAMAGED)
        report(path, "warning: " + readerMessage(reader) + "; the movie holds " + frames + " frames");
    // zlib checks the whole stream only at its end, so any frame may be wrong
    if (reader.status == READER_DAMAGED_AFTER_END)
        report(path,
               "warning: " + readerMessage(reader) + "; the movie's " + frames + " frames may hold damaged input");
    return 0;
}

int runConversion(int argc, char** argv) {
#ifdef _WIN32
    // keeps messages byte for byte the same as elsewhere
    (void)_setmode(_fileno(stderr), _O_BINARY);
#endif
    if (argc < 2 || argv[1] == nullptr) {
        std::fputs("usage: girconv RECORDING\n", stderr);
        return EXIT_USAGE;
    }
    ConversionSettings settings;
    settings.recording = argv[1];
    return convertRecording(settings);
}
