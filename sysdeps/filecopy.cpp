// Full copies of files: data, extended attributes, owner, mode, times.
#include "sysdeps/filecopy.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

int copyByReadWrite(int sourceFd, int targetFd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = read(sourceFd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        size_t done = 0;
        while (done < (size_t)n) {
            ssize_t w = write(targetFd, buf.data() + done, (size_t)n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            if (w == 0) return EIO;
            done += (size_t)w;
        }
    }
}

bool attributeUnsupported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES;
}

int copyExtendedAttributes(int sourceFd, int targetFd) {
    ssize_t size = flistxattr(sourceFd, nullptr, 0);
    if (size < 0) return attributeUnsupported(errno) ? 0 : errno;
    if (size == 0) return 0;
    std::vector<char> names((size_t)size);
    size = flistxattr(sourceFd, names.data(), names.size());
    if (size < 0) return attributeUnsupported(errno) ? 0 : errno;
    for (size_t at = 0; at < (size_t)size;) {
        std::string name(names.data() + at);
        at += name.size() + 1;
        ssize_t len = fgetxattr(sourceFd, name.c_str(), nullptr, 0);
        if (len < 0) continue;  // removed meanwhile
        std::vector<char> value((size_t)len);
        len = fgetxattr(sourceFd, name.c_str(), value.data(), value.size());
        if (len < 0) continue;
        if (fsetxattr(targetFd, name.c_str(), value.data(), (size_t)len, 0) != 0 &&
            !attributeUnsupported(errno))
            return errno;
    }
    return 0;
}

}  // namespace

int copyFileData(int sourceFd, int targetFd) {
    bool copied = false;
    for (;;) {
        ssize_t n = copy_file_range(sourceFd, nullptr, targetFd, nullptr, (size_t)1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // Kernels and file systems that cannot do it in-kernel (EXDEV before
        // 5.3, ENOSYS, EINVAL for special files) fall back to plain copying;
        // the offsets stay where the in-kernel copy left them.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            (!copied && errno == EBADF))
            return copyByReadWrite(sourceFd, targetFd);
        return errno;
    }
}

int copyFileMetadata(int sourceFd, int targetFd) {
    struct stat st;
    if (fstat(sourceFd, &st) != 0) return errno;
    int rc = copyExtendedAttributes(sourceFd, targetFd);
    if (rc) return rc;
    // The owner first: a change of owner clears the set-id bits that the
    // mode then puts back.
    if (geteuid() == 0 && fchown(targetFd, st.st_uid, st.st_gid) != 0) return errno;
    if (fchmod(targetFd, st.st_mode & 07777) != 0) return errno;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(targetFd, times) != 0) return errno;
    return 0;
}
