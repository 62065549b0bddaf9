// Writes the GMV movie from pads 1A and 2A of the pad table.
#include "gmv/movie_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "pads/pad_table.h"

namespace {

constexpr const char* GMV_SIGNATURE = "Gens Movie TESTA";
constexpr const char* GMV_COMMENT = "Converted from Gens+ GIR";

// Blocks of frames pass stdio's buffer by (see writeMovieFrames); it holds
// the header's few bytes and the frames written one by one.
constexpr std::size_t MOVIE_STREAM_BUFFER = 4 * 1024;
static_assert(FRAME_BLOCK_BYTES % MOVIE_STREAM_BUFFER == 0);
char movieStreamBuffer[MOVIE_STREAM_BUFFER];

void fail(MovieWriter& writer) {
    if (writer.error == 0)
        writer.error = errno != 0 ? errno : EIO;
}

std::FILE* openStream(const char* path, const char* mode) {
    std::FILE* stream = std::fopen(path, mode);
    if (stream != nullptr)
        (void)std::setvbuf(stream, movieStreamBuffer, _IOFBF, sizeof movieStreamBuffer);
    return stream;
}

int seekStream(std::FILE* stream, int64_t offset, int origin) {
#ifdef _WIN32
    return _fseeki64(stream, offset, origin);
#else
    return fseeko(stream, off_t(offset), origin);
#endif
}

int64_t tellStream(std::FILE* stream) {
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return int64_t(ftello(stream));
#endif
}

// Positions the stream at offset unless it is already there: a seek flushes
// stdio's buffer, and frames follow one another.
void seekTo(MovieWriter& writer, uint64_t offset) {
    if (writer.position == offset)
        return;
    errno = 0;
    if (seekStream(writer.stream, int64_t(offset), SEEK_SET) != 0)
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
#ifdef _WIN32
        if (_putc_nolock(bytes[i], stream) == EOF)
#else
        if (putc_unlocked(bytes[i], stream) == EOF)
#endif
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
}

// Always seeks: stdio needs one between a write and a read.
void readAt(MovieWriter& writer, uint64_t offset, uint8_t* byte) {
    errno = 0;
    if (seekStream(writer.stream, int64_t(offset), SEEK_SET) != 0 || std::fread(byte, 1, 1, writer.stream) != 1)
        fail(writer);
    writer.position = offset + 1;
}

uint8_t padKind(const PadState& pad) {
    return (pad.type & PAD_TYPE_SIX_BUTTON) != 0 ? '6' : '3';
}

uint8_t encodeButtons(const PadState& pad) {
    return uint8_t(pad.up | pad.down << 1 | pad.left << 2 | pad.right << 3 | pad.a << 4 | pad.b << 5 | pad.c << 6 |
                   pad.start << 7);
}

uint8_t encodeExtra(const PadState& pad) {
    return uint8_t(pad.x | pad.y << 1 | pad.z << 2 | pad.mode << 3);
}

} // namespace

void temporaryPath(const char* path, char* buffer, std::size_t size) {
#ifdef _WIN32
    int pid = _getpid();
#else
    int pid = int(getpid());
#endif
    // the process id keeps concurrent runs in one directory apart; the
    // suffix marks a leftover of a killed run as never an output
    int length = std::snprintf(buffer, size, "%s.girconv-%d.tmp", path, pid);
    // a cut name could be taken for another file: leave none, so opening fails
    if ((length < 0 || std::size_t(length) >= size) && size > 0)
        buffer[0] = '\0';
}

void resetMovie(MovieWriter& writer) {
    writer.stream = nullptr;
    writer.lastFrameIndex = 0;
    writer.path[0] = '\0';
    writer.rerecordCount = 0;
    std::memset(writer.comment, 0, sizeof writer.comment);
    writer.saveStatePresent = 0;
    writer.streamPath[0] = '\0';
    writer.position = 0;
    writer.error = 0;
}

bool createMovie(const GirHeader& header, const char* path, MovieWriter& writer) {
    resetMovie(writer);
    (void)std::snprintf(writer.path, sizeof writer.path, "%s", path);
    std::strncpy(writer.comment, GMV_COMMENT, GMV_COMMENT_SIZE);
    writer.comment[GMV_COMMENT_SIZE] = '\0';
    (void)std::snprintf(writer.signature, sizeof writer.signature, "%s", GMV_SIGNATURE);
    writer.saveStatePresent = (header.flags & GIR_FLAG_SAVESTATE) != 0 ? 1 : 0;
    temporaryPath(writer.path, writer.streamPath, sizeof writer.streamPath);

    // offsets 16 to 23 stay zero until the movie is finished
    uint8_t image[GMV_HEADER_SIZE] = {};
    std::memcpy(image, writer.signature, GMV_SIGNATURE_SIZE);
    std::memcpy(image + GMV_COMMENT_OFFSET, writer.comment, GMV_COMMENT_SIZE);

    errno = 0;
    writer.stream = openStream(writer.streamPath, "wb");
    if (writer.stream == nullptr) {
        fail(writer);
        return false;
    }
    writeAt(writer, 0, image, sizeof image);
    errno = 0;
    if (std::fclose(writer.stream) != 0)
        fail(writer);
    writer.stream = nullptr;
    if (writer.error != 0)
        return false;

    if (!reopenMovie(writer))
        return false;
    writer.rerecordCount = 0;
    writer.lastFrameIndex = 0;
    return true;
}

