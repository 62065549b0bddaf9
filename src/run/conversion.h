// The conversion run: a GIR recording in, output.gmv (and output.gst,
// output.srm when the recording carries them) out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gir/gir_reader.h"
#include "gmv/movie_writer.h"
#include "output/output_set.h"
#include "report/message_log.h"
#include "run/settings.h"

// What one thread converts with, made once by newConversionWork and reused
// from recording to recording, so that a batch allocates nothing per
// recording: the reader's work (the pad table, the blocks' buffers, the
// file), the movie's buffer and the block of frames between them.
struct ConversionWork {
    ReaderWork reader;
    alignas(4096) char movieBuffer[MOVIE_BUFFER_SIZE];
    // Half a page off the buffers the frames are copied from and into: a
    // copy whose source and destination share their address bits below
    // 4 KiB stalls on false dependencies between its stores and loads.
    alignas(4096) uint8_t framesOffset[2048];
    uint8_t frames[FRAME_BLOCK_BYTES];
};

// Returns a new work whose buffers are not cleared, so that a recording
// touches only the pages it uses.
std::unique_ptr<ConversionWork> newConversionWork();

// The frame loop of a conversion and of --info: reads the open recording
// to its end a block at a time through work, and hands each block to
// writer, which without a file keeps nothing. The block that ends the
// recording holds its last frames, and nothing after them is written.
// Returns nothing; stops early when writer.error is set.
void moveFrames(ConversionWork& work, RecordingReader& reader, uint32_t frameCount, MovieWriter& writer);

// The directory exists; false after one message.
bool checkDirectory(const std::string& directory, MessageLog& log);

// A batch's check, which compared every output with every other before the
// first conversion, held against one recording's outputs as its
// conversion resolves them: true when those that a link leads somewhere
// still go where no other recording's output goes and replace no other
// recording; false after a message.
using BatchCheck = std::function<bool(const OutputSet& set, MessageLog& log)>;

// Converts settings.recording into the temporary files of set, begun here
// in directories, reading and writing through work, and leaves reader
// closed, telling how the frames ended: all is written and closed (in a
// batch, each new file that is to replace one has its grants, see
// prepareReplacing), nothing is synced or replaced. batch: the batch's check, or null for a single
// run, whose outputs are compared with one another here. The set must be
// watched (watchOutputSets). False after a message, with nothing left
// behind and the system's reason, where there is one, in set.error.
bool prepareConversion(const ConversionSettings& settings, const BatchCheck* batch, OutputDirectories& directories,
                       OutputSet& set, RecordingReader& reader, ConversionWork& work, MessageLog& log);

// Once a recording's outputs are in place: warns, and returns true, when
// its frames were short or damaged.
bool warnAboutFrames(const std::string& recording, const RecordingReader& reader, MessageLog& log);

// With -v, once a recording's outputs are in place: tells the movie's name,
// its frames and the files beside it.
void tellConverted(const std::string& recording, const OutputSet& set, const RecordingReader& reader, MessageLog& log);
