// The installation's single-instance lock (see instancelock.h).
#include "foundation/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

InstanceLock::~InstanceLock() {
    release();
}

int InstanceLock::acquire(const std::string& folder, const std::string& name) {
    // Any lock this object already holds is let go first, so a second acquire cannot lose its
    // descriptor; after a failed one the object holds nothing.
    release();
    openError_ = 0;
    std::string path = folder + "/" + name + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the name, and O_CLOEXEC keeps the descriptor, and the
    // lock with it, out of programs the process executes.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        openError_ = errno ? errno : EIO;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? 0 : -1;
    }
    fd_ = fd;
    return 1;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
}

namespace {

std::string lockFilePath(const std::string& folder, const std::string& name) {
    return folder + "/" + name + ".lock";
}

}  // namespace

int64_t lockHolderSession(const std::string& folder, const std::string& name) {
    if (folder.empty()) return 0;
    int fd = open(lockFilePath(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long long session = strtoll(text, &end, 10);
    // "42\n" and "42" give 42; "42x", a text without digits or a number out of range (ERANGE)
    // gives 0.
    bool whole = end != text && (*end == '\n' || *end == '\0') && errno == 0;
    return whole ? (int64_t)session : 0;
}

bool noteLockHolderSession(const std::string& folder, const std::string& name, int64_t session) {
    if (folder.empty()) return false;
    int fd = open(lockFilePath(folder, name).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string text = session == 0 ? std::string() : std::to_string(session) + "\n";
    // Emptied first, so that "7\n" written over "1234\n" leaves no old digits behind; for session
    // 0 the emptying alone clears the note.
    bool noted = ftruncate(fd, 0) == 0 &&
                 (text.empty() || pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size());
    close(fd);
    return noted;
}
