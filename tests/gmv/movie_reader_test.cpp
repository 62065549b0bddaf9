// The movie reader over headers built byte by byte: each pad kind, both
// rates, a save-state start, a cut last frame, cut or wrong headers.
#include "gmv/movie_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.h"

namespace {

// Builds GMV movie headers in memory and checks what the movie reader makes of them. A case pairs
// a byte string with either the movie or the one error message expected. The test feeds those
// bytes to a fresh reader through takeMovieBytes, first whole and then five at a time, and only
// then asks readMovie for the result. Both ways of feeding must give the same outcome.
struct Header {
    // Has to stay 16 characters long, since movieBytes writes it unpadded and a different length
    // would shift every later field.
    std::string signature = "Gens Movie TESTA";
    uint32_t rerecords = 0;
    char pad1 = '3';
    char pad2 = '3';
    // As the cases use it, 0x80 is PAL, 0x40 a save state and 0x20 three players, so 0xC0 means
    // PAL with a save state.
    uint8_t flags = 0;
    std::string comment = {};
};

// The header comes to 16 + 4 + 2 + 1 + 1 + 40 = 64 bytes, and frameBytes bytes of a varying
// pattern follow. The count is in bytes, not frames, so that a movie can end inside a frame: 8
// gives two frames of 3 and 2 bytes over.
Bytes movieBytes(const Header& header, std::size_t frameBytes) {
    ByteWriter writer;
    writer.text(header.signature).u32(header.rerecords).u8(uint8_t(header.pad1)).u8(uint8_t(header.pad2));
    // The comment may have at most 40 characters: the subtraction is unsigned and would wrap for a
    // longer one.
    writer.u8(header.flags).u8(0).text(header.comment).fill(40 - header.comment.size(), 0);
    for (std::size_t i = 0; i < frameBytes; i++)
        writer.u8(uint8_t(i * 37 + 5));
    return writer.bytes;
}

// The expected movie is compared only when error is null; failing cases leave it empty.
struct Case {
    const char* what;
    Bytes bytes;
    const char* error; // after "girconv: m.gmv: "; nullptr: read
    GmvMovie movie;
};

// A short input is judged by the bytes it has: "Gens Mo" matches the signature so far and counts
// as cut short, while "Gems" already differs and counts as a wrong signature.
TEST(MovieReader, ReadsEachHeaderAndCountsItsFrames) {
    Bytes full = movieBytes({.comment = std::string(40, 'c')}, 0);
    const Case cases[] = {
        {"3 and 3 buttons, NTSC, no frame", movieBytes({}, 0), nullptr, {.version = 'A', .padKinds = {'3', '3'}}},
        {"6 and 3 buttons, PAL, save state, comment",
         movieBytes({.rerecords = 0x01020304, .pad1 = '6', .flags = 0xC0, .comment = "take two"}, 15),
         nullptr,
         {.version = 'A',
          .rerecordCount = 0x01020304,
          .padKinds = {'6', '3'},
          .pal = true,
          .saveState = true,
          .comment = "take two",
          .frames = 5}},
        {"3 and 6 buttons, a last frame of 2 bytes",
         movieBytes({.pad2 = '6', .flags = 0x40}, 8),
         nullptr,
         {.version = 'A', .padKinds = {'3', '6'}, .saveState = true, .frames = 2, .leftover = 2}},
        {"three players",
         movieBytes({.flags = 0x20}, 3),
         nullptr,
         {.version = 'A', .padKinds = {'3', '3'}, .threePlayers = true, .frames = 1}},
        {"a comment of all 40 bytes",
         full,
         nullptr,
         {.version = 'A', .padKinds = {'3', '3'}, .comment = std::string(40, 'c')}},
        // the flags byte means nothing before version A
        {"version 9 ignores the flags",
         movieBytes({.signature = "Gens Movie TEST9", .flags = 0xE0}, 6),
         nullptr,
         {.version = '9', .padKinds = {'3', '3'}, .frames = 2}},
        {"cut inside the comment",
         Bytes(full.begin(), full.begin() + 40),
         "GMV movie cut short: data ends inside the header (40 of 64 bytes)",
         {}},
        {"cut inside the signature",
         ByteWriter{}.text("Gens Mo").bytes,
         "GMV movie cut short: data ends inside the header (7 of 64 bytes)",
         {}},
        {"a recording's signature",
         movieBytes({.signature = std::string("GMV\0\1\0\0\0Gens Movi", 16)}, 30),
         "not a GMV movie (wrong signature)",
         {}},
        {"one letter wrong", movieBytes({.signature = "Gens movie TESTA"}, 3), "not a GMV movie (wrong signature)", {}},
        {"short and wrong", ByteWriter{}.text("Gems").bytes, "not a GMV movie (wrong signature)", {}},
        {"empty", {}, "not a GMV movie: the file is empty", {}},
    };
    for (const Case& c : cases) {
        // whole, and in pieces that cross the header's end
        for (std::size_t piece : {c.bytes.size(), std::size_t{5}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            MovieReader reader;
            // For the empty case the first piece size is 0, but the loop ends before its first
            // step, so it cannot spin. With pieces of 5, the one starting at 60 carries the
            // header's last four bytes and the first frame byte.
            for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                takeMovieBytes(reader, c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            GmvMovie movie;
            // A marker that shows whether a failed read wrote to the caller's movie.
            movie.comment = "untouched";
            MessageLog log;
            bool read = readMovie(reader, "m.gmv", movie, log);
            if (c.error != nullptr) {
                EXPECT_FALSE(read);
                // An assertion rather than an expectation, because the next line indexes the first
                // message.
                ASSERT_EQ(log.lines.size(), 1u);
                EXPECT_EQ(log.lines[0].line, "girconv: m.gmv: " + std::string(c.error));
                EXPECT_EQ(movie.comment, "untouched");
                continue;
            }
            EXPECT_TRUE(read);
            // Leftover bytes of a cut last frame must not produce a message either; they show only
            // in the leftover count.
            EXPECT_TRUE(log.lines.empty());
            EXPECT_EQ(movie.version, c.movie.version);
            EXPECT_EQ(movie.rerecordCount, c.movie.rerecordCount);
            EXPECT_EQ(movie.padKinds[0], c.movie.padKinds[0]);
            EXPECT_EQ(movie.padKinds[1], c.movie.padKinds[1]);
            EXPECT_EQ(movie.pal, c.movie.pal);
            EXPECT_EQ(movie.saveState, c.movie.saveState);
            EXPECT_EQ(movie.threePlayers, c.movie.threePlayers);
            EXPECT_EQ(movie.comment, c.movie.comment);
            EXPECT_EQ(movie.frames, c.movie.frames);
            EXPECT_EQ(movie.leftover, c.movie.leftover);
        }
    }
}

} // namespace
