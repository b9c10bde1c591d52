// Paths beneath a root resolved without following links (beneath.h).
#include "foundation/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "sysdeps/filecopy.h"

namespace {

// openat2 answers EAGAIN when a rename elsewhere raced the resolution.
constexpr int RACE_RETRIES = 16;
constexpr int TEMP_NAME_TRIES = 100;
constexpr size_t TEMP_BASE_LIMIT = 200;  // leaves room in a 255-byte name
constexpr size_t TEMP_TAIL = 6;

// Whether openat2 may be used: unknown until the first call, then kept.
enum Openat2State { OPENAT2_UNKNOWN, OPENAT2_WORKS, OPENAT2_MISSING };
std::atomic<int> openat2State{OPENAT2_UNKNOWN};
std::atomic<bool> walkForced{false};

std::mutex reportedMutex;
std::unordered_set<std::string>& reportedPaths() {
    static std::unordered_set<std::string> paths;
    return paths;
}

std::vector<std::string> componentsOf(const std::string& relative) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        if (end > at) parts.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

bool safeComponents(const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (part == "." || part == "..") return false;
    return true;
}

std::string joinShown(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string joinedParts(const std::vector<std::string>& parts, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && i < parts.size(); i++) {
        if (i) text += '/';
        text += parts[i];
    }
    return text;
}

int openat2Call(int dirFd, const char* path, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = (uint64_t)(unsigned)flags;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; attempt++) {
        long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        if (fd >= 0) return (int)fd;
        if (errno != EAGAIN || attempt >= RACE_RETRIES) return -1;
    }
}

// One O_NOFOLLOW open per component, each relative to the folder the one
// before it opened: what openat2 does where the kernel lacks it.
int walkComponents(int dirFd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    if (parts.empty()) return openat(dirFd, ".", flags, mode);
    FdHolder held;
    int current = dirFd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        held.reset(next);
        current = next;
    }
    return openat(current, parts.back().c_str(), flags, mode);
}

bool useOpenat2() {
    if (walkForced.load(std::memory_order_relaxed)) return false;
    return openat2State.load(std::memory_order_relaxed) != OPENAT2_MISSING;
}

int resolveBeneath(int dirFd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    if (useOpenat2()) {
        std::string path = parts.empty() ? std::string(".") : joinedParts(parts, parts.size());
        int fd = openat2Call(dirFd, path.c_str(), flags, mode);
        if (fd >= 0) {
            openat2State.store(OPENAT2_WORKS, std::memory_order_relaxed);
            return fd;
        }
        // A kernel without openat2, or a filter that refuses it (before it
        // ever worked: later, EPERM is the answer for this path).
        bool missing = errno == ENOSYS ||
                       (errno == EPERM && openat2State.load(std::memory_order_relaxed) != OPENAT2_WORKS);
        if (!missing) return -1;
        openat2State.store(OPENAT2_MISSING, std::memory_order_relaxed);
    }
    return walkComponents(dirFd, parts, flags, mode);
}

enum Refusal { LINK_FOR_FOLDER, LINK_FOR_FILE, NOT_A_FOLDER };

void reportRefusal(const std::string& path, Refusal refusal) {
    {
        std::lock_guard<std::mutex> lock(reportedMutex);
        if (!reportedPaths().insert(path).second) return;
    }
    switch (refusal) {
    case LINK_FOR_FOLDER:
        logMessage(path.c_str(), LOG_ERROR,
                   "[%s] is a link where a folder is expected: it is not followed, and nothing is read, written or "
                   "deleted through it",
                   path.c_str());
        break;
    case LINK_FOR_FILE:
        logMessage(path.c_str(), LOG_ERROR,
                   "[%s] is a link where a file is expected: it is not followed, and nothing is read, written or "
                   "deleted through it",
                   path.c_str());
        break;
    case NOT_A_FOLDER:
        logMessage(path.c_str(), LOG_ERROR,
                   "[%s] is not a folder where a folder is expected: nothing is read, written or deleted through it",
                   path.c_str());
        break;
    }
}

