// Reads a GMV movie's header and counts its frames.
#include "gmv/movie_reader.h"

#include <algorithm>
#include <cstring>

// Splits each piece at the header's end: part is what the header still lacks, and 0 once it is
// full, so later pieces are only counted. With 60 header bytes held, a piece of 10 gives 4 to the
// header and 6 to frameBytes.
void takeMovieBytes(MovieReader& reader, const uint8_t* bytes, std::size_t size) {
    std::size_t part = std::min(size, GMV_HEADER_SIZE - reader.headerBytes);
    std::memcpy(reader.header + reader.headerBytes, bytes, part);
    reader.headerBytes += part;
    reader.frameBytes += size - part;
}

bool readMovie(const MovieReader& reader, const std::string& name, GmvMovie& movie, MessageLog& log) {
    const uint8_t* header = reader.header;
    if (reader.headerBytes == 0) {
        reportProblem(name, "not a GMV movie: the file is empty", log);
        return false;
    }
    // bytes that end before the signature does are a movie cut short
    // only while they agree with it
    if (std::memcmp(header, GMV_MOVIE_START, std::min(reader.headerBytes, GMV_MOVIE_START_SIZE)) != 0) {
        reportProblem(name, "not a GMV movie (wrong signature)", log);
        return false;
    }
    // Must come before any field is read: header starts zeroed, so missing bytes would pass for
    // real values.
    if (reader.headerBytes < GMV_HEADER_SIZE) {
        reportProblem(name,
                      "GMV movie cut short: data ends inside the header (" + std::to_string(reader.headerBytes) +
                          " of " + std::to_string(GMV_HEADER_SIZE) + " bytes)",
                      log);
        return false;
    }
    GmvMovie read;
    read.version = char(header[GMV_VERSION_OFFSET]);
    // Little-endian, lowest byte first: 0x2c 0x01 0x00 0x00 gives 300.
    for (int shift = 0; shift < 32; shift += 8)
        read.rerecordCount |= uint32_t(header[GMV_RERECORD_OFFSET + shift / 8]) << shift;
    read.padKinds[0] = header[GMV_PAD_KIND_OFFSET];
    read.padKinds[1] = header[GMV_PAD_KIND_OFFSET + 1];
    // Below version A the byte is ignored whatever it holds, so all three flags come out false.
    uint8_t flags = read.version >= GMV_FIRST_FLAGGED_VERSION ? header[GMV_FLAGS_OFFSET] : 0;
    read.pal = (flags & GMV_FLAG_RATE50) != 0;
    read.saveState = (flags & GMV_FLAG_SAVESTATE) != 0;
    read.threePlayers = (flags & GMV_FLAG_THREE_PLAYERS) != 0;
    const uint8_t* comment = header + GMV_COMMENT_OFFSET;
    // Without a zero byte, find returns the field's end, so a comment filling all 40 bytes needs
    // no terminator.
    read.comment.assign(comment, std::find(comment, comment + GMV_COMMENT_SIZE, 0));
    // 100 bytes after the header give 33 frames and a leftover of 1.
    read.frames = reader.frameBytes / GMV_FRAME_SIZE;
    read.leftover = std::size_t(reader.frameBytes % GMV_FRAME_SIZE);
    movie = read;
    return true;
}
