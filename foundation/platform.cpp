// The Win32-named file calls and the folder and path services.
#include "foundation/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/logger.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "sysdeps/filecopy.h"
#include "sysdeps/hostinfo.h"

namespace {

// The temporary-name counter.
std::mutex tempNameMutex;

constexpr size_t PATH_LIMIT = 32767;  // paths were held in buffers of this size

// Guarded by tempNameMutex. The first name of a process carries 1.
uint64_t tempNameCounter = 0;

// Recursive, so a thread already inside may enter again; each EnterCriticalSection then needs its
// own LeaveCriticalSection.
std::recursive_mutex criticalSection;

// A new hidden file beside `path` (".<name>.XXXXXX", the name shortened so
// that a name near the 255-byte limit still leaves room), created
// exclusively with mode 0600. Descriptor or -1 with errno set.
int makeSiblingTemp(const char* path, std::string* tempName) {
    // The temporary stays in the target's folder so that the later rename remains within one file
    // system: "/v/data.bin" gives the pattern "/v/.data.bin.XXXXXX".
    std::string p = path;
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // At most 1 + 200 + 7 = 208 bytes for the name.
    std::string pattern = folder + "." + base.substr(0, 200) + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) *tempName = buf.data();
    return fd;
}

// Makes the missing levels of `path`. Shared by both folder creators:
// `chownTo` is true when each level made (or tried) gets uid/gid.
int makeDirectoryLevels(const char* path, mode_t mode, bool chownTo, uid_t uid, gid_t gid,
                        bool logLevels) {
    // Goes from the top down: "/a/b" becomes "/a/b/", whose slashes yield the levels "/a" and
    // "/a/b". Searching from position 1 skips the root. Folders that already exist keep their mode
    // and owner, and the first level that fails ends the work with its errno.
    if (!path || !*path) return -1;
    std::string work = path;
    if (work.back() != '/') work += '/';
    for (size_t at = work.find('/', 1); at != std::string::npos; at = work.find('/', at + 1)) {
        std::string level = work.substr(0, at);
        struct stat st;
        if (lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        int err = mkdir(level.c_str(), mode) == 0 ? 0 : errno;
        if (err == EEXIST) {
            // A level that exists but is no folder (a link to a folder is
            // fine) would leave the caller without its folder.
            if (stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = ENOTDIR;
        }
        if (err && err != EEXIST) {
            if (logLevels) logMessage(level.c_str(), LOG_DEBUG, "CreateDirectoryFullPerm(%s) return!", level.c_str());
            return err;
        }
        // Reached for a level just made and also for an existing link to a folder; lchown then
        // changes the link itself, not the folder behind it.
        if (chownTo && lchown(level.c_str(), uid, gid) != 0) {
            // The folder exists; an owner we may not give is not a reason to fail.
        }
    }
    return 0;
}

// The texts are used as format strings by createSymbolicLink, which passes the link path and the
// target. Each must therefore keep exactly two %s, in that order. An unlisted error gives null,
// and the caller then logs the number.
const char* symlinkErrorText(int err) {
    switch (err) {
    case EPERM: return "Error EIO encountered creating symbolic link from [%s] to [%s], the filesystem containing linkpath does not support the creation of symbolic links.";
    case ENOENT: return "Error EIO encountered creating symbolic link from [%s] to [%s], a directory component in linkpath does not exist or is a dangling symbolic link, or target or linkpath is an empty string.";
    case EIO: return "Error EIO encountered creating symbolic link from [%s] to [%s], an I/O error occurred.";
    case ENOMEM: return "Error EIO encountered creating symbolic link from [%s] to [%s], insufficient kernel memory was available.";
    case EACCES: return "Error EACCES encountered creating symbolic link from [%s] to [%s], write access to the directory containing linkpath is denied, or one of the directories in the path prefix of linkpath did not allow search permission.  (See also path_resolution(7).)";
    case EFAULT: return "Error EFAULT encountered creating symbolic link from [%s] to [%s], target or linkpath points outside your accessible address space.";
    case EEXIST: return "Error EEXIST encountered creating symbolic link from [%s] to [%s], linkpath already exists.";
    case ENOTDIR: return "Error EIO encountered creating symbolic link from [%s] to [%s], a component used as a directory in linkpath is not, in fact, a directory.";
    case ENOSPC: return "Error EIO encountered creating symbolic link from [%s] to [%s], the device containing the file has no room for the new directory entry.";
    case EROFS: return "Error EIO encountered creating symbolic link from [%s] to [%s], linkpath is on a read-only filesystem.";
    case ELOOP: return "Error EIO encountered creating symbolic link from [%s] to [%s], too many symbolic links were encountered in resolving linkpath.";
    case ENAMETOOLONG: return "Error EIO encountered creating symbolic link from [%s] to [%s], target or linkpath was too long.";
    case EDQUOT: return "Error EDQUOT encountered creating symbolic link from [%s] to [%s], the user's quota of resources on the filesystem has been exhausted.  The resources could be inodes or disk blocks, depending on the filesystem implementation.";
    default: return nullptr;
    }
}

// Text beyond the limit is dropped silently. The first check also keeps limit - size from wrapping
// around when the string is already longer than the limit.
void appendBounded(std::string* out, const char* text, size_t length, size_t limit) {
    if (out->size() >= limit) return;
    out->append(text, std::min(length, limit - out->size()));
}

}  // namespace

// Empties the folder but leaves the folder itself, and dirFd stays open for the caller to close.
// Returns 0 or the first error met; a subfolder that fails does not keep its siblings from being
// tried.
int deleteTreeAt(int dirFd) {
    // closedir closes the descriptor that its stream was made from, so the stream gets a duplicate
    // and dirFd remains usable for the calls relative to it.
    int fd = dup(dirFd);
    if (fd < 0) return errno;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
    if (!dir) {
        int err = errno;
        close(fd);
        return err;
    }
    int result = 0;
    while (struct dirent* entry = readdir(dir.get())) {
        if (isDotOrDotDot(entry->d_name)) continue;
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since readdir is already gone, which is the wanted result.
            if (errno == ENOENT) continue;
            if (!result) result = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the
            // fstatat, so the walk does not leave the tree.
            int sub = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursion depth is the folder depth, and each level holds two descriptors (its
            // own and the duplicate) until its walk ends.
            int rc = sub < 0 ? errno : deleteTreeAt(sub);
            if (sub >= 0) close(sub);
            if (rc == 0 && unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0) rc = errno;
            if (rc && !result) result = rc;
        } else if (unlinkat(dirFd, entry->d_name, 0) != 0) {
            // A file that cannot go stops the walk of its folder.
            return result ? result : errno;
        }
    }
    return result;
}

// ---- Descriptors and Win32 file calls ----

int openWithMode(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Owner read and write and group read are always added, so a requested 0600 ends as 0640 and
    // 0770 stays 0770.
    mode |= 0640;
    int fd = open(path, flags | O_CLOEXEC, mode);
    // open applies the umask, and this puts the full mode back. It also changes the mode of an
    // existing file opened for writing; read-only opens skip it.
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
        int saved = errno;
        if (fchmod(fd, mode) != 0) errno = saved;  // the open itself succeeded
    }
    return fd;
}

