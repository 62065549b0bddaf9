// The POSIX and Windows sides of the platform functions; see platform.h.
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

uint32_t randomWord() {
    static uint32_t counter = 0;
    counter++;
    try {
        static std::random_device device;
        return device() ^ counter;
    } catch (...) {
        // no source of randomness: names still differ from try to try
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        return uint32_t(ticks) * 2654435761u ^ counter;
    }
}

std::FILE* streamOn(int descriptor) {
#ifdef _WIN32
    return _fdopen(descriptor, "w+b");
#else
    return fdopen(descriptor, "w+b");
#endif
}

void closeDescriptor(int descriptor) {
#ifdef _WIN32
    (void)_close(descriptor);
#else
    (void)close(descriptor);
#endif
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    if (text.empty())
        return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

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

int lastError() {
    return errnoOf(GetLastError());
}
#endif

} // namespace

std::filesystem::path nativePath(const std::string& name) {
#ifdef _WIN32
    return std::filesystem::path(widen(name));
#else
    return std::filesystem::path(name);
#endif
}

#ifdef _WIN32
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        const wchar_t* wide = argv[i];
        int length = int(std::wcslen(wide));
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
        std::string text(std::size_t(size > 0 ? size : 0), '\0');
        if (size > 0)
            (void)WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
        args.push_back(text);
    }
    return args;
}
#endif

gzFile openGzip(const std::string& path) {
#ifdef _WIN32
    gzFile file = gzopen_w(widen(path).c_str(), "rb");
    // Windows refuses to open a directory (EACCES) where POSIX systems open
    // it and fail the read: say what they say
    std::error_code failure;
    if (file == nullptr && errno == EACCES && std::filesystem::is_directory(nativePath(path), failure))
        errno = EISDIR;
    return file;
#else
    return gzopen(path.c_str(), "rb");
#endif
}

void useBinaryStandardStreams() {
#ifdef _WIN32
    (void)_setmode(_fileno(stderr), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
}

std::string directoryOf(const std::string& path) {
#ifdef _WIN32
    std::size_t end = path.find_last_of("/\\");
    if (end == std::string::npos && path.size() >= 2 && path[1] == ':')
        return path.substr(0, 2);
#else
    std::size_t end = path.find_last_of('/');
#endif
    if (end == std::string::npos)
        return ".";
    return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

std::string fileNameOf(const std::string& path) {
#ifdef _WIN32
    std::size_t end = path.find_last_of("/\\");
    if (end == std::string::npos && path.size() >= 2 && path[1] == ':')
        end = 1;
#else
    std::size_t end = path.find_last_of('/');
#endif
    return end == std::string::npos ? path : path.substr(end + 1);
}

namespace {

// Tries for a name that is free, as often as a run could meet one taken.
constexpr int NAME_ATTEMPTS = 100;

// path + ".girconv-XXXXXXXX" + suffix into name, X random; false when it
// does not fit.
bool temporaryName(const std::string& path, const char* suffix, char* name, std::size_t size) {
    int length = std::snprintf(name, size, "%s.girconv-%08x%s", path.c_str(), unsigned(randomWord()), suffix);
    return length >= 0 && std::size_t(length) < size;
}

// A second name for an existing file; EEXIST when link is taken.
int linkFile(const std::string& existing, const std::string& link) {
#ifdef _WIN32
    return CreateHardLinkW(widen(link).c_str(), widen(existing).c_str(), nullptr) ? 0 : lastError();
#else
    return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
#endif
}

} // namespace

std::FILE* createTemporary(const std::string& path, const char* suffix, char* name, std::size_t size, int& error) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        if (!temporaryName(path, suffix, name, size)) {
            error = ENAMETOOLONG;
            break;
        }
#ifdef _WIN32
        // shared for deletion, so that a console handler can remove it while
        // the run still has it open
        HANDLE handle = CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = lastError();
            if (error == EEXIST)
                continue;
            break;
        }
        int descriptor = _open_osfhandle(intptr_t(handle), _O_RDWR | _O_BINARY);
        if (descriptor < 0) {
            error = EMFILE;
            (void)CloseHandle(handle);
            (void)removeFile(name);
            break;
        }
#else
        // O_EXCL also refuses a symbolic link planted under the name
        int descriptor = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            error = errno;
            if (error == EEXIST)
                continue;
            break;
        }
