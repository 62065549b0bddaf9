// Writes the fuzzer's seed recordings into a directory, built by the test
// fixture builder: blocks or none, 3- and 12-byte frames, short and long,
// cut and whole, plain and gzip. fuzz/corpus/ holds them as committed.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "gir/gir_reader.h"

namespace {

Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

void writeSeeds(const std::filesystem::path& directory) {
    auto plain = [&directory](const std::string& name, const Bytes& bytes) {
        writeFile(directory / ("seed-" + name + ".gir"), bytes);
    };
    auto gzip = [&directory](const std::string& name, const Bytes& bytes) {
        writeGzipFile(directory / ("seed-" + name + ".gir.gz"), bytes);
    };
    const Bytes none;

    GirFields headerOnly;
    plain("header-only", girRecording(headerOnly, none, none, none));

    GirFields exact;
    exact.frameCount = 4;
    plain("3byte-exact", girRecording(exact, none, none, playFrames(4, 3, false, 1)));

    GirFields early;
    early.frameCount = 10;
    Bytes endsEarly = girRecording(early, none, none, playFrames(4, 3, false, 2));
    plain("3byte-ends-early", cut(endsEarly, endsEarly.size() - 1));
    gzip("3byte-ends-early", endsEarly);

    GirFields morePads;
    morePads.flags = GIR_FLAG_EIGHT_PADS;
    morePads.frameCount = 5;
    morePads.padTypes[0] = 0x11; // six buttons behind an adaptor
    plain("12byte-more-records", girRecording(morePads, none, none, playFrames(8, 12, false, 3)));

    GirFields withState;
    withState.flags = GIR_FLAG_SAVESTATE;
    withState.frameCount = 20;
    withState.frameRate = 50;
    withState.padTypes[1] = 1;
    withState.saveStateSize = 200;
    Bytes stateRecording = girRecording(withState, blockContent(200, 4), none, playFrames(20, 3, true, 5));
    plain("savestate-3byte", stateRecording);
    gzip("savestate-3byte", stateRecording);
    plain("savestate-short", cut(stateRecording, GIR_HEADER_SIZE + 120));

    GirFields withSram;
    withSram.flags = GIR_FLAG_SRAM | GIR_FLAG_EIGHT_PADS;
    withSram.frameCount = 10;
    withSram.sramSize = 64;
    for (uint8_t& type : withSram.padTypes)
        type = 1;
    plain("sram-12byte", girRecording(withSram, none, blockContent(64, 6), playFrames(10, 12, false, 7)));

    GirFields both;
    both.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM | GIR_FLAG_EIGHT_PADS;
    both.frameCount = 400;
    both.saveStateSize = 512;
    both.sramSize = 256;
    Bytes bothRecording = girRecording(both, blockContent(512, 8), blockContent(256, 9), playFrames(400, 12, true, 10));
    plain("both-blocks-12byte-long", bothRecording);
    plain("sram-short", cut(bothRecording, GIR_HEADER_SIZE + 512 + 100));

    GirFields longPlay;
    longPlay.frameCount = 1500;
    plain("3byte-long", girRecording(longPlay, none, none, playFrames(1200, 3, true, 11)));

    // more frame data than the reader takes from zlib at once, ending early
    // and inside a record
    std::size_t pastAheadRecords = READER_PIECE_SIZE / GIR_EIGHT_PAD_RECORD_SIZE + 19;
    GirFields pastAhead;
    pastAhead.flags = GIR_FLAG_EIGHT_PADS;
    pastAhead.frameCount = uint32_t(pastAheadRecords + 20);
    Bytes pastAheadRecording =
        girRecording(pastAhead, none, none, playFrames(pastAheadRecords, GIR_EIGHT_PAD_RECORD_SIZE, true, 13));
    plain("12byte-past-read-ahead", cut(pastAheadRecording, pastAheadRecording.size() - 5));

    // far more frame data than frameCount asks for, more than zlib inflates
    // at once: damage after the last frame shows only when the reader reads
    // on to the end
    GirFields farBelow;
    farBelow.frameCount = 50;
    plain("3byte-frame-count-far-below-data", girRecording(farBelow, none, none, playFrames(88'000, 3, true, 14)));

    // bits above bit 2 are ignored, and so are the sizes of absent blocks
    GirFields otherBits;
    otherBits.flags = 0xFFFFFFF8;
    otherBits.frameCount = 6;
    otherBits.saveStateSize = 0xFFFFFFFF;
    otherBits.sramSize = 0xFFFFFFFF;
    plain("ignored-flag-bits", girRecording(otherBits, none, none, playFrames(6, 3, false, 12)));

    GirFields tooBig;
    tooBig.flags = GIR_FLAG_SAVESTATE;
    tooBig.saveStateSize = SAVE_STATE_CAPACITY + 1;
    plain("savestate-too-big", girHeaderBytes(tooBig));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: girconv_fuzz_seeds DIRECTORY\n", stderr);
        return 255;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        writeSeeds(argv[1]);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "girconv_fuzz_seeds: %s\n", failure.what());
        return 1;
    }
    return 0;
}
