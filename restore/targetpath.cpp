// Catalogued path checks and the link-safe walk to target folders.
#include "restore/targetpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/platform.h"

namespace {

std::atomic<uint64_t> siblingCounter{0};

// A link we may follow: one that only root or we ourselves could have made.
bool isTrustedLink(int dirFd, const char* name) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

int openFolderAt(int dirFd, const char* name, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Makes one missing level. With a permission word the new folder gets its
// exact mode and, when the word names one, its owner and group.
int makeLevel(int dirFd, const char* name, uint64_t permissionWord, mode_t defaultMode) {
    mode_t mode = permissionWord ? (mode_t)(permissionWord & 07777) : defaultMode;
    if (mkdirat(dirFd, name, permissionWord ? 0700 : mode) != 0) return errno == EEXIST ? 0 : errno;
    if (!permissionWord) return 0;
    uid_t uid = (uid_t)((permissionWord >> 48) & 0xffff);
    gid_t gid = (gid_t)((permissionWord >> 32) & 0xffff);
    int fd = openFolderAt(dirFd, name, false);
    if (fd < 0) return errno;
    // Owner first: a change of owner may clear set-id bits of the mode.
    if (uid != 0 || gid != 0) (void)!fchown(fd, uid, gid);
    (void)!fchmod(fd, mode);
    close(fd);
    return 0;
}

int openBase(const std::string& base, int create) {
    std::string path = base.empty() ? "." : base;
    int fd = openFolderAt(AT_FDCWD, path.c_str(), true);
    if (fd < 0 && errno == ENOENT && create) {
        int made = createDirectories(path.c_str());
        if (made != 0) {
            errno = made > 0 ? made : ENOENT;
            return -1;
        }
        fd = openFolderAt(AT_FDCWD, path.c_str(), true);
    }
    return fd;
}

}  // namespace

FolderHandle::~FolderHandle() {
    if (fd >= 0) close(fd);
}

bool isSafeCataloguePath(const std::string& path) {
    if (path.empty()) return false;
    size_t start = path[0] == '/' ? 1 : 0;
    if (start == path.size()) return false;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view part(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
        if (part.empty() || part == "..") return false;
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

int openTargetFolder(const std::string& base, const std::string& folder, int create, uint64_t permissionWord,
                     mode_t defaultMode, SharedFolder* out, std::string* failedAt, int* err) {
    out->reset();
    failedAt->clear();
    *err = 0;
    int fd = openBase(base, create);
    if (fd < 0) {
        *err = errno;
        *failedAt = base.empty() ? "." : base;
        return TARGET_FOLDER_FAILED;
    }
    size_t pos = base.size() <= folder.size() ? base.size() : folder.size();
    while (pos < folder.size()) {
        size_t end = folder.find('/', pos);
        if (end == std::string::npos) end = folder.size();
        std::string part = folder.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        std::string here = folder.substr(0, end);
        int next = openFolderAt(fd, part.c_str(), false);
        if (next < 0 && errno == ENOENT && create) {
            int made = makeLevel(fd, part.c_str(), permissionWord, defaultMode);
            if (made != 0) {
                close(fd);
                *err = made;
                *failedAt = here;
                return TARGET_FOLDER_FAILED;
            }
            next = openFolderAt(fd, part.c_str(), false);
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            int saved = errno;
            if (isTrustedLink(fd, part.c_str())) {
                next = openFolderAt(fd, part.c_str(), true);
            } else {
                close(fd);
                *err = saved;
                *failedAt = here;
                return TARGET_FOLDER_LINK;
            }
        }
        if (next < 0) {
            *err = errno;
            close(fd);
            *failedAt = here;
            return TARGET_FOLDER_FAILED;
        }
        close(fd);
        fd = next;
    }
    *out = std::make_shared<FolderHandle>(fd);
    return TARGET_FOLDER_OK;
}

void splitTargetPath(const std::string& path, std::string* folder, std::string* name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder->clear();
        *name = path;
        return;
    }
    *folder = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
}

std::string temporarySiblingName(const std::string& name) {
    uint64_t n = ++siblingCounter;
    return "." + name.substr(0, 200) + ".krs" + std::to_string((long long)getpid()) + "_" + std::to_string(n) +
           ".tmp";
}
