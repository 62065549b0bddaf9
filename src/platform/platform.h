// What differs between POSIX systems and Windows, behind a few functions:
// files named by UTF-8 paths, exclusive creation, links and renames,
// syncing, a directory lock, and the signals that end a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

// Results that are an int are 0 for success or an errno value.

// A UTF-8 name as the file system's own path.
std::filesystem::path nativePath(const std::string& name);

#ifdef _WIN32
// The UTF-16 arguments Windows hands to wmain, as UTF-8.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif

// Opens a recording for zlib's gzip reading, by a UTF-8 name; null with
// errno set when it cannot (EISDIR for a directory where the system will
// not open one).
gzFile openGzip(const std::string& path);

// What girconv prints goes out byte for byte, without newline translation.
void useBinaryStandardStreams();

// Puts one byte into the stream's buffer without taking its lock: only one
// thread writes a stream here.
inline int putByteUnlocked(int byte, std::FILE* stream) {
#ifdef _WIN32
    return _putc_nolock(byte, stream);
#else
    return putc_unlocked(byte, stream);
#endif
}

// The directory a path names a file in: "." for a bare name.
std::string directoryOf(const std::string& path);
// The name of the file itself, without its directory.
std::string fileNameOf(const std::string& path);

// Creates path + ".girconv-XXXXXXXX" + suffix, where X is random, that
// did not exist before (never following a link), and opens it for update.
// The name goes into name (size bytes); null when nothing was created.
std::FILE* createTemporary(const std::string& path, const char* suffix, char* name, std::size_t size, int& error);

int seekFile(std::FILE* stream, int64_t offset, int origin);
int64_t tellFile(std::FILE* stream);
// Sets the length of the file open as stream, whose buffer must be empty.
int truncateFile(std::FILE* stream, uint64_t length);

// Waits until the file's data is on the disk.
int syncFile(const char* path);
// Waits until the directory's entries are on the disk; nothing to do on
// Windows, which has no handle for that.
int syncDirectory(const std::string& directory);

// Renames from over to, replacing to.
int renameFile(const char* from, const std::string& to);
int removeFile(const char* path);

// Keeps the file at path under a second name, path + ".girconv-XXXXXXXX" +
// suffix, put into name: a hard link, or where there can be none, the file
// itself, moved (moved is then true). ENOENT when there is no file at path.
int keepAside(const std::string& path, const char* suffix, char* name, std::size_t size, bool& moved);

// In a sticky directory such as /tmp only the owner of a file, or of the
// directory, may replace it: true when this process may not.
bool stickyForbids(const std::string& path, const std::string& directory);

// An exclusive advisory lock on a directory, held until unlocked or the
// process ends. Where the file system cannot lock, holds nothing.
struct DirectoryLock {
    intptr_t handle = -1;
};
void lockDirectory(const std::string& directory, DirectoryLock& lock);
void unlockDirectory(DirectoryLock& lock);

// Runs cleanup when a signal that would end the process arrives (HUP, INT,
// QUIT, TERM, ALRM, USR1, USR2, VTALRM, PROF, XCPU; on Windows Ctrl+C and
// the console closing), then lets it end the process as it would have.
// SIGPIPE and SIGXFSZ are ignored, so writes fail with EPIPE or EFBIG
// instead. cleanup must be async-signal-safe. restoreSignals puts back what
// was there before.
void catchSignals(void (*cleanup)());
void restoreSignals();

// --info, --help and --version end by SIGPIPE when their reader has gone,
// whatever the parent left; a batch ignores it throughout, between its
// conversions too. Nothing to do on Windows, which has no such signal.
void endOnClosedPipe();
void ignoreClosedPipe();

// True when the stream is a terminal (a console on Windows).
bool isTerminal(std::FILE* stream);

// Which file a path leads to, through any link: equal for two paths of
// one file.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
// False when nothing can be found at path.
bool identifyFile(const std::string& path, FileIdentity& identity);

// A name as the file system compares names: Windows ignores case.
std::string comparableName(const std::string& name);

// Between hold and release those signals wait; one that arrived meanwhile
// takes effect at release.
void holdSignals();
void releaseSignals();
