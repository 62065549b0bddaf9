// What differs between POSIX systems and Windows, behind a few functions:
// files named by UTF-8 paths, files and links relative to a directory held
// open, syncing, a directory lock, and the signals that end a run. The
// POSIX half is platform_posix.cpp, the Windows half platform_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Results that are an int are 0 for success or an errno value.

// A UTF-8 name as the file system's own path.
std::filesystem::path nativePath(const std::string& name);

#ifdef _WIN32
// The UTF-16 arguments Windows hands to wmain, as UTF-8.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);

// Whether stream is a console, which shows text given in UTF-16 whatever
// its code page (a file, a pipe or the NUL device is none).
bool isConsole(std::FILE* stream);
// Writes UTF-8 text to the console that stream is, as UTF-16; false with
// errno set when it cannot.
bool writeConsole(std::FILE* stream, const std::string& text);
#endif

// The name that stands for standard input where a recording is named.
constexpr const char* STANDARD_INPUT = "-";

// A recording's file, read by its handle: opened by a UTF-8 name, or
// STANDARD_INPUT on a handle of its own, in binary mode, so that closing
// the recording leaves standard input open. Results are 0 or an errno value
// (EISDIR for a directory where the system will not open one).
int openInputFile(const std::string& path, intptr_t& file);
// Reads up to size bytes into buffer, got set to the count: fewer than
// size only at the end of the file, or with an error.
int readInputFile(intptr_t file, void* buffer, std::size_t size, std::size_t& got);
int closeInputFile(intptr_t file);
// Where the system copies between files itself (Linux), the size of an
// input file that is a regular one, for copyFromInputFile; ENOSYS for
// anything else and on other systems, whose files are read through memory.
int copyableInputSize(intptr_t file, uint64_t& size);
// Moves the file's position to offset, to read on from there.
int seekInputFile(intptr_t file, uint64_t offset);
// Copies size bytes of the input file from offset to the output file at its
// position, in the kernel where it can, through bounce (size bytes) where
// the file systems will not; copied is fewer than size only where the input
// ends first. The input's position stays.
int copyFromInputFile(intptr_t from, uint64_t offset, intptr_t to, std::size_t size, uint8_t* bounce,
                      std::size_t& copied);

// What girconv prints goes out byte for byte, without newline translation.
void useBinaryStandardStreams();

// Where the last separator of path is, or npos; on Windows the colon of a
// drive ("C:name") counts as one.
std::size_t lastSeparator(const std::string& path);
// The directory a path names a file in: "." for a bare name.
std::string directoryOf(const std::string& path);
// The last part of a path, the name within directoryOf(path); empty when
// the path ends in a separator.
std::string nameOf(const std::string& path);
// name within directory, as a path: the name alone in ".".
std::string pathIn(const std::string& directory, const std::string& name);
// Whether a symbolic link's target is absolute rather than relative to the
// link's directory.
bool isAbsolutePath(const std::string& path);

// Writes all of bytes at offset in file, going on after a short write or
// an interrupted one; the file's position stays on POSIX, and is not to be
// relied on after it on Windows.
int writeFileAt(intptr_t file, uint64_t offset, const void* bytes, std::size_t size);
// Writes data and then tail at the file's position, all of both: in one
// call where the system has one.
int writeFileParts(intptr_t file, const void* data, std::size_t size, const void* tail, std::size_t tailSize);

// A random word for names that must not be guessed or repeated.
uint32_t randomWord();

// A directory held open; the files in it are named relative to it, so that
// the directory may be renamed meanwhile. Where it cannot be opened for
// reading (write and search permission only), it is held for names alone
// and readable is false: it can then neither be locked nor synced itself.
struct Folder {
    intptr_t handle = -1;
    std::string path; // as it was named; Windows builds names from it
    bool readable = false;
};

