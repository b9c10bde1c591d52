// The link-safe walk to target folders and the temporary names beside targets.
#include "restore/targetpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/platform.h"

namespace {

std::atomic<uint64_t> siblingCounter{0};

int openFolderAt(int dirFd, const char* name, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Makes one missing level, private to the restore's user: its recorded
// mode, when it has one, may be narrower than any default, and a listing
// of names is content too. With a permission word the new folder then gets
// that word's mode and owner.
int makeLevel(int dirFd, const char* name, uint64_t permissionWord) {
    if (mkdirat(dirFd, name, 0700) != 0) return errno == EEXIST ? 0 : errno;
    if (!permissionWord) return 0;
    int fd = openFolderAt(dirFd, name, false);
    if (fd < 0) return errno;
    applyFolderPermission(fd, permissionWord);
    close(fd);
    return 0;
}

// The folder the user named, opened as named: links on its way are the
// user's to follow.
int openBase(const std::string& base, int create, bool* created) {
    std::string path = base.empty() ? "." : base;
    int fd = openLongPath(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT && create) {
        int made = createDirectories(path.c_str());
        if (made != 0) {
            errno = made > 0 ? made : ENOENT;
            return -1;
        }
        *created = true;
        fd = openLongPath(path.c_str(), O_RDONLY | O_DIRECTORY);
    }
    return fd;
}

// ".<name>.krs<pid>_<n>.tmp": the process that made it, or 0 when the
// name is not of that form.
long temporaryOwner(const char* entry) {
    std::string_view name(entry);
    if (name.size() < 12 || name[0] != '.' || name.substr(name.size() - 4) != ".tmp") return 0;
    size_t marker = name.rfind(".krs");
    if (marker == std::string_view::npos || marker == 0) return 0;
    std::string_view numbers = name.substr(marker + 4, name.size() - 4 - marker - 4);
    size_t underscore = numbers.find('_');
    if (underscore == 0 || underscore == std::string_view::npos || underscore + 1 == numbers.size()) return 0;
    for (size_t i = 0; i < numbers.size(); i++)
        if (i != underscore && (numbers[i] < '0' || numbers[i] > '9')) return 0;
    if (underscore > 9) return 0;
    return std::stol(std::string(numbers.substr(0, underscore)));
}

bool processIsGone(long pid) {
    return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void applyFolderPermission(int folderFd, uint64_t permissionWord) {
    if (!permissionWord) return;
    uid_t uid = (uid_t)((permissionWord >> 48) & 0xffff);
    gid_t gid = (gid_t)((permissionWord >> 32) & 0xffff);
    // Owner first: a change of owner may clear set-id bits of the mode.
    if (uid != 0 || gid != 0) (void)!fchown(folderFd, uid, gid);
    (void)!fchmod(folderFd, (mode_t)(permissionWord & 07777));
}

FolderHandle::~FolderHandle() {
    if (fd >= 0) close(fd);
}

int openTargetFolder(const std::string& base, const std::string& folder, int create, uint64_t permissionWord,
                     SharedFolder* out, std::string* failedAt, int* err, std::string* firstMade) {
    out->reset();
    failedAt->clear();
    *err = 0;
    bool made = false;
    std::string first;
    int fd = openBase(base, create, &made);
    if (made) first = base;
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
            // The word is the folder's own: the levels above it that are
            // missing have theirs in rows of their own, if anywhere.
            bool last = folder.find_first_not_of('/', pos) == std::string::npos;
            int rc = makeLevel(fd, part.c_str(), last ? permissionWord : 0);
            if (rc != 0) {
                close(fd);
                *err = rc;
                *failedAt = here;
                return TARGET_FOLDER_FAILED;
            }
            if (first.empty()) first = here + "/";
            next = openFolderAt(fd, part.c_str(), false);
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            *err = errno;
            close(fd);
            *failedAt = here;
            return TARGET_FOLDER_LINK;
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
    if (firstMade) *firstMade = first;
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

int removeStaleTemporaries(int folderFd, std::vector<std::string>* names, size_t nameLimit, bool* complete) {
    if (names) names->clear();
    if (complete) *complete = false;
    int fd = dup(folderFd);
    if (fd < 0) return 0;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return 0;
    }
    // The names first: entries must not go while the listing is read.
    std::vector<std::string> stale;
    long self = (long)getpid();
    bool gathering = names != nullptr;
    while (struct dirent* entry = readdir(dir)) {
        long owner = temporaryOwner(entry->d_name);
        if (owner > 0 && owner != self && processIsGone(owner)) {
            stale.push_back(entry->d_name);
        } else if (gathering && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            if (names->size() < nameLimit) {
                names->push_back(entry->d_name);
            } else {
                gathering = false;
                names->clear();
                names->shrink_to_fit();
            }
        }
    }
    closedir(dir);
    if (complete) *complete = gathering;
    int removed = 0;
    for (const std::string& name : stale) {
        struct stat st;
        // A regular file or a link, as restores leave them; never a folder.
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (unlinkat(folderFd, name.c_str(), 0) == 0) removed++;
    }
    return removed;
}
