// The POSIX half of the platform functions; see platform.h.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifdef GIRCONV_UTF8PROC
#include <utf8proc.h>
#endif

std::filesystem::path nativePath(const std::string& name) {
    return std::filesystem::path(name);
}

int openInputFile(const std::string& path, intptr_t& file) {
    int descriptor =
        path == STANDARD_INPUT ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    file = descriptor;
    return 0;
}

namespace {

// Reads on to size or the end, from the file's position, or from *offset
// where one is given: a pipe gives what it holds.
int readOn(int file, char* buffer, std::size_t size, const uint64_t* offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t count = offset == nullptr ? read(file, buffer + got, size - got)
                                          : pread(file, buffer + got, size - got, off_t(*offset + got));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        got += std::size_t(count);
    }
    return 0;
}

} // namespace

int readInputFile(intptr_t file, void* buffer, std::size_t size, std::size_t& got) {
    return readOn(int(file), static_cast<char*>(buffer), size, nullptr, got);
}

int closeInputFile(intptr_t file) {
    return close(int(file)) == 0 ? 0 : errno;
}

int copyableInputSize(intptr_t file, uint64_t& size) {
#ifdef __linux__
    struct stat status {};
    if (fstat(int(file), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return ENOSYS;
    size = uint64_t(status.st_size);
    return 0;
#else
    (void)file;
    (void)size;
    return ENOSYS;
#endif
}

int seekInputFile(intptr_t file, uint64_t offset) {
    return lseek(int(file), off_t(offset), SEEK_SET) >= 0 ? 0 : errno;
}

namespace {

#ifdef __linux__
// copy_file_range within a file system, sendfile across them. Each refuses
// before it copies; one that copies nothing at all is not trusted to have
// met the end, as some file systems' files copy as empty. Once
// copy_file_range refused, the process asks sendfile first: a batch across
// two file systems would otherwise make a call known to fail for each
// block. Returns false when neither took the files, having copied nothing;
// otherwise sets error, and copied short only where the input ended.
bool copyInKernel(int from, uint64_t offset, int to, std::size_t size, std::size_t& copied, int& error) {
    static std::atomic<bool> rangeRefused{false};
    bool range = !rangeRefused.load();
    error = 0;
    while (copied < size) {
        loff_t at = loff_t(offset + copied);
        ssize_t count =
            range ? copy_file_range(from, &at, to, nullptr, size - copied, 0) : sendfile(to, from, &at, size - copied);
        if (count < 0 && errno == EINTR)
            continue;
        bool refused = count == 0 || (count < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                                    errno == EOPNOTSUPP || errno == EPERM));
        if (refused && copied == 0) {
            if (!range)
                return false;
            if (count < 0)
                rangeRefused.store(true);
            range = false;
            continue;
        }
        if (count <= 0) {
            error = count < 0 ? errno : 0;
            return true;
        }
        copied += std::size_t(count);
    }
    return true;
}
#endif

} // namespace

int copyFromInputFile(intptr_t from, uint64_t offset, intptr_t to, std::size_t size, uint8_t* bounce,
                      std::size_t& copied) {
    copied = 0;
#ifdef __linux__
    int error = 0;
    if (copyInKernel(int(from), offset, int(to), size, copied, error))
        return error;
#endif
    // through memory, where the kernel takes neither
    std::size_t got = 0;
    int failure = readOn(int(from), reinterpret_cast<char*>(bounce), size, &offset, got);
    if (failure == 0)
        failure = writeFileParts(to, bounce, got, nullptr, 0);
    if (failure == 0)
        copied = got;
    return failure;
}

void useBinaryStandardStreams() {}

std::size_t lastSeparator(const std::string& path) {
    return path.find_last_of('/');
}

bool isAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

namespace {

// Writes the parts whole, at *offset or, without one, at the file's
// position, going on after a short write or an interrupted one.
int writeParts(intptr_t file, iovec* parts, int count, const uint64_t* offset) {
    uint64_t at = offset != nullptr ? *offset : 0;
    while (count > 0) {
        // an empty part needs no call of its own
        if (parts->iov_len == 0) {
            parts++;
            count--;
            continue;
        }
        ssize_t written =
            offset != nullptr ? pwritev(int(file), parts, count, off_t(at)) : writev(int(file), parts, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        // a regular file takes at least a byte or says why not
        if (written == 0)
            return EIO;
        at += uint64_t(written);
        for (auto left = std::size_t(written); left > 0;) {
            std::size_t part = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<char*>(parts->iov_base) + part;
            parts->iov_len -= part;
            left -= part;
            if (parts->iov_len == 0) {
                parts++;
                count--;
            }
        }
    }
    return 0;
}

} // namespace

int writeFileAt(intptr_t file, uint64_t offset, const void* bytes, std::size_t size) {
    iovec part = {const_cast<void*>(bytes), size};
    return writeParts(file, &part, 1, &offset);
}

int writeFileParts(intptr_t file, const void* data, std::size_t size, const void* tail, std::size_t tailSize) {
    iovec parts[2] = {{const_cast<void*>(data), size}, {const_cast<void*>(tail), tailSize}};
    return writeParts(file, parts, 2, nullptr);
}

namespace {

int folderOf(const Folder& folder) {
    return int(folder.handle);
}

EntryType typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return ENTRY_REGULAR;
    if (S_ISDIR(mode))
        return ENTRY_DIRECTORY;
    if (S_ISLNK(mode))
        return ENTRY_SYMLINK;
    return ENTRY_OTHER;
}

void takeFacts(const struct stat& status, EntryFacts& facts) {
    facts.type = typeOf(status.st_mode);
    facts.mode = uint32_t(status.st_mode & 07777);
    facts.owner = uint32_t(status.st_uid);
    facts.group = uint32_t(status.st_gid);
    facts.device = uint64_t(status.st_dev);
    facts.inode = uint64_t(status.st_ino);
    facts.size = uint64_t(status.st_size);
    facts.modified = int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    facts.changed = int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

} // namespace

int openFolderIn(const Folder& base, const std::string& relative, const std::string& path, Folder& folder) {
    int from = base.handle != -1 ? folderOf(base) : AT_FDCWD;
    closeFolder(folder);
    folder.path = path;
    int descriptor = openat(from, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder.readable = descriptor >= 0;
#ifdef O_PATH
    // write and search permission are enough to make files in it
    if (descriptor < 0 && errno == EACCES)
        descriptor = openat(from, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    if (descriptor < 0)
        return errno;
    folder.handle = descriptor;
    return 0;
}

int openFolder(const std::string& path, Folder& folder) {
    return openFolderIn(Folder{}, path, path, folder);
}

void closeFolder(Folder& folder) {
    if (folder.handle != -1)
        (void)close(folderOf(folder));
    folder.handle = -1;
    folder.readable = false;
}

int folderFacts(const Folder& folder, EntryFacts& facts) {
    struct stat status {};
    if (fstat(folderOf(folder), &status) != 0)
        return errno;
    takeFacts(status, facts);
    return 0;
}

int entryFacts(const Folder& folder, const std::string& name, EntryFacts& facts) {
    struct stat status {};
    facts = EntryFacts{};
    if (fstatat(folderOf(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    takeFacts(status, facts);
    return 0;
}

int readLinkIn(const Folder& folder, const std::string& name, std::string& target) {
    // a link's own size may be 0 (in /proc) or change meanwhile: grow until
    // the target fits
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = readlinkat(folderOf(folder), name.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return errno;
        if (std::size_t(length) < buffer.size()) {
            target.assign(buffer.data(), std::size_t(length));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int mayFollowLink(const Folder& folder, const std::string& name) {
#ifdef O_PATH
    // an O_PATH open follows the link as any open would, checks and all,
    // and touches nothing at its end: no device is opened, no FIFO waited on
    int descriptor = openat(folderOf(folder), name.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)close(descriptor);
        return 0;
    }
    return errno == ENOENT ? 0 : errno;
#else
    // systems without O_PATH protect no links either
    (void)folder;
    (void)name;
    return 0;
#endif
}

int forEachNameIn(const Folder& folder, void (*each)(const char* name, void* context), void* context) {
    if (!folder.readable)
        return EACCES;
    // a handle of its own: closedir closes it
    int descriptor = openat(folderOf(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (listing == nullptr) {
        int error = errno;
        if (descriptor >= 0)
            (void)close(descriptor);
        return error;
    }
    errno = 0;
    for (const struct dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            each(entry->d_name, context);
        errno = 0;
    }
    int error = errno;
    (void)closedir(listing);
    return error;
}

std::size_t longestNameIn(const Folder& folder) {
    long longest = fpathconf(folderOf(folder), _PC_NAME_MAX);
    return longest > 0 ? std::size_t(longest) : std::size_t(NAME_MAX);
}

namespace {

// Who may do what with a file: its access ACL where it has one, else the
// three classes of its mode bits, in one form, so that one rule reads
// both. Entries are kept in the kernel's order (by tag, then id).
enum AclTag : uint16_t {
    TAG_USER_OBJ = 0x01,
    TAG_USER = 0x02,
    TAG_GROUP_OBJ = 0x04,
    TAG_GROUP = 0x08,
    TAG_MASK = 0x10,
    TAG_OTHER = 0x20,
};
struct AclEntry {
    uint16_t tag = 0;
    uint16_t bits = 0; // rwx, as the mode's class bits
    uint32_t id = 0;
};
struct Permissions {
    std::vector<AclEntry> entries;
};

// Grants beyond the mode's three classes: a named user's or group's.
bool isExtended(const Permissions& permissions) {
    return std::any_of(permissions.entries.begin(), permissions.entries.end(), [](const AclEntry& entry) {
        return entry.tag == TAG_USER || entry.tag == TAG_GROUP || entry.tag == TAG_MASK;
    });
}

Permissions fromMode(mode_t mode) {
    return {{{TAG_USER_OBJ, uint16_t((mode >> 6) & 7), 0},
             {TAG_GROUP_OBJ, uint16_t((mode >> 3) & 7), 0},
             {TAG_OTHER, uint16_t(mode & 7), 0}}};
}

#ifdef __linux__
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* DEFAULT_ACL = "system.posix_acl_default";
constexpr std::size_t ACL_HEADER = 4; // the version, 2, little-endian like the rest
constexpr std::size_t ACL_ENTRY = 8;
constexpr uint32_t ACL_VERSION = 2;
constexpr uint32_t ACL_NO_ID = 0xffffffffu; // of the entries that name no one

uint32_t littleEndian(const unsigned char* bytes, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

void putLittleEndian(uint32_t value, int count, std::vector<unsigned char>& bytes) {
    for (int i = 0; i < count; i++)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The ACL stored under name on file: 0 with its entries; ENODATA where it
// has none or its file system keeps none; else why it cannot be read. A
// handle made for names alone (O_PATH) is read through /proc.
int readAcl(int file, const char* name, Permissions& permissions) {
    std::vector<unsigned char> bytes(ACL_HEADER + 32 * ACL_ENTRY);
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    bool byPath = false;
    ssize_t size = -1;
    for (int tries = 0; tries < 8; tries++) {
        size = byPath ? getxattr(path, name, bytes.data(), bytes.size())
                      : fgetxattr(file, name, bytes.data(), bytes.size());
        if (size < 0 && errno == EBADF && !byPath) {
            byPath = true;
            continue;
        }
        // grown since: ask again, with room for what it holds now
        if (size >= 0 || errno != ERANGE)
            break;
        ssize_t needed = byPath ? getxattr(path, name, nullptr, 0) : fgetxattr(file, name, nullptr, 0);
        bytes.resize(std::max(std::size_t(needed > 0 ? needed : 0), bytes.size() * 2));
    }
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP ? ENODATA : errno;
    if (size < ssize_t(ACL_HEADER) || (std::size_t(size) - ACL_HEADER) % ACL_ENTRY != 0 ||
        littleEndian(bytes.data(), 4) != ACL_VERSION)
        return EINVAL;
    permissions.entries.clear();
    for (std::size_t at = ACL_HEADER; at < std::size_t(size); at += ACL_ENTRY)
        permissions.entries.push_back({uint16_t(littleEndian(&bytes[at], 2)), uint16_t(littleEndian(&bytes[at + 2], 2)),
                                       littleEndian(&bytes[at + 4], 4)});
    return permissions.entries.empty() ? ENODATA : 0;
}

int writeAcl(int file, const char* name, const Permissions& permissions) {
    std::vector<unsigned char> bytes;
    putLittleEndian(ACL_VERSION, 4, bytes);
    for (const AclEntry& entry : permissions.entries) {
        putLittleEndian(entry.tag, 2, bytes);
        putLittleEndian(entry.bits, 2, bytes);
        putLittleEndian(entry.tag == TAG_USER || entry.tag == TAG_GROUP ? entry.id : ACL_NO_ID, 4, bytes);
    }
    return fsetxattr(file, name, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

// The access ACL of the file name in folder that like tells of, as
// readAcl gives it. A handle for its name alone opens nothing, but is
// read through /proc; without /proc the file is opened for reading.
int earlierAcl(const Folder& folder, const std::string& name, const EntryFacts& like, Permissions& permissions) {
    int error = EACCES;
    for (int flags : {O_PATH, O_RDONLY | O_NONBLOCK | O_NOCTTY}) {
        int descriptor = openat(folderOf(folder), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            error = errno;
            continue;
        }
        struct stat status {};
        bool same = fstat(descriptor, &status) == 0 && uint64_t(status.st_dev) == like.device &&
                    uint64_t(status.st_ino) == like.inode;
        error = same ? readAcl(descriptor, ACCESS_ACL, permissions) : ESTALE;
        (void)close(descriptor);
        if (error == 0 || error == ENODATA)
            return error;
    }
    return error;
}
#endif

Permissions permissionsOf(int file, mode_t mode) {
    Permissions permissions;
#ifdef __linux__
    if (readAcl(file, ACCESS_ACL, permissions) == 0)
        return permissions;
#else
    (void)file;
#endif
    return fromMode(mode);
}

// For a file whose group is not the earlier one's: its group's members were
// others before, or members of a named group, and get no more than both.
void narrowOwningGroup(Permissions& permissions) {
    uint16_t everyone = 7;
    for (const AclEntry& entry : permissions.entries) {
        if (entry.tag == TAG_OTHER || entry.tag == TAG_GROUP)
            everyone &= entry.bits;
    }
    for (AclEntry& entry : permissions.entries) {
        if (entry.tag == TAG_GROUP_OBJ)
            entry.bits &= everyone;
    }
}

// Mode bits that grant no one more than permissions do: a named user or
// group, once gone, falls to the group or the others, who then get no more
// than the entry they had.
mode_t modeGrantingNoMore(const Permissions& permissions) {
    uint16_t mask = 7;
    for (const AclEntry& entry : permissions.entries) {
        if (entry.tag == TAG_MASK)
            mask = entry.bits;
    }
    uint16_t owner = 0;
    uint16_t group = 0;
    uint16_t other = 0;
    uint16_t namedUsers = 7;
    uint16_t namedGroups = 7;
    for (const AclEntry& entry : permissions.entries) {
        if (entry.tag == TAG_USER_OBJ)
            owner = entry.bits;
        else if (entry.tag == TAG_GROUP_OBJ)
            group = entry.bits & mask;
        else if (entry.tag == TAG_OTHER)
            other = entry.bits;
        else if (entry.tag == TAG_USER)
            namedUsers &= entry.bits & mask;
        else if (entry.tag == TAG_GROUP)
            namedGroups &= entry.bits & mask;
    }
    return mode_t(owner << 6 | (group & namedUsers) << 3 | (other & namedUsers & namedGroups));
}

// Gives file permissions: as its ACL where they need one and the file
// system keeps it, else as mode bits granting no more, with any ACL the
// file was made with (from a default ACL) gone, as a chmod would leave
// its named entries.
void grant(int file, const Permissions& permissions) {
#ifdef __linux__
    if (isExtended(permissions) && writeAcl(file, ACCESS_ACL, permissions) == 0)
        return;
    (void)fremovexattr(file, ACCESS_ACL);
#endif
    (void)fchmod(file, modeGrantingNoMore(permissions));
}

} // namespace

int createFileIn(const Folder& folder, const std::string& name, bool privately, intptr_t& file) {
    // O_EXCL also refuses a symbolic link planted under the name; the
    // kernel takes the umask or the folder's default ACL off the mode
    mode_t mode = privately ? 0600 : 0666;
    int descriptor = openat(folderOf(folder), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0)
        return errno;
#ifdef __EMSCRIPTEN__
    // the web page's files live in its memory, whose umask is 0777 and
    // applies to nothing made there
    (void)fchmod(descriptor, mode);
#endif
    file = descriptor;
    return 0;
}

#if defined(__linux__) && defined(O_TMPFILE)
namespace {

// How an unnamed file gets its name: by its handle, which the kernel
// allows with CAP_DAC_READ_SEARCH (root's, but not always in a container),
// or through /proc, which any user may; the kernel is asked once which
// the process holds. NAMING_NONE: named temporary files instead.
enum Naming { NAMING_BY_HANDLE, NAMING_THROUGH_PROC, NAMING_NONE };

// Whether the process holds capability in its effective set, as the kernel
// says (root in a container may lack it).
bool holdsCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

Naming naming() {
    static const Naming way = [] {
        if (holdsCapability(CAP_DAC_READ_SEARCH))
            return NAMING_BY_HANDLE;
        return access("/proc/self/fd", X_OK) == 0 ? NAMING_THROUGH_PROC : NAMING_NONE;
    }();
    return way;
}

int nameThroughProc(intptr_t file, const Folder& folder, const std::string& name) {
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", int(file));
    return linkat(AT_FDCWD, path, folderOf(folder), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

} // namespace
#endif

int createUnnamedFileIn(const Folder& folder, intptr_t& file) {
#if defined(__linux__) && defined(O_TMPFILE)
    int descriptor = openat(folderOf(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // a file that cannot be named is of no use
    if (descriptor >= 0 && naming() == NAMING_NONE) {
        (void)close(descriptor);
        return ENOTSUP;
    }
    if (descriptor >= 0) {
        file = descriptor;
        return 0;
    }
    // older kernels and file systems without it say so in several ways
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? ENOTSUP : errno;
#else
    (void)folder;
    (void)file;
    return ENOTSUP;
#endif
}

int nameFileIn(intptr_t file, const Folder& folder, const std::string& name) {
#if defined(__linux__) && defined(O_TMPFILE)
    // root without the capability, in a container: /proc may still do, and
    // the handle is not tried again
    static std::atomic<bool> byHandleRefused{false};
    if (naming() == NAMING_THROUGH_PROC || byHandleRefused.load())
        return nameThroughProc(file, folder, name);
    if (linkat(int(file), "", folderOf(folder), name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    byHandleRefused.store(true);
    return nameThroughProc(file, folder, name);
#else
    (void)file;
    (void)folder;
    (void)name;
    return ENOTSUP;
#endif
}

void closeFile(intptr_t file) {
    (void)close(int(file));
}

bool takeOwnerAndMode(intptr_t file, const Folder& folder, const std::string& name, const EntryFacts& like) {
    // Only root may give a file away; anyone may keep a group they are in.
    // The permission bits go over, not set-user-ID and set-group-ID, which
    // a file made by another run should not take on.
    if (fchown(int(file), uid_t(like.owner), gid_t(like.group)) != 0 &&
        fchown(int(file), uid_t(-1), gid_t(like.group)) != 0) {
        // a group the user is not in: the file's own, narrowed below
    }
    struct stat status {};
    bool groupKept = fstat(int(file), &status) == 0 && uint32_t(status.st_gid) == like.group;
    Permissions permissions;
#ifdef __linux__
    int error = earlierAcl(folder, name, like, permissions);
    // an ACL that cannot be read may deny a named user what the others
    // get: the owner's bits alone, then
    if (error != 0)
        permissions = fromMode(like.mode & (error == ENODATA ? 0777 : 0700));
    bool whole = error == 0 || error == ENODATA;
#else
    (void)folder;
    (void)name;
    permissions = fromMode(like.mode & 0777);
    bool whole = true;
#endif
    if (!groupKept)
        narrowOwningGroup(permissions);
    grant(int(file), permissions);
    return whole;
}

int openFileFacts(intptr_t file, EntryFacts& facts) {
    struct stat status {};
    if (fstat(int(file), &status) != 0)
        return errno;
    takeFacts(status, facts);
    return 0;
}

void giveBackOwnerAndMode(intptr_t file, const EntryFacts& made) {
    if (fchown(int(file), uid_t(made.owner), gid_t(made.group)) != 0) {
        // the earlier file's group stays, and 0600 grants it nothing
    }
#ifdef __linux__
    (void)fremovexattr(int(file), ACCESS_ACL);
#endif
    (void)fchmod(int(file), 0600);
}

int64_t changeClockNow() {
    // the coarse clock is the one Linux stamps by; a finer one runs ahead
    // of it by up to a tick, so a change within that tick would not show.
    // Elsewhere the stamping clock is not known, and nothing is trusted.
#if defined(__linux__) && defined(CLOCK_REALTIME_COARSE)
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return INT64_MIN;
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
#else
    return INT64_MIN;
#endif
}

#ifndef __EMSCRIPTEN__
namespace {

// Reading the umask sets it for an instant: it is read as the program
// loads, before main and so before any thread could make a file meanwhile.
mode_t readUmask() {
    mode_t earlier = umask(022);
    (void)umask(earlier);
    return earlier;
}
const mode_t startingUmask = readUmask();

mode_t processUmask() {
    return startingUmask;
}

} // namespace
#endif

void giveNewFileMode(intptr_t file, const Folder& folder) {
#ifdef __EMSCRIPTEN__
    (void)folder;
    (void)fchmod(int(file), 0666);
#else
#ifdef __linux__
    // what the kernel makes of a new file's 0666 under a default ACL: the
    // owner's, the mask's (or the group's) and the others' entries cut to
    // rw-; one that cannot be read leaves the file private
    Permissions inherited;
    int error = readAcl(folderOf(folder), DEFAULT_ACL, inherited);
    if (error != ENODATA) {
        if (error != 0)
            return;
        bool masked = std::any_of(inherited.entries.begin(), inherited.entries.end(),
                                  [](const AclEntry& entry) { return entry.tag == TAG_MASK; });
        for (AclEntry& entry : inherited.entries) {
            if (entry.tag == TAG_USER_OBJ || entry.tag == TAG_OTHER || entry.tag == TAG_MASK ||
                (entry.tag == TAG_GROUP_OBJ && !masked))
                entry.bits &= 6;
        }
        grant(int(file), inherited);
        return;
    }
#else
    (void)folder;
#endif
    (void)fchmod(int(file), 0666 & ~processUmask());
#endif
}

void startSyncingFile(intptr_t file) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    (void)sync_file_range(int(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

int syncFile(intptr_t file) {
    // fsync writes out the file, whatever descriptor wrote to it
    return fsync(int(file)) == 0 ? 0 : errno;
}

int syncFileSystemOf(intptr_t file) {
#ifdef __linux__
    // before 5.8 syncfs says nothing of the writing that failed
    static const bool tells = [] {
        struct utsname system {};
        unsigned major = 0;
        unsigned minor = 0;
        return uname(&system) == 0 && std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    if (!tells)
        return ENOSYS;
    return syncfs(int(file)) == 0 ? 0 : errno;
#else
    (void)file;
    return ENOSYS;
#endif
}

int syncFolder(const Folder& folder, const FolderLock& lock) {
    // a folder that cannot be opened for reading cannot be synced itself;
    // its whole file system can, through the lock file made in it
    if (!folder.readable) {
#ifdef __linux__
        return lock.file == -1 ? EACCES : syncfs(int(lock.file)) == 0 ? 0 : errno;
#else
        (void)lock;
        return EACCES;
#endif
    }
    int error = fsync(folderOf(folder)) == 0 ? 0 : errno;
    // some file systems cannot sync a directory, and need not
    return error == EINVAL ? 0 : error;
}

int linkIn(const Folder& folder, const std::string& existing, const std::string& name) {
    return linkat(folderOf(folder), existing.c_str(), folderOf(folder), name.c_str(), 0) == 0 ? 0 : errno;
}

int renameIn(const Folder& folder, const std::string& from, const std::string& to) {
    return renameat(folderOf(folder), from.c_str(), folderOf(folder), to.c_str()) == 0 ? 0 : errno;
}

int exchangeIn(const Folder& folder, const std::string& one, const std::string& other) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    return renameat2(folderOf(folder), one.c_str(), folderOf(folder), other.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    (void)folder;
    (void)one;
    (void)other;
    return ENOSYS;
#endif
}

int removeIn(const Folder& folder, const std::string& name) {
    return unlinkat(folderOf(folder), name.c_str(), 0) == 0 ? 0 : errno;
}

void removeInQuietly(intptr_t folder, const char* name, const char* /*path*/) {
    (void)unlinkat(int(folder), name, 0);
}

#ifdef __linux__
namespace {

// fs.protected_regular: 0 off, 1 for directories others may write, 2 for
// those a group may write too. Where it cannot be read (no /proc in a
// chroot) the distributions' default, 1, is assumed.
int protectedRegular() {
    static const int level = [] {
        int value = 1;
        std::FILE* setting = std::fopen("/proc/sys/fs/protected_regular", "re");
        if (setting != nullptr) {
            if (std::fscanf(setting, "%d", &value) != 1)
                value = 1;
            (void)std::fclose(setting);
        }
        return value;
    }();
    return level;
}

} // namespace
#endif

int replaceForbidden(const EntryFacts& folder, const EntryFacts& file) {
    if ((folder.mode & S_ISVTX) == 0 || file.type == ENTRY_NONE)
        return 0;
    uint32_t user = uint32_t(geteuid());
    // the rename itself would be refused
    if (user != 0 && user != file.owner && user != folder.owner)
        return EPERM;
#ifdef __linux__
    // what opening the file to write it, as cp does, would meet
    int level = protectedRegular();
    bool shared = (folder.mode & S_IWOTH) != 0 || (level >= 2 && (folder.mode & S_IWGRP) != 0);
    if (file.type == ENTRY_REGULAR && level >= 1 && shared && file.owner != folder.owner && file.owner != user)
        return EACCES;
#endif
    return 0;
}

namespace {

// A lock file as lockFolderByFile makes it: empty, and a plain file.
bool isLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_size == 0;
}

} // namespace

int lockFolder(const Folder& folder, FolderLock& lock) {
    if (!folder.readable)
        return NO_LOCK_HERE;
    if (flock(folderOf(folder), LOCK_EX | LOCK_NB) == 0) {
        lock.folder = folder.handle;
        return 0;
    }
    if (errno == EWOULDBLOCK)
        return LOCK_BUSY;
    // the file system cannot lock
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL)
        return NO_LOCK_HERE;
    return errno;
}

bool needsLockFile(const Folder& folder) {
    struct stat status {};
    if (!folder.readable || fstat(folderOf(folder), &status) != 0)
        return true;
#ifdef __linux__
    // A FUSE file system's inode numbers are its daemon's, and some give
    // each spelling of a name its own: flocks through two spellings of one
    // directory then exclude nothing, where the lock file's name, looked up
    // in the directory, folds as every name there does.
    constexpr decltype(statfs::f_type) FUSE_MAGIC = 0x65735546;
    struct statfs system {};
    if (fstatfs(folderOf(folder), &system) == 0 && system.f_type == FUSE_MAGIC)
        return true;
#endif
    // someone may make files in it who cannot list it, and so lock it
    Permissions permissions = permissionsOf(int(folder.handle), status.st_mode);
    if (isExtended(permissions))
        return true; // a named user's or group's grants meet their other groups'; not worked out here
    auto writesUnlisted = [](uint16_t bits) { return (bits & 2) != 0 && (bits & 4) == 0; };
    return std::any_of(permissions.entries.begin(), permissions.entries.end(),
                       [&](const AclEntry& entry) { return writesUnlisted(entry.bits); });
}

int lockFolderByFile(const Folder& folder, FolderLock& lock) {
    // O_EXCL makes it only where nothing stands, not even a link; what
    // stands there is looked at, never opened
    int descriptor =
        openat(folderOf(folder), LOCK_FILE_NAME, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        lock.file = descriptor;
        lock.fileFolder = folder.handle;
        return 0;
    }
    // fusefat says EPERM for a name another run holds
    int refused = errno;
    if (refused != EEXIST && refused != EPERM)
        return refused;
    struct stat standing {};
    if (fstatat(folderOf(folder), LOCK_FILE_NAME, &standing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return errno;
        return refused == EEXIST ? LOCK_BUSY : refused; // let go meanwhile: try again
    }
    return isLockFile(standing) ? LOCK_BUSY : LOCK_FILE_IN_THE_WAY;
}

void unlockFolder(FolderLock& lock) {
    if (lock.file != -1) {
        // the name is removed only while it is still the file made here
        struct stat held {};
        struct stat named {};
        if (fstat(int(lock.file), &held) == 0 &&
            fstatat(int(lock.fileFolder), LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            (void)unlinkat(int(lock.fileFolder), LOCK_FILE_NAME, 0);
        (void)close(int(lock.file));
    }
    if (lock.folder != -1)
        (void)flock(int(lock.folder), LOCK_UN);
    lock = FolderLock{};
}

namespace {

// Signals whose default action does not end the process, or that a
// conversion ignores (ignoreWriteSignals); every other signal the system
// has is caught.
constexpr int KEPT_SIGNALS[] = {
    SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGPIPE, SIGXFSZ,
#ifdef SIGINFO
    SIGINFO,
#endif
#ifdef SIGTHR
    SIGTHR,
#endif
};
// Raised by the fault itself: returning repeats the fault, which then meets
// the earlier action with the fault's own details.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

#if defined(SIGRTMAX) && !defined(__EMSCRIPTEN__)
int lastSignal() {
    return SIGRTMAX > NSIG - 1 ? NSIG - 1 : SIGRTMAX;
}
#else
int lastSignal() {
    return NSIG - 1;
}
#endif

bool isKept(int number) {
    return std::find(std::begin(KEPT_SIGNALS), std::end(KEPT_SIGNALS), number) != std::end(KEPT_SIGNALS);
}

struct SavedSignals {
    bool saved = false;
    bool caught[NSIG] = {};
    struct sigaction earlier[NSIG];
    sigset_t caughtSet;
};
SavedSignals savedSignals;

// Each thread's holds, and whether it blocks the signals for good.
struct HeldSignals {
    int holds = 0;
    sigset_t mask;
    bool blocked = false;
};
thread_local HeldSignals heldSignals;

// Every ending signal, caught or not yet: blocking one that is ignored
// changes nothing.
sigset_t endingSignals() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (int number = 1; number <= lastSignal(); number++) {
        if (!isKept(number))
            (void)sigaddset(&set, number);
    }
    return set;
}

void (*volatile signalCleanup)() = nullptr;

// Only the cleanup, sigaction and raise run here, all safe in a handler.
// The signal stays blocked while its handler runs, so the raise takes
// effect, with the earlier action, as the handler returns.
extern "C" void onSignal(int number, siginfo_t* info, void* /*context*/) {
    int error = errno; // the code it interrupted may be about to read it
    if (signalCleanup != nullptr)
        signalCleanup();
    (void)sigaction(number, &savedSignals.earlier[number], nullptr);
    bool fault = false;
    for (int each : FAULT_SIGNALS)
        fault = fault || (number == each && info != nullptr && info->si_code > 0);
    if (!fault)
        (void)raise(number);
    errno = error;
}

} // namespace

void catchSignals(void (*cleanup)()) {
    if (savedSignals.saved)
        return;
    signalCleanup = cleanup;
    (void)sigemptyset(&savedSignals.caughtSet);
    struct sigaction caught {};
    caught.sa_sigaction = onSignal;
    caught.sa_flags = SA_SIGINFO;
    caught.sa_mask = endingSignals(); // one cleanup at a time
    int last = lastSignal();
    // one call a signal: the handler goes in and the earlier action comes
    // back in the same call
    for (int number = 1; number <= last; number++) {
        savedSignals.caught[number] = false;
        // signals the C library keeps for itself refuse a handler
        if (isKept(number) || sigaction(number, &caught, &savedSignals.earlier[number]) != 0)
            continue;
        // a signal ignored by whoever started the run (nohup, a shell's
        // background job) stays ignored
        if (savedSignals.earlier[number].sa_handler == SIG_IGN) {
            (void)sigaction(number, &savedSignals.earlier[number], nullptr);
            continue;
        }
        savedSignals.caught[number] = true;
        (void)sigaddset(&savedSignals.caughtSet, number);
    }
    savedSignals.saved = true;
}

void holdSignals() {
    if (heldSignals.blocked || heldSignals.holds++ > 0)
        return;
    sigset_t set = endingSignals();
    (void)pthread_sigmask(SIG_BLOCK, &set, &heldSignals.mask);
}

void releaseSignals() {
    if (heldSignals.blocked || heldSignals.holds == 0 || --heldSignals.holds > 0)
        return;
    (void)pthread_sigmask(SIG_SETMASK, &heldSignals.mask, nullptr);
}

void blockSignalsInThisThread() {
    sigset_t set = endingSignals();
    // a fault is the thread's own, and its handler runs on it
    for (int fault : FAULT_SIGNALS)
        (void)sigdelset(&set, fault);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
    heldSignals.blocked = true;
}

std::size_t openFileLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::size_t(1) << 20;
    return std::size_t(limit.rlim_cur);
}

void reserveFileHandles(std::size_t handles) {
#ifdef __linux__
    // Linux grows the table to fit the highest handle, and shrinks it never
    int highest = int(std::min(handles, openFileLimit()) - 1);
    for (int any = 0; any <= 2 && highest > 2; any++) {
        int held = fcntl(any, F_DUPFD_CLOEXEC, highest);
        if (held >= 0) {
            (void)close(held);
            return;
        }
    }
#else
    (void)handles;
#endif
}

unsigned usableProcessors() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
        return unsigned(CPU_COUNT(&usable));
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

void endOnClosedPipe() {
    (void)std::signal(SIGPIPE, SIG_DFL);
}

void ignoreWriteSignals() {
    for (int number : {SIGPIPE, SIGXFSZ})
        (void)std::signal(number, SIG_IGN);
}

bool isUnmatchedWildcard(const std::string& /*name*/) {
    return false;
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

std::size_t terminalColumns(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int pathFacts(const std::string& path, EntryFacts& facts) {
    struct stat status {};
    facts = EntryFacts{};
    if (stat(path.c_str(), &status) != 0)
        return errno;
    takeFacts(status, facts);
    return 0;
}

bool identifyStandardInput(FileIdentity& identity) {
    struct stat status {};
    if (fstat(STDIN_FILENO, &status) != 0)
        return false;
    identity.device = uint64_t(status.st_dev);
    identity.file = uint64_t(status.st_ino);
    return true;
}

#ifdef GIRCONV_UTF8PROC
std::string foldCase(const std::string& name) {
    std::string folded;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    auto size = utf8proc_ssize_t(name.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t point = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &point);
        if (length <= 0) {
            folded += name[std::size_t(at++)];
            continue;
        }
        // upper, then lower: a title-case letter (U+01C5) meets both others
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(utf8proc_toupper(point)), encoded);
        folded.append(reinterpret_cast<const char*>(encoded), std::size_t(written));
        at += length;
    }
    return folded;
}
#else
// The web page writes into memory only, whose names keep their case.
std::string foldCase(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return folded;
}
#endif
