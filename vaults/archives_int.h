// Helpers the archive modules share.
#pragma once

#include <string>
#include <utility>

struct EngineContext;

// A working file in the cache folder (the install folder when no cache is
// set), removed when the holder goes.
struct ArchiveWorkFile {
    std::string path;
    ArchiveWorkFile() = default;
    ArchiveWorkFile(const ArchiveWorkFile&) = delete;
    ArchiveWorkFile& operator=(const ArchiveWorkFile&) = delete;
    ArchiveWorkFile(ArchiveWorkFile&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
    ~ArchiveWorkFile();
};

// Makes a fresh, empty working file (mode 0600): 0, or the error number.
int makeArchiveWorkFile(const EngineContext* ctx, const char* prefix, ArchiveWorkFile* file);

// "<folder>/<leaf>" without a doubled "/".
std::string archiveJoinPath(const std::string& folder, const std::string& leaf);
