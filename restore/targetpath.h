// Where restored files, folders and links go: the check of a catalogued
// path, and the walk to a target folder that never follows a link that
// someone else could have planted.
//
// A target folder is reached one component at a time from a trusted base
// (the restore location the user named, or "/" for a restore in place).
// Below the base a symbolic link is followed only when it belongs to root
// or to the user the engine runs as: nobody else can have made it. Any
// other link in the way refuses the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

// True when every component of the path can be a name: not empty, not
// "..", no control character. One leading "/" is allowed.
bool isSafeCataloguePath(const std::string& path);

// An open folder descriptor shared by the restores that write into it.
struct FolderHandle {
    int fd = -1;
    FolderHandle() = default;
    explicit FolderHandle(int f) : fd(f) {}
    ~FolderHandle();
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
};
using SharedFolder = std::shared_ptr<FolderHandle>;

enum TargetFolderResult {
    TARGET_FOLDER_OK = 0,
    TARGET_FOLDER_LINK = 1,    // a link (or a non-folder) stands in the way
    TARGET_FOLDER_FAILED = 2,  // a level could not be made or opened
};

// Opens `folder`, which begins with `base` (the trusted part, opened as
// given; empty means the working folder). With `create`, missing levels
// are made: with the mode, owner and group of a non-zero permission word,
// else with `defaultMode`. On failure *failedAt names the level and *err
// holds the error number.
int openTargetFolder(const std::string& base, const std::string& folder, int create, uint64_t permissionWord,
                     mode_t defaultMode, SharedFolder* out, std::string* failedAt, int* err);

// The folder part of a path (up to its last "/", which is kept) and the
// name after it.
void splitTargetPath(const std::string& path, std::string* folder, std::string* name);

// A fresh name for a temporary entry beside a target, made unique in the
// process: ".<name>.krs<counter>.tmp", cut so it stays a valid name.
std::string temporarySiblingName(const std::string& name);