// What stands under a name; a symbolic link is not followed.
enum EntryType { ENTRY_NONE, ENTRY_REGULAR, ENTRY_DIRECTORY, ENTRY_SYMLINK, ENTRY_OTHER };
struct EntryFacts {
    EntryType type = ENTRY_NONE;
    uint32_t mode = 0; // permission bits, and the sticky bit of a directory
    uint32_t owner = 0;
    uint32_t group = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified = 0; // nanoseconds since the epoch
    int64_t changed = 0;  // the status's change; on Windows the creation
};

int openFolder(const std::string& path, Folder& folder);
// The folder at relative, a path from base (from the current directory
// where base holds nothing), named path for messages: opened from base's
// handle, so that base renamed meanwhile still leads there. Windows has no
// such call: there it is opened by path.
int openFolderIn(const Folder& base, const std::string& relative, const std::string& path, Folder& folder);
void closeFolder(Folder& folder);
// The folder itself; ENTRY_NONE is never the answer.
int folderFacts(const Folder& folder, EntryFacts& facts);
// ENTRY_NONE with 0 when nothing has the name.
int entryFacts(const Folder& folder, const std::string& name, EntryFacts& facts);
int readLinkIn(const Folder& folder, const std::string& name, std::string& target);
// Whether the system lets this process follow the symbolic link name in
// folder (0), or refuses, as Linux does for a link another user planted in
// a sticky world-writable directory (fs.protected_symlinks): the errno it
// gives, EACCES there. The system itself is asked, so every rule it has
// applies; a link whose target is missing may be followed.
int mayFollowLink(const Folder& folder, const std::string& name);
// Calls each(name, context) for every name in folder but "." and "..", in
// the order the system gives them; an errno when it cannot be read, ENOTSUP
// on Windows, where it is never needed.
int forEachNameIn(const Folder& folder, void (*each)(const char* name, void* context), void* context);
// The longest name the folder's file system takes, in bytes.
std::size_t longestNameIn(const Folder& folder);

// Creates name in folder, where nothing may stand under it (not even a
// symbolic link), for reading and writing: privately, readable by this
// user alone (0600 less the umask) until takeOwnerAndMode gives it an
// earlier file's grants, or as a new file, with the mode the system gives
// one (0666 less the umask, or as the folder's default ACL says). EEXIST
// when the name is taken.
int createFileIn(const Folder& folder, const std::string& name, bool privately, intptr_t& file);
// Creates a file in folder that has no name yet, for reading and writing,
// with the mode a new file gets (0666 less the umask, or as the folder's
// default ACL says): no one can open it before nameFileIn gives it a name,
// and it vanishes with its handle.
// ENOTSUP where the system or the folder's file system cannot, and the
// caller then makes a named one.
int createUnnamedFileIn(const Folder& folder, intptr_t& file);
// Gives a file made by createUnnamedFileIn its first name in folder;
// EEXIST when the name is taken, which is left as it was.
int nameFileIn(intptr_t file, const Folder& folder, const std::string& name);
void closeFile(intptr_t file);
// Gives file what the earlier file name in folder, which like tells of,
// grants: its owner and group where this process may, and its access ACL
// (or, where file cannot take it, mode bits that grant no one more); where
// the group cannot be kept, file's own group gets no more than the others
// had. Never set-user-ID or set-group-ID. Nothing to do on Windows. False
// where the ACL could not be read from that very file (it was gone, or
// another stood there), so that file got less than like grants.
bool takeOwnerAndMode(intptr_t file, const Folder& folder, const std::string& name, const EntryFacts& like);
// What the open file is; ENOSYS on Windows, where nothing is granted.
int openFileFacts(intptr_t file, EntryFacts& facts);
// Undoes takeOwnerAndMode on a file whose owner and group were made's:
// those again where this process may, no ACL, readable by this user
// alone. Nothing to do on Windows.
void giveBackOwnerAndMode(intptr_t file, const EntryFacts& made);
// The clock a file's change time is stamped from, read now, in nanoseconds
// since the epoch: whatever changes a file after this reading is stamped
// no earlier. The lowest value where the system tells no such clock
// (Linux alone does; Windows' change time is the creation).
int64_t changeClockNow();
// Whether every change made to a file after the clock read now would give
// it another change time than changed: the grain its file system stamps
// by (guessed from changed's digits, two seconds where it has none below
// the second) has passed since.
bool laterChangesShow(int64_t changed, int64_t now);
// Gives a file made privately that replaces none the mode a new file in
// folder gets: 0666 less the umask, or as the folder's default ACL says
// (private still where that cannot be read); nothing to do on Windows.
void giveNewFileMode(intptr_t file, const Folder& folder);
// Starts writing the file's data to the disk, not waiting; a later
// syncFile then waits less. Nothing where the system cannot.
void startSyncingFile(intptr_t file);
// Waits until the file's data is on the disk.
int syncFile(intptr_t file);
// Waits until everything written to the file system file is on is on the
// disk, and tells whether any writing there failed since file was opened;
// ENOSYS where the system cannot tell (Linux before 5.8, other systems).
int syncFileSystemOf(intptr_t file);
struct FolderLock;
// Waits until the folder's entries are on the disk; a folder that cannot
// be read is synced through its lock file. Nothing to do on Windows,
// which has no handle for that.
int syncFolder(const Folder& folder, const FolderLock& lock);

