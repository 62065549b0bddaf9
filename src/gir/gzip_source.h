// Reads a recording's bytes from its file: as they are, or inflated from
// gzip members one after another, with each member's trailer checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

// A gzip member starts with these two bytes and ends with an 8-byte trailer:
// the CRC-32 of its data, then its length modulo 2^32, both little-endian.
constexpr uint8_t GZIP_ID1 = 0x1f;
constexpr uint8_t GZIP_ID2 = 0x8b;
constexpr std::size_t GZIP_CRC_SIZE = 4;
constexpr std::size_t GZIP_LENGTH_SIZE = 4;
constexpr std::size_t GZIP_TRAILER_SIZE = GZIP_CRC_SIZE + GZIP_LENGTH_SIZE;

// A gzip member's trailer that does not match the data before it, which
// inflated whole: the data is all there, but may be wrong anywhere.
enum TrailerFault {
    TRAILER_SOUND,    // every trailer matched, or the data is plain
    TRAILER_CHECKSUM, // a CRC-32 does not match
    TRAILER_LENGTH,   // a stored length does not match
    TRAILER_CUT,      // the data ends inside the last trailer
};

// The file is read in pieces of this size, so that a frame costs no system
// call; plain data asked for in pieces at least this large goes straight
// from the file to the caller.
constexpr std::size_t SOURCE_INPUT_SIZE = std::size_t{128} * 1024;

// How the source reads on. zlib's gzread is not used: it drops all it
// inflated in a call that ends in damage, and cannot tell a damaged trailer
// from damaged data. Members follow one another as gzread reads them: while
// the next one starts with the gzip signature; anything else after a member
// is ignored.
enum SourceMode {
    SOURCE_PLAIN,   // no gzip signature: the bytes as they are
    SOURCE_MEMBER,  // inside a gzip member
    SOURCE_BETWEEN, // a member ended; another may follow
    SOURCE_DONE,    // nothing more is read
};

// Which inflater takes a gzip member's deflate data. zlib reads every
// member's header; where the build has a faster inflater, the caller asks
// for it and the file can be read again from a member's start, that one
// takes the data after it, and anything but a whole member with a matching
// trailer has zlib inflate the member again from its start, passing over
// the bytes already given, so that damage, cut data and trailer faults come
// out as zlib gives them. The faster one takes some damaged data that zlib
// refuses; where zlib stops before the bytes already given, or gives others,
// the source has diverged: it stops, and the caller reads the file again
// with zlib alone.
enum FastPhase {
    FAST_OFF,    // zlib inflates this member
    FAST_HEADER, // zlib reads the header; the faster inflater takes over after it
    FAST_DATA,   // the faster inflater takes the deflate data
};

struct FastInflater; // the faster inflater's state, where the build has one

// The file under an open recording and, for gzip data, zlib's inflater,
// which inflates straight into the caller's memory. Made once by the thread
// that reads, and reused from file to file: the inflater lives as long as
// the source, so zlib's state is made once.
struct RecordingSource {
    intptr_t file = -1;  // platform.h's input file
    z_stream inflater{}; // its next_in and avail_in are the input held, in either mode
    bool inflaterReady = false;
    SourceMode mode = SOURCE_DONE;
    bool fileEnded = false;
    int error = Z_OK;                     // zlib's code for what stopped the reading, as gzerror gives it
    std::string message;                  // and its words
    TrailerFault trailer = TRAILER_SOUND; // the first trailer fault found
    uint64_t fileRead = 0;                // bytes read from the file since it was opened
    bool fastWanted = false;              // set by the caller before openSource: try the faster inflater
    bool seekable = false;                // whether a member can be read again from its start
    FastInflater* fast = nullptr;         // made the first time a member can use it
    FastPhase phase = FAST_OFF;
    uint64_t memberStart = 0; // the file offset of the current member
    uint64_t memberOut = 0;   // the bytes its data has given so far
    bool diverged = false;    // bytes were given that zlib does not give; nothing more is read
    uint8_t input[SOURCE_INPUT_SIZE];

    RecordingSource() = default;
    RecordingSource(const RecordingSource&) = delete;
    RecordingSource& operator=(const RecordingSource&) = delete;
    ~RecordingSource();
};

// Returns whether the build has the faster inflater and the system its
// library; loads it the first time.
bool fastInflaterAvailable();

// Opens the file at path and looks at its first bytes, as gzopen and the
// first gzread do: gzip data is inflated, anything else read as it is.
// Returns 0, or the errno value that says why it cannot be opened; resets
// every field but the inflater's state and fastWanted. Standard input is
// inflated by zlib alone: it may be a pipe, or start inside its file.
int openSource(const std::string& path, RecordingSource& source);

// Reads up to size bytes of the data, inflated where it is gzip. Returns the
// bytes delivered: all that inflate gave before anything stopped it. Fewer
// than size means the data ended, or source.error tells what stopped it.
std::size_t readSource(RecordingSource& source, uint8_t* buffer, std::size_t size);

// Passes over the next count bytes of plain data without reading them: the
// input held first, then by moving the file to offset, where they end.
// Returns 0, or the errno value of the move.
int skipPlainSource(RecordingSource& source, uint64_t count, uint64_t offset);

// Returns zlib's code for the close, as gzclose gives it: Z_BUF_ERROR for
// data cut short, Z_ERRNO when the file cannot be closed. Sets file to -1
// and mode to SOURCE_DONE; a file taken out of source.file before stays open.
// Where reading stops inside a member the faster inflater takes, before
// its trailer could vouch for the bytes given, zlib inflates them again:
// others, or fewer, leave the source diverged.
void checkFastBytes(RecordingSource& source);
int closeSource(RecordingSource& source);
