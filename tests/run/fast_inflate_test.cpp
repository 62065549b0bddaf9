// Whole conversions with the faster inflater against zlib alone: every
// output byte, every message and the status are the same, on recordings
// damaged where the faster inflater takes data that zlib refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cli/printer.h"
#include "fixture.h"
#include "gir/gir_reader.h"
#include "run/run.h"
#include "tool_run.h"

namespace {

struct Outcome {
    int status = -1;
    std::string messages;
    DirectoryContent files;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.messages == b.messages && a.files == b.files;
}

// Converted in-process in a directory of its own.
Outcome convertHere(const std::filesystem::path& recording, bool fast) {
    ScopedTempDir dir(true);
    ConversionSettings settings;
    settings.recording = recording.string();
    settings.sync = false; // a crash is not what this checks
    settings.fastInflate = fast;
    Outcome outcome;
    testing::internal::CaptureStderr();
    MessageLog log = printingLog();
    outcome.status = convertRecording(settings, log);
    outcome.messages = testing::internal::GetCapturedStderr();
    outcome.files = readDirectory(dir.path);
    return outcome;
}

// Whether the faster inflater, read to the end as a conversion reads,
// gives bytes zlib does not.
bool fasterGoesAstray(const std::filesystem::path& recording, ReaderWork& work) {
    RecordingReader reader;
    reader.work = &work;
    reader.fastInflate = true;
    GirHeader header{};
    std::string path = recording.string();
    if (openRecording(path.c_str(), header, reader)) {
        static uint8_t frames[3 * 4096];
        uint32_t index = 0;
        while (recordingOpen(reader))
            index += readRecordingFrames(reader, index, header.frameCount, frames, 4096);
    }
    return reader.diverged;
}

// Every bit of the first block's header and the data after it flipped in
// turn: the conversion keeps nothing the faster inflater gave past zlib.
TEST(FastInflate, ConvertsEveryFlippedBitAsZlibAlone) {
    ScopedTempDir inputs;
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = 20'000;
    fields.saveStateSize = 1000;
    fields.sramSize = 512;
    Bytes recording =
        girRecording(fields, blockContent(1000, 1), blockContent(512, 2), playFrames(20'000, 3, true, 11));
    writeGzipFile(inputs.path / "whole.giz", recording);
    const Bytes stream = readFile(inputs.path / "whole.giz");
    const std::filesystem::path path = inputs.path / "take.giz";
    auto work = std::make_unique<ReaderWork>();

    const std::size_t start = 10; // the gzip header, without a name
    int astray = 0;
    for (std::size_t bit = 0; bit < 8 * 64; bit += 3) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " of the deflate data flipped");
        Bytes flipped = stream;
        flipped[start + bit / 8] ^= uint8_t(1u << (bit % 8));
        writeFile(path, flipped);
        astray += fasterGoesAstray(path, *work);
        Outcome fast = convertHere(path, true);
        Outcome zlib = convertHere(path, false);
        EXPECT_TRUE(fast == zlib) << "status " << fast.status << " against " << zlib.status << "\n"
                                  << fast.messages << "against\n"
                                  << zlib.messages;
    }
    if (!fastInflaterAvailable())
        GTEST_SKIP() << "this build or system inflates with zlib alone";
    // the rows hold conversions done again
    EXPECT_GT(astray, 0);
}

} // namespace
