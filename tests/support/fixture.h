// Test-side helpers: GIR recordings built field by field, their gzip twins,
// scratch directories and a way to run the built tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Appends little-endian fields, one call per field.
struct ByteWriter {
    Bytes bytes;

    ByteWriter& u8(uint8_t value);
    ByteWriter& u32(uint32_t value);
    ByteWriter& raw(const Bytes& data);
    ByteWriter& text(const std::string& data);
    ByteWriter& fill(std::size_t count, uint8_t value);
};

// The fields of a GIR header, defaulting to a valid one with no blocks.
struct GirFields {
    uint32_t magic = 0x00564D47;
    uint32_t version = 1;
    uint32_t flags = 0;
    uint32_t frameCount = 0;
    uint32_t frameRate = 60;
    uint8_t padTypes[8] = {};
    uint32_t saveStateSize = 0;
    uint32_t sramSize = 0;
};

Bytes girHeaderBytes(const GirFields& fields);

// A whole recording: the header, the blocks its flags call for (each
// declared size filled from the given data, cut or padded), then frames.
Bytes girRecording(const GirFields& fields, const Bytes& saveState, const Bytes& sram, const Bytes& frames);

// Frame data for count frames of frameSize bytes (3 or 12). Sparse data
// looks like play: mostly released lines and presses held for several
// frames; otherwise every byte is random.
Bytes playFrames(std::size_t count, std::size_t frameSize, bool sparse, uint32_t seed);

// Deterministic filler that compresses about as well as a real save state.
Bytes blockContent(std::size_t size, uint32_t seed);

void writeFile(const std::filesystem::path& path, const Bytes& data);
// Writes data gzip-compressed through zlib's own gzip writer.
void writeGzipFile(const std::filesystem::path& path, const Bytes& data, int level = 6);
Bytes readFile(const std::filesystem::path& path);

// Inflates a gzip stream as zlib's gzread does: member after member while
// the next one's signature follows, anything else after a member ignored.
// Returns whether the whole stream is intact, as gzip -t would say; content
// gets what inflated before any damage.
bool inflateMembers(const Bytes& stream, Bytes& content);

// A fresh directory, removed with everything in it on destruction. With
// enter, the process works inside it meanwhile.
struct ScopedTempDir {
    std::filesystem::path path;
    std::filesystem::path previous;

    explicit ScopedTempDir(bool enter = false);
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
};
