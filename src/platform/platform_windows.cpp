// The Windows half of the platform functions; see platform.h. Windows has
// no calls relative to a directory handle for these, so names are built
// from the folder's path; files are used by handle once made.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cwchar>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Implements the platform functions over Win32 and the C runtime, converting UTF-8 names to UTF-16
// for each call and Windows error codes to errno values. Two kinds of file travel as intptr_t and
// must not be mixed: input files are C runtime descriptors, while created files and folders are
// Win32 handles. Work on a folder's entries joins its stored path with a name, and its handle
// serves for facts and locking. Operations not offered here answer ENOSYS or ENOTSUP, or do
// nothing. One critical section, shared by the console handler's thread and code that holds
// signals, keeps cleanup out of held stretches.
std::wstring widen(const std::string& text) {
    // A length of zero makes MultiByteToWideChar fail, so empty text is answered before the call.
    if (text.empty())
        return std::wstring();
    // With no buffer the call only measures. The length is passed explicitly, so no terminator is
    // counted: the two bytes of "é" give a size of 1.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

// Several Windows codes share one errno, so a file held open by another process (a sharing
// violation) looks like denied access. A code not listed becomes EIO.
int errnoOf(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return EINVAL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return ENOSYS;
    default:
        return EIO;
    }
}

// Call this straight after the failed call: another Win32 call in between, even a CloseHandle, may
// replace the thread's error code.
int lastError() {
    return errnoOf(GetLastError());
}

std::wstring wideIn(const Folder& folder, const std::string& name) {
    return widen(pathIn(folder.path, name));
}

} // namespace

std::filesystem::path nativePath(const std::string& name) {
    // Built from wide text because a path made from a narrow string is read in the system's code
    // page, not as UTF-8.
    return std::filesystem::path(widen(name));
}

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        const wchar_t* wide = argv[i];
        // The length leaves out the terminator, so the converted string holds none. An empty
        // argument has size 0 and is still added, which keeps the later ones in position.
        int length = int(std::wcslen(wide));
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
        std::string text(std::size_t(size > 0 ? size : 0), '\0');
        if (size > 0)
            (void)WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
        args.push_back(text);
    }
    return args;
}

int openInputFile(const std::string& path, intptr_t& file) {
    int descriptor = -1;
    if (path == STANDARD_INPUT) {
        // text mode would turn the recording's CR LF bytes into LF
        (void)_setmode(_fileno(stdin), _O_BINARY);
        // A duplicate, so that closeInputFile closes this descriptor and leaves stdin itself open.
        descriptor = _dup(_fileno(stdin));
    } else {
        descriptor = _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    }
    if (descriptor < 0) {
        // Saved first, as the directory check below may change errno.
        int error = errno;
        // Windows refuses to open a directory (EACCES) where POSIX systems
        // open it and fail the read: say what they say
        std::error_code failure;
        if (error == EACCES && std::filesystem::is_directory(nativePath(path), failure))
            error = EISDIR;
        return error;
    }
    file = descriptor;
    return 0;
}

// Reads until the buffer is full or the input ends, since a pipe may give less than asked at a
// time. A result of 0 with got below size means the end was reached; after an error, got still
// counts what arrived before it.
int readInputFile(intptr_t file, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        // _read returns an int, so pieces stay at 1 GiB to keep the count positive: a request for
        // 2.5 GiB asks for 1, 1 and then 0.5.
        unsigned piece = unsigned(std::min<std::size_t>(size - got, 1u << 30));
        int count = _read(int(file), static_cast<char*>(buffer) + got, piece);
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        got += std::size_t(count);
    }
    return 0;
}

// Windows has no kernel copy between two open files: recordings' blocks
// are read through memory.
int copyableInputSize(intptr_t, uint64_t&) {
    return ENOSYS;
}

int seekInputFile(intptr_t, uint64_t) {
    return ENOSYS;
}

