// Test-side helpers: recordings built field by field, scratch directories,
// runs of the built tool.
#include "fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <zlib.h>

#include "gir/gir_reader.h"
#include "pads/pad_table.h"

// Each append returns the writer itself, so calls can be chained, and bytes land in call order.
ByteWriter& ByteWriter::u8(uint8_t value) {
    bytes.push_back(value);
    return *this;
}

// Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
ByteWriter& ByteWriter::u32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(value >> shift));
    return *this;
}

// The data must not be this writer's own bytes: a vector cannot insert a range of itself.
ByteWriter& ByteWriter::raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

ByteWriter& ByteWriter::text(const std::string& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

ByteWriter& ByteWriter::fill(std::size_t count, uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    return *this;
}

// Fields go out as given, with no check against each other, so a header can disagree with what
// follows it.
Bytes girHeaderBytes(const GirFields& fields) {
    ByteWriter out;
    out.u32(fields.magic);      // 0: "GMV\0"
    out.u32(fields.version);    // 4
    out.u32(fields.flags);      // 8
    out.u32(fields.frameCount); // 12
    out.u32(fields.frameRate);  // 16
    for (uint8_t type : fields.padTypes)
        out.u8(type);              // 20..27: 1A 2A 1B 1C 1D 2B 2C 2D
    out.u32(fields.saveStateSize); // 28
    out.u32(fields.sramSize);      // 32
    return out.bytes;
}

namespace {

// Exactly size bytes: 5 bytes sized to 3 keep the first 3, sized to 8 they gain three zeros. The
// min keeps the end iterator inside data.
Bytes sized(const Bytes& data, std::size_t size) {
    Bytes block(data.begin(), data.begin() + std::ptrdiff_t(std::min(data.size(), size)));
    block.resize(size, 0);
    return block;
}

} // namespace

// The flags alone decide whether a block is present: with a flag clear, a nonzero size still
// stands in the header but no bytes follow for it. Frames are appended whole, whatever frameCount
// says.
Bytes girRecording(const GirFields& fields, const Bytes& saveState, const Bytes& sram, const Bytes& frames) {
    ByteWriter out;
    out.raw(girHeaderBytes(fields));
    if (fields.flags & GIR_FLAG_SAVESTATE)
        out.raw(sized(saveState, fields.saveStateSize));
    if (fields.flags & GIR_FLAG_SRAM)
        out.raw(sized(sram, fields.sramSize));
    out.raw(frames);
    return out.bytes;
}

// The same arguments give the same bytes, as the generator's sequence is fixed by the standard.
Bytes playFrames(std::size_t count, std::size_t frameSize, bool sparse, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes frames(count * frameSize);
    if (!sparse) {
        for (uint8_t& byte : frames)
            byte = uint8_t(random());
        return frames;
    }
    // Each of the frame's bits is a button line: held low for a few frames
    // now and then, released otherwise.
    std::vector<uint32_t> heldFor(frameSize * 8, 0);
    for (std::size_t frame = 0; frame < count; frame++) {
        for (std::size_t bit = 0; bit < frameSize * 8; bit++) {
            // A released line has a 1 in 200 chance per frame of being pressed, for 2 to 31
            // frames. The draw comes before the test below, so the press starts in this very
            // frame; a held line draws nothing.
            if (heldFor[bit] == 0 && random() % 200 == 0)
                heldFor[bit] = uint32_t(2 + random() % 30);
            bool pressed = heldFor[bit] > 0;
            if (pressed)
                heldFor[bit]--;
            // The frames start zeroed, so a pressed line needs no write and only released ones are
            // set. Bit 10 is mask 0x04 of the frame's byte 1.
            uint8_t& byte = frames[frame * frameSize + bit / 8];
            if (!pressed)
                byte = uint8_t(byte | 1u << (bit % 8));
        }
    }
    return frames;
}

// Runs are 1 to 64 bytes long. One in four is random throughout; the others repeat one value, zero
// about seven times in eight. The last run is cut at size.
Bytes blockContent(std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes block(size);
    // runs of repeated bytes with the odd random stretch, like emulator memory
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = 1 + random() % 64;
        bool noisy = random() % 4 == 0;
        uint8_t value = uint8_t(random() % 8 == 0 ? random() : 0);
        for (std::size_t k = 0; k < run && i < size; k++, i++)
            block[i] = noisy ? uint8_t(random()) : value;
    }
    return block;
}

