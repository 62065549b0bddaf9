// Writes the benchmark's recordings: every mix of length, record size, kind of
// play and compression, each with a full save state and SRAM; or, for
// bench/batch, many gzip recordings of sparse 3-byte frames: small ones
// without blocks (--batch) or hour-long ones with both blocks (--hours).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "gir/gir_reader.h"

namespace {

Bytes benchRecording(uint32_t frames, std::size_t frameSize, bool sparse, uint32_t seed = 3) {
    GirFields fields;
    fields.flags =
        GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM | (frameSize == GIR_EIGHT_PAD_RECORD_SIZE ? GIR_FLAG_EIGHT_PADS : 0);
    fields.frameCount = frames;
    // a 6-button pad on port 1, a 3-button one on port 2
    fields.padTypes[0] = 1;
    fields.saveStateSize = SAVE_STATE_CAPACITY;
    fields.sramSize = SRAM_CAPACITY;
    return girRecording(fields, blockContent(SAVE_STATE_CAPACITY, 1), blockContent(SRAM_CAPACITY, 2),
                        playFrames(frames, frameSize, sparse, seed));
}

// count recordings of 600 to 7,200 frames (10 s to 2 min), without blocks,
// named take-0001.giz on.
void writeBatch(const std::filesystem::path& directory, unsigned long count) {
    for (unsigned long i = 0; i < count; i++) {
        GirFields fields;
        fields.frameCount = uint32_t(600 + i * 7919 % 6601);
        fields.padTypes[0] = 1;
        char name[32];
        (void)std::snprintf(name, sizeof name, "take-%04lu.giz", i + 1);
        writeGzipFile(directory / name,
                      girRecording(fields, {}, {}, playFrames(fields.frameCount, 3, true, uint32_t(i))), 6);
    }
}

// count recordings of 216,000 frames (an hour), each with a full save state
// and SRAM and its own play, named hour-0001.giz on.
void writeHours(const std::filesystem::path& directory, unsigned long count) {
    for (unsigned long i = 0; i < count; i++) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "hour-%04lu.giz", i + 1);
        writeGzipFile(directory / name, benchRecording(216000, GIR_GROUP_SIZE, true, uint32_t(i)), 6);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string form = argc > 1 ? argv[1] : "";
    bool batch = form == "--batch" || form == "--hours";
    if (argc < 3 || (batch && argc != 4)) {
        std::fputs("usage: bench_generate DIRECTORY FRAMES...\n"
                   "       bench_generate --batch DIRECTORY COUNT\n"
                   "       bench_generate --hours DIRECTORY COUNT\n",
                   stderr);
        return 255;
    }
    std::filesystem::path directory = argv[batch ? 2 : 1];
    try {
        std::filesystem::create_directories(directory);
        if (batch) {
            unsigned long count = std::strtoul(argv[3], nullptr, 10);
            if (form == "--batch")
                writeBatch(directory, count);
            else
                writeHours(directory, count);
            return 0;
        }
        for (int arg = 2; arg < argc; arg++) {
            uint32_t frames = uint32_t(std::strtoul(argv[arg], nullptr, 10));
            for (std::size_t frameSize : {GIR_GROUP_SIZE, GIR_EIGHT_PAD_RECORD_SIZE}) {
                for (bool sparse : {true, false}) {
                    Bytes recording = benchRecording(frames, frameSize, sparse);
                    std::string name = std::to_string(frames) + "-" + std::to_string(frameSize) + "b-" +
                                       (sparse ? "sparse" : "random");
                    writeFile(directory / (name + ".gir"), recording);
                    writeGzipFile(directory / (name + ".giz"), recording, 6);
                }
            }
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_generate: %s\n", failure.what());
        return 1;
    }
    return 0;
}
