// Where restored files, folders and links go: the link-safe walk to a
// target folder, and the temporary names beside restored files.
//
// A target folder is reached one component at a time from a trusted base:
// the folder the user named (the restore location, or for a restore in
// place the folder of the selection). Links in the base's own path are
// followed, as the user named it through them; below the base no link is
// ever followed, whoever owns it: an earlier restore or the system could
// have made it, and it could send files anywhere. A link in the way refuses
// the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// are made 0700, so that no folder is ever wider than its recorded mode;
// the folder itself then gets the mode, owner and group of a non-zero
// permission word (its recorded one). On failure *failedAt names the level
// and *err holds the error number.
// *firstMade (may be null) gets the first level that had to be made
// (ending in "/"), empty when none was.
int openTargetFolder(const std::string& base, const std::string& folder, int create, uint64_t permissionWord,
                     SharedFolder* out, std::string* failedAt, int* err, std::string* firstMade = nullptr);

// Gives an open folder the mode, owner and group of a non-zero permission
// word (owner first: a change of owner may clear set-id bits); a zero
// word changes nothing.
void applyFolderPermission(int folderFd, uint64_t permissionWord);

// The folder part of a path (up to its last "/", which is kept) and the
// name after it.
void splitTargetPath(const std::string& path, std::string* folder, std::string* name);

// A fresh name for a temporary entry beside a target, made unique in the
// process: ".<name>.krs<counter>.tmp", cut so it stays a valid name.
std::string temporarySiblingName(const std::string& name);
// Removes from the open folder the temporary entries that a restore left
// when it was killed: names of the form above whose process is gone.
// Returns how many went. With `names`, the names of the other entries are
// gathered from the same listing, unless there are more than `nameLimit`
// (names is then left empty and *complete false).
int removeStaleTemporaries(int folderFd, std::vector<std::string>* names = nullptr, size_t nameLimit = 0,
                           bool* complete = nullptr);
