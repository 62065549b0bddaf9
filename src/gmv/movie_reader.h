// Reads what a GMV movie's bytes tell: its header's fields and how many
// frames follow it, for movies made here or anywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gmv/movie_writer.h"
#include "report/message_log.h"

// Every GMV movie starts so; the sixteenth byte is its version letter.
constexpr char GMV_MOVIE_START[] = "Gens Movie TEST";
constexpr std::size_t GMV_MOVIE_START_SIZE = sizeof GMV_MOVIE_START - 1;
constexpr std::size_t GMV_VERSION_OFFSET = GMV_MOVIE_START_SIZE;

// The movie flags are defined from version A on; older movies are NTSC
// and start from power-on.
constexpr char GMV_FIRST_FLAGGED_VERSION = 'A';
constexpr uint8_t GMV_FLAG_THREE_PLAYERS = 0x20;

// A movie as its bytes tell it.
struct GmvMovie {
    char version = 0; // the letter after the signature
    uint32_t rerecordCount = 0;
    uint8_t padKinds[2] = {}; // the header's bytes for pads 1A and 2A: '6' tells a 6-button pad
    bool pal = false;         // 50 frames per second
    bool saveState = false;   // it starts from a save state, not from power-on
    bool threePlayers = false;
    std::string comment = {}; // up to its first zero byte, at most GMV_COMMENT_SIZE bytes
    uint64_t frames = 0;      // whole frames after the header
    std::size_t leftover = 0; // bytes of a last frame cut short, 0 to GMV_FRAME_SIZE - 1
};

// The movie's bytes arrive in pieces, from a file or a pipe: the header is
// kept, the frames only counted.
struct MovieReader {
    uint8_t header[GMV_HEADER_SIZE] = {};
    std::size_t headerBytes = 0; // of header, filled from the start
    uint64_t frameBytes = 0;     // every byte after the header
};

// Takes the next size bytes of the movie.
void takeMovieBytes(MovieReader& reader, const uint8_t* bytes, std::size_t size);

// Fills movie from every byte taken. False, after an error naming name in
// log, when they are not a GMV movie or end inside its header; movie is
// then left as it was.
bool readMovie(const MovieReader& reader, const std::string& name, GmvMovie& movie, MessageLog& log);
