// girconv --info: reads a recording as the conversion does and describes it.
#include "cli/info.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "cli/printer.h"
#include "gir/gir_reader.h"
#include "gmv/movie_reader.h"
#include "gmv/movie_writer.h"
#include "pads/pad_table.h"
#include "platform/platform.h"
#include "run/conversion.h"

namespace {

constexpr const char* PAD_NAMES[PAD_COUNT] = {"1A", "2A", "1B", "1C", "1D", "2B", "2C", "2D"};

// h:mm:ss.mmm, rounded to the millisecond
std::string duration(uint64_t frames, uint32_t rate) {
    uint64_t ms = (frames * 1000 + rate / 2) / rate;
    char text[40];
    (void)std::snprintf(text, sizeof text, "%llu:%02u:%02u.%03u", static_cast<unsigned long long>(ms / 3600000),
                        unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    return text;
}

std::string padKind(uint8_t type) {
    std::string kind = (type & PAD_TYPE_SIX_BUTTON) != 0 ? "6-button" : "3-button";
    return (type & PAD_TYPE_ADAPTOR) != 0 ? kind + ", adaptor" : kind;
}

std::string frameEnd(const RecordingReader& reader) {
    switch (reader.state) {
    case READER_ENDED:
        return std::string("complete") + trailerWords(reader.trailer).info;
    case READER_ENDED_EARLY:
        return std::string("short") + trailerWords(reader.trailer).info;
    case READER_DAMAGED:
        return "damaged: " + reader.detail;
    case READER_DAMAGED_AFTER_END:
        return "damaged after the last frame: " + reader.detail;
    default:
        return "unknown";
    }
}

std::string blockSize(const GirHeader& header, uint32_t flag, uint32_t size) {
    return (header.flags & flag) != 0 ? std::to_string(size) : "none";
}

// The lines of --info, for a recording whose frames were read to their end.
std::string infoLines(const GirHeader& header, const RecordingReader& reader) {
    std::string text;
    auto line = [&text](const std::string& key, const std::string& value) { text += key + ": " + value + "\n"; };
    line("format", reader.plain ? "plain" : "gzip");
    line("version", std::to_string(header.version));
    line("frame-rate", std::to_string(header.frameRate));
    line("frames-declared", std::to_string(header.frameCount));
    line("frames-present", std::to_string(reader.count));
    line("end", frameEnd(reader));
    line("duration", duration(reader.count, movieFrameRate(header.frameRate)));
    line("frame-size", (header.flags & GIR_FLAG_EIGHT_PADS) != 0 ? "12" : "3");
    for (std::size_t pad = 0; pad < PAD_COUNT; pad++)
        line(std::string("pad-") + PAD_NAMES[pad], padKind(header.padTypes[pad]));
    line("save-state", blockSize(header, GIR_FLAG_SAVESTATE, header.saveStateSize));
    line("sram", blockSize(header, GIR_FLAG_SRAM, header.sramSize));
    return text;
}

std::string movieEnd(const GmvMovie& movie) {
    if (movie.leftover == 0)
        return "complete";
    return "partial last frame (" + std::to_string(movie.leftover) + " of " + std::to_string(GMV_FRAME_SIZE) +
           " bytes)";
}

std::string moviePadKind(uint8_t kind) {
    return kind == '6' ? "6-button" : "3-button";
}

// The lines of --info for a movie: the recording's keys where the fact is
// the same, so that a movie can be held against its recording.
std::string movieLines(const GmvMovie& movie, bool gzip) {
    std::string text;
    auto line = [&text](const std::string& key, const std::string& value) { text += key + ": " + value + "\n"; };
    uint32_t rate = movie.pal ? 50 : 60;
    line("format", gzip ? "GMV movie, gzip" : "GMV movie");
    line("version", escapeControls(std::string(1, movie.version)));
    line("frame-rate", std::to_string(rate));
    line("frames-present", std::to_string(movie.frames));
    line("end", movieEnd(movie));
    line("duration", duration(movie.frames, rate));
    line("players", movie.threePlayers ? "3" : "2");
    line("pad-1A", moviePadKind(movie.padKinds[0]));
    line("pad-2A", moviePadKind(movie.padKinds[1]));
    line("save-state", movie.saveState ? "yes" : "none");
    line("rerecords", std::to_string(movie.rerecordCount));
    line("comment", escapeControls(movie.comment));
    return text;
}

// Reads on the movie that the recording reader found and left open; false
// after a message when it is cut short or cannot be read.
bool describeMovie(const std::string& path, RecordingReader& reader, std::string& text) {
    MovieReader movie;
    takeMovieBytes(movie, reader.movieStart, std::size_t(reader.count));
    bool gzip = false;
    int error = Z_OK;
    std::string message;
    if (reader.source != nullptr) {
        RecordingSource& source = *reader.source;
        gzip = source.mode != SOURCE_PLAIN;
        // the frames are only counted, through the reader's own buffer
        uint8_t* piece = reader.work->ahead;
        std::size_t got = 0;
        do {
            got = readSource(source, piece, READER_PIECE_SIZE);
            takeMovieBytes(movie, piece, got);
        } while (got == READER_PIECE_SIZE);
        error = source.error;
        message = source.message;
        (void)closeRecording(reader);
    }
    MessageLog log;
    GmvMovie facts;
    if (error == Z_ERRNO)
        reportProblem(path, "cannot read: " + message, log);
    else if (error != Z_OK)
        reportProblem(path, "compressed data is damaged: " + message, log);
    else if (readMovie(movie, path, facts, log))
        text = movieLines(facts, gzip);
    printLog(log);
    return log.lines.empty();
}

// The description of the recording or movie at path, read with work;
// false after the conversion's message when it is rejected. Sets isMovie
// when the bytes are a movie's.
bool describeRecordingAt(const std::string& path, std::string& text, ConversionWork& work, bool& isMovie) {
    isMovie = false;
    if (refusesTerminalInput(path))
        return false;
    GirHeader header{};
    RecordingReader reader;
    reader.work = &work.reader;
    reader.movieMayStay = true;
    if (!openRecording(path.c_str(), header, reader)) {
        if (reader.state == READER_GMV_MOVIE) {
            isMovie = true;
            return describeMovie(path, reader, text);
        }
        MessageLog log;
        reportProblem(path, readerMessage(reader), log);
        printLog(log);
        return false;
    }
    // the conversion's own frame loop, with a writer that keeps nothing
    MovieWriter none;
    moveFrames(work, reader, header.frameCount, none);
    text = infoLines(header, reader);
    return true;
}

} // namespace

bool refusesTerminalInput(const std::string& path) {
    if (path != STANDARD_INPUT || !isTerminal(stdin))
        return false;
    MessageLog log;
    reportProblem(path, "standard input is a terminal; pipe a recording in (girconv - <take.giz) or name its file",
                  log);
    printLog(log);
    return true;
}

int printRecordingInfo(const std::string& path) {
    std::string text;
    bool isMovie = false;
    if (!describeRecordingAt(path, text, *newConversionWork(), isMovie))
        return 1;
    return printOutput(text) ? 0 : 1;
}

int printRecordingsInfo(std::span<const char* const> paths) {
    if (paths.size() == 1)
        return printRecordingInfo(paths.front());
    int status = 0;
    bool first = true;
    std::unique_ptr<ConversionWork> work = newConversionWork();
    for (const char* path : paths) {
        std::string text;
        bool isMovie = false;
        if (!describeRecordingAt(path, text, *work, isMovie)) {
            status = 1;
            continue;
        }
        // a name cannot break the block's lines
        std::string block = first ? "" : "\n";
        block += isMovie ? "movie: " : "recording: ";
        block += escapeControls(path);
        block += "\n";
        block += text;
        first = false;
        if (!printOutput(block))
            return 1;
    }
    return status;
}
