// Reads a recording's bytes, plain or inflated member after member, and
// tells a damaged trailer from damaged data.
#include "gir/gzip_source.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

// Returns nothing; stops the reading with zlib's code and words.
void failSource(RecordingSource& source, int code, const char* message) {
    if (source.error != Z_OK)
        return;
    source.error = code;
    source.message = message;
}

// Reads up to size bytes of the file into buffer. Returns the count, fewer
// only at the end of the file or on an error (noted).
std::size_t readFile(RecordingSource& source, uint8_t* buffer, std::size_t size) {
    if (source.fileEnded || source.error != Z_OK || size == 0)
        return 0;
    std::size_t got = 0;
    int error = readInputFile(source.file, buffer, size, got);
    if (error != 0) {
        failSource(source, Z_ERRNO, std::strerror(error));
        return got;
    }
    if (got < size)
        source.fileEnded = true;
    return got;
}

// Moves the input still held to the front of the buffer and fills the rest
// from the file. Returns whether any input is held.
bool refillInput(RecordingSource& source) {
    z_stream& in = source.inflater;
    std::size_t held = in.avail_in;
    if (held > 0 && in.next_in != source.input)
        std::memmove(source.input, in.next_in, held);
    held += readFile(source, source.input + held, sizeof source.input - held);
    in.next_in = source.input;
    in.avail_in = uInt(held);
    return held > 0;
}

// Returns nothing; passes over count bytes of input, or stops the reading
// where the file ends first.
void skipInput(RecordingSource& source, std::size_t count) {
    z_stream& in = source.inflater;
    while (count > 0) {
        if (in.avail_in == 0 && !refillInput(source)) {
            source.mode = SOURCE_DONE;
            return;
        }
        std::size_t step = std::min<std::size_t>(count, in.avail_in);
        in.next_in += step;
        in.avail_in -= uInt(step);
        count -= step;
    }
}

// Plain data: what is held first, then straight from the file when at
// least a buffer's worth is still wanted. Returns the bytes delivered.
std::size_t readPlain(RecordingSource& source, uint8_t* buffer, std::size_t size) {
    z_stream& in = source.inflater;
    std::size_t got = 0;
    while (got < size) {
        if (in.avail_in > 0) {
            std::size_t step = std::min<std::size_t>(size - got, in.avail_in);
            std::memcpy(buffer + got, in.next_in, step);
            in.next_in += step;
            in.avail_in -= uInt(step);
            got += step;
        } else if (size - got >= sizeof source.input) {
            std::size_t step = readFile(source, buffer + got, size - got);
            got += step;
            if (step == 0)
                break;
        } else if (!refillInput(source)) {
            break;
        }
    }
    return got;
}

bool sameText(const char* message, const char* text) {
    return message != nullptr && std::strcmp(message, text) == 0;
}

// inflate's words for a trailer that does not match the member's data
constexpr const char* ZLIB_BAD_CHECKSUM = "incorrect data check";
constexpr const char* ZLIB_BAD_LENGTH = "incorrect length check";

// Returns nothing; notes the trailer's fault, the first one found.
void noteTrailer(RecordingSource& source, TrailerFault fault) {
    if (source.trailer == TRAILER_SOUND)
        source.trailer = fault;
}

// The file ended inside a member. Returns whether only trailer bytes were
// missing: a copy of the inflater is given made-up bytes and no room for
// output, and stopping at each block boundary; it reaches the trailer check
// only when it was already past the last block, with all its data out.
bool endedInTrailer(RecordingSource& source) {
    z_stream probe{};
    if (inflateCopy(&probe, &source.inflater) != Z_OK)
        return false;
    uint8_t filler[2 * GZIP_TRAILER_SIZE] = {}; // room for the trailer and the bits before it
    uint8_t none[1];
    probe.next_in = filler;
    probe.avail_in = sizeof filler;
    probe.next_out = none;
    probe.avail_out = 0;
    int result = inflate(&probe, Z_BLOCK);
    bool trailer =
        result == Z_STREAM_END ||
        (result == Z_DATA_ERROR && (sameText(probe.msg, ZLIB_BAD_CHECKSUM) || sameText(probe.msg, ZLIB_BAD_LENGTH)));
    (void)inflateEnd(&probe);
    return trailer;
}

// Returns whether the input held starts with the gzip signature.
bool startsMember(const RecordingSource& source) {
    const z_stream& in = source.inflater;
    return in.avail_in >= 2 && in.next_in[0] == GZIP_ID1 && in.next_in[1] == GZIP_ID2;
}

// Between members: another starts only with the gzip signature, as gzread
// would take it. Returns nothing; sets the mode.
void lookForMember(RecordingSource& source) {
    z_stream& in = source.inflater;
    if (in.avail_in < 2)
        (void)refillInput(source);
    if (startsMember(source)) {
        (void)inflateReset(&in);
        source.mode = SOURCE_MEMBER;
        return;
    }
    in.avail_in = 0;
    source.mode = SOURCE_DONE;
}

