// Whole conversions with the faster inflater against zlib alone: every
// output byte, every message and the status are the same, on recordings
// damaged where the faster inflater takes data that zlib refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cli/printer.h"
#include "faults.h"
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

// A gzip recording with both blocks and play-like frames.
Bytes gzipRecording(const std::filesystem::path& dir) {
    GirFields fields;
    fields.flags = GIR_FLAG_SAVESTATE | GIR_FLAG_SRAM;
    fields.frameCount = 20'000;
    fields.saveStateSize = 1000;
    fields.sramSize = 512;
    Bytes recording =
        girRecording(fields, blockContent(1000, 1), blockContent(512, 2), playFrames(20'000, 3, true, 11));
    writeGzipFile(dir / "whole.giz", recording);
    return readFile(dir / "whole.giz");
}

// The stream with one bit of its deflate data flipped, counted from the
// first block's header.
Bytes flipped(const Bytes& stream, std::size_t bit) {
    const std::size_t start = 10; // the gzip header, without a name
    Bytes damaged = stream;
    damaged[start + bit / 8] ^= uint8_t(1u << (bit % 8));
    return damaged;
}

// Every third bit of the first block's header and the data after it
// flipped in turn: the conversion keeps nothing the faster inflater gave
// past zlib.
TEST(FastInflate, ConvertsEveryFlippedBitAsZlibAlone) {
    ScopedTempDir inputs;
    const Bytes stream = gzipRecording(inputs.path);
    const std::filesystem::path path = inputs.path / "take.giz";
    auto work = std::make_unique<ReaderWork>();

    int astray = 0;
    for (std::size_t bit = 0; bit < 8 * 64; bit += 3) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " of the deflate data flipped");
        writeFile(path, flipped(stream, bit));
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

// A batch on several threads, recordings the faster inflater goes astray
// on among intact ones: each recording's outputs and messages are those
// of a single run with zlib alone, in the order of the command line.
TEST(FastInflate, BatchConvertsAsSingleRunsWithZlibAlone) {
    if (!fastInflaterAvailable())
        GTEST_SKIP() << "this build or system inflates with zlib alone";
    ScopedTempDir dir;
    const Bytes stream = gzipRecording(dir.path);
    auto work = std::make_unique<ReaderWork>();
    std::vector<std::string> args = {"--no-sync", "-j", "3", "-d", "out"};
    std::vector<std::string> stems;
    for (std::size_t bit = 0; bit < 8 * 64 && stems.size() < 6; bit++) {
        std::string stem = "r" + std::to_string(bit);
        writeFile(dir.path / (stem + ".giz"), flipped(stream, bit));
        if (!fasterGoesAstray(dir.path / (stem + ".giz"), *work))
            continue;
        stems.push_back(stem);
        writeFile(dir.path / ("intact" + stem + ".giz"), stream);
        stems.push_back("intact" + stem);
    }
    ASSERT_EQ(stems.size(), 6u);
    for (const std::string& stem : stems)
        args.push_back((dir.path / (stem + ".giz")).string());
    std::filesystem::create_directory(dir.path / "out");
    ToolRun batch = runTool(dir.path, args);

    std::string said;
    int status = 0;
    DirectoryContent outputs;
    for (const std::string& stem : stems) {
        Outcome single = convertHere(dir.path / (stem + ".giz"), false);
        said += single.messages;
        status = std::max(status, single.status);
        for (const auto& [name, bytes] : single.files)
            outputs[stem + name.substr(name.find('.'))] = bytes;
    }
    EXPECT_EQ(batch.status, status);
    // the batch's last line gives its counts
    ASSERT_FALSE(batch.errors.empty());
    std::size_t counts = batch.errors.rfind('\n', batch.errors.size() - 2);
    EXPECT_EQ(batch.errors.substr(0, counts == std::string::npos ? 0 : counts + 1), said);
    EXPECT_TRUE(readDirectory(dir.path / "out") == outputs);
}

#ifndef _WIN32
// The file the process loaded a library from (its soname's target), as
// /proc/self/maps tells it.
std::string loadedFrom(const std::string& soname) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::size_t at = line.find('/');
        if (at != std::string::npos && line.find(soname, at) != std::string::npos)
            return line.substr(at);
    }
    return "";
}

// A system without the library, as a tarball's binary may meet one: the
// file the loader finds is empty, so the run inflates with zlib alone and
// gives what a run with the library gives, on intact and damaged data.
TEST(FastInflate, SystemWithoutTheLibraryConvertsWithZlibAlone) {
    if (!fastInflaterAvailable())
        GTEST_SKIP() << "this build or system inflates with zlib alone";
    const std::string library = loadedFrom("/libisal.so.2");
    ASSERT_FALSE(library.empty());
    std::string problem = mountProblem("mount --bind /dev/null \"" + library + "\"");
    if (!problem.empty())
        GTEST_SKIP() << "cannot hide the library: " << problem;
    ScopedTempDir dir;
    const Bytes stream = gzipRecording(dir.path);
    writeFile(dir.path / "intact.giz", stream);
    auto work = std::make_unique<ReaderWork>();
    std::size_t bit = 0;
    do
        writeFile(dir.path / "damaged.giz", flipped(stream, bit++));
    while (!fasterGoesAstray(dir.path / "damaged.giz", *work) && bit < 8 * 64);

    // the loader tells what it found and started
    const std::string hide =
        "mount --bind /dev/null \"" + library + "\" || exit 99; LD_DEBUG=libs LD_DEBUG_OUTPUT=loader \"$@\"";
    for (const char* name : {"intact", "damaged"}) {
        SCOPED_TRACE(name);
        std::string recording = std::string(name) + ".giz";
        ToolRun loaded = runTool(dir.path, {"--no-sync", "-o", std::string(name) + "-loaded", recording});
        ToolRun hidden = runTool(dir.path, {"--no-sync", "-o", std::string(name) + "-hidden", recording},
                                 through("unshare -m sh -c '" + hide + "' sh"));
        EXPECT_EQ(hidden.status, loaded.status);
        EXPECT_EQ(hidden.errors, loaded.errors);
        for (const char* extension : {".gmv", ".gst", ".srm"}) {
            std::filesystem::path made = dir.path / (std::string(name) + "-hidden" + extension);
            std::filesystem::path expected = dir.path / (std::string(name) + "-loaded" + extension);
            ASSERT_EQ(std::filesystem::exists(made), std::filesystem::exists(expected)) << extension;
            EXPECT_TRUE(!std::filesystem::exists(made) || readFile(made) == readFile(expected)) << extension;
        }
    }
    std::string told;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().filename().string().rfind("loader.", 0) == 0) {
            Bytes bytes = readFile(entry.path());
            told.append(bytes.begin(), bytes.end());
        }
    EXPECT_NE(told.find("find library=libisal.so.2"), std::string::npos) << "the run looked for the library";
    EXPECT_FALSE(std::regex_search(told, std::regex("calling init: [^\n]*libisal"))) << "and did not start it";
}
#endif

} // namespace
