// Writes the GMV movie from pads 1A and 2A of the pad table it is given.
#include "gmv/movie_writer.h"

#include <cerrno>
#include <cstring>

#include "pads/pad_table.h"
#include "platform/platform.h"

namespace {

constexpr const char* GMV_SIGNATURE = "Gens Movie TESTA";
constexpr const char* GMV_COMMENT = "Converted from Gens+ GIR";

void fail(MovieWriter& writer) {
    if (writer.error == 0)
        writer.error = errno != 0 ? errno : EIO;
}

// Positions the stream at offset unless it is already there: a seek flushes
// stdio's buffer, and frames follow one another.
void seekTo(MovieWriter& writer, uint64_t offset) {
    if (writer.position == offset)
        return;
    errno = 0;
    if (seekFile(writer.stream, int64_t(offset), SEEK_SET) != 0)
        fail(writer);
    writer.position = offset;
}

// A block of frames in one fwrite; a few bytes byte by byte into stdio's
// buffer: no call while the buffer has room, and stdio still decides when to
// write, as it would for fwrite. Only this thread uses the stream, so it
// needs no lock.
bool putBytes(std::FILE* stream, const uint8_t* bytes, std::size_t size) {
    if (size > GMV_HEADER_SIZE)
        return std::fwrite(bytes, 1, size, stream) == size;
    for (std::size_t i = 0; i < size; i++) {
        if (putByteUnlocked(bytes[i], stream) == EOF)
            return false;
    }
    return true;
}

void writeAt(MovieWriter& writer, uint64_t offset, const void* bytes, std::size_t size) {
    seekTo(writer, offset);
    errno = 0;
    if (!putBytes(writer.stream, static_cast<const uint8_t*>(bytes), size))
        fail(writer);
    writer.position = offset + size;
    if (writer.position > writer.length)
        writer.length = writer.position;
}

uint8_t flagsFor(uint32_t rate, const MovieWriter& writer) {
    return uint8_t((rate == 50 ? GMV_FLAG_RATE50 : 0) | (writer.saveStatePresent != 0 ? GMV_FLAG_SAVESTATE : 0));
}

uint8_t padKind(uint32_t type) {
    return (type & PAD_TYPE_SIX_BUTTON) != 0 ? '6' : '3';
}

uint8_t encodeButtons(const PadState& pad) {
    return uint8_t(pad.up | pad.down << 1 | pad.left << 2 | pad.right << 3 | pad.a << 4 | pad.b << 5 | pad.c << 6 |
                   pad.start << 7);
}

uint8_t encodeExtra(const PadState& pad) {
    return uint8_t(pad.x | pad.y << 1 | pad.z << 2 | pad.mode << 3);
}

// Gives every field of writer its value before createMovie: no stream, no
// frame, an empty comment; the thread's pads and buffer stay.
void resetMovie(MovieWriter& writer) {
    const PadTable* pads = writer.pads;
    char* streamBuffer = writer.streamBuffer;
    writer = MovieWriter{};
    writer.pads = pads;
    writer.streamBuffer = streamBuffer;
}

} // namespace

bool createMovie(const MovieFacts& facts, std::FILE* stream, MovieWriter& writer) {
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

    writer.stream = stream;
    if (writer.stream == nullptr) {
        writer.error = EBADF;
        return false;
    }
    if (writer.streamBuffer != nullptr)
        (void)std::setvbuf(writer.stream, writer.streamBuffer, _IOFBF, MOVIE_STREAM_BUFFER);
    writer.position = 0;
    writeAt(writer, 0, image, sizeof image);
    if (writer.error != 0) {
        (void)std::fclose(writer.stream);
        writer.stream = nullptr;
        return false;
    }
    writer.lastFrameIndex = 0;
    return true;
}

void writeMovieFrame(uint32_t index, MovieWriter& writer) {
    // no movie (--info reads frames with no writer), so no pads to read
    if (writer.stream == nullptr)
        return;
    const PadState& pad1 = writer.pads->pads[PAD_1A];
    const PadState& pad2 = writer.pads->pads[PAD_2A];
    uint8_t frame[GMV_FRAME_SIZE] = {
        encodeButtons(pad1),
        encodeButtons(pad2),
        uint8_t(encodeExtra(pad1) | encodeExtra(pad2) << 4),
    };
    writeMovieFrames(index, frame, 1, writer);
}

void writeMovieFrames(uint32_t index, const uint8_t* frames, uint32_t count, MovieWriter& writer) {
    if (writer.stream == nullptr || count == 0)
        return;
    writeAt(writer, GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * index, frames, std::size_t(count) * GMV_FRAME_SIZE);
    writer.lastFrameIndex = index + (count - 1);
}

bool finishMovie(uint32_t rate, MovieWriter& writer) {
    if (writer.stream == nullptr)
        return false;
    uint8_t flags = flagsFor(rate, writer);
    if (flags != writer.flags)
        writeAt(writer, GMV_FLAGS_OFFSET, &flags, 1);

    // the frame of lastFrameIndex itself goes: the driver writes one index
    // more than the recording's frames. Cut through the open stream, which
    // may write where the file's mode would not let a path.
    errno = 0;
    if (std::fflush(writer.stream) != 0)
        fail(writer);
    uint64_t keepLength = GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * writer.lastFrameIndex;
    if (writer.error == 0 && writer.length > keepLength) {
        int error = truncateFile(writer.stream, keepLength);
        if (error != 0)
            writer.error = error;
    }
    errno = 0;
    if (std::fclose(writer.stream) != 0)
        fail(writer);
    writer.stream = nullptr;
    return writer.error == 0;
}