int copyFromInputFile(intptr_t, uint64_t, intptr_t, std::size_t, uint8_t*, std::size_t& copied) {
    copied = 0;
    return ENOSYS;
}

int closeInputFile(intptr_t file) {
    return _close(int(file)) == 0 ? 0 : errno;
}

void useBinaryStandardStreams() {
    (void)_setmode(_fileno(stderr), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

std::size_t lastSeparator(const std::string& path) {
    std::size_t end = path.find_last_of("/\\");
    // A drive prefix ends the folder part when no slash does: "C:take.gir" gives 1, so the name
    // starts at 2, while "C:\x\y" gives 4 by the search above.
    if (end == std::string::npos && path.size() >= 2 && path[1] == ':')
        return 1;
    return end;
}

bool isAbsolutePath(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() >= 2 && path[1] == ':');
}

namespace {

// WriteFile takes at most a DWORD's count at once.
constexpr std::size_t LARGEST_WRITE = std::size_t{1} << 30;

// Writes all of bytes at the file's position, or at *offset when one is
// given (which moves the position past it).
int writeAll(HANDLE file, const uint64_t* offset, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0) {
        DWORD count = 0;
        // The 64-bit offset is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
        // Without an offset the structure is not passed and the file's own position is used.
        OVERLAPPED position{};
        position.Offset = DWORD(at);
        position.OffsetHigh = DWORD(at >> 32);
        if (!WriteFile(file, next, DWORD(std::min(size, LARGEST_WRITE)), &count,
                       offset != nullptr ? &position : nullptr))
            return lastError();
        // A success that wrote nothing would repeat forever.
        if (count == 0)
            return EIO;
        next += count;
        at += count;
        size -= count;
    }
    return 0;
}

} // namespace

int writeFileAt(intptr_t file, uint64_t offset, const void* bytes, std::size_t size) {
    return writeAll(HANDLE(file), &offset, bytes, size);
}

// The tail lands directly after the data because the first write leaves the position there. It is
// not tried after an error, and a part of size 0 never has its pointer read.
int writeFileParts(intptr_t file, const void* data, std::size_t size, const void* tail, std::size_t tailSize) {
    int error = writeAll(HANDLE(file), nullptr, data, size);
    return error != 0 ? error : writeAll(HANDLE(file), nullptr, tail, tailSize);
}

int openFolder(const std::string& path, Folder& folder) {
    // Frees the handle from an earlier opening, so folder must hold either -1 or a handle it owns.
    closeFolder(folder);
    folder.path = path;
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Read access is asked
    // because LockFileEx in lockFolder needs it.
    HANDLE handle =
        CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    folder.handle = intptr_t(handle);
    folder.readable = true;
    return 0;
}

int openFolderIn(const Folder& /*base*/, const std::string& /*relative*/, const std::string& path, Folder& folder) {
    return openFolder(path, folder);
}

// The handle value -1 means closed, which makes a second call harmless. The path is kept.
void closeFolder(Folder& folder) {
    if (folder.handle != -1)
        (void)CloseHandle(HANDLE(folder.handle));
    folder.handle = -1;
    folder.readable = false;
}

namespace {

// Since 1601, which is all a comparison needs.
int64_t nanosecondsOf(FILETIME time) {
    return int64_t(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime) * 100;
}

// Leaves facts.type to the caller, and changes nothing when the query fails. Device and inode
// together identify a file, so two names of one hard-linked file give equal pairs.
int factsOf(HANDLE handle, EntryFacts& facts) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information))
        return lastError();
    facts.device = information.dwVolumeSerialNumber;
    facts.inode = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    facts.size = uint64_t(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    facts.modified = nanosecondsOf(information.ftLastWriteTime);
    // The structure has times for creation, last access and last write, but none for a change of
    // metadata.
    facts.changed = nanosecondsOf(information.ftCreationTime);
    return 0;
}

} // namespace

