// A small file system of its own for a test (a tmpfs mounted on a folder,
// which needs root) and the ballast that fills it: how the programs behave
// when their disk is full.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// The bytes a process of ours may still write on the folder's file system.
inline uint64_t freeBytes(const std::string& folder) {
    struct statvfs v {};
    if (statvfs(folder.c_str(), &v) != 0) return 0;
    uint64_t blocks = geteuid() == 0 ? (uint64_t)v.f_bfree : (uint64_t)v.f_bavail;
    return blocks * v.f_frsize;
}

// The size of a built program (copied onto a small disk: no hard link
// crosses file systems).
inline uint64_t builtProgramBytes(const std::string& program) {
    struct stat st {};
    std::string path = std::string(KRELS3_BINARY_DIR) + "/" + program;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes the ballast file until the volume keeps no more than `keep` bytes
// free (a write that finds no room ends it).
inline void fillUpTo(const std::string& ballast, uint64_t keep) {
    int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string chunk(65536, 'x');
    std::string folder = std::filesystem::path(ballast).parent_path().string();
    for (;;) {
        uint64_t free = freeBytes(folder);
        if (free <= keep) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), free - keep));
        n = std::max<size_t>(n / 4096 * 4096, 4096);
        if (write(fd, chunk.data(), n) <= 0) break;
    }
    close(fd);
}

// A tmpfs of `bytes` mounted on the folder (made when missing) for the
// object's life. error() is "" when it is mounted, else why; permitted() is
// false when this process may not mount at all (a test is skipped then).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, uint64_t bytes) : folder_(folder) {
        std::filesystem::create_directories(folder);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
            return;
        }
        int err = errno;
        permitted_ = err != EPERM && err != EACCES;
        error_ = std::string("mount: ") + strerror(err);
    }
    ~SmallDisk() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    bool permitted() const { return permitted_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    bool permitted_ = true;
    std::string error_;
};

}  // namespace testsupport
