// Reads a recording's bytes, plain or inflated member after member, and
// tells a damaged trailer from damaged data.
#include "gir/gzip_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"

#ifdef GIRCONV_ISAL
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>

struct FastInflater {
    inflate_state state;
};
#else
struct FastInflater {};
#endif

RecordingSource::~RecordingSource() {
    if (inflaterReady)
        (void)inflateEnd(&inflater);
    delete fast;
}

namespace {

#ifdef GIRCONV_ISAL
// ISA-L's two calls, from the library loaded when a member first wants
// them: a plain recording pays nothing for it, and a system without it
// inflates with zlib alone.
struct IsalCalls {
    void (*init)(inflate_state* state) = nullptr;
    int (*inflate)(inflate_state* state) = nullptr;
};

// Returns nothing; sets call to the library's function of that name, or
// to null.
template <typename Call> void findCall(void* library, const char* name, Call& call) {
    void* address = dlsym(library, name);
    static_assert(sizeof address == sizeof call, "a function's address fits an object's");
    std::memcpy(&call, &address, sizeof call);
}

// Returns the calls, both null where the library cannot be loaded; loads
// it once for every thread.
const IsalCalls& isalCalls() {
    static const IsalCalls calls = [] {
        IsalCalls found;
        void* library = dlopen(GIRCONV_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return found;
        findCall(library, "isal_inflate_init", found.init);
        findCall(library, "isal_inflate", found.inflate);
        if (found.init == nullptr || found.inflate == nullptr)
            found = IsalCalls{};
        return found;
    }();
    return calls;
}
#endif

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
        source.fileRead += got;
        failSource(source, Z_ERRNO, std::strerror(error));
        return got;
    }
    source.fileRead += got;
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

// Returns nothing; a member starts at the input held, its header for zlib.
void beginMember(RecordingSource& source) {
    source.memberStart = source.fileRead - source.inflater.avail_in;
    source.memberOut = 0;
#ifdef GIRCONV_ISAL
    source.phase = source.seekable && source.fastWanted ? FAST_HEADER : FAST_OFF;
#else
    source.phase = FAST_OFF;
#endif
    source.mode = SOURCE_MEMBER;
}

// Between members: another starts only with the gzip signature, as gzread
// would take it. Returns nothing; sets the mode.
void lookForMember(RecordingSource& source) {
    z_stream& in = source.inflater;
    if (in.avail_in < 2)
        (void)refillInput(source);
    if (startsMember(source)) {
        (void)inflateReset(&in);
        beginMember(source);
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

// One call of zlib's inflate into out, with the input topped up first when
// none is held. Returns the bytes it gave.
std::size_t inflateStep(RecordingSource& source, uint8_t* out, std::size_t size) {
    z_stream& in = source.inflater;
    if (in.avail_in == 0 && !refillInput(source) && source.error != Z_OK)
        return 0;
    // with no input left, inflate may still give what its bits hold
    std::size_t room = std::min<std::size_t>(size, UINT32_MAX);
    in.next_out = out;
    in.avail_out = uInt(room);
    // Z_BLOCK stops after the header, where the faster inflater takes over
    int result = inflate(&in, source.phase == FAST_HEADER ? Z_BLOCK : Z_NO_FLUSH);
    std::size_t got = room - in.avail_out;
    if (result == Z_BUF_ERROR && in.avail_in == 0 && source.fileEnded) {
        // no progress, and the file has no more
        if (endedInTrailer(source))
            noteTrailer(source, TRAILER_CUT);
        else
            failSource(source, Z_BUF_ERROR, "unexpected end of file");
        source.mode = SOURCE_DONE;
        return got;
    }
    takeInflateResult(source, result);
    return got;
}

#ifdef GIRCONV_ISAL
// Returns nothing; zlib read the header and stands before the first block
// with no bits held, so the faster inflater can start on the next byte.
void startFastData(RecordingSource& source) {
    source.phase = FAST_OFF;
    if (source.inflater.data_type != 128 || !fastInflaterAvailable())
        return;
    if (source.fast == nullptr)
        source.fast = new (std::nothrow) FastInflater;
    if (source.fast == nullptr)
        return;
    inflate_state& state = source.fast->state;
    isalCalls().init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR; // the CRC-32 of the data; the trailer is checked here
    source.phase = FAST_DATA;
}

// Returns nothing; zlib inflates the member again from its start, passing
// over the bytes the faster inflater gave, and goes on from there.
void replayMember(RecordingSource& source) {
    z_stream& in = source.inflater;
    source.phase = FAST_OFF;
    if (seekInputFile(source.file, source.memberStart) != 0) {
        // zlib alone, reading the file once, would not have met this
        source.diverged = true;
        source.mode = SOURCE_DONE;
        return;
    }
    source.fileRead = source.memberStart;
    source.fileEnded = false;
    in.next_in = source.input;
    in.avail_in = 0;
    (void)inflateReset(&in);
    uint8_t scratch[16 * 1024];
    uint64_t left = source.memberOut;
    while (left > 0 && source.error == Z_OK && source.mode == SOURCE_MEMBER) {
        std::size_t got = inflateStep(source, scratch, std::size_t(std::min<uint64_t>(left, sizeof scratch)));
        if (got == 0 && in.avail_in == 0 && source.fileEnded)
            break;
        left -= got;
    }
    // gzip's check is the CRC-32 of what zlib gave: equal to the faster
    // inflater's, the bytes already given are zlib's
    source.diverged = left > 0 || uint32_t(in.adler) != source.fast->state.crc;
    if (source.diverged)
        source.mode = SOURCE_DONE;
}

uint32_t littleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Returns nothing; the faster inflater reached the member's end. A trailer
// that matches ends the member; anything else is zlib's to tell.
void finishFastMember(RecordingSource& source) {
    z_stream& in = source.inflater;
    // ISA-L may end holding the trailer's first bytes in its bit buffer:
    // they are given back where the input held still has them
    inflate_state& state = source.fast->state;
    int32_t bits = state.read_in_length;
    uint32_t pad = bits > 0 ? uint32_t(bits) % 8 : 0;
    std::size_t held = bits > 0 ? std::size_t(bits) / 8 : 0;
    bool back = bits >= 0 && held <= std::size_t(in.next_in - source.input);
    for (std::size_t k = 0; back && k < held; ++k)
        back = uint8_t(state.read_in >> (pad + 8 * k)) == *(in.next_in - held + k);
    if (!back) {
        replayMember(source);
        return;
    }
    in.next_in -= held;
    in.avail_in += uInt(held);
    state.read_in_length = 0;
    if (in.avail_in < GZIP_TRAILER_SIZE)
        (void)refillInput(source);
    if (in.avail_in < GZIP_TRAILER_SIZE || littleEndian32(in.next_in) != source.fast->state.crc ||
        littleEndian32(in.next_in + GZIP_CRC_SIZE) != uint32_t(source.memberOut)) {
        replayMember(source);
        return;
    }
    in.next_in += GZIP_TRAILER_SIZE;
    in.avail_in -= uInt(GZIP_TRAILER_SIZE);
    source.phase = FAST_OFF;
    source.mode = SOURCE_BETWEEN;
}

// The member's deflate data through the faster inflater. Returns the bytes
// it gave; anything it does not take whole goes back to zlib.
std::size_t readFastData(RecordingSource& source, uint8_t* out, std::size_t size) {
    z_stream& in = source.inflater;
    inflate_state& state = source.fast->state;
    std::size_t got = 0;
    for (;;) {
        std::size_t room = std::min<std::size_t>(size - got, UINT32_MAX);
        state.next_in = in.next_in;
        state.avail_in = in.avail_in;
        state.next_out = out + got;
        state.avail_out = uint32_t(room);
        int result = isalCalls().inflate(&state);
        std::size_t given = room - state.avail_out;
        bool moved = given > 0 || state.avail_in != in.avail_in;
        got += given;
        source.memberOut += given;
        in.next_in = state.next_in;
        in.avail_in = state.avail_in;
        if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT) {
            replayMember(source);
            return got;
        }
        if (state.block_state == ISAL_BLOCK_FINISH) {
            finishFastMember(source);
            return got;
        }
        if (got == size)
            return got;
        if (in.avail_in > 0 && moved)
            continue;
        if (in.avail_in > 0 || !refillInput(source)) {
            if (source.error == Z_OK)
                replayMember(source);
            return got;
        }
    }
}
#endif

// gzip data, member after member. Returns the bytes delivered: all that
// inflate gave before anything stopped it.
std::size_t readMembers(RecordingSource& source, uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size && source.error == Z_OK && source.mode != SOURCE_DONE) {
        if (source.mode == SOURCE_BETWEEN) {
            lookForMember(source);
            continue;
        }
#ifdef GIRCONV_ISAL
        if (source.phase == FAST_DATA) {
            got += readFastData(source, buffer + got, size - got);
            continue;
        }
#endif
        got += inflateStep(source, buffer + got, size - got);
#ifdef GIRCONV_ISAL
        if (source.phase == FAST_HEADER && source.mode == SOURCE_MEMBER && source.error == Z_OK &&
            (source.inflater.data_type & 128) != 0)
            startFastData(source);
#endif
    }
    return got;
}

} // namespace

bool fastInflaterAvailable() {
#ifdef GIRCONV_ISAL
    return isalCalls().inflate != nullptr;
#else
    return false;
#endif
}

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
    source.fileRead = 0;
    source.seekable = false;
    source.phase = FAST_OFF;
    source.diverged = false;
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
    // a pipe cannot be read again, and standard input may start inside its
    // file, so their members stay with zlib
    source.seekable = path != STANDARD_INPUT && seekInputFile(source.file, source.fileRead) == 0;
    beginMember(source);
    return 0;
}

int skipPlainSource(RecordingSource& source, uint64_t count, uint64_t offset) {
    z_stream& in = source.inflater;
    std::size_t held = std::size_t(std::min<uint64_t>(count, in.avail_in));
    in.next_in += held;
    in.avail_in -= uInt(held);
    return held < count ? seekInputFile(source.file, offset) : 0;
}

void checkFastBytes(RecordingSource& source) {
#ifdef GIRCONV_ISAL
    if (source.phase == FAST_DATA && source.memberOut > 0 && !source.diverged)
        replayMember(source);
#else
    (void)source;
#endif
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