int folderFacts(const Folder& folder, EntryFacts& facts) {
    facts = EntryFacts{};
    facts.type = ENTRY_DIRECTORY;
    return factsOf(HANDLE(folder.handle), facts);
}

int entryFacts(const Folder& folder, const std::string& name, EntryFacts& facts) {
    facts = EntryFacts{};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wideIn(folder, name).c_str(), GetFileExInfoStandard, &data)) {
        int error = lastError();
        // A missing entry is an answer, not a failure: the result is 0 and facts keep their
        // defaults.
        return error == ENOENT ? 0 : error;
    }
    // a link to a file is replaced as a file: links are not followed here
    facts.type = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENTRY_DIRECTORY : ENTRY_REGULAR;
    // a device such as NUL is no file of the folder's
    if (facts.type == ENTRY_REGULAR) {
        HANDLE handle =
            CreateFileW(wideIn(folder, name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // When the file cannot be opened the result is still 0, with the type taken from the
        // attributes and the other facts at their defaults.
        if (handle != INVALID_HANDLE_VALUE) {
            if (GetFileType(handle) != FILE_TYPE_DISK)
                facts.type = ENTRY_OTHER;
            (void)factsOf(handle, facts);
            (void)CloseHandle(handle);
        }
    }
    return 0;
}

int readLinkIn(const Folder&, const std::string&, std::string&) {
    return ENOSYS;
}

int mayFollowLink(const Folder&, const std::string&) {
    return 0;
}

int forEachNameIn(const Folder&, void (*)(const char*, void*), void*) {
    return ENOTSUP;
}

std::size_t longestNameIn(const Folder&) {
    // MAX_PATH is 260, which gives 255, the longest single name NTFS takes.
    return MAX_PATH - 5;
}

int createFileIn(const Folder& folder, const std::string& name, bool, intptr_t& file) {
    // shared for deletion, so that a console handler can remove it while
    // the run still has it open, and the run can rename it
    HANDLE handle = CreateFileW(wideIn(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    file = intptr_t(handle);
    return 0;
}

// Windows has no file without a name.
int createUnnamedFileIn(const Folder&, intptr_t&) {
    return ENOTSUP;
}

int nameFileIn(intptr_t, const Folder&, const std::string&) {
    return ENOTSUP;
}

// Takes a handle from createFileIn; a descriptor from openInputFile belongs to closeInputFile.
void closeFile(intptr_t file) {
    (void)CloseHandle(HANDLE(file));
}

bool takeOwnerAndMode(intptr_t, const Folder&, const std::string&, const EntryFacts&) {
    return true;
}

int openFileFacts(intptr_t, EntryFacts&) {
    return ENOSYS;
}

void giveBackOwnerAndMode(intptr_t, const EntryFacts&) {}

int64_t changeClockNow() {
    return INT64_MIN;
}

void giveNewFileMode(intptr_t, const Folder&) {}

void startSyncingFile(intptr_t) {}

// FlushFileBuffers needs a handle with write access, which createFileIn asks for.
int syncFile(intptr_t file) {
    return FlushFileBuffers(HANDLE(file)) ? 0 : lastError();
}

int syncFileSystemOf(intptr_t) {
    return ENOSYS;
}

int syncFolder(const Folder&, const FolderLock&) {
    return 0;
}

int linkIn(const Folder& folder, const std::string& existing, const std::string& name) {
    // CreateHardLinkW takes the new name first, the reverse of this function's order. It fails
    // when the new name already exists.
    return CreateHardLinkW(wideIn(folder, name).c_str(), wideIn(folder, existing).c_str(), nullptr) ? 0 : lastError();
}

// Replaces a file already named to. Copying is not allowed in the flags, so a move to another
// volume fails with EXDEV instead of turning into a slow copy.
int renameIn(const Folder& folder, const std::string& from, const std::string& to) {
    return MoveFileExW(wideIn(folder, from).c_str(), wideIn(folder, to).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? 0
               : lastError();
}

int exchangeIn(const Folder&, const std::string&, const std::string&) {
    return ENOSYS;
}

int removeIn(const Folder& folder, const std::string& name) {
    return DeleteFileW(wideIn(folder, name).c_str()) ? 0 : lastError();
}

// Needs only the full path; the handle and the bare name are ignored, and so is a failure.
void removeInQuietly(intptr_t, const char*, const char* path) {
    (void)DeleteFileW(widen(path).c_str());
}

int replaceForbidden(const EntryFacts&, const EntryFacts&) {
    return 0;
}

int lockFolder(const Folder& folder, FolderLock& lock) {
    // The zeroed structure means offset 0, and the call locks one byte there without waiting.
    // unlockFolder must name the same range.
    OVERLAPPED whole{};
    if (LockFileEx(HANDLE(folder.handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        lock.folder = folder.handle;
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        // Someone else holds the lock, which callers can tell from NO_LOCK_HERE, where locking
        // does not work at all.
        return LOCK_BUSY;
    // a file system, or a handle to a directory, that cannot be locked
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return NO_LOCK_HERE;
    default:
        return lastError();
    }
}

bool needsLockFile(const Folder&) {
    return false;
}

int lockFolderByFile(const Folder&, FolderLock&) {
    return NO_LOCK_HERE;
}

// Call before closeFolder: the lock holds a copy of the folder's handle, not a handle of its own.
// A value of -1 means nothing is locked.
void unlockFolder(FolderLock& lock) {
    if (lock.folder == -1)
        return;
    OVERLAPPED whole{};
    (void)UnlockFileEx(HANDLE(lock.folder), 0, 1, 0, &whole);
    lock = FolderLock{};
}

namespace {

// Set by catchSignals and read on the console handler's thread; null means there is nothing to
// clean up.
void (*volatile signalCleanup)() = nullptr;
CRITICAL_SECTION signalGuard;
bool signalGuardReady = false;

// Runs on a thread of its own. The guard stays taken: the process ends.
BOOL WINAPI onConsoleEvent(DWORD) {
    // Waits while another thread is between holdSignals and releaseSignals, so cleanup never runs
    // in the middle of a held stretch.
    EnterCriticalSection(&signalGuard);
    if (signalCleanup != nullptr)
        signalCleanup();
    return FALSE; // the default handler ends the process
}

// The guard must be initialized once, before its first use. The flag is a plain bool, so the first
// call has to finish before another thread can make one.
void prepareGuard() {
    if (!signalGuardReady)
        InitializeCriticalSection(&signalGuard);
    signalGuardReady = true;
}

} // namespace

void catchSignals(void (*cleanup)()) {
    // Cleanup and guard come before the registration, because an event may arrive as soon as the
    // handler is known.
    signalCleanup = cleanup;
    prepareGuard();
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// A critical section may be entered again by its own thread: holds nest.
void holdSignals() {
    prepareGuard();
    EnterCriticalSection(&signalGuard);
}

// Must be called by the thread that held, once per hold: after two holds, the handler gets in only
// at the second release.
void releaseSignals() {
    LeaveCriticalSection(&signalGuard);
}

// The console handler runs on a thread of its own; no thread blocks it.
void blockSignalsInThisThread() {}

// the C library's own limit for descriptors
std::size_t openFileLimit() {
    return std::size_t(_getmaxstdio());
}

void reserveFileHandles(std::size_t) {}

unsigned usableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        // Each step clears the lowest set bit, so the loop runs once per processor: 1011 becomes
        // 1010, 1000, then 0, giving 3.
        for (; process != 0; process &= process - 1)
            count++;
    }
    // A failed query or an empty mask still gives one processor.
    return count > 0 ? count : 1;
}

// Windows has no SIGPIPE: writing to a closed pipe simply fails, so neither this nor
// ignoreWriteSignals has anything to set.
void endOnClosedPipe() {}

void ignoreWriteSignals() {}

bool isUnmatchedWildcard(const std::string& name) {
    // the '?' of a \\?\ path's prefix is no wildcard
    bool prefixed = name.rfind("\\\\?\\", 0) == 0 || name.rfind("//?/", 0) == 0;
    return name.find_first_of("*?", prefixed ? 4 : 0) != std::string::npos;
}

// _isatty holds every character device a terminal, NUL too: only a console
// is one a user types into or watches.
bool isTerminal(std::FILE* stream) {
    return isConsole(stream);
}

std::size_t terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO console{};
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &console))
        return 0;
    return std::size_t(console.srWindow.Right - console.srWindow.Left + 1);
}

// Unlike entryFacts, a missing path is an error here (ENOENT), and a link is followed to what it
// names.
int pathFacts(const std::string& path, EntryFacts& facts) {
    facts = EntryFacts{};
    // no access asked: a file open elsewhere can still be looked at
    HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    BY_HANDLE_FILE_INFORMATION information{};
    // The error is fetched before GetFileType, which may replace the thread's error code.
    int error = GetFileInformationByHandle(handle, &information) ? 0 : lastError();
    facts.type = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENTRY_DIRECTORY
                 : GetFileType(handle) == FILE_TYPE_DISK                        ? ENTRY_REGULAR
                                                                                : ENTRY_OTHER;
    if (error == 0)
        error = factsOf(handle, facts);
    (void)CloseHandle(handle);
    return error;
}

// As NTFS compares names: each UTF-16 unit in upper case, by the system's
// own table, whatever the user's language.
std::string foldCase(const std::string& name) {
    // Both "a.gmv" and "A.gmv" come out as "A.GMV", so equal results mean one file where case is
    // folded. If the mapping fails, the name is returned as it was.
    std::wstring wide = widen(name);
    if (wide.empty())
        return name;
    int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                             nullptr, 0);
    std::wstring upper(std::size_t(size > 0 ? size : 0), L'\0');
    if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()), upper.data(),
                                   size, nullptr, nullptr, 0) != size)
        return name;
    int length = WideCharToMultiByte(CP_UTF8, 0, upper.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        (void)WideCharToMultiByte(CP_UTF8, 0, upper.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// Gives false, leaving identity alone, when standard input's handle has no such information. The
// numbers are those factsOf reads as device and inode, so they can be compared.
bool identifyStandardInput(FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(GetStdHandle(STD_INPUT_HANDLE), &information) == 0)
        return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.file = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}

// Stricter than isTerminal: _isatty also accepts other character devices such as NUL, while a
// console mode exists only for a real console.
bool isConsole(std::FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// WriteConsoleW takes UTF-16, so the text shows correctly whatever the console's code page. On
// failure the reason is left in errno, and earlier pieces may already be on the screen.
bool writeConsole(std::FILE* stream, const std::string& text) {
    // what the stream holds goes first, in its order
    if (std::fflush(stream) != 0)
        return false;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    std::wstring wide = widen(text);
    // in pieces, as old consoles take no more at once, none ending inside a
    // surrogate pair
    constexpr std::size_t piece = 8192;
    for (std::size_t at = 0; at < wide.size();) {
        std::size_t size = std::min(piece, wide.size() - at);
        // Of 10000 units with a high surrogate at index 8191, the first piece takes 8191 and the
        // pair opens the next. The last piece is not shortened, as nothing follows it.
        if (at + size < wide.size() && wide[at + size - 1] >= 0xd800 && wide[at + size - 1] <= 0xdbff)
            size--;
        DWORD written = 0;
        if (WriteConsoleW(console, wide.data() + at, DWORD(size), &written, nullptr) == 0 || written == 0) {
            errno = errnoOf(GetLastError());
            return false;
        }
        // Advances by what was really written, so a short write resumes where it stopped.
        at += written;
    }
    return true;
}
