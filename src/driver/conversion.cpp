// Runs one conversion: reader to pad table to writer, then the save-state and
// SRAM files, then all outputs replaced together or none.
#include "driver/conversion.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver/messages.h"
#include "driver/outputs.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

enum OutputIndex { OUTPUT_MOVIE, OUTPUT_SAVE_STATE, OUTPUT_SRAM, OUTPUT_COUNT };

// The movie, which players look for, is replaced last.
constexpr OutputIndex REPLACING_ORDER[] = {OUTPUT_SAVE_STATE, OUTPUT_SRAM, OUTPUT_MOVIE};

// What stands at an output's name while the outputs are replaced.
enum EarlierFile {
    EARLIER_UNKNOWN, // not reached
    EARLIER_NONE,    // there was no file
    EARLIER_LINKED,  // the earlier file has a second name, backup
    EARLIER_MOVED,   // the earlier file was moved to backup
};

struct Output {
    std::string path;
    bool wanted = false; // this run replaces it
    char temporary[MOVIE_PATH_SIZE] = {};
    volatile std::sig_atomic_t written = 0; // the temporary file exists
    char backup[MOVIE_PATH_SIZE] = {};
    EarlierFile earlier = EARLIER_UNKNOWN;
    bool replaced = false;
};

// The outputs of this run; the signal handler removes their temporary files.
Output outputs[OUTPUT_COUNT];

std::string reason(int error) {
    return std::strerror(error != 0 ? error : EIO);
}

// Removes the temporary files; tell says what could not be removed, which
// a signal handler must not (it may only unlink).
void removeTemporaries(bool tell) {
    for (Output& output : outputs) {
        int error = output.written != 0 ? removeFile(output.temporary) : 0;
        output.written = 0;
        if (tell && error != 0 && error != ENOENT)
            reportProblem(output.temporary, "cannot remove this unfinished " + output.path + ": " + reason(error));
    }
}

void removeTemporariesOnSignal() {
    removeTemporaries(false);
}

void prepareOutput(OutputIndex index, const std::string& path, bool wanted) {
    Output& output = outputs[index];
    output.path = path;
    output.wanted = wanted;
    output.temporary[0] = '\0';
    output.written = 0;
    output.backup[0] = '\0';
    output.earlier = EARLIER_UNKNOWN;
    output.replaced = false;
}

// Creates the output's temporary file; signals wait meanwhile, so that the
// handler knows of every file that exists.
std::FILE* createOutput(Output& output, int& error) {
    holdSignals();
    std::FILE* file = createTemporary(output.path, ".tmp", output.temporary, sizeof output.temporary, error);
    output.written = file != nullptr ? 1 : 0;
    releaseSignals();
    return file;
}

// Writes data and then tail to the output's temporary file; every write and
// the close are checked.
bool writeOutput(Output& output, const uint8_t* data, std::size_t size, const uint8_t* tail, std::size_t tailSize) {
    int error = 0;
    std::FILE* file = createOutput(output, error);
    if (file == nullptr) {
        reportProblem(output.path, "cannot create: " + reason(error));
        return false;
    }
    errno = 0;
    bool ok = std::fwrite(data, 1, size, file) == size && std::fwrite(tail, 1, tailSize, file) == tailSize &&
              std::fflush(file) == 0;
    error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        reportProblem(output.path, "cannot write: " + reason(error));
    return ok;
}

// Finds what would stop a rename before any earlier output is touched.
bool checkReplaceable(const Output& output, const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code failure;
    fs::path path = nativePath(output.path);
    fs::file_type type = fs::symlink_status(path, failure).type();
    // a device or a pipe, such as -o /dev/null, is not ours to replace by a
    // file: for root the rename would succeed
    if (type != fs::file_type::not_found && type != fs::file_type::regular && type != fs::file_type::symlink &&
        type != fs::file_type::directory) {
        reportProblem(output.path, "cannot replace: not a regular file");
        return false;
    }
    int error = fs::is_directory(path, failure) ? EISDIR : stickyForbids(output.path, directory) ? EPERM : 0;
    if (error == 0)
        return true;
    reportProblem(output.path, "cannot replace: " + reason(error));
    return false;
}

