// Small descriptor and folder helpers shared by the hashing, cipher, zip
// and encrypted-file code. Private to foundation/.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Closes the descriptor when it goes out of scope.
struct FdHolder {
    int fd = -1;
    explicit FdHolder(int f = -1) : fd(f) {}
    ~FdHolder() { reset(); }
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Reads until the buffer is full or the file ends, retrying interrupted
// reads: a short count means end of file. -1 on a read error (errno set).
ssize_t readFull(int fd, void* buffer, size_t size);

// Writes every byte, retrying interrupted and partial writes. False on
// failure (errno set; ENOSPC for a write that wrote nothing).
bool writeFull(int fd, const void* data, size_t size);

// Creates the folder and every missing parent with the mode: 0, the error
// number of the first level that could not be made, or -1 for an empty path.
int makeFolders(const std::string& path, mode_t mode);

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path);

// Bytes available to unprivileged users on the path's volume; false when
// the volume cannot be queried.
bool freeBytesOf(const std::string& path, uint64_t* bytes);

// A new file "<prefix>XXXXXX.tmp", made exclusively and without following
// links, mode 0640. Returns the descriptor (or -1, errno set) and its name.
int createTempFile(const std::string& prefix, std::string* name);

// Flushes the file's data, closes it and renames it over the target.
// False on failure (the temporary file is then removed).
bool commitTempFile(int fd, const std::string& tempName, const std::string& target);
