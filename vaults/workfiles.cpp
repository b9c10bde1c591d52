/*
 * Deletes a file or folder tree, returning failures as error numbers.
 */
#include "vaults/workfiles.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/platform.h"

int removeWorkFile(const std::string& path) {
    if (path.empty()) return ENOENT;
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

int removeWorkFolder(const std::string& path) {
    // An empty path never reaches deleteTree.
    return path.empty() ? ENOENT : deleteTree(path.c_str());
}