bool keepEarlier(Output& output) {
    bool moved = false;
    int error = keepAside(output.path, ".bak", output.backup, sizeof output.backup, moved);
    if (error == ENOENT) {
        output.earlier = EARLIER_NONE;
        return true;
    }
    if (error != 0) {
        reportProblem(output.path, "cannot replace: " + reason(error));
        return false;
    }
    output.earlier = moved ? EARLIER_MOVED : EARLIER_LINKED;
    return true;
}

// A save state is stored with four zero bytes after it.
constexpr uint8_t SAVE_STATE_TAIL[4] = {};

// The movie frames between reader and writer, one block at a time.
uint8_t frameBlock[FRAME_BLOCK_BYTES];

// The frame loop, a block at a time; the pass that ends the recording goes
// alone and still writes its index, which finishMovie cuts off again.
void moveFrames(RecordingReader& reader, uint32_t frameCount, MovieWriter& writer) {
    uint32_t index = 0;
    while (recordingOpen(reader) && writer.error == 0) {
        uint32_t passes = readRecordingFrames(reader, index, frameCount, frameBlock, FRAME_BLOCK_SIZE);
        writeMovieFrames(index, frameBlock, passes, writer);
        index += passes;
        if (passes == FRAME_BLOCK_SIZE)
            continue;
        readRecordingFrame(reader, index, frameCount);
        writeMovieFrame(index, writer);
        index++;
    }
}

bool replaceOutput(Output& output) {
    int error = renameFile(output.temporary, output.path);
    if (error != 0) {
        reportProblem(output.path, "cannot replace: " + reason(error));
        return false;
    }
    output.written = 0;
    output.replaced = true;
    return true;
}

// Puts back every earlier file: the set is as it was before the run.
// Whatever cannot be put back is told, with both its names.
void rollBack() {
    for (Output& output : outputs) {
        int error = 0;
        if (output.earlier == EARLIER_MOVED || (output.replaced && output.earlier == EARLIER_LINKED))
            error = renameFile(output.backup, output.path);
        else if (output.earlier == EARLIER_LINKED)
            error = removeFile(output.backup);
        else if (output.replaced && output.earlier == EARLIER_NONE)
            error = removeFile(output.path.c_str());
        if (error == 0)
            continue;
        if (output.replaced || output.earlier == EARLIER_MOVED)
            reportProblem(output.path, "cannot put the earlier file back from " + std::string(output.backup) + ": " +
                                           reason(error) + (output.replaced ? "; this name holds the new file" : ""));
        else
            reportProblem(output.backup, "cannot remove this copy of " + output.path + ": " + reason(error));
    }
}

void removeBackups() {
    for (Output& output : outputs) {
        if (output.earlier != EARLIER_LINKED && output.earlier != EARLIER_MOVED)
            continue;
        int error = removeFile(output.backup);
        if (error != 0)
            reportProblem(output.backup,
                          "warning: cannot remove this copy of the earlier " + output.path + ": " + reason(error));
    }
}

// Replaces the earlier outputs by the new ones, all of them or none. Runs
// writing into one directory take turns; signals wait until it is done.
bool commitOutputs(bool sync) {
    std::string directory = directoryOf(outputs[OUTPUT_MOVIE].path);
    DirectoryLock lock;
    lockDirectory(directory, lock);
    holdSignals();
    bool ok = true;
    for (Output& output : outputs)
        ok = ok && (!output.wanted || checkReplaceable(output, directory));
    for (OutputIndex index : REPLACING_ORDER)
        ok = ok && (!outputs[index].wanted || (keepEarlier(outputs[index]) && replaceOutput(outputs[index])));
    if (ok) {
        removeBackups();
        int error = sync ? syncDirectory(directory) : 0;
        if (error != 0)
            reportProblem(directory, "warning: cannot sync the directory: " + reason(error) +
                                         "; the outputs may not survive a crash");
    } else {
        rollBack();
    }
    releaseSignals();
    unlockDirectory(lock);
    return ok;
}

