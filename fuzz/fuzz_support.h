// What the harnesses share: a scratch folder of the fuzzing process (made
// once, in memory where /dev/shm allows it, and removed at its end) and a
// file in it that holds the input, for the readers that take a path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/platform.h"

namespace fuzzsupport {

inline void removeScratch();

inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        char inMemory[] = "/dev/shm/krels3fuzzXXXXXX";
        char onDisk[] = "/tmp/krels3fuzzXXXXXX";
        const char* made = mkdtemp(inMemory);
        if (!made) made = mkdtemp(onDisk);
        if (!made) abort();
        return std::string(made);
    }();
    // Registered once the name exists, so that it runs before the name's
    // own destruction at exit.
    static const bool removedAtExit = atexit(removeScratch) == 0;
    (void)removedAtExit;
    return folder;
}

inline void removeScratch() {
    deleteTree(scratchFolder().c_str());
}

inline std::string scratchPath(const char* name) {
    return scratchFolder() + "/" + name;
}

// Writes the input to a file of the scratch folder and returns its path.
inline std::string inputFile(const uint8_t* data, size_t size, const char* name = "input") {
    std::string path = scratchPath(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !writeFull(fd, data, size) || close(fd) != 0) abort();
    return path;
}

}  // namespace fuzzsupport
