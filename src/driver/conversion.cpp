// Runs one conversion: reader to pad table to writer, then the save-state and
// SRAM files, then all outputs replaced together or none.
#include "driver/conversion.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/messages.h"
#include "driver/output_set.h"
#include "driver/outputs.h"
#include "driver/sameness.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

// Writes data and then tail to output index's temporary file; every write
// and the close are checked.
bool writeOutput(OutputSet& set, int index, const uint8_t* data, std::size_t size, const uint8_t* tail,
                 std::size_t tailSize) {
    std::FILE* file = createOutput(set, index);
    if (file == nullptr)
        return false;
    errno = 0;
    bool ok = std::fwrite(data, 1, size, file) == size && std::fwrite(tail, 1, tailSize, file) == tailSize &&
              std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        reportError(set.files[index].name, "cannot write", error);
    return ok;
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

// Puts the set in place and, unless told not to, its directories on the
// disk; signals wait until both are done.
bool commitOutputs(OutputSet& set, bool sync) {
    if (sync && !syncOutputSet(set))
        return false;
    holdSignals();
    bool ok = replaceOutputSet(set);
    if (ok && sync)
        syncOutputDirectories(*set.directories);
    releaseSignals();
    return ok;
}

// The movie's stream is closed first: the stream's buffer is the one the
// next movie reuses.
bool failRun(RecordingReader& reader, MovieWriter& writer, OutputSet& set) {
    if (writer.stream != nullptr)
        (void)std::fclose(writer.stream);
    writer.stream = nullptr;
    (void)closeRecording(reader);
    abandonOutputSet(set);
    return false;
}

} // namespace

bool prepareConversion(const ConversionSettings& settings, OutputDirectories& directories,
                       PreparedConversion& prepared) {
    const char* path = settings.recording.c_str();

    GirHeader header{};
    RecordingReader& reader = prepared.reader;
    reader = RecordingReader{};
    MovieWriter writer;
    OutputSet& set = prepared.set;

    if (!openRecording(path, header, reader)) {
        reportProblem(path, readerMessage(reader));
        return false;
    }
    if (!checkOutputs(settings, directories)) {
        (void)closeRecording(reader);
        return false;
    }

    bool hasSaveState = (header.flags & GIR_FLAG_SAVESTATE) != 0;
    bool hasSram = (header.flags & GIR_FLAG_SRAM) != 0;
    beginOutputSet(directories, set);
    // replaced in the reverse order: the save state, the SRAM, the movie
    int movie = addOutput(set, settings.moviePath);
    int sram = hasSram && movie >= 0 ? addOutput(set, settings.sramPath) : 0;
    int saveState = hasSaveState && sram >= 0 ? addOutput(set, settings.saveStatePath) : 0;
    if (movie < 0 || saveState < 0 || sram < 0 || !checkRecordingIsNoOutput(settings.recording, set) ||
        !checkOutputsAreDistinct(set))
        return failRun(reader, writer, set);

    std::FILE* stream = createOutput(set, movie);
    if (stream == nullptr)
        return failRun(reader, writer, set);
    MovieFacts facts{header.padTypes[PAD_1A], header.padTypes[PAD_2A], hasSaveState, settings.rerecords,
                     settings.comment ? settings.comment->c_str() : nullptr};
    if (!createMovie(facts, stream, writer)) {
        reportError(settings.moviePath, "cannot create", writer.error);
        return failRun(reader, writer, set);
    }

    moveFrames(reader, header.frameCount, writer);
    if (writer.error != 0) {
        reportError(settings.moviePath, "cannot write", writer.error);
        return failRun(reader, writer, set);
    }

    if (hasSaveState &&
        !writeOutput(set, saveState, saveStateBuffer, header.saveStateSize, SAVE_STATE_TAIL, sizeof SAVE_STATE_TAIL))
        return failRun(reader, writer, set);
    if (hasSram && !writeOutput(set, sram, sramBuffer, header.sramSize, SAVE_STATE_TAIL, 0))
        return failRun(reader, writer, set);

    if (!finishMovie(header.frameRate, writer)) {
        reportError(settings.moviePath, "cannot write", writer.error);
        return failRun(reader, writer, set);
    }
    return true;
}

bool warnAboutFrames(const std::string& recording, const RecordingReader& reader) {
    std::string frames = std::to_string(reader.count);
    if (reader.state == READER_ENDED_EARLY || reader.state == READER_DAMAGED) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie holds " + frames + " frames");
        return true;
    }
    // zlib checks the whole stream only at its end, so any frame may be wrong
    if (reader.state == READER_DAMAGED_AFTER_END) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie's " + frames +
                                     " frames may hold damaged input");
        return true;
    }
    return false;
}

int convertRecording(const ConversionSettings& settings) {
    OutputDirectories directories;
    PreparedConversion prepared;
    bool ok = prepareConversion(settings, directories, prepared);
    if (ok && !commitOutputs(prepared.set, settings.sync)) {
        abandonOutputSet(prepared.set);
        ok = false;
    }
    if (ok)
        endOutputSet(prepared.set);
    releaseOutputDirectories(directories);
    if (ok)
        (void)warnAboutFrames(settings.recording, prepared.reader);
    return ok ? 0 : 1;
}
