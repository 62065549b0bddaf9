// Runs one conversion: the recording's frames from reader to writer, then the
// save-state and SRAM files, then all outputs replaced together or none.
#include "run/conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "output/output_names.h"
#include "output/output_set.h"
#include "output/sameness.h"
#include "pads/pad_table.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// The header's flag that calls for each output, by OutputRole; 0: always
// made.
constexpr uint32_t OUTPUT_FLAGS[OUTPUT_ROLE_COUNT] = {0, GIR_FLAG_SRAM, GIR_FLAG_SAVESTATE};

// Before anything is made: the outputs' directory exists (one that
// directories holds open is taken as it is, whatever its name now), and -o
// names no device, pipe or socket. False after one message.
bool checkOutputs(const ConversionSettings& settings, OutputDirectories& directories, MessageLog& log) {
    // -o /dev/null would otherwise write /dev/null.gmv; --info is the way to
    // read without writing
    if (!settings.outputName.empty()) {
        std::error_code failure;
        fs::file_type named = fs::status(nativePath(settings.outputName), failure).type();
        if (!failure && named != fs::file_type::regular && named != fs::file_type::directory) {
            reportProblem(settings.outputName, "not a regular file", log);
            return false;
        }
    }
    // a batch's directory is held open: renamed meanwhile, it is still the
    // one the outputs go to
    std::string directory = directoryOf(settings.outputs[OUTPUT_MOVIE]);
    return holdsDirectory(directories, directory) || checkDirectory(directory, log);
}

// Writes data and then tail to output index's temporary file, straight
// from the buffers, through the set's handle.
bool writeOutput(OutputSet& set, int index, const uint8_t* data, std::size_t size, const uint8_t* tail,
                 std::size_t tailSize, MessageLog& log) {
    int error = writeFileParts(set.files[index].handle, data, size, tail, tailSize);
    if (error != 0) {
        reportError(set.files[index].name, "cannot write", error, log);
        set.error = error;
    }
    return error == 0;
}

static_assert(OUTPUT_ROLE_COUNT <= OUTPUT_SET_MAX_FILES, "a set holds every output of the table");

// A save state is stored with four zero bytes after it.
constexpr uint8_t SAVE_STATE_TAIL[4] = {};

// Writes a block of the recording to output index, then tail: from the
// work's buffer, or copied from the recording's file at offset where it
// stayed there.
bool writeBlock(OutputSet& set, int index, const RecordingReader& reader, const std::string& recording, uint64_t offset,
                uint8_t* buffer, uint32_t size, const uint8_t* tail, std::size_t tailSize, MessageLog& log) {
    if (!reader.blocksInFile)
        return writeOutput(set, index, buffer, size, tail, tailSize, log);
    intptr_t handle = set.files[index].handle;
    std::size_t copied = 0;
    int error = copyFromInputFile(reader.blockFile, offset, handle, size, buffer, copied);
    if (error == 0 && copied < size) {
        reportProblem(recording, "cannot read: the file was cut short while it was converted", log);
        return false;
    }
    uint64_t tailAt = size;
    if (error == 0 && tailSize > 0)
        error = writeFileAt(handle, tailAt, tail, tailSize);
    if (error != 0) {
        reportError(set.files[index].name, "cannot write", error, log);
        set.error = error;
    }
    return error == 0;
}

// The batch compared every output with every other as they were then; a
// link made since can lead an output onto another one's file, its own set's
// or another recording's, which are compared again.
bool heldToBatch(const OutputSet& set, const BatchCheck& batch, MessageLog& log) {
    if (std::none_of(set.files, set.files + set.count, [](const OutputFile& file) { return file.followed; }))
        return true;
    return checkOutputsAreDistinct(set, log) && batch(set, log);
}

// The movie's file is the set's, which abandonOutputSet closes.
bool failRun(RecordingReader& reader, OutputSet& set, MessageLog& log) {
    (void)closeRecording(reader);
    closeRecordingBlocks(reader);
    abandonOutputSet(set, log);
    return false;
}