void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Closed before the check, so that a failure to flush the last bytes is seen too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void writeGzipFile(const std::filesystem::path& path, const Bytes& data, int level) {
    // The level becomes a digit of the mode, 9 giving "wb9", so it has to be 0 to 9.
    std::string mode = "wb" + std::to_string(level);
    gzFile file = gzopen(path.string().c_str(), mode.c_str());
    if (file == nullptr)
        throw std::runtime_error("cannot create " + path.string());
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        // Pieces of at most 1 MiB keep the length within gzwrite's unsigned argument and int
        // result.
        unsigned piece = unsigned(std::min<std::size_t>(data.size() - done, 1u << 20));
        ok = gzwrite(file, data.data() + done, piece) == int(piece);
        done += piece;
    }
    // gzclose stands first in the condition so that the file is closed even after a failed write;
    // it also writes out what is still pending.
    if (gzclose(file) != Z_OK || !ok)
        throw std::runtime_error("cannot write " + path.string());
}

// One read of the whole file: movies in the tests run to megabytes.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    Bytes data(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    if (in.gcount() != std::streamsize(data.size()))
        throw std::runtime_error("cannot read " + path.string());
    return data;
}

// Decodes gzip members laid end to end and appends their content to what the caller's buffer
// holds. False means a member was damaged or cut short; what was decoded before that stays in
// content.
bool inflateMembers(const Bytes& stream, Bytes& content) {
    z_stream inflater{};
    // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, whose
    // checksum and length it verifies before reporting the stream's end.
    if (inflateInit2(&inflater, 15 + 16) != Z_OK)
        throw std::runtime_error("zlib does not start");
    std::size_t at = 0;
    bool intact = false;
    uint8_t out[65536];
    for (;;) {
        inflater.next_in = const_cast<uint8_t*>(stream.data() + at);
        inflater.avail_in = unsigned(stream.size() - at);
        int result = Z_OK;
        // Output is taken before the result is looked at, so the last piece is kept. When input
        // runs out early, inflate can make no progress and returns an error, which ends the loop.
        while (result == Z_OK) {
            inflater.next_out = out;
            inflater.avail_out = sizeof out;
            result = inflate(&inflater, Z_NO_FLUSH);
            content.insert(content.end(), out, out + (sizeof out - inflater.avail_out));
        }
        if (result != Z_STREAM_END)
            break; // damaged, or cut short
        // Unread input marks where the member ended: with 40 of 100 bytes left, the next would
        // start at 60.
        at = stream.size() - inflater.avail_in;
        // Another member follows only if the gzip magic does; other trailing bytes are ignored and
        // still count as intact. The size test comes first to keep both reads in range.
        if (stream.size() - at < 2 || stream[at] != 0x1f || stream[at + 1] != 0x8b) {
            intact = true;
            break;
        }
        (void)inflateReset(&inflater);
    }
    (void)inflateEnd(&inflater);
    return intact;
}

ScopedTempDir::ScopedTempDir(bool enter) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; attempt++) {
        std::filesystem::path candidate = base / ("girconv-test-" + std::to_string(random()));
        // False means the name is already taken, so another is tried; only a directory created
        // here is adopted, since the destructor deletes it.
        if (std::filesystem::create_directory(candidate)) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        throw std::runtime_error("cannot create a temporary directory");
    if (enter) {
        // Left empty when the directory is not entered, which tells the destructor there is
        // nowhere to return to. The current directory belongs to the whole process.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
}

// Leaves the directory before removing it, since some platforms refuse to delete the current one.
// Errors go to a code because a destructor must not throw.
ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    if (!previous.empty())
        std::filesystem::current_path(previous, ignored);
    // a test may have taken write permission away
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}