#endif
        std::FILE* stream = streamOn(descriptor);
        if (stream != nullptr) {
            error = 0;
            return stream;
        }
        error = errno != 0 ? errno : ENOMEM;
        closeDescriptor(descriptor);
        (void)removeFile(name);
        break;
    }
    if (size > 0)
        name[0] = '\0';
    return nullptr;
}

int seekFile(std::FILE* stream, int64_t offset, int origin) {
#ifdef _WIN32
    return _fseeki64(stream, offset, origin);
#else
    return fseeko(stream, off_t(offset), origin);
#endif
}

int64_t tellFile(std::FILE* stream) {
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return int64_t(ftello(stream));
#endif
}

int truncateFile(std::FILE* stream, uint64_t length) {
#ifdef _WIN32
    return _chsize_s(_fileno(stream), int64_t(length));
#else
    return ftruncate(fileno(stream), off_t(length)) == 0 ? 0 : errno;
#endif
}

int syncFile(const char* path) {
#ifdef _WIN32
    HANDLE handle =
        CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    int error = FlushFileBuffers(handle) ? 0 : lastError();
    (void)CloseHandle(handle);
    return error;
#else
    // any descriptor of the file will do: fsync writes out the file, not
    // what was written through the descriptor
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    int error = fsync(descriptor) == 0 ? 0 : errno;
    (void)close(descriptor);
    return error;
#endif
}

int syncDirectory(const std::string& directory) {
#ifdef _WIN32
    (void)directory;
    return 0;
#else
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    int error = fsync(descriptor) == 0 ? 0 : errno;
    (void)close(descriptor);
    // some file systems cannot sync a directory, and need not
    return error == EINVAL ? 0 : error;
#endif
}

int renameFile(const char* from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : lastError();
#else
    return std::rename(from, to.c_str()) == 0 ? 0 : errno;
#endif
}

int removeFile(const char* path) {
#ifdef _WIN32
    return DeleteFileW(widen(path).c_str()) ? 0 : lastError();
#else
    return unlink(path) == 0 ? 0 : errno;
#endif
}

int keepAside(const std::string& path, const char* suffix, char* name, std::size_t size, bool& moved) {
    moved = false;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        if (!temporaryName(path, suffix, name, size))
            return ENAMETOOLONG;
        int error = linkFile(path, name);
        if (error == EEXIST)
            continue;
        if (error == 0 || error == ENOENT)
            return error;
        // no hard links here (or none to this file): the file itself
        // moves aside, onto a name that is free
        std::error_code failure;
        if (std::filesystem::symlink_status(nativePath(name), failure).type() != std::filesystem::file_type::not_found)
            continue;
        error = renameFile(path.c_str(), name);
        moved = error == 0;
        return error;
    }
    return EEXIST;
}

bool stickyForbids(const std::string& path, const std::string& directory) {
#ifdef _WIN32
    (void)path;
    (void)directory;
    return false;
#else
    struct stat folder {};
    struct stat file {};
    if (stat(directory.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || lstat(path.c_str(), &file) != 0)
        return false;
    uid_t user = geteuid();
    return user != 0 && user != file.st_uid && user != folder.st_uid;
#endif
}

void lockDirectory(const std::string& directory, DirectoryLock& lock) {
    lock.handle = -1;
#ifdef _WIN32
    HANDLE handle =
        CreateFileW(widen(directory).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        (void)CloseHandle(handle);
        return;
    }
    lock.handle = intptr_t(handle);
#else
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    int result;
    while ((result = flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        (void)close(descriptor);
        return;
    }
    lock.handle = descriptor;
#endif
}

void unlockDirectory(DirectoryLock& lock) {
    if (lock.handle == -1)
        return;
#ifdef _WIN32
    HANDLE handle = HANDLE(lock.handle);
    OVERLAPPED whole{};
    (void)UnlockFileEx(handle, 0, 1, 0, &whole);
    (void)CloseHandle(handle);
#else
    // closing the last descriptor releases the lock
    (void)close(int(lock.handle));
#endif
    lock.handle = -1;
}

namespace {

void (*volatile signalCleanup)() = nullptr;

#ifdef _WIN32
CRITICAL_SECTION signalGuard;
bool signalGuardReady = false;

// Runs on a thread of its own. The guard stays taken: the process ends.
BOOL WINAPI onConsoleEvent(DWORD) {
    EnterCriticalSection(&signalGuard);
    if (signalCleanup != nullptr)
        signalCleanup();
    return FALSE; // the default handler ends the process
}

void prepareGuard() {
    if (!signalGuardReady)
        InitializeCriticalSection(&signalGuard);
    signalGuardReady = true;
}
#else
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};
constexpr int IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ};

struct SavedSignals {
    bool saved = false;
    struct sigaction ending[std::size(ENDING_SIGNALS)];
    struct sigaction ignored[std::size(IGNORED_SIGNALS)];
    sigset_t heldMask;
};
SavedSignals savedSignals;

sigset_t endingSet() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (int number : ENDING_SIGNALS)
        (void)sigaddset(&set, number);
    return set;
}

