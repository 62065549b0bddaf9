// girconv --info: what a recording (or a GMV movie) holds, read through the
// conversion's own reader, as "key: value" lines on standard output.
#pragma once

#include <span>
#include <string>

// True, after a message, when path is standard input and that is a
// terminal: a recording is never typed, and a run would wait in silence
// for bytes that do not come.
bool refusesTerminalInput(const std::string& path);

// Reads the recording at path, writes nothing, and prints its description.
// Returns 0 when the conversion would accept it, else 1 after the message
// the conversion would give. A GMV movie, told by its bytes, is described
// instead of refused: 0 unless it ends inside its header or cannot be read.
int printRecordingInfo(const std::string& path);

// The same for each recording: one alone prints exactly its lines; several
// print a block each, headed "recording: NAME" ("movie: NAME" for a movie)
// and separated by a blank line (nothing for one rejected). Returns 1 when
// any was rejected.
int printRecordingsInfo(std::span<const char* const> paths);
