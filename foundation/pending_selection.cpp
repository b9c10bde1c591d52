// Stand-ins for the platform layer's file calls (see pending_selection.h).
#include "foundation/pending_selection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// write may take fewer bytes than asked, so the loop goes on from done until everything is out; a
// signal only repeats the call.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

}  // namespace

int writeFileAtomically(const char* path, const std::string& data, mode_t mode) {
    if (!path || !*path) {
        errno = EINVAL;
        return 0;
    }
    std::string pattern = std::string(path) + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    // The && chain stops at the first failure, and fsync comes before the rename below, so the
    // path does not get a name whose data is still unwritten.
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, data) && fsync(fd) == 0;
    // Kept at once, because close and unlink may overwrite errno before the caller reads it.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.data(), path) != 0) {
        ok = false;
        err = errno;
    }
    // A failed attempt removes its temporary and restores the first error; the file at path has
    // not been touched.
    if (!ok) {
        unlink(temp.data());
        errno = err;
        return 0;
    }
    return 1;
}

int readWholeFile(const char* path, std::string* out) {
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            errno = err;
            return 0;
        }
        if (n == 0) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return 1;
}
