/*
 * Wraps POSIX calls in loops and error handling for whole-buffer transfers, folder creation,
 * free-space queries and file replacement. A replacement starts with createTempFile, whose
 * descriptor and name go to commitTempFile once the content is written. The prefix must lie on the
 * target's file system, because rename cannot cross volumes.
 */
#include "foundation/cryptoio_int.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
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
        if (n == 0) {
            // A zero-byte write sets no errno, and retrying it could loop forever.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int makeFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return -1;
    std::string work = path;
    // The added slash lets the loop handle the last level too: "/a/b" becomes "/a/b/" and yields
    // "/a", then "/a/b".
    if (work.back() != '/') work += '/';
    for (size_t i = 1; i < work.size(); i++) {
        if (work[i] != '/') continue;
        std::string level = work.substr(0, i);
        struct stat st;
        if (lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // EEXIST covers a level that another process has just made, and a symbolic link to a
        // folder, which lstat does not report as a directory.
        if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool freeBytesOf(const std::string& path, uint64_t* bytes) {
    struct statvfs vfs;
    if (path.empty() || statvfs(path.c_str(), &vfs) != 0) return false;
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

int createTempFile(const std::string& prefix, std::string* name) {
    static const char suffix[] = ".tmp";
    std::string pattern = prefix + "XXXXXX" + suffix;
    // mkostemps replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), sizeof suffix - 1, O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // mkostemps creates the file with mode 0600; fchmod widens that regardless of the umask.
    fchmod(fd, 0640);
    *name = buf.data();
    return fd;
}

bool commitTempFile(int fd, const std::string& tempName, const std::string& target) {
    // Syncing before the rename keeps the target from naming data that never reached the disk.
    bool ok = fdatasync(fd) == 0;
    // The first failure's errno is kept, since close and unlink may overwrite it.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tempName.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tempName.c_str());
        errno = saved;
    }
    return ok;
}
