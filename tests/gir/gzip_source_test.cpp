// The source against zlib's own inflate: whichever inflater a build takes
// the deflate data with, every byte, the reason that stops it and the
// trailer's fault come out as zlib alone gives them, at every point of
// damage and in pieces of any size, or the source says it diverged, and
// zlib alone then gives them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "fixture.h"
#include "gir/gzip_source.h"
#include "platform/platform.h"

namespace {

struct Read {
    Bytes data;
    std::string message; // zlib's words for what stopped it, if anything did
    TrailerFault trailer = TRAILER_SOUND;
    bool diverged = false;
};

// zlib's inflate over the whole stream at once, members one after another
// while the signature follows, a trailer fault noted and read past.
Read zlibReads(const Bytes& stream) {
    Read read;
    z_stream in{};
    if (inflateInit2(&in, MAX_WBITS + 16) != Z_OK)
        throw std::runtime_error("zlib does not start");
    in.next_in = const_cast<uint8_t*>(stream.data());
    in.avail_in = uInt(stream.size());
    uint8_t out[65536];
    for (;;) {
        in.next_out = out;
        in.avail_out = sizeof out;
        int result = inflate(&in, Z_NO_FLUSH);
        read.data.insert(read.data.end(), out, out + (sizeof out - in.avail_out));
        if (result == Z_OK)
            continue;
        std::string words = in.msg != nullptr ? in.msg : "";
        bool checksum = result == Z_DATA_ERROR && words == "incorrect data check";
        bool length = result == Z_DATA_ERROR && words == "incorrect length check";
        if (result != Z_STREAM_END && !checksum && !length) {
            read.message = result == Z_BUF_ERROR ? "" : words; // cut short: not compared
            break;
        }
        if (read.trailer == TRAILER_SOUND && (checksum || length))
            read.trailer = checksum ? TRAILER_CHECKSUM : TRAILER_LENGTH;
        std::size_t skip = checksum ? std::min<std::size_t>(in.avail_in, GZIP_LENGTH_SIZE) : 0;
        in.next_in += skip;
        in.avail_in -= uInt(skip);
        if (in.avail_in < 2 || in.next_in[0] != GZIP_ID1 || in.next_in[1] != GZIP_ID2)
            break;
        (void)inflateReset(&in);
    }
    (void)inflateEnd(&in);
    return read;
}

Read sourceReads(RecordingSource& source, const std::string& path, std::size_t piece, bool fast = true) {
    Read read;
    source.fastWanted = fast;
    EXPECT_EQ(openSource(path, source), 0);
    Bytes buffer(piece);
    for (;;) {
        std::size_t got = readSource(source, buffer.data(), piece);
        read.data.insert(read.data.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(got));
        if (got < piece)
            break;
    }
    read.message = source.error == Z_BUF_ERROR ? "" : source.message;
    read.trailer = source.trailer;
    read.diverged = source.diverged;
    (void)closeSource(source);
    return read;
}

// What a reader of the source ends with: zlib's own reading, whether the
// faster inflater's went another way or not. Counts the readings that
// diverged.
void expectZlibsReading(RecordingSource& source, const std::string& path, std::size_t piece, const Read& expected,
                        int& diverged) {
    Read read = sourceReads(source, path, piece);
    if (read.diverged) {
        diverged++;
        // it stopped where the bytes are not zlib's
        EXPECT_FALSE(read.data == expected.data);
        read = sourceReads(source, path, piece, false);
        EXPECT_FALSE(read.diverged);
    }
    EXPECT_TRUE(read.data == expected.data) << read.data.size() << " bytes against " << expected.data.size();
    EXPECT_EQ(read.message, expected.message);
    EXPECT_EQ(read.trailer, expected.trailer);
}

class GzipSource : public ::testing::Test {
  protected:
    // two members of play-like records at two levels, both past the
    // source's input buffer
    void SetUp() override {
        writeGzipFile(dir.path / "a", playFrames(200'000, 3, true, 3), 1);
        writeGzipFile(dir.path / "b", playFrames(100'000, 12, true, 5));
        Bytes first = readFile(dir.path / "a");
        Bytes second = readFile(dir.path / "b");
        stream = first;
        stream.insert(stream.end(), second.begin(), second.end());
    }

    std::string store(const Bytes& data) {
        std::filesystem::path path = dir.path / "recording.giz";
        writeFile(path, data);
        return path.string();
    }

    ScopedTempDir dir;
    Bytes stream;
    std::unique_ptr<RecordingSource> source = std::make_unique<RecordingSource>();
};

TEST_F(GzipSource, GivesWhatZlibGivesAtEveryFlippedBit) {
    const std::size_t points = 97;
    int damaged = 0;
    int checksums = 0;
    int diverged = 0;
    for (std::size_t point = 0; point < points; ++point) {
        std::size_t at = 2 + point * (stream.size() - 3) / (points - 1); // past the signature, which makes it plain
        SCOPED_TRACE("bit flipped at byte " + std::to_string(at));
        Bytes flipped = stream;
        flipped[at] ^= uint8_t(1u << (point % 8));
        const Read expected = zlibReads(flipped);
        expectZlibsReading(*source, store(flipped), point % 2 == 0 ? 262'144 : 100'003, expected, diverged);
        damaged += !expected.message.empty();
        checksums += expected.trailer == TRAILER_CHECKSUM;
    }
    // the rows reach both ends: data zlib refuses, and data only a trailer
    // tells is wrong (most flips in deflate data)
    EXPECT_GE(damaged, 2);
    EXPECT_GT(checksums, int(points / 2));
}

TEST_F(GzipSource, GivesWhatZlibGivesWhereverTheStreamIsCut) {
    const std::size_t points = 61;
    for (std::size_t point = 0; point < points; ++point) {
        std::size_t size = 2 + point * (stream.size() - 2) / (points - 1);
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        Bytes cut(stream.begin(), stream.begin() + std::ptrdiff_t(size));
        Bytes expected;
        (void)inflateMembers(cut, expected);
        const Read read = sourceReads(*source, store(cut), 65'536);
        EXPECT_FALSE(read.diverged);
        EXPECT_TRUE(read.data == expected) << read.data.size() << " bytes against " << expected.size();
    }
}

// Every bit of a member's first block header and the data after it, where
// the faster inflater takes code sets that zlib refuses: the source tells
// each reading that went past zlib's, and zlib alone reads it again.
TEST_F(GzipSource, TellsWhereTheFasterInflaterWentPastZlib) {
    writeGzipFile(dir.path / "small", playFrames(20'000, 3, true, 7));
    const Bytes member = readFile(dir.path / "small");
    const std::size_t start = 10; // the header without a name
    int diverged = 0;
    for (std::size_t bit = 0; bit < 8 * 96; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " of the deflate data flipped");
        Bytes flipped = member;
        flipped[start + bit / 8] ^= uint8_t(1u << (bit % 8));
        expectZlibsReading(*source, store(flipped), 65'536, zlibReads(flipped), diverged);
    }
    if (!fastInflaterAvailable())
        GTEST_SKIP() << "this build or system inflates with zlib alone";
    EXPECT_GT(diverged, 0);
}

// The faster inflater reads a file's members and its readings are zlib's;
// standard input, which may not be read again, stays with zlib.
TEST_F(GzipSource, TakesTheFasterInflaterOnlyWhereTheFileCanBeReadAgain) {
    if (!fastInflaterAvailable())
        GTEST_SKIP() << "this build or system inflates with zlib alone";
    const std::string path = store(stream);
    const Read expected = zlibReads(stream);
    const Read read = sourceReads(*source, path, 262'144);
    EXPECT_TRUE(read.data == expected.data);
    EXPECT_NE(source->fast, nullptr);

    // the file as standard input, as `girconv - <file` gives it
    auto fresh = std::make_unique<RecordingSource>();
    int kept = dup(0);
    ASSERT_GE(kept, 0);
    ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
    const Read redirected = sourceReads(*fresh, STANDARD_INPUT, 262'144);
    ASSERT_EQ(dup2(kept, 0), 0);
    (void)close(kept);
    EXPECT_TRUE(redirected.data == expected.data);
    EXPECT_EQ(fresh->fast, nullptr);
}

} // namespace