bool reopenMovie(MovieWriter& writer) {
    errno = 0;
    writer.stream = openStream(writer.streamPath, "r+b");
    if (writer.stream == nullptr)
        writer.stream = openStream(writer.streamPath, "rb");
    if (writer.stream == nullptr) {
        fail(writer);
        return false;
    }
    writer.position = 0;
    return true;
}

void writeMovieFrame(uint32_t index, MovieWriter& writer) {
    if (writer.stream == nullptr)
        return;
    const PadState& pad1 = padTable.pads[PAD_1A];
    const PadState& pad2 = padTable.pads[PAD_2A];
    uint8_t frame[GMV_FRAME_SIZE] = {
        encodeButtons(pad1),
        encodeButtons(pad2),
        uint8_t(encodeExtra(pad1) | encodeExtra(pad2) << 4),
    };
    writeAt(writer, GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * index, frame, sizeof frame);
    writer.lastFrameIndex = index;
}

void writeMovieFrames(uint32_t index, const uint8_t* frames, uint32_t count, MovieWriter& writer) {
    if (writer.stream == nullptr || count == 0)
        return;
    // A seek empties stdio's buffer; fwrite then hands whole buffers of the
    // block to the system in one write, with no copy.
    uint64_t offset = GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * index;
    errno = 0;
    if (seekStream(writer.stream, int64_t(offset), SEEK_SET) != 0)
        fail(writer);
    writer.position = offset;
    writeAt(writer, offset, frames, std::size_t(count) * GMV_FRAME_SIZE);
    writer.lastFrameIndex = index + (count - 1);
}

void finalizeMovieHeader(uint32_t rate, MovieWriter& writer) {
    uint8_t rerecords[4] = {
        uint8_t(writer.rerecordCount),
        uint8_t(writer.rerecordCount >> 8),
        uint8_t(writer.rerecordCount >> 16),
        uint8_t(writer.rerecordCount >> 24),
    };
    writeAt(writer, GMV_RERECORD_OFFSET, rerecords, sizeof rerecords);
    uint8_t kinds[2] = {padKind(padTable.pads[PAD_1A]), padKind(padTable.pads[PAD_2A])};
    writeAt(writer, GMV_PAD_KIND_OFFSET, kinds, sizeof kinds);

    // the low bits of the flags byte are carried over as found
    uint8_t flags = 0;
    readAt(writer, GMV_FLAGS_OFFSET, &flags);
    flags &= 0x1F;
    if (rate == 50)
        flags |= GMV_FLAG_RATE50;
    if (writer.saveStatePresent != 0)
        flags |= GMV_FLAG_SAVESTATE;
    writeAt(writer, GMV_FLAGS_OFFSET, &flags, 1);
    writeAt(writer, GMV_COMMENT_OFFSET, writer.comment, GMV_COMMENT_SIZE);
}

bool finishMovie(uint32_t rate, MovieWriter& writer) {
    if (writer.stream == nullptr)
        return false;
    finalizeMovieHeader(rate, writer);

    errno = 0;
    int64_t fileLength = -1;
    if (std::fflush(writer.stream) != 0 || seekStream(writer.stream, 0, SEEK_END) != 0 ||
        (fileLength = tellStream(writer.stream)) < 0)
        fail(writer);
    errno = 0;
    if (std::fclose(writer.stream) != 0)
        fail(writer);
    writer.stream = nullptr;
    if (writer.error != 0)
        return false;

    // the frame of lastFrameIndex itself goes: the driver writes one index
    // more than the recording's frames
    uint64_t keepLength = GMV_HEADER_SIZE + uint64_t(GMV_FRAME_SIZE) * writer.lastFrameIndex;
    if (uint64_t(fileLength) < GMV_HEADER_SIZE)
        return true;
    uint64_t framesInFile = (uint64_t(fileLength) - GMV_HEADER_SIZE) / GMV_FRAME_SIZE;
    if (framesInFile > writer.lastFrameIndex) {
        std::error_code failure;
        std::filesystem::resize_file(writer.streamPath, keepLength, failure);
        if (failure) {
            int code = failure.default_error_condition().value();
            writer.error = code != 0 ? code : EIO;
            return false;
        }
    }
    return true;
}
