// Makes the bundled sample recordings, sample.gir and its gzip twin
// sample.giz: ten seconds of two-player play that starts from a save state.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "fixture.h"
#include "gir/gir_reader.h"

namespace {

constexpr uint32_t SAMPLE_FRAMES = 600;
constexpr std::size_t SAMPLE_SAVE_STATE_SIZE = 16384;

// Line levels in a 3-byte frame: 1 released. Opposite directions are never
// held together, and pad 2A, a 3-button pad, has no x, y, z or mode.
void makePlausible(Bytes& frames) {
    for (std::size_t offset = 0; offset < frames.size(); offset += 3) {
        for (std::size_t pad = 0; pad < 2; pad++) {
            uint8_t& lines = frames[offset + pad];
            if ((lines & 0x03) == 0) // up and down
                lines |= 0x02;
            if ((lines & 0x0C) == 0) // left and right
                lines |= 0x08;
        }
        frames[offset + 2] |= 0xF0;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: girconv_make_sample DIRECTORY\n", stderr);
        return 255;
    }
    std::filesystem::path dir = argv[1];

    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE;
    fields.frameCount = SAMPLE_FRAMES;
    fields.frameRate = 60;
    fields.padTypes[0] = 0x01; // 1A: 6-button
    fields.padTypes[1] = 0x00; // 2A: 3-button
    fields.saveStateSize = SAMPLE_SAVE_STATE_SIZE;
    Bytes frames = playFrames(SAMPLE_FRAMES, 3, true, 2024);
    makePlausible(frames);
    Bytes recording = girRecording(fields, blockContent(SAMPLE_SAVE_STATE_SIZE, 2024), {}, frames);

    try {
        writeFile(dir / "sample.gir", recording);
        writeGzipFile(dir / "sample.giz", recording, 9);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "girconv_make_sample: %s\n", failure.what());
        return 1;
    }
    return 0;
}