// A second name for an existing file, never following a link; EEXIST when
// name is taken.
int linkIn(const Folder& folder, const std::string& existing, const std::string& name);
// Renames from over to, replacing to.
int renameIn(const Folder& folder, const std::string& from, const std::string& to);
// Swaps the files named one and other in one step, both of which must
// exist; EINVAL or ENOSYS where the file system or the system cannot.
int exchangeIn(const Folder& folder, const std::string& one, const std::string& other);
int removeIn(const Folder& folder, const std::string& name);
// What a signal handler may call: name in the folder whose handle is
// folder; path is the same file named whole, for Windows.
void removeInQuietly(intptr_t folder, const char* name, const char* path);

// Whether this process may put a file of its own in place of file in
// folder: 0, or the errno the system gives where its own tools could not.
// In a sticky directory such as /tmp only the owner of a file, or of the
// directory, may replace it (EPERM); where Linux protects files there
// (fs.protected_regular), not even root may write another user's file in
// a sticky directory others may write (EACCES), as cp and a shell's
// redirection find.
int replaceForbidden(const EntryFacts& folder, const EntryFacts& file);

// The lock runs writing into one folder take turns by. Where the folder is
// readable it is an exclusive advisory lock on the folder itself
// (lockFolder), which ends with the process. Where someone may write in
// the folder who cannot read it (mode 0333 or 1733), each run also makes
// a lock file in it, LOCK_FILE_NAME (lockFolderByFile): made exclusively,
// empty and readable by its maker alone, so that no one can open, take
// over or remove another's. A name that holds anything else (a link, a
// pipe, a file with data, a directory) is never opened, and never taken
// for a lock. unlockFolder removes the lock file it made, checked by
// identity, and lets the folder's lock go.
//
// Results: 0 when held, LOCK_BUSY when another holds it, NO_LOCK_HERE when
// the file system cannot lock at all, LOCK_FILE_IN_THE_WAY when something
// that is no lock file stands under LOCK_FILE_NAME, or an errno value.
constexpr const char* LOCK_FILE_NAME = ".girconv.lock";
constexpr int NO_LOCK_HERE = -1;
constexpr int LOCK_BUSY = -2;
constexpr int LOCK_FILE_IN_THE_WAY = -3;
struct FolderLock {
    intptr_t folder = -1;     // the folder, locked itself, or -1
    intptr_t file = -1;       // the lock file this run made, or -1
    intptr_t fileFolder = -1; // where the lock file is
};
// Locks the folder itself; never waits.
int lockFolder(const Folder& folder, FolderLock& lock);
// Whether runs into folder also take turns by its lock file.
bool needsLockFile(const Folder& folder);
// Makes the folder's lock file; never waits.
int lockFolderByFile(const Folder& folder, FolderLock& lock);
void unlockFolder(FolderLock& lock);