// Returns 0 for success and 1 for failure, the reverse of the Win32-named calls here. The 4 bit of
// permission adds read access for others (0644 instead of 0640). On failure *handle is -1.
int openFile(int* handle, const char* path, int flags, int, int permission) {
    int fd = openWithMode(path, flags, (permission & 4) ? 0644 : 0640);
    if (handle) *handle = fd;
    return fd < 0 ? 1 : 0;
}

// O_EXCL makes an existing name fail with EEXIST. The result is an open read-only descriptor that
// the caller must close. As the open is read-only, openWithMode leaves the umask's effect on the
// mode.
int createNewFile(const char* path) {
    return openWithMode(path, O_CREAT | O_EXCL | O_RDONLY, 0770);
}

FILE* openStream(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    std::string m = std::string(mode) + "e";  // close-on-exec
    return fopen(path, m.c_str());
}

// The end of the file is a success with a count of 0, so a reading loop has to look at the count
// as well as the result. One read is made, which may return fewer bytes than asked.
int ReadFile(int handle, void* buffer, uint32_t size, uint32_t* count, void* overlapped) {
    if (overlapped) {
        printf("OVERLAP is not implemented in ReadFile. Unexpected things will happen.");
        fflush(stdout);
    }
    ssize_t n;
    do {
        n = read(handle, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (count) *count = 0;
        return 0;
    }
    if (count) *count = (uint32_t)n;
    return 1;
}

int WriteFile(int handle, const void* data, uint32_t length, uint32_t* count, void* overlapped) {
    if (overlapped) {
        printf("OVERLAP is not implemented in WriteFile. Unexpected things will happen.");
        fflush(stdout);
    }
    // A short write (a signal, a pipe) is carried on, so a count that differs
    // from the length always means a real failure.
    const char* p = (const char*)data;
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(handle, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    if (count) *count = done;
    // A partly completed write still returns 1: if 4096 of 10000 bytes went out before an error,
    // the count is 4096 and the result 1. Callers must compare the count with the length.
    return (length == 0 || done > 0) ? 1 : 0;
}

// One plain read: it may come back short or fail with EINTR. Callers that need the whole amount
// use readFull.
ssize_t readFd(int fd, void* buffer, size_t size) {
    return read(fd, buffer, size);
}

// A result below size means that the file ended there. On an error the result is -1, even if some
// bytes have already been put in the buffer.
ssize_t readFull(int fd, void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

bool writeFull(int fd, const void* data, size_t size) {
    auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing would make this loop spin for ever, so it is turned into an
        // error that the caller can report.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Gives a name to a file that is open but has none. The first way links the descriptor directly,
// which Linux ties to a privilege; the second goes through /proc and needs it mounted. Returns 0
// or errno; linkat does not replace an existing name, which gives EEXIST.
int linkUnnamedAt(int fd, int folderFd, const char* name, bool fromDescriptor) {
    if (fromDescriptor) return linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, folderFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

ssize_t writeFd(int fd, const void* data, size_t size) {
    return write(fd, data, size);
}

int closeFd(int fd) {
    return close(fd);
}

int CloseHandle(int handle) {
    return close(handle) == 0 ? 1 : 0;
}

// The last two arguments are ignored here and in SetFilePointerEx: the offset counts from the
// start of the file. This one returns the new position or -1, the other 1 or 0.
int64_t SetFilePointer(int handle, int64_t offset, int32_t*, int) {
    off_t at = lseek(handle, (off_t)offset, SEEK_SET);
    return at < 0 ? -1 : (int64_t)at;
}

int SetFilePointerEx(int handle, int64_t offset, int64_t*, int) {
    return lseek(handle, (off_t)offset, SEEK_SET) < 0 ? 0 : 1;
}

int GetFileSizeEx(int handle, int64_t* size) {
    struct stat st;
    if (fstat(handle, &st) != 0) {
        if (size) *size = 0;
        return 0;
    }
    if (size) *size = (int64_t)st.st_size;
    return 1;
}

// Only the low 32 bits of the size: a file of 5 GiB (5368709120) reports 1073741824. A failure
// gives 0, as an empty file does. GetFileSizeEx gives the full size and a separate result.
uint32_t GetFileSize(int handle, uint32_t*) {
    struct stat st;
    if (fstat(handle, &st) != 0) return 0;
    return (uint32_t)((uint64_t)st.st_size & 0xffffffffu);
}

// ---- Path queries ----

bool fileExists(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0;
}

bool targetExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

// access follows links and checks with the real user id, not the effective one.
bool PathFileExists(const char* path) {
    return path && access(path, F_OK) == 0;
}

// A link to a folder is not a folder here, because lstat does not follow it.
bool isDirectory(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// For a link this is the length of its target text. A missing path gives 0, the same as an empty
// file.
uint64_t fileSize(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return 0;
    return (uint64_t)st.st_size;
}

bool isDotOrDotDot(const char* name) {
    return name && name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Read once, at the first call, and then kept: a later change of the effective user does not show
// here.
uid_t processEffectiveUid() {
    static const uid_t uid = geteuid();
    return uid;
}

int openLongPath(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    size_t length = strlen(path);
    // PATH_MAX counts the terminator, so a path this short goes to the kernel in one piece.
    if (length < PATH_MAX) return open(path, flags | O_CLOEXEC, mode);
    // Pieces that each fit the limit, cut after a "/": the folders are
    // opened for lookup only (O_PATH needs no read right, as a lookup does
    // not).
    int dirFd = AT_FDCWD;
    size_t start = 0;
    while (length - start >= PATH_MAX) {
        // Looks for the last slash within the limit. With PATH_MAX at 4096, a path of 5000
        // characters with that slash at 4090 opens the first 4090 as a folder, and the remaining
        // 909 are then opened relative to it.
        size_t cut = std::string_view(path + start, PATH_MAX - 1).rfind('/');
        // No usable cut: either a single name is longer than a whole piece or the piece would be
        // empty.
        if (cut == std::string_view::npos || cut == 0) {
            if (dirFd != AT_FDCWD) close(dirFd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string piece(path + start, cut);
        int next = openat(dirFd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Saved before the previous folder is closed, since that close may change errno.
        int err = errno;
        if (dirFd != AT_FDCWD) close(dirFd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dirFd = next;
        start += cut + 1;
    }
    // dirFd is a real descriptor here, because a path this long has been through the loop at least
    // once. The caller's flags and mode apply to this last step only.
    int fd = openat(dirFd, path + start, flags | O_CLOEXEC, mode);
    int err = errno;
    close(dirFd);
    errno = err;
    return fd;
}

// For a long path, opens the folder part and asks for the last name relative to it, so a link at
// the end is described itself, as lstat does.
int lstatLongPath(const char* path, struct stat* st) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (strlen(path) < PATH_MAX) return lstat(path, st);
    std::string_view text(path);
    size_t slash = text.rfind('/');
    std::string folder(text.substr(0, slash));
    int fd = openLongPath(folder.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return -1;
    int rc = fstatat(fd, path + slash + 1, st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// Checks the text alone and does not look at the disk. Each part between slashes must be non-empty
// and neither "." nor "..": "a/b" passes, "a//b" and "a/../b" do not.
bool isSafePathText(std::string_view text, int kind, bool folderSlash) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    // Only a catalogued path may start with one slash; for the other kinds it leaves an empty
    // first part, which is refused.
    if (kind == PATH_CATALOGUED && text[0] == '/') text.remove_prefix(1);
    // With folderSlash, "a/" is judged as "a"; without it the empty part after the slash fails. A
    // lone "/" is left alone and fails as well.
    if (folderSlash && text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (kind == NAME_OUTSIDE && text.find('/') != std::string_view::npos) return false;
    for (;;) {
        size_t end = text.find('/');
        std::string_view part = text.substr(0, end);
        if (part.empty() || part == "." || part == "..") return false;
        // Control characters are refused in the other kinds, while catalogued paths may contain
        // them.
        if (kind != PATH_CATALOGUED)
            for (unsigned char c : part)
                if (c < 0x20 || c == 0x7f) return false;
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 1);
    }
}

// Counts the space open to ordinary users. 0 stands for a full disk and for a failed query alike;
// freeBytesFor tells the two apart.
uint64_t getFreeDiskBytes(const char* path) {
    struct statvfs vfs;
    if (!path || statvfs(path, &vfs) != 0) return 0;
    return (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
}

bool freeBytesFor(const std::string& folder, uint64_t* bytes) {
    struct statvfs v {};
    if (statvfs(folder.c_str(), &v) != 0) return false;
    // Root may also use the blocks that the file system reserves, so it gets the larger figure.
    uint64_t blocks = geteuid() == 0 ? (uint64_t)v.f_bfree : (uint64_t)v.f_bavail;
    uint64_t size = v.f_frsize ? (uint64_t)v.f_frsize : (uint64_t)v.f_bsize;
    // A product too large for 64 bits becomes the largest value instead of wrapping to a small
    // one.
    if (__builtin_mul_overflow(blocks, size, bytes)) *bytes = UINT64_MAX;
    return true;
}

// The text starts with "; " so that it can be added straight to the end of an error message.
std::string roomLeftText(const std::string& folder, const char* what) {
    std::string text = std::string("; ") + what;
    uint64_t bytes = 0;
    if (!freeBytesFor(folder, &bytes)) return text + strFormat(" (the free space of [%s] cannot be read)", folder.c_str());
    return text + strFormat(": %s free in [%s]", byteCountText(bytes, false).c_str(), folder.c_str());
}

// Errors other than a full disk or quota give an empty text, so a caller can append the result
// without checking the error first.
std::string noRoomText(int error, const std::string& folder) {
    if (error == ENOSPC) return roomLeftText(folder, "the disk is full");
    if (error == EDQUOT) return roomLeftText(folder, "the disk quota is used up");
    return "";
}

// ---- File and folder operations ----

int DeleteFile(const char* path) {
    return path && unlink(path) == 0 ? 1 : 0;
}

int removeFile(const char* path) {
    return DeleteFile(path);
}

int unlinkFile(const char* path) {
    return DeleteFile(path);
}

// rename replaces an existing target without asking and fails when the two paths are on different
// file systems.
int MoveFile(const char* from, const char* to) {
    return from && to && rename(from, to) == 0 ? 1 : 0;
}

int renameFile(const char* from, const char* to) {
    return MoveFile(from, to);
}

// Follows the rmdir convention of 0 or -1, unlike DeleteFile and MoveFile, where 1 is success. The
// folder must be empty.
int removeDirectory(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return rmdir(path);
}

namespace {

// The copy of CopyFile; a `mode` of -1 keeps the source's own.
int copyFileAs(const char* source, const char* target, int failIfExists, int mode) {
    // The copy is built in a temporary beside the target and renamed over it at the end, so the
    // target's name does not show a half-written file.
    if (!source || !target) return 0;
    if (failIfExists && fileExists(target)) {
        errno = EEXIST;
        return 0;
    }

    // The open follows links, so copying a link copies the file behind it; folders are turned away
    // below.
    FdHolder in{open(source, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return 0;
    struct stat st;
    if (fstat(in.fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;

    std::string temp;
    FdHolder out{makeSiblingTemp(target, &temp)};
    if (out.fd < 0) return 0;

    int rc = copyFileData(in.fd, out.fd);
    if (rc == 0) rc = copyFileMetadata(in.fd, out.fd);
    // Has to come after copyFileMetadata, so that the requested mode is the one that remains.
    if (rc == 0 && mode >= 0 && fchmod(out.fd, (mode_t)mode) != 0) rc = errno;
    if (rc == 0 && close(out.fd) != 0) rc = errno;
    out.fd = -1;
    if (rc == 0 && rename(temp.c_str(), target) != 0) rc = errno;
    if (rc != 0) {
        unlink(temp.c_str());
        errno = rc;
        return 0;
    }
    return 1;
}

}  // namespace

int CopyFile(const char* source, const char* target, int failIfExists) {
    return copyFileAs(source, target, failIfExists, -1);
}

int copyFileWithMode(const char* source, const char* target, int failIfExists, mode_t mode) {
    // The mask keeps only the permission bits and makes the value non-negative, so it cannot be
    // mistaken for the -1 that means "keep the source's mode".
    return copyFileAs(source, target, failIfExists, (int)(mode & 07777));
}

int duplicateFile(const char* source, const char* target, int failIfExists) {
    return CopyFile(source, target, failIfExists);
}

int createDirectories(const char* path) {
    return makeDirectoryLevels(path, 0775, false, 0, 0, false);
}

// Only the levels made by this call get 0700; a parent that already exists keeps its wider mode.
int createPrivateDirectories(const char* path) {
    return makeDirectoryLevels(path, 0700, false, 0, 0, false);
}

// The word packs the owner in bits 48-63, the group in bits 32-47 and the mode in the low 12 bits:
// 0x03E80064000001ED is user 1000, group 100, mode 0755. Ids above 65535 do not fit. A word of 0
// means mode 0770 with the owner left alone.
int CreateDirectoryFullPerm(const char* path, uint64_t permissionWord) {
    if (permissionWord == 0) return makeDirectoryLevels(path, 0770, false, 0, 0, true);
    uid_t uid = (uid_t)((permissionWord >> 48) & 0xffff);
    gid_t gid = (gid_t)((permissionWord >> 32) & 0xffff);
    mode_t mode = (mode_t)(permissionWord & 07777);
    return makeDirectoryLevels(path, mode, true, uid, gid, true);
}

// 255 means that the path is no folder (a link to one included) and 254 that it could not be
// opened; other values are 0 or an errno.
int deleteTree(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 255;
    // O_NOFOLLOW covers the time since the lstat: a link put in the folder's place makes the open
    // fail.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 254;
    int result = deleteTreeAt(fd);
    close(fd);
    // The folder itself goes only when everything inside went, and the first error from the walk
    // is kept.
    if (result == 0 && rmdir(path) != 0) result = errno;
    return result;
}

void emptyFolder(const char* folder) {
    if (!folder || !*folder) return;
    std::string f = folder;
    if (f.size() > 1 && f.back() == '/') f.pop_back();
    int fd = open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // From here the stream owns fd and closes it on return, so fd is closed by hand only if
    // fdopendir failed. Until then it also serves the unlinkat calls.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
    if (!dir) {
        close(fd);
        return;
    }
    // Folders (and "." and "..") simply fail to unlink and stay.
    while (struct dirent* entry = readdir(dir.get())) unlinkat(fd, entry->d_name, 0);
}

void clearFolder(const char* folder) {
    emptyFolder(folder);
}

int createSymbolicLink(const char* linkPath, const char* target) {
    if (!linkPath || !target) return 0;
    logMessage(linkPath, LOG_DEBUG, "creating symbolic link from [%s] to [%s]", linkPath, target);
    errno = 0;
    // symlink does not replace an existing name, so an old link or file is removed first. A folder
    // stays, and the call then fails with EEXIST.
    unlink(linkPath);
    if (symlink(target, linkPath) == 0) return 1;
    // Saved before logging, which may change errno, and restored for the caller below.
    int err = errno;
    const char* text = symlinkErrorText(err);
    if (text)
        logMessage(linkPath, LOG_ERROR, text, linkPath, target);
    else
        logMessage(linkPath, LOG_ERROR, "Error-! %d encountered creating symbolic link from [%s] to [%s], ", err, linkPath,
                   target);
    errno = err;
    return 0;
}

int readWholeFile(const char* path, std::string* out) {
    if (!path || !out) {
        errno = EINVAL;
        return 0;
    }
    out->clear();
    FdHolder in{open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return 0;
    struct stat st;
    // The size only saves reallocations. The loop still reads to the end, because a file may grow
    // and files under /proc report a size of 0.
    if (fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out->reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            // A failed read leaves no partial text behind; clearing comes between saving and
            // restoring errno.
            out->clear();
            errno = err;
            return 0;
        }
        if (n == 0) return 1;
        out->append(buf, (size_t)n);
    }
}

namespace {

// The temporaries of secret files being written (a key chain in the open:
// a whole one, 0600), which a stop removes before the process ends. Once
// the process ends no new one is made.
std::mutex secretTempMutex;
// This list and the flag below it are guarded by secretTempMutex.
std::vector<std::string> secretTemps;
bool secretTempsClosed = false;
std::atomic<void (*)(const char*)> secretWrittenHook{nullptr};

// A secret file's temporary, noted and locked (flock: no other process
// takes it for a stale one) from the moment it exists. -1 with errno set.
int makeSecretTemp(const char* path, std::string* temp) {
    // Held across both the creation and the noting, so removeSecretTemporaries cannot run between
    // them and miss a file.
    std::lock_guard<std::mutex> lock(secretTempMutex);
    if (secretTempsClosed) {
        errno = EINTR;
        return -1;
    }
    int fd = makeSiblingTemp(path, temp);
    if (fd < 0) return -1;
    secretTemps.push_back(*temp);
    // The lock belongs to the open file and ends when writeThroughTemporary closes the descriptor.
    flock(fd, LOCK_EX);
    return fd;
}

// Called once the temporary has been renamed or removed. If removeSecretTemporaries runs just
// before this, its unlink simply finds no such name.
void forgetSecretTemp(const std::string& temp) {
    std::lock_guard<std::mutex> lock(secretTempMutex);
    secretTemps.erase(std::remove(secretTemps.begin(), secretTemps.end(), temp), secretTemps.end());
}

// Shared path of the two atomic writers: fill a sibling temporary, set its mode, flush it, then
// rename it over the target. Until the rename the old file stays in place. Returns 1, or 0 with
// errno set to the first error.
int writeThroughTemporary(const char* path, const std::string& data, mode_t mode, bool secret) {
    if (!path || !*path) {
        errno = EINVAL;
        return 0;
    }
    std::string temp;
    int fd = secret ? makeSecretTemp(path, &temp) : makeSiblingTemp(path, &temp);
    if (fd < 0) return 0;
    int err = 0;
    // The mode is set before the rename, so the target does not appear with the temporary's 0600
    // first. The flush also comes before it, so a crash does not leave the name on incomplete
    // data.
    if (!writeFull(fd, data.data(), data.size()) || fchmod(fd, mode) != 0 || fsync(fd) != 0) err = errno;
    if (secret && !err) {
        // The hook runs when the temporary is complete but not yet renamed, the moment at which a
        // test can catch it on disk.
        if (auto hook = secretWrittenHook.load()) hook(temp.c_str());
    }
    if (close(fd) != 0 && !err) err = errno;
    // If removeSecretTemporaries has deleted the temporary meanwhile, this fails with ENOENT and
    // the old file remains.
    if (!err && rename(temp.c_str(), path) != 0) err = errno;
    if (err) unlink(temp.c_str());
    if (secret) forgetSecretTemp(temp);
    if (err) {
        errno = err;
        return 0;
    }
    // The rename itself reaches the disk with its folder.
    int dirFd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The result does not depend on this step: the new file is already in place.
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return 1;
}

}  // namespace

int writeFileAtomically(const char* path, const std::string& data, mode_t mode) {
    return writeThroughTemporary(path, data, mode, false);
}

int writeSecretFileAtomically(const char* path, const std::string& data) {
    return writeThroughTemporary(path, data, 0600, true);
}

void removeSecretTemporaries() {
    std::lock_guard<std::mutex> lock(secretTempMutex);
    // Nothing sets this back, so after this call writeSecretFileAtomically fails with EINTR for
    // the rest of the process.
    secretTempsClosed = true;
    for (const std::string& temp : secretTemps) unlink(temp.c_str());
    secretTemps.clear();
}

void setSecretWrittenHookForTests(void (*hook)(const char* temporary)) {
    secretWrittenHook = hook;
}

// Returns 0, -1 when the file could not be created, or -2 when writing failed and the partial file
// was removed. An old file at the path is lost in either case once the unlink succeeds.
int writeNewFile(const char* path, const void* data, size_t size) {
    if (!path) return -1;
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool whole = writeFull(fd, data, size);
    if (close(fd) != 0) whole = false;
    if (!whole) {
        unlink(path);
        return -2;
    }
    return 0;
}

// ---- Names and environment ----

void splitModulePath(const std::string& executable, std::string* name, std::string* folder) {
    std::string path = executable.substr(0, PATH_LIMIT);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // Drops a trailing "/.": "/opt/app/./krel_daemon" gives the folder "/opt/app" and, cut at the
    // first underscore, the name "krel".
    if (dir.size() >= 2 && dir.compare(dir.size() - 2, 2, "/.") == 0) dir.resize(dir.size() - 2);
    size_t underscore = base.find('_');
    if (underscore != std::string::npos) base.resize(underscore);
    if (name) *name = base;
    if (folder) *folder = dir;
}

std::string port_file_folder() {
    const char* folder = getenv("KRELS3_PORT_FOLDER");
    // An unset or empty variable falls back to the fixed folder, so path is not empty when back()
    // is called.
    std::string path = folder && *folder ? folder : "/usr/local/tarvola/";
    if (path.back() != '/') path += '/';
    return path;
}

int getModuleNameAndFolder(std::string* name, std::string* folder) {
    if (name) name->clear();
    if (folder) folder->clear();
    splitModulePath(executablePath(), name, folder);
    return 1;
}

namespace {

// The installation set by setInstallLocation; both empty for the
// executable's own.
std::mutex installMutex;
std::string installName, installFolder;

}  // namespace

void installNameAndFolder(std::string* name, std::string* folder) {
    {
        std::lock_guard<std::mutex> lock(installMutex);
        // Both parts must be set; with either one empty the executable's own name and folder are
        // used. Passing two empty texts to setInstallLocation therefore undoes an earlier setting.
        if (!installName.empty() && !installFolder.empty()) {
            if (name) *name = installName;
            if (folder) *folder = installFolder;
            return;
        }
    }
    getModuleNameAndFolder(name, folder);
}

void setInstallLocation(const std::string& name, const std::string& folder) {
    std::lock_guard<std::mutex> lock(installMutex);
    installName = name;
    installFolder = folder;
}

// Replaces %NAME% with the variable's value: with HOME=/root, "%HOME%/x" becomes "/root/x". An
// unknown name stays without its percent signs, so "%NOPE%/x" becomes "NOPE/x". The return value
// is 0 in every case, so callers have to look at the destination.
int ExpandEnvironmentStrings(const char* source, std::string* destination, size_t size) {
    if (!destination) return 0;
    destination->clear();
    if (!source || size == 0) return 0;
    // size is that of a C buffer including its terminator, so the text may hold one character
    // less.
    const size_t limit = size - 1;
    const size_t length = strlen(source);

    bool inside = false;
    bool found = false;
    size_t nameStart = 0;
    size_t i = 0;
    if (source[0] == '%' && source[1] != '%' && source[1] != '\0') {
        inside = true;
        nameStart = 1;
        i = 1;
    }
    for (; i < length; i++) {
        char c = source[i];
        // A leading "%%" is an escaped percent sign like any other "%%".
        bool escaped = i == 0 ? (c == '%' && source[1] == '%') : (source[i - 1] == '%' || source[i - 1] == '\\');
        // A percent sign after a backslash does not open a name; outside a name both characters
        // are copied, so "50\%" stays as it is.
        if (c == '%' && !escaped) {
            if (!inside) {
                inside = true;
                nameStart = i + 1;
                continue;
            }
            inside = false;
            found = true;
            std::string name(source + nameStart, i - nameStart);
            const char* value = getenv(name.c_str());
            if (value) {
                appendBounded(destination, value, strlen(value), limit);
            } else {
                appendBounded(destination, name.data(), name.size(), limit);
                logMessage(nullptr, LOG_WARNING, "No matching environment variable [%s] found for src[%s]", name.c_str(),
                           source);
            }
            continue;
        }
        if (!inside) appendBounded(destination, &c, 1, limit);
    }
    // Nothing came out, for example from "%NAME" without a closing sign or from a variable that is
    // set but empty; the source is then returned unexpanded.
    if (destination->empty()) appendBounded(destination, source, length, limit);
    if (found) logMessage(nullptr, LOG_DEBUG, "ExpandEnvironmentStrings[%s] -> [%s]", source, destination->c_str());
    return 0;
}

int GetTempInCache(const char* folder, std::string* destination, const char* prefix) {
    if (!folder || !destination || !prefix) return EINVAL;
    unsigned long long now = (unsigned long long)time(nullptr);
    bool slashed = *folder && folder[strlen(folder) - 1] == '/';
    // The name is made exclusively: an existing file of the same name (or a
    // link planted there) is never reused; the next counter value is tried.
    int err = EEXIST;
    // Only a name that is already taken is worth another try; other errors, such as a missing
    // folder, end the loop at once.
    for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
        unsigned long long counter;
        {
            std::lock_guard<std::mutex> lock(tempNameMutex);
            // The lock keeps two threads of this process from drawing the same number, even within
            // the same second.
            counter = ++tempNameCounter;
        }
        std::string name = std::string(folder) + (slashed ? "" : "/") + prefix + "_";
        char tail[64];
        // The counter is hexadecimal and the time decimal: prefix "up", counter 10 and time
        // 1700000000 give "up_a_1700000000.tmp".
        snprintf(tail, sizeof tail, "%llx_%llu.tmp", counter, now);
        name += tail;
        if (name.size() > PATH_LIMIT - 1) return ENAMETOOLONG;
        *destination = name;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            close(fd);
            return 0;
        }
        err = errno;
    }
    return err;
}

// Matches without recursion by remembering only the last star. For "abcab" and "*ab", the try at
// position 0 fails at "c", those at 1 and 2 fail at once, and the one at 3 reaches the end. Letter
// case counts, and a slash is matched like any other character.
bool wildcardMatch(const char* name, const char* pattern) {
    if (!name || !pattern) return false;
    const char* starPattern = nullptr;  // pattern position after the last star
    const char* starName = nullptr;     // name position to retry from
    while (*name) {
        if (*pattern == '*') {
            // A star at the very end takes whatever is left of the name.
            if (!*++pattern) return true;
            starPattern = pattern;
            starName = name + 1;
        } else if (*pattern == *name || *pattern == '?') {
            pattern++;
            name++;
        } else if (starPattern) {
            pattern = starPattern;
            // The star swallows one more character, and matching restarts behind it.
            name = starName++;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    // The name is used up, so only trailing stars, skipped above, may remain in the pattern.
    return *pattern == '\0';
}

// The kernel's thread number, not the pthread_t value.
uint64_t GetCurrentThreadId() {
    return (uint64_t)gettid();
}

void initMutex(pthread_mutex_t* mutex) {
    // Overwrites the whole mutex, so it must not be called on one that a thread holds or waits
    // for.
    if (mutex) *mutex = PTHREAD_MUTEX_INITIALIZER;
}

// Logs the reason and hands code back unchanged, so a caller can report and return in one
// statement. A file that has vanished is only a warning; other causes are logged as errors.
int reportOpenFailure(const char*, int err, int code, const char* path, const char* purpose) {
    if (!path) path = "";
    if (!purpose) purpose = "";
    if (err == ENOENT) {
        logMessage(path, LOG_WARNING, "file no longer exists; unable to open file %s for %s.", path, purpose);
    } else if (err == EACCES) {
        logMessage(path, LOG_ERROR, "access is denied (insufficient privileges), unable to open file %s for %s.", path,
                   purpose);
    } else if (err == EBUSY || err == EAGAIN) {
        logMessage(path, LOG_ERROR,
                   "cannot access file %s because another process has locked a portion of the file (error %d), unable to open file for %s.",
                   path, err, purpose);
    } else {
        char text[256];
        // This form of strerror_r returns the text, which need not be in the buffer, so the
        // returned pointer is the one to use.
        const char* why = strerror_r(err, text, sizeof text);
        logMessage(path, LOG_ERROR, "unable to open file %s because of System Error Code %d (%s) for %s.", path, err, why,
                   purpose);
    }
    return code;
}

void EnterCriticalSection() {
    criticalSection.lock();
}

void LeaveCriticalSection() {
    criticalSection.unlock();
}

// The mutex lives as long as the process; there is nothing to tear down,
// and a thread still inside a section must not find it destroyed.
void DeleteCriticalSection() {}

// Trailing slashes do not count: "/a/b/" gives "/a". A name without a slash gives ".", and both
// "/b" and "/" give "/", so the result can always be opened as a folder path and is not empty.
std::string folderOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}
