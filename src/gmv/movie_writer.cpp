// Writes the GMV movie from the frames the recording reader copies out.
#include "gmv/movie_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

constexpr const char* GMV_SIGNATURE = "Gens Movie TESTA";
constexpr const char* GMV_COMMENT = "Converted from Gens+ GIR";

// Writes the buffer's bytes where they belong and empties it, the file
// offset it starts at moving past them.
void flush(MovieWriter& writer) {
    if (writer.buffered == 0 || writer.error != 0)
        return;
    writer.error = writeFileAt(writer.file, writer.bufferStart, writer.buffer, writer.buffered);
    writer.bufferStart += writer.buffered;
    writer.buffered = 0;
}

// Puts size bytes at offset of the movie. Bytes from the buffer's start to
// just past its end go into it, a full buffer being written as it fills;
// bytes wholly before it (the header's flags, once its start is written)
// go straight to the file at their offset; bytes elsewhere first write the
// buffer out and start it again at offset.
void writeAt(MovieWriter& writer, uint64_t offset, const uint8_t* bytes, std::size_t size) {
    if (writer.error != 0 || size == 0)
        return;
    if (offset + size <= writer.bufferStart) {
        writer.error = writeFileAt(writer.file, offset, bytes, size);
        return;
    }
    if (offset < writer.bufferStart || offset > writer.bufferStart + writer.buffered) {
        flush(writer);
        writer.bufferStart = offset;
    }
    for (;;) {
        auto at = std::size_t(offset - writer.bufferStart);
        std::size_t part = std::min(size, MOVIE_BUFFER_SIZE - at);
        std::memcpy(writer.buffer + at, bytes, part);
        writer.buffered = std::max(writer.buffered, at + part);
        size -= part;
        if (size == 0 || writer.error != 0)
            return;
        bytes += part;
        offset += part;
        flush(writer);
    }
}

uint8_t flagsFor(uint32_t rate, const MovieWriter& writer) {
    return uint8_t((movieFrameRate(rate) == 50 ? GMV_FLAG_RATE50 : 0) |
                   (writer.saveStatePresent != 0 ? GMV_FLAG_SAVESTATE : 0));
}

uint8_t padKind(uint32_t type) {
    return (type & PAD_TYPE_SIX_BUTTON) != 0 ? '6' : '3';
}

// Gives every field of writer its value before createMovie: no file, no
// frame, an empty comment; the thread's buffer stays.
void resetMovie(MovieWriter& writer) {
    char* buffer = writer.buffer;
    writer = MovieWriter{};
    writer.buffer = buffer;
}

} // namespace

uint32_t movieFrameRate(uint32_t recordingRate) {
    return recordingRate == 50 ? 50 : 60;
}

bool createMovie(const MovieFacts& facts, intptr_t file, MovieWriter& writer) {
    resetMovie(writer);
    std::strncpy(writer.comment, facts.comment != nullptr ? facts.comment : GMV_COMMENT, GMV_COMMENT_SIZE);
    writer.comment[GMV_COMMENT_SIZE] = '\0';
    (void)std::snprintf(writer.signature, sizeof writer.signature, "%s", GMV_SIGNATURE);
    writer.saveStatePresent = facts.saveState ? 1 : 0;
    writer.rerecordCount = facts.rerecordCount;
    writer.padKinds[0] = padKind(facts.pad1Type);
    writer.padKinds[1] = padKind(facts.pad2Type);

    // the whole header at once: every field is known, so none is read back
    // and written again at the end
    writer.flags = flagsFor(facts.frameRate, writer);
    uint8_t image[GMV_HEADER_SIZE] = {};
    std::memcpy(image, writer.signature, GMV_SIGNATURE_SIZE);
    for (int shift = 0; shift < 32; shift += 8)
        image[GMV_RERECORD_OFFSET + shift / 8] = uint8_t(writer.rerecordCount >> shift);
    std::memcpy(image + GMV_PAD_KIND_OFFSET, writer.padKinds, sizeof writer.padKinds);
    image[GMV_FLAGS_OFFSET] = writer.flags;
    std::memcpy(image + GMV_COMMENT_OFFSET, writer.comment, GMV_COMMENT_SIZE);

    if (file == -1 || writer.buffer == nullptr) {
        writer.error = file == -1 ? EBADF : EINVAL;
        return false;
    }
    writer.file = file;
    writeAt(writer, 0, image, sizeof image);
    return true;
}

void writeMovieFrames(uint32_t index, const uint8_t* frames, uint32_t count, MovieWriter& writer) {
    // --info reads the frames with no movie
    if (writer.file == -1 || count == 0)
        return;
    writeAt(writer, GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * index, frames, std::size_t(count) * GMV_FRAME_SIZE);
}

bool finishMovie(uint32_t recordingRate, MovieWriter& writer) {
    if (writer.file == -1)
        return false;
    uint8_t flags = flagsFor(recordingRate, writer);
    if (flags != writer.flags)
        writeAt(writer, GMV_FLAGS_OFFSET, &flags, 1);
    flush(writer);
    writer.file = -1;
    return writer.error == 0;
}