// Runs cleanup when a signal that would end the process arrives, then lets
// the signal take the action it had before, the default for the tool. The
// signals are all those whose default action ends the process (HUP, INT,
// QUIT, TERM, ALRM, USR1, USR2, VTALRM, PROF, XCPU, IO, PWR, STKFLT, SYS,
// TRAP, ABRT, every real-time signal, and the crash signals SEGV, BUS, ILL
// and FPE), as the system numbers them; on Windows Ctrl+C and the console
// closing. A signal ignored when catching starts stays ignored (SIGPIPE
// and SIGXFSZ are no ending signals here: see ignoreWriteSignals).
// cleanup must be async-signal-safe. Once caught, a signal stays caught
// for the process: with nothing to clean up, the handler only gives the
// signal its earlier action again and raises it.
void catchSignals(void (*cleanup)());

// --info, --help and --version end by SIGPIPE when their reader has gone,
// whatever the parent left. A conversion ignores SIGPIPE and SIGXFSZ
// throughout, between a batch's recordings too, so that a write into a
// closed pipe or past the file size limit fails like any other. Nothing
// to do on Windows, which has no such signals.
void endOnClosedPipe();
void ignoreWriteSignals();

// True when name is a wildcard that matched no file: Windows' start-up code
// expands them and hands one that matches nothing over as typed, and no
// file there can hold '*' or '?'. Always false elsewhere, where the shell
// expands them and those are a name's letters like any other.
bool isUnmatchedWildcard(const std::string& name);

// True when the stream is a terminal (a console on Windows).
bool isTerminal(std::FILE* stream);
// The columns of the terminal the stream is on, as the terminal tells
// them now; 0 when it tells none.
std::size_t terminalColumns(std::FILE* stream);

// What the file at path is, through any link; ENOENT when nothing is there.
int pathFacts(const std::string& path, EntryFacts& facts);

// Which file standard input reads.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
// False when standard input is no file (a pipe on Windows, or closed).
bool identifyStandardInput(FileIdentity& identity);

// A UTF-8 name with every letter in one case, code point by code point, as
// case-insensitive file systems compare names (each has a table of its own:
// FAT a code page, exFAT and NTFS one on the volume); bytes that are no
// UTF-8 stay as they are. POSIX systems take Unicode's tables from
// utf8proc, Windows its own; a build without utf8proc folds ASCII alone.
std::string foldCase(const std::string& name);

// Whether two names, through every link, are one file as their file system
// spells it: each part of their paths the same, or the same but for case
// where that part's directory does not list both spellings as names of its
// own (a directory it cannot read tells nothing, and they count as one).
// foldCase only says which pairs to ask about: the listing decides.
bool spellOneFile(const std::string& first, const std::string& second);

// The processors this process may run on, at least 1.
unsigned usableProcessors();
// The files this process may hold open at once, as far as it can tell.
std::size_t openFileLimit();
// Makes room at once for handles open files in the process's table of
// them, so that threads making files later never wait while it grows;
// nothing where the system keeps no such table.
void reserveFileHandles(std::size_t handles);

// A thread that does not take the ending signals: it blocks them, once, as
// it starts, and holding them is then nothing to do in it. The thread that
// started the run takes them all, but for a fault (SEGV, BUS, ILL, FPE),
// which the thread that made it takes.
void blockSignalsInThisThread();

// Between hold and release those signals wait; one that arrived meanwhile
// takes effect at the outermost release. Holds nest, in each thread: each
// hold needs its release.
void holdSignals();
void releaseSignals();