// Only the cleanup, sigaction and raise run here, all safe in a handler.
// The signal stays blocked while its handler runs, so the raise takes
// effect, with the default action, as the handler returns.
extern "C" void onSignal(int number) {
    if (signalCleanup != nullptr)
        signalCleanup();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)sigemptyset(&fallback.sa_mask);
    (void)sigaction(number, &fallback, nullptr);
    (void)raise(number);
}
#endif

} // namespace

void catchSignals(void (*cleanup)()) {
    signalCleanup = cleanup;
#ifdef _WIN32
    prepareGuard();
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction caught {};
    caught.sa_handler = onSignal;
    caught.sa_mask = endingSet(); // one cleanup at a time
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++) {
        (void)sigaction(ENDING_SIGNALS[i], nullptr, &savedSignals.ending[i]);
        // a signal ignored by whoever started the run (nohup, a shell's
        // background job) stays ignored
        if (savedSignals.ending[i].sa_handler != SIG_IGN)
            (void)sigaction(ENDING_SIGNALS[i], &caught, nullptr);
    }
    for (std::size_t i = 0; i < std::size(IGNORED_SIGNALS); i++)
        (void)sigaction(IGNORED_SIGNALS[i], &ignore, &savedSignals.ignored[i]);
    savedSignals.saved = true;
#endif
}

void restoreSignals() {
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    if (savedSignals.saved) {
        for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++)
            (void)sigaction(ENDING_SIGNALS[i], &savedSignals.ending[i], nullptr);
        for (std::size_t i = 0; i < std::size(IGNORED_SIGNALS); i++)
            (void)sigaction(IGNORED_SIGNALS[i], &savedSignals.ignored[i], nullptr);
    }
    savedSignals.saved = false;
#endif
    signalCleanup = nullptr;
}

void holdSignals() {
#ifdef _WIN32
    prepareGuard();
    EnterCriticalSection(&signalGuard);
#else
    sigset_t set = endingSet();
    (void)sigprocmask(SIG_BLOCK, &set, &savedSignals.heldMask);
#endif
}

void releaseSignals() {
#ifdef _WIN32
    LeaveCriticalSection(&signalGuard);
#else
    (void)sigprocmask(SIG_SETMASK, &savedSignals.heldMask, nullptr);
#endif
}

void endOnClosedPipe() {
#ifndef _WIN32
    (void)std::signal(SIGPIPE, SIG_DFL);
#endif
}

void ignoreClosedPipe() {
#ifndef _WIN32
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool identifyFile(const std::string& path, FileIdentity& identity) {
#ifdef _WIN32
    // no access asked: a file open elsewhere can still be identified
    HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    bool found = GetFileInformationByHandle(handle, &information) != 0;
    (void)CloseHandle(handle);
    identity.device = information.dwVolumeSerialNumber;
    identity.file = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return found;
#else
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity.device = uint64_t(status.st_dev);
    identity.file = uint64_t(status.st_ino);
    return true;
#endif
}

std::string comparableName(const std::string& name) {
#ifdef _WIN32
    std::string folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return folded;
#else
    return name;
#endif
}