// Finds what stopped a resolution below `at` (a link, or an entry that is
// no folder on the way) and names it in an Error. folderAtEnd: the last
// component should be a folder. True when a link stopped it.
bool reportBlockedResolution(const BeneathFolder& at, const std::vector<std::string>& parts, bool folderAtEnd) {
    int saved = errno;
    bool link = false;
    FdHolder held;
    int current = at.fd;
    std::string shown = at.path;
    for (size_t i = 0; i < parts.size(); i++) {
        shown = joinShown(shown, parts[i]);
        bool last = i + 1 == parts.size();
        struct stat st;
        if (fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            reportRefusal(shown, last && !folderAtEnd ? LINK_FOR_FILE : LINK_FOR_FOLDER);
            link = true;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!last || folderAtEnd) reportRefusal(shown, NOT_A_FOLDER);
            break;
        }
        if (last) break;
        int next = openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        held.reset(next);
        current = next;
    }
    errno = saved;
    return link;
}

bool blockedResolution(int err) {
    return err == ELOOP || err == ENOTDIR || err == EXDEV;
}

// The folder that holds the last component of a path below `at`, and that
// component's name: `at` itself for a single name, else the folder opened
// (as a path only: it is worked with *at calls, never listed).
struct Holder {
    BeneathFolder opened;
    const BeneathFolder* folder = nullptr;
    std::string name;
};

// 0, or the error number (EINVAL for an empty path: the root is no entry).
int openHolder(const BeneathFolder& at, const std::string& relative, Holder* holder) {
    std::vector<std::string> parts = componentsOf(relative);
    if (parts.empty() || !safeComponents(parts)) return EINVAL;
    holder->name = parts.back();
    parts.pop_back();
    if (parts.empty()) {
        holder->folder = &at;
        return 0;
    }
    std::string parent = joinedParts(parts, parts.size());
    holder->opened.path = joinShown(at.path, parent);
    holder->opened.fd = openBeneath(at, parent, O_PATH | O_DIRECTORY);
    if (holder->opened.fd < 0) return errno;
    holder->folder = &holder->opened;
    return 0;
}

// A fresh name for a temporary copy of `name` beside it: ".<name>.XXXXXX".
std::string temporaryName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t seed = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid() * 0xBF58476D1CE4E5B9ull ^
                    (uint64_t)time(nullptr);
    std::string tail;
    for (size_t i = 0; i < TEMP_TAIL; i++) {
        tail += alphabet[seed % (sizeof alphabet - 1)];
        seed /= (sizeof alphabet - 1);
        seed ^= seed << 13;
    }
    return "." + name.substr(0, TEMP_BASE_LIMIT) + "." + tail;
}

