// A small file system of its own for a test (a tmpfs mounted on a folder,
// which needs root) and the ballast that fills it: how the programs behave
// when their disk is full. And a folder made read-only in place. Each mount
// goes with the test's process, even one that is killed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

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

// Takes a mount away with this process, however the process ends: a
// killed test runs no destructor, and its mount would stay behind. A
// watcher (a shell in a session of its own, so that a signal to the test's
// process group spares it) reads a pipe whose other end only this process
// holds; the end of the pipe, when the object goes or the process dies,
// makes it detach the mount.
class MountWatcher {
public:
    explicit MountWatcher(const std::string& folder) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        std::string script = "read line; exec /bin/umount -l \"$1\" 2>/dev/null";
        std::string setsid = "/usr/bin/setsid", shell = "/bin/sh", dashC = "-c", name = "sh", where = folder;
        char* argv[] = {setsid.data(), shell.data(), dashC.data(), script.data(), name.data(), where.data(), nullptr};
        std::string path = "PATH=/usr/bin:/bin";
        char* envp[] = {path.data(), nullptr};
        if (spawnProgram(&pid_, setsid.c_str(), &actions, argv, envp) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        end_ = fds[1];
    }
    ~MountWatcher() {
        if (end_ >= 0) close(end_);
        if (pid_ > 0) waitProgram(pid_, 10000);
    }
    MountWatcher(const MountWatcher&) = delete;
    MountWatcher& operator=(const MountWatcher&) = delete;

private:
    pid_t pid_ = 0;
    int end_ = -1;
};

// A tmpfs of `bytes` mounted on the folder (made when missing) for the
// object's life, and no longer than this process's. error() is "" when it
// is mounted, else why; permitted() is false when this process may not
// mount at all (a test is skipped then).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, uint64_t bytes) : folder_(folder) {
        std::filesystem::create_directories(folder);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
            watcher_ = std::make_unique<MountWatcher>(folder);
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
    std::unique_ptr<MountWatcher> watcher_;
};

// The folder made read-only in place (a bind mount of itself), for root as
// well as for everyone else, for the object's life and no longer than this
// process's. error() is "" when it holds, else why.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& folder) : folder_(folder) {
        if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("bind mount: ") + strerror(errno);
            return;
        }
        mounted_ = true;
        watcher_ = std::make_unique<MountWatcher>(folder);
        if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error_ = std::string("read-only remount: ") + strerror(errno);
    }
    ~ReadOnlyFolder() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    const std::string& error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
    std::unique_ptr<MountWatcher> watcher_;
};

}  // namespace testsupport
