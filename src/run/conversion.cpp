// Runs one conversion: the recording's frames from reader to writer, then the
// save-state and SRAM files, then all outputs replaced together or none.
#include "run/conversion.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/messages.h"
#include "output/output_set.h"
#include "run/outputs.h"
#include "run/run.h"
#include "output/sameness.h"
#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

// Writes data and then tail to output index's temporary file, straight
// from the buffers, through the set's handle.
bool writeOutput(OutputSet& set, int index, const uint8_t* data, std::size_t size, const uint8_t* tail,
                 std::size_t tailSize) {
    int error = writeFileParts(set.files[index].handle, data, size, tail, tailSize);
    if (error != 0)
        reportError(set.files[index].name, "cannot write", error);
    return error == 0;
}

static_assert(OUTPUT_ROLE_COUNT <= OUTPUT_SET_MAX_FILES, "a set holds every output of the table");

// A save state is stored with four zero bytes after it.
constexpr uint8_t SAVE_STATE_TAIL[4] = {};

// Writes a block of the recording to output index, then tail: from the
// work's buffer, or copied from the recording's file at offset where it
// stayed there.
bool writeBlock(OutputSet& set, int index, const RecordingReader& reader, const std::string& recording, uint64_t offset,
                uint8_t* buffer, uint32_t size, const uint8_t* tail, std::size_t tailSize) {
    if (!reader.blocksInFile)
        return writeOutput(set, index, buffer, size, tail, tailSize);
    intptr_t handle = set.files[index].handle;
    std::size_t copied = 0;
    int error = copyFromInputFile(reader.blockFile, offset, handle, size, buffer, copied);
    if (error == 0 && copied < size) {
        reportProblem(recording, "cannot read: the file was cut short while it was converted");
        return false;
    }
    uint64_t tailAt = size;
    if (error == 0 && tailSize > 0)
        error = writeFileAt(handle, tailAt, tail, tailSize);
    if (error != 0)
        reportError(set.files[index].name, "cannot write", error);
    return error == 0;
}

// The movie's file is the set's, which abandonOutputSet closes.
bool failRun(RecordingReader& reader, OutputSet& set) {
    (void)closeRecording(reader);
    closeRecordingBlocks(reader);
    abandonOutputSet(set);
    return false;
}

} // namespace

std::unique_ptr<ConversionWork> newConversionWork() {
    // default-initialised: the members that have initialisers get them, the
    // buffers stay untouched
    return std::unique_ptr<ConversionWork>(new ConversionWork);
}

void moveFrames(ConversionWork& work, RecordingReader& reader, uint32_t frameCount, MovieWriter& writer) {
    uint32_t index = 0;
    while (recordingOpen(reader) && writer.error == 0) {
        uint32_t passes = readRecordingFrames(reader, index, frameCount, work.frames, FRAME_BLOCK_SIZE);
        writeMovieFrames(index, work.frames, passes, writer);
        index += passes;
    }
}

bool prepareConversion(const ConversionSettings& settings, OutputDirectories& directories, OutputSet& set,
                       RecordingReader& reader, ConversionWork& work) {
    const char* path = settings.recording.c_str();

    GirHeader header{};
    reader = RecordingReader{};
    reader.work = &work.reader;
    reader.blocksMayStay = true;
    MovieWriter writer;
    writer.buffer = work.movieBuffer;

    if (!openRecording(path, header, reader)) {
        int error = errno; // why it could not be opened
        reportProblem(path, readerMessage(reader));
        if (reader.state == READER_CANNOT_OPEN)
            noteError(error);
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
    // each output the header calls for, in the table's order; index[role]
    // is its place in the set
    int index[OUTPUT_ROLE_COUNT] = {};
    bool added = true;
    for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT && added; role++) {
        uint32_t flag = OUTPUT_KINDS[role].flag;
        index[role] = flag == 0 || (header.flags & flag) != 0 ? addOutput(set, settings.outputs[role], role) : -1;
        added = index[role] >= 0 || (flag != 0 && (header.flags & flag) == 0);
    }
    int movie = index[OUTPUT_MOVIE];
    int sram = index[OUTPUT_SRAM];
    int saveState = index[OUTPUT_SAVE_STATE];
    bool checked =
        checkRecordingIsNoOutput(settings.recording, set) && (settings.checkedAhead || checkOutputsAreDistinct(set));
    if (!added || !checked)
        return failRun(reader, set);

    if (!createOutputs(set))
        return failRun(reader, set);
    MovieFacts facts{header.padTypes[PAD_1A],
                     header.padTypes[PAD_2A],
                     hasSaveState,
                     settings.rerecords,
                     settings.comment ? settings.comment->c_str() : nullptr,
                     header.frameRate};
    if (!createMovie(facts, set.files[movie].handle, writer)) {
        reportError(settings.outputs[OUTPUT_MOVIE], "cannot create", writer.error);
        return failRun(reader, set);
    }

    moveFrames(work, reader, header.frameCount, writer);
    if (writer.error != 0) {
        reportError(settings.outputs[OUTPUT_MOVIE], "cannot write", writer.error);
        return failRun(reader, set);
    }

    if (hasSaveState && !writeBlock(set, saveState, reader, settings.recording, GIR_HEADER_SIZE, work.reader.saveState,
                                    header.saveStateSize, SAVE_STATE_TAIL, sizeof SAVE_STATE_TAIL))
        return failRun(reader, set);
    if (hasSram && !writeBlock(set, sram, reader, settings.recording, sramOffset(header), work.reader.sram,
                               header.sramSize, SAVE_STATE_TAIL, 0))
        return failRun(reader, set);
    closeRecordingBlocks(reader);

    if (!finishMovie(header.frameRate, writer)) {
        reportError(settings.outputs[OUTPUT_MOVIE], "cannot write", writer.error);
        return failRun(reader, set);
    }
    return true;
}

bool warnAboutFrames(const std::string& recording, const RecordingReader& reader) {
    std::string frames = std::to_string(reader.count);
    if (reader.state == READER_ENDED_EARLY || reader.state == READER_DAMAGED) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie holds " + frames + " frames");
        return true;
    }
    // only the trailer is wrong: every frame arrived, but any may be wrong
    if (reader.state == READER_ENDED && reader.trailer != TRAILER_SOUND) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie holds all " + frames + " frames");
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

void tellConverted(const std::string& recording, const OutputSet& set, const RecordingReader& reader) {
    uint64_t frames = reader.count;
    std::string line = "girconv: " + recording + ": " + set.files[0].name + ", " + std::to_string(frames) +
                       (frames == 1 ? " frame" : " frames");
    // the files beside the movie, as the set added them, last first
    for (std::size_t i = set.count; i > 1; i--)
        line += std::string(", ") + OUTPUT_KINDS[set.files[i - 1].role].words;
    printVerbose(line);
}

int convertRecording(const ConversionSettings& settings) {
    RunPlan plan;
    plan.count = 1;
    plan.entry = [&settings](std::size_t) { return settings; };
    plan.sync = settings.sync;
    plan.fileCalls = settings.fileCalls;
    return runConversions(plan);
}