// Returns nothing; takes inflate's result: the member's end, a trailer that
// does not match (noted, and the next member looked for, since its data
// came out whole), or damage, which stops the reading with zlib's words.
void takeInflateResult(RecordingSource& source, int result) {
    z_stream& in = source.inflater;
    if (result == Z_OK || result == Z_BUF_ERROR)
        return;
    if (result == Z_STREAM_END) {
        source.mode = SOURCE_BETWEEN;
    } else if (result == Z_DATA_ERROR && sameText(in.msg, ZLIB_BAD_CHECKSUM)) {
        noteTrailer(source, TRAILER_CHECKSUM);
        source.mode = SOURCE_BETWEEN;
        skipInput(source, GZIP_LENGTH_SIZE); // not read after a checksum that fails
    } else if (result == Z_DATA_ERROR && sameText(in.msg, ZLIB_BAD_LENGTH)) {
        noteTrailer(source, TRAILER_LENGTH);
        source.mode = SOURCE_BETWEEN;
    } else if (result == Z_DATA_ERROR) {
        failSource(source, Z_DATA_ERROR, in.msg != nullptr ? in.msg : "compressed data error");
    } else if (result == Z_MEM_ERROR) {
        failSource(source, Z_MEM_ERROR, "out of memory");
    } else {
        failSource(source, Z_STREAM_ERROR, "internal error: inflate stream corrupt");
    }
}

// gzip data, member after member. Returns the bytes delivered: all that
// inflate gave before anything stopped it.
std::size_t readMembers(RecordingSource& source, uint8_t* buffer, std::size_t size) {
    z_stream& in = source.inflater;
    std::size_t got = 0;
    while (got < size && source.error == Z_OK && source.mode != SOURCE_DONE) {
        if (source.mode == SOURCE_BETWEEN) {
            lookForMember(source);
            continue;
        }
        if (in.avail_in == 0 && !refillInput(source) && source.error != Z_OK)
            break;
        // with no input left, inflate may still give what its bits hold
        std::size_t room = std::min<std::size_t>(size - got, UINT32_MAX);
        in.next_out = buffer + got;
        in.avail_out = uInt(room);
        int result = inflate(&in, Z_NO_FLUSH);
        got += room - in.avail_out;
        if (result == Z_BUF_ERROR && in.avail_in == 0 && source.fileEnded) {
            // no progress, and the file has no more
            if (endedInTrailer(source))
                noteTrailer(source, TRAILER_CUT);
            else
                failSource(source, Z_BUF_ERROR, "unexpected end of file");
            source.mode = SOURCE_DONE;
            break;
        }
        takeInflateResult(source, result);
    }
    return got;
}

} // namespace

std::size_t readSource(RecordingSource& source, uint8_t* buffer, std::size_t size) {
    return source.mode == SOURCE_PLAIN ? readPlain(source, buffer, size) : readMembers(source, buffer, size);
}

// gzip only, with its checksum and length, as gzread takes it
constexpr int GZIP_WINDOW_BITS = MAX_WBITS + 16;

int openSource(const std::string& path, RecordingSource& source) {
    source.mode = SOURCE_DONE;
    source.fileEnded = false;
    source.error = Z_OK;
    source.message.clear();
    source.trailer = TRAILER_SOUND;
    source.inflater.next_in = source.input;
    source.inflater.avail_in = 0;
    int error = openInputFile(path, source.file);
    if (error != 0)
        return error;
    (void)refillInput(source);
    if (!startsMember(source)) {
        source.mode = SOURCE_PLAIN;
        return 0;
    }
    z_stream& in = source.inflater;
    int started = source.inflaterReady ? inflateReset(&in) : inflateInit2(&in, GZIP_WINDOW_BITS);
    if (started != Z_OK)
        failSource(source, Z_MEM_ERROR, "out of memory");
    source.inflaterReady = source.inflaterReady || started == Z_OK;
    source.mode = SOURCE_MEMBER;
    return 0;
}

int skipPlainSource(RecordingSource& source, uint64_t count, uint64_t offset) {
    z_stream& in = source.inflater;
    std::size_t held = std::size_t(std::min<uint64_t>(count, in.avail_in));
    in.next_in += held;
    in.avail_in -= uInt(held);
    return held < count ? seekInputFile(source.file, offset) : 0;
}

int closeSource(RecordingSource& source) {
    int result = source.error == Z_BUF_ERROR ? Z_BUF_ERROR : Z_OK;
    if (source.file != -1 && closeInputFile(source.file) != 0 && result == Z_OK)
        result = Z_ERRNO;
    source.file = -1;
    source.mode = SOURCE_DONE;
    source.inflater.avail_in = 0;
    return result;
}