// The movie writer's failure, as the set's.
bool failMovie(const std::string& movie, const char* doing, RecordingReader& reader, OutputSet& set,
               const MovieWriter& writer, MessageLog& log) {
    reportError(movie, doing, writer.error, log);
    set.error = writer.error;
    return failRun(reader, set, log);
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

bool checkDirectory(const std::string& directory, MessageLog& log) {
    std::error_code failure;
    fs::file_type type = fs::status(nativePath(directory), failure).type();
    // any other trouble with the directory shows when the outputs are made
    if (type == fs::file_type::not_found) {
        reportProblem(directory, "directory does not exist", log);
        return false;
    }
    if (!failure && type != fs::file_type::directory) {
        reportProblem(directory, "not a directory", log);
        return false;
    }
    return true;
}

namespace {

// Writes the save state and SRAM the header calls for, at their outputs'
// places index gives; false after a message.
bool writeBlocks(const ConversionSettings& settings, const GirHeader& header, const int index[], OutputSet& set,
                 RecordingReader& reader, ConversionWork& work, MessageLog& log) {
    if ((header.flags & GIR_FLAG_SAVESTATE) != 0 &&
        !writeBlock(set, index[OUTPUT_SAVE_STATE], reader, settings.recording, GIR_HEADER_SIZE, work.reader.saveState,
                    header.saveStateSize, SAVE_STATE_TAIL, sizeof SAVE_STATE_TAIL, log))
        return false;
    return (header.flags & GIR_FLAG_SRAM) == 0 ||
           writeBlock(set, index[OUTPUT_SRAM], reader, settings.recording, sramOffset(header), work.reader.sram,
                      header.sramSize, SAVE_STATE_TAIL, 0, log);
}

// One attempt at prepareConversion, gzip data inflated by the faster
// inflater where fast is set. A reader left diverged means the attempt
// kept bytes zlib does not give: its outputs are abandoned.
bool prepareOnce(const ConversionSettings& settings, const BatchCheck* batch, OutputDirectories& directories,
                 OutputSet& set, RecordingReader& reader, ConversionWork& work, bool fast, MessageLog& log) {
    const char* path = settings.recording.c_str();

    GirHeader header{};
    reader = RecordingReader{};
    reader.work = &work.reader;
    reader.blocksMayStay = true;
    reader.fastInflate = fast;
    MovieWriter writer;
    writer.buffer = work.movieBuffer;

    set.error = 0;
    if (!openRecording(path, header, reader)) {
        int error = errno; // why it could not be opened
        reportProblem(path, readerMessage(reader), log);
        if (reader.state == READER_CANNOT_OPEN)
            set.error = error;
        return false;
    }
    if (!checkOutputs(settings, directories, log)) {
        (void)closeRecording(reader);
        return false;
    }

    bool hasSaveState = (header.flags & GIR_FLAG_SAVESTATE) != 0;
    beginOutputSet(directories, set);
    // replaced in the reverse order: the save state, the SRAM, the movie
    // each output the header calls for, in the table's order; index[role]
    // is its place in the set
    int index[OUTPUT_ROLE_COUNT] = {};
    bool added = true;
    for (std::size_t role = 0; role < OUTPUT_ROLE_COUNT && added; role++) {
        uint32_t flag = OUTPUT_FLAGS[role];
        index[role] = flag == 0 || (header.flags & flag) != 0 ? addOutput(set, settings.outputs[role], role, log) : -1;
        added = index[role] >= 0 || (flag != 0 && (header.flags & flag) == 0);
    }
    int movie = index[OUTPUT_MOVIE];
    bool checked = checkRecordingIsNoOutput(settings.recording, set, log) &&
                   (batch == nullptr ? checkOutputsAreDistinct(set, log) : heldToBatch(set, *batch, log));
    if (!added || !checked)
        return failRun(reader, set, log);

    if (!createOutputs(set, log))
        return failRun(reader, set, log);
    MovieFacts facts{header.padTypes[PAD_1A],
                     header.padTypes[PAD_2A],
                     hasSaveState,
                     settings.rerecords,
                     settings.comment ? settings.comment->c_str() : nullptr,
                     header.frameRate};
    if (!createMovie(facts, set.files[movie].handle, writer))
        return failMovie(settings.outputs[OUTPUT_MOVIE], "cannot create", reader, set, writer, log);

    moveFrames(work, reader, header.frameCount, writer);
    if (reader.diverged)
        return failRun(reader, set, log);
    if (writer.error != 0)
        return failMovie(settings.outputs[OUTPUT_MOVIE], "cannot write", reader, set, writer, log);

    if (!writeBlocks(settings, header, index, set, reader, work, log))
        return failRun(reader, set, log);
    closeRecordingBlocks(reader);

    if (!finishMovie(header.frameRate, writer))
        return failMovie(settings.outputs[OUTPUT_MOVIE], "cannot write", reader, set, writer, log);
    // a single run commits its one set at once: looking twice gains it
    // nothing, where a batch's group holds its locks the shorter
    return batch == nullptr || prepareReplacing(set, log) || failRun(reader, set, log);
}

} // namespace

bool prepareConversion(const ConversionSettings& settings, const BatchCheck* batch, OutputDirectories& directories,
                       OutputSet& set, RecordingReader& reader, ConversionWork& work, MessageLog& log) {
    std::size_t said = log.lines.size();
    bool prepared = prepareOnce(settings, batch, directories, set, reader, work, settings.fastInflate, log);
    if (!reader.diverged)
        return prepared;
    // The faster inflater took damaged data that zlib refuses: the whole
    // conversion again with zlib alone, as if the first had not been.
    log.lines.resize(said);
    return prepareOnce(settings, batch, directories, set, reader, work, false, log);
}

bool warnAboutFrames(const std::string& recording, const RecordingReader& reader, MessageLog& log) {
    std::string frames = std::to_string(reader.count);
    if (reader.state == READER_ENDED_EARLY || reader.state == READER_DAMAGED) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie holds " + frames + " frames", log);
        return true;
    }
    // only the trailer is wrong: every frame arrived, but any may be wrong
    if (reader.state == READER_ENDED && reader.trailer != TRAILER_SOUND) {
        reportProblem(recording, "warning: " + readerMessage(reader) + "; the movie holds all " + frames + " frames",
                      log);
        return true;
    }
    // zlib checks the whole stream only at its end, so any frame may be wrong
    if (reader.state == READER_DAMAGED_AFTER_END) {
        reportProblem(
            recording,
            "warning: " + readerMessage(reader) + "; the movie's " + frames + " frames may hold damaged input", log);
        return true;
    }
    return false;
}

void tellConverted(const std::string& recording, const OutputSet& set, const RecordingReader& reader, MessageLog& log) {
    uint64_t frames = reader.count;
    std::string line = "girconv: " + recording + ": " + set.files[0].name + ", " + std::to_string(frames) +
                       (frames == 1 ? " frame" : " frames");
    // the files beside the movie, as the set added them, last first
    for (std::size_t i = set.count; i > 1; i--)
        line += std::string(", ") + OUTPUT_KINDS[set.files[i - 1].role].words;
    addMessage(MESSAGE_VERBOSE, line, log);
}
