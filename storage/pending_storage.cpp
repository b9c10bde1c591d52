// Stand-ins for the platform layer's copy and path test and for the S3 back
// end (see pending_storage.h). The copy keeps the platform layer's promise:
// a temporary name beside the target, renamed into place only when whole.
#include "storage/pending_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool copyBytes(int from, int to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        size_t done = 0;
        while (done < (size_t)n) {
            ssize_t w = write(to, buf.data() + done, (size_t)n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += (size_t)w;
        }
    }
}

}  // namespace

bool fileExists(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0;
}

int CopyFile(const char* source, const char* target, int failIfExists) {
    if (!source || !target || !*source || !*target) {
        errno = EINVAL;
        return 0;
    }
    if (failIfExists && fileExists(target)) {
        errno = EEXIST;
        return 0;
    }
    Fd in;
    in.fd = open(source, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return 0;
    struct stat st;
    if (fstat(in.fd, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    std::string pattern = std::string(target) + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    Fd out;
    out.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0) return 0;
    bool ok = fchmod(out.fd, 0640) == 0 && copyBytes(in.fd, out.fd);
    int err = errno;
    if (close(out.fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    out.fd = -1;
    if (ok && rename(temp.data(), target) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.data());
        errno = err;
        return 0;
    }
    return 1;
}

// The S3 back end is not in this build yet: every call fails.
int s3_credentials(const EngineContext*, int, int, int) { return -1; }
int s3_upload(const EngineContext*, int, const char*, const char*, int, int) { return -1; }
int s3_download(const EngineContext*, int, const char*, const char*, int, int) { return -1; }
int s3_delete(const EngineContext*, int, const char*, int, int) { return -1; }
int s3_query(const EngineContext*, int, NameList*, const char*, int, int) { return -1; }
int s3_bandwidth(const EngineContext*, double*, double*, int) { return -1; }