int makeTemporaryIn(const BeneathFolder& folder, const std::string& name, std::string* temp) {
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; attempt++) {
        *temp = temporaryName(name);
        int fd = openat(folder.fd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether a regular file stands at the name (a link there gets its Error).
int existingRegular(const BeneathFolder& folder, const std::string& name, bool* regular) {
    struct stat st;
    *regular = false;
    if (fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        reportRefusal(joinShown(folder.path, name), LINK_FOR_FILE);
        return ELOOP;
    }
    *regular = S_ISREG(st.st_mode);
    return 0;
}

// Gives the written temporary file the name without replacing what is
// there: 0 (also when a regular file took the name first), or the error
// number.
int nameKeepingExisting(const BeneathFolder& folder, const std::string& temp, const std::string& name) {
    int rc = renameWithoutReplacing(folder.fd, temp.c_str(), folder.fd, name.c_str());
    if (rc != EEXIST) return rc;
    bool regular = false;
    rc = existingRegular(folder, name, &regular);
    if (rc == 0 && !regular) rc = EEXIST;
    return rc;
}

// The ways of naming without replacing that a test has taken away, as a
// file system may lack them (setNamingWaysForTests).
std::atomic<bool> noReplaceRenameTaken{false};
std::atomic<bool> linksTaken{false};
std::atomic<bool> noNamingReported{false};
// Called in the second-link fallback between the link and the removal of
// the first name (setLinkedHookForTests).
std::atomic<void (*)(int fd, const char* name)> linkedHook{nullptr};

int renameRefusingTaken(int fromFd, const char* from, int toFd, const char* to) {
    if (noReplaceRenameTaken.load(std::memory_order_relaxed)) return EINVAL;
    return renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int linkRefusingTaken(int fromFd, const char* from, int toFd, const char* to) {
    if (linksTaken.load(std::memory_order_relaxed)) return EPERM;
    return linkat(fromFd, from, toFd, to, 0) == 0 ? 0 : errno;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder open at `fd`, as messages name it.
std::string folderShown(int fd) {
    if (fd == AT_FDCWD) return ".";
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    std::string path(4096, '\0');
    ssize_t n = readlink(self, path.data(), path.size());
    path.resize(n > 0 ? (size_t)n : 0);
    return path;
}

// Once a process: the folder's file system can name nothing without
// replacing, so nothing is named there.
void reportNoNaming(int folderFd) {
    if (noNamingReported.exchange(true)) return;
    std::string shown = folderShown(folderFd);
    logMessage(shown.c_str(), LOG_ERROR,
               "The file system of [%s] can neither rename a file without replacing what stands under the new name "
               "nor give a file a second name: nothing is stored there, so that nothing standing there is written "
               "over unread. Put the vault on another file system.",
               shown.c_str());
}

int copyInto(int sourceFd, int targetFd, const BeneathStore& how) {
    int rc = copyFileData(sourceFd, targetFd);
    struct stat st;
    if (rc == 0 && how.keepTimes) {
        if (fstat(sourceFd, &st) != 0) return errno;
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(targetFd, times) != 0) rc = errno;
    }
    if (rc == 0 && fchmod(targetFd, how.mode & 0777) != 0) rc = errno;
    return rc;
}

}  // namespace

BeneathFolder::BeneathFolder(BeneathFolder&& other) noexcept : path(std::move(other.path)), fd(other.fd) {
    other.fd = -1;
}

BeneathFolder& BeneathFolder::operator=(BeneathFolder&& other) noexcept {
    if (this != &other) {
        close();
        path = std::move(other.path);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

BeneathFolder::~BeneathFolder() {
    close();
}

void BeneathFolder::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool pathBeneathRoot(const std::string& root, const std::string& path, std::string* relative) {
    std::string r = root, p = path;
    std::replace(r.begin(), r.end(), '\\', '/');
    std::replace(p.begin(), p.end(), '\\', '/');
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r.empty() || p.compare(0, r.size(), r) != 0) return false;
    if (p.size() > r.size() && p[r.size()] != '/' && r != "/") return false;
    std::vector<std::string> parts = componentsOf(p.substr(r.size()));
    if (!safeComponents(parts)) return false;
    *relative = joinedParts(parts, parts.size());
    return true;
}

namespace {

// The root as messages name it: slashes for backslashes, no trailing one.
std::string rootShown(const std::string& root) {
    std::string shown = root;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    return shown;
}

std::atomic<uint64_t> heldRootSerials{0};
std::atomic<void (*)(const std::string&)> heldRootHook{nullptr};

}  // namespace

int openBeneathRoot(const std::string& root, BeneathFolder* out) {
    out->close();
    out->path = rootShown(root);
    if (out->path.empty()) return EINVAL;
    out->fd = open(out->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return out->fd >= 0 ? 0 : errno;
}

HeldRoot::HeldRoot() : serial(heldRootSerials.fetch_add(1) + 1) {}

HeldRoot::~HeldRoot() {
    if (fd >= 0) ::close(fd);
}

int openHeldRoot(HeldRoot* held, const std::string& root, BeneathFolder* out) {
    if (!held) return openBeneathRoot(root, out);
    std::string shown = rootShown(root);
    std::unique_lock<std::mutex> lock(held->mutex);
    if (held->fd < 0 || held->path != shown) {
        BeneathFolder opened;
        int rc = openBeneathRoot(root, &opened);
        if (rc != 0) return rc;
        if (held->fd >= 0) ::close(held->fd);
        held->fd = opened.fd;
        opened.fd = -1;
        held->path = shown;
    }
    out->close();
    out->path = shown;
    out->fd = fcntl(held->fd, F_DUPFD_CLOEXEC, 0);
    int rc = out->fd >= 0 ? 0 : errno;
    lock.unlock();
    if (auto hook = heldRootHook.load()) hook(out->path);
    return rc;
}

void setHeldRootHookForTests(void (*hook)(const std::string& root)) {
    heldRootHook.store(hook);
}

int openBeneath(const BeneathFolder& at, const std::string& relative, int flags, mode_t mode) {
    std::vector<std::string> parts = componentsOf(relative);
    if (at.fd < 0 || !safeComponents(parts)) {
        errno = at.fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    int fd = parts.size() == 1 ? openat(at.fd, parts[0].c_str(), flags, mode)  // one name needs no walk
                               : resolveBeneath(at.fd, parts, flags, mode);
    // A link on the way reads as "not a folder" to the one-component walk:
    // it is named a link either way.
    if (fd < 0 && blockedResolution(errno) && reportBlockedResolution(at, parts, (flags & O_DIRECTORY) != 0))
        errno = ELOOP;
    return fd;
}

int openFolderBeneath(const BeneathFolder& at, const std::string& relative, BeneathFolder* out, bool makeMissing,
                      mode_t mode) {
    out->close();
    out->path = relative.empty() ? at.path : joinShown(at.path, relative);
    out->fd = openBeneath(at, relative, O_RDONLY | O_DIRECTORY);
    if (out->fd >= 0) return 0;
    int err = errno;
    if (err != ENOENT || !makeMissing) return err;
    // Level by level: each made where missing, then opened without
    // following a link, from the one before it.
    std::vector<std::string> parts = componentsOf(relative);
    int current = at.fd;
    FdHolder held;
    std::string shown = at.path;
    for (const std::string& part : parts) {
        shown = joinShown(shown, part);
        if (mkdirat(current, part.c_str(), mode) != 0 && errno != EEXIST) return errno;
        int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            err = errno;
            if (blockedResolution(err)) {
                struct stat st;
                bool link = fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                reportRefusal(shown, link ? LINK_FOR_FOLDER : NOT_A_FOLDER);
            }
            return err;
        }
        held.reset(next);
        current = next;
    }
    out->fd = held.release();
    return 0;
}

int makeFoldersBeneath(const BeneathFolder& at, const std::string& relative, mode_t mode) {
    BeneathFolder made;
    return openFolderBeneath(at, relative, &made, true, mode);
}

int openFileBeneath(const BeneathFolder& at, const std::string& relative) {
    int fd = openBeneath(at, relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err == 0) return fd;
    close(fd);
    errno = err;
    return -1;
}

int statBeneath(const BeneathFolder& at, const std::string& relative, struct stat* st) {
    if (relative.empty()) return fstat(at.fd, st) == 0 ? 0 : errno;
    Holder h;
    int rc = openHolder(at, relative, &h);
    if (rc != 0) return rc;
    const BeneathFolder& holder = *h.folder;
    const std::string& name = h.name;
    return fstatat(holder.fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int unlinkBeneath(const BeneathFolder& at, const std::string& relative) {
    Holder h;
    int rc = openHolder(at, relative, &h);
    if (rc != 0) return rc;
    const BeneathFolder& holder = *h.folder;
    const std::string& name = h.name;
    struct stat st;
    if (fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        reportRefusal(joinShown(holder.path, name), LINK_FOR_FILE);
        return ELOOP;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return unlinkat(holder.fd, name.c_str(), 0) == 0 ? 0 : errno;
}

int removeFolderBeneath(const BeneathFolder& at, const std::string& relative) {
    Holder h;
    int rc = openHolder(at, relative, &h);
    if (rc != 0) return rc;
    const BeneathFolder& holder = *h.folder;
    const std::string& name = h.name;
    struct stat st;
    if (fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        reportRefusal(joinShown(holder.path, name), LINK_FOR_FOLDER);
        return ELOOP;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return unlinkat(holder.fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int removeEntryBeneath(const BeneathFolder& at, const std::string& relative, const DeletionGrant& grant) {
    if (!grant) {
        logMessage(nullptr, LOG_ERROR, "[%s] was not removed: nothing shows that it may go",
                   joinShown(at.path, relative).c_str());
        return EPERM;
    }
    Holder h;
    int rc = openHolder(at, relative, &h);
    if (rc != 0) return rc == ENOENT ? 0 : rc;
    const BeneathFolder& holder = *h.folder;
    const std::string& name = h.name;
    struct stat st;
    if (fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(holder.fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
        return errno;
    }
    int fd = openat(holder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    rc = deleteTreeAt(fd);
    close(fd);
    if (rc == 0 && unlinkat(holder.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) rc = errno;
    return rc;
}

int renameWithoutReplacing(int fromFd, const char* from, int toFd, const char* to) {
    int rc = renameRefusingTaken(fromFd, from, toFd, to);
    if (rc != EINVAL && rc != ENOSYS) return rc;
    // The fallback: a second link refuses a taken name too. The first name
    // goes only while it still names the file linked: one put under it
    // meanwhile stays.
    struct stat before, after;
    if (fstatat(fromFd, from, &before, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    rc = linkRefusingTaken(fromFd, from, toFd, to);
    if (rc == EPERM || rc == EOPNOTSUPP || rc == ENOSYS) {
        reportNoNaming(toFd);
        return EOPNOTSUPP;
    }
    if (rc != 0) return rc;
    if (auto hook = linkedHook.load()) hook(fromFd, from);
    // No call removes a name only while it names a given file: between this
    // look and the unlink another file may still take the first name. Only
    // a writer that renames over the name does that, and a party that may
    // write the folder can remove that file itself just as well.
    if (fstatat(fromFd, from, &after, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(before, after)) unlinkat(fromFd, from, 0);
    return 0;
}

int copyToTemporaryIn(const BeneathFolder& folder, const std::string& name, int sourceFd, const BeneathStore& how,
                      std::string* temp) {
    FdHolder out(makeTemporaryIn(folder, name, temp));
    if (out.fd < 0) return errno;
    int rc = copyInto(sourceFd, out.fd, how);
    if (close(out.release()) != 0 && rc == 0) rc = errno;
    if (rc != 0) unlinkat(folder.fd, temp->c_str(), 0);
    return rc;
}

int storeFileBeneath(const BeneathFolder& at, const std::string& relative, int sourceFd, const BeneathStore& how) {
    Holder h;
    int rc = openHolder(at, relative, &h);
    if (rc != 0) return rc;
    const BeneathFolder& holder = *h.folder;
    const std::string& name = h.name;
    if (how.keepExisting) {
        bool regular = false;
        rc = existingRegular(holder, name, &regular);
        if (rc == 0) return regular ? 0 : EEXIST;
        if (rc != ENOENT) return rc;
    }
    std::string temp;
    rc = copyToTemporaryIn(holder, name, sourceFd, how, &temp);
    if (rc != 0) return rc;
    if (how.refuseExisting)
        rc = renameWithoutReplacing(holder.fd, temp.c_str(), holder.fd, name.c_str());
    else if (how.keepExisting)
        rc = nameKeepingExisting(holder, temp, name);
    else if (renameat(holder.fd, temp.c_str(), holder.fd, name.c_str()) != 0)
        rc = errno;
    unlinkat(holder.fd, temp.c_str(), 0);  // gone already once it was named
    return rc;
}

void setBeneathWalkForTests(bool walk) {
    walkForced.store(walk, std::memory_order_relaxed);
}

void setLinkedHookForTests(void (*hook)(int fd, const char* name)) {
    linkedHook.store(hook);
}

void setNamingWaysForTests(bool noReplaceRename, bool links) {
    noReplaceRenameTaken.store(!noReplaceRename, std::memory_order_relaxed);
    linksTaken.store(!links, std::memory_order_relaxed);
}