bool syncOutputs() {
    for (Output& output : outputs) {
        int error = output.wanted ? syncFile(output.temporary) : 0;
        if (error != 0) {
            reportProblem(output.path, "cannot write: " + reason(error));
            return false;
        }
    }
    return true;
}

// The movie's stream is closed first: the stream's buffer is the one the
// next movie reuses.
int failRun(RecordingReader& reader, MovieWriter& writer) {
    if (writer.stream != nullptr)
        (void)std::fclose(writer.stream);
    writer.stream = nullptr;
    (void)closeRecording(reader);
    removeTemporaries(true);
    restoreSignals();
    return 1;
}

} // namespace

int convertRecording(const ConversionSettings& settings) {
    const char* path = settings.recording.c_str();

    GirHeader header{};
    RecordingReader reader;
    MovieWriter writer;

    if (!openRecording(path, header, reader)) {
        reportProblem(path, readerMessage(reader));
        return 1;
    }
    if (!checkOutputs(settings, header)) {
        (void)closeRecording(reader);
        return 1;
    }

    bool hasSaveState = (header.flags & GIR_FLAG_SAVESTATE) != 0;
    bool hasSram = (header.flags & GIR_FLAG_SRAM) != 0;
    prepareOutput(OUTPUT_MOVIE, settings.moviePath, true);
    prepareOutput(OUTPUT_SAVE_STATE, settings.saveStatePath, hasSaveState);
    prepareOutput(OUTPUT_SRAM, settings.sramPath, hasSram);
    catchSignals(removeTemporariesOnSignal);

    holdSignals();
    MovieFacts facts{header.padTypes[PAD_1A], header.padTypes[PAD_2A], hasSaveState};
    bool created = createMovie(facts, settings.moviePath.c_str(), writer);
    if (writer.streamPath[0] != '\0') {
        std::snprintf(outputs[OUTPUT_MOVIE].temporary, sizeof outputs[OUTPUT_MOVIE].temporary, "%s", writer.streamPath);
        outputs[OUTPUT_MOVIE].written = 1;
    }
    releaseSignals();
    if (!created) {
        reportProblem(settings.moviePath, "cannot create: " + reason(writer.error));
        return failRun(reader, writer);
    }

    moveFrames(reader, header.frameCount, writer);
    if (writer.error != 0) {
        reportProblem(settings.moviePath, "cannot write: " + reason(writer.error));
        return failRun(reader, writer);
    }

    if (hasSaveState && !writeOutput(outputs[OUTPUT_SAVE_STATE], saveStateBuffer, header.saveStateSize, SAVE_STATE_TAIL,
                                     sizeof SAVE_STATE_TAIL))
        return failRun(reader, writer);
    if (hasSram && !writeOutput(outputs[OUTPUT_SRAM], sramBuffer, header.sramSize, SAVE_STATE_TAIL, 0))
        return failRun(reader, writer);

    if (!finishMovie(header.frameRate, writer)) {
        reportProblem(settings.moviePath, "cannot write: " + reason(writer.error));
        return failRun(reader, writer);
    }

    // on the disk before anything is replaced
    if ((settings.sync && !syncOutputs()) || !commitOutputs(settings.sync))
        return failRun(reader, writer);
    restoreSignals();

    std::string frames = std::to_string(reader.count);
    if (reader.state == READER_ENDED_EARLY || reader.state == READER_DAMAGED)
        reportProblem(path, "warning: " + readerMessage(reader) + "; the movie holds " + frames + " frames");
    // zlib checks the whole stream only at its end, so any frame may be wrong
    if (reader.state == READER_DAMAGED_AFTER_END)
        reportProblem(path, "warning: " + readerMessage(reader) + "; the movie's " + frames +
                                " frames may hold damaged input");
    return 0;
}
