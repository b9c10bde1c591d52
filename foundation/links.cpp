// Symbolic links and Finder aliases.
#include "foundation/links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/selection_int.h"
#include "foundation/text.h"
#include "sysdeps/alias.h"

namespace {

// The canonical path of target, a relative target taken from folder. Empty
// when it cannot be resolved (missing component, loop, too long).
std::string canonicalFrom(const std::string& folder, const std::string& target) {
    // Without this an empty target would be joined to "folder/", and realpath would hand back the
    // folder itself as if the link led there.
    if (target.empty()) return std::string();
    // From folder "/a/b" a target "../c" is joined to "/a/b/../c"; an absolute target ignores the
    // folder.
    std::string joined = target[0] == '/' ? target : folder + "/" + target;
    char buf[PATH_MAX];
    // realpath fails unless each component exists, so a dangling link ends here with an empty
    // result.
    if (!realpath(joined.c_str(), buf)) return std::string();
    return buf;
}

// Reads a link's content through its folder (AT_FDCWD: the path itself)
// and resolves it. A relative target is taken from the link's folder: by
// its path, or where that path is too long, through the open folder.
int readSymbolicLink(int resolve, int folderFd, const char* name, const char* path, std::string* raw,
                     std::string* resolved) {
    raw->clear();
    resolved->clear();
    if (!path || !name) return 1;
    std::vector<char> buf(LINK_TARGET_LIMIT);
    // readlinkat writes no terminating null, so the text is taken by the returned count.
    ssize_t n = readlinkat(folderFd, name, buf.data(), buf.size());
    if (n < 0) return 1;
    raw->assign(buf.data(), (size_t)n);
    size_t good = validUtf8Length(*raw);
    if (good < raw->size()) {
        // The full text is kept before the cut, since the warning shows the whole target while raw
        // keeps just the valid part.
        std::string whole = *raw;
        raw->resize(good);
        logMessage(raw->c_str(), LOG_WARNING,
                   "Skipping symbolic link target with illegal characters in name. The link [%s] points to [%s], "
                   "which is not UTF-8",
                   loggedName(path).c_str(), loggedName(whole).c_str());
        return 1;
    }
    if (!resolve) {
        *resolved = *raw;
        return 0;
    }
    std::string folder = folderOf(path ? path : "");
    // The joined text needs folder + "/" + target plus a terminating null within PATH_MAX. On
    // Linux, with 4096, a folder of 4000 bytes and a target of 95 make 4096, one too many, so the
    // short /proc name of the open folder stands in. folderFd must therefore stay open during the
    // call. With AT_FDCWD there is no descriptor to go through.
    if (folderFd != AT_FDCWD && folder.size() + raw->size() + 1 >= PATH_MAX)
        folder = "/proc/self/fd/" + std::to_string(folderFd);
    *resolved = canonicalFrom(folder, *raw);
    // An unresolved target still returns 0, because the content was read; callers tell it by the
    // empty resolved text.
    if (resolved->empty())
        logMessage(path, LOG_DEBUG, "symbolic link target cannot be resolved [%s] -> [%s]: %s", path,
                   raw->c_str(), strerror(errno));
    return 0;
}

}  // namespace

int resolveSymbolicLink(int resolve, const char* path, std::string* raw, std::string* resolved) {
    return readSymbolicLink(resolve, AT_FDCWD, path, path, raw, resolved);
}

bool isAliasFile(const char* path) { return path && isFinderAlias(path); }

int resolveAlias(int resolve, const char* path, std::string* target, std::string* resolved,
                 int quiet) {
    target->clear();
    resolved->clear();
    if (!resolveFinderAlias(path, target)) {
        logMessage(path, quiet ? LOG_INFO : LOG_WARNING,
                   "Unable to resolve alias: cannot convert filePath: %s, targetUrlRef: %s",
                   path ? path : "", "");
        return 0;
    }
    size_t good = validUtf8Length(*target);
    if (good < target->size()) {
        std::string whole = *target;
        target->resize(good);
        logMessage(target->c_str(), LOG_WARNING,
                   "Skipping alias whose target has illegal characters in name. The alias [%s] points to [%s], "
                   "which is not UTF-8",
                   loggedName(path).c_str(), loggedName(whole).c_str());
    }
    struct stat st;
    // A target that stat finds as written is taken unchanged, without realpath; one it does not
    // find is tried from the alias's own folder.
    if (!resolve || stat(target->c_str(), &st) == 0) {
        *resolved = *target;
        return 0;
    }
    std::string parent = folderOf(path ? path : "");
    *resolved = canonicalFrom(parent, *target);
    logMessage(path, LOG_DEBUG,
               "alias link resolved path[%s] -> target[%s] in parent[%s] from relative-target[%s]",
               path, resolved->c_str(), parent.c_str(), target->c_str());
    return 0;
}

int resolveLinkOrAlias(int resolve, const struct dirent* entry, const char* path,
                       std::string* raw, std::string* resolved, int quiet) {
    raw->clear();
    resolved->clear();
    // Only a definite DT_LNK is believed. Some file systems report DT_UNKNOWN, so any other type
    // falls through to lstat.
    if (entry && entry->d_type == DT_LNK) {
        // The result is dropped: an entry whose content could not be read is still reported as a
        // link, with resolved left empty.
        resolveSymbolicLink(resolve, path, raw, resolved);
        return LINK_SYMBOLIC;
    }
    if (!path) return LINK_NONE;
    struct stat st;
    // lstat judges the entry itself, where stat would follow the link and hide it. An entry that
    // cannot be examined counts as plain.
    if (lstat(path, &st) != 0) return LINK_NONE;
    if (S_ISLNK(st.st_mode)) {
        resolveSymbolicLink(resolve, path, raw, resolved);
        return LINK_SYMBOLIC;
    }
    if (isAliasFile(path)) {
        resolveAlias(resolve, path, raw, resolved, quiet);
        return LINK_ALIAS;
    }
    return LINK_NONE;
}

int resolveLinkOrAliasAt(int resolve, int folderFd, const char* name, const char* path, std::string* raw,
                         std::string* resolved, int quiet) {
    raw->clear();
    resolved->clear();
    struct stat st;
    // The lookup starts at folderFd, so a long path does not matter here; the caller keeps the
    // descriptor, which is not closed.
    if (!name || fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return LINK_NONE;
    if (S_ISLNK(st.st_mode)) {
        readSymbolicLink(resolve, folderFd, name, path, raw, resolved);
        return LINK_SYMBOLIC;
    }
    // Unlike the link branch, the alias calls work by path and not through the open folder.
    if (isAliasFile(path)) {
        resolveAlias(resolve, path, raw, resolved, quiet);
        return LINK_ALIAS;
    }
    return LINK_NONE;
}

int writeAliasFile(const char* aliasTarget, const char* restorePath) {
    writeFinderAlias(aliasTarget, restorePath);
    logMessage(restorePath, LOG_WARNING,
               "Unable to restore alias from[%s] -> to[%s] - domain: %s, code: %d",
               restorePath ? restorePath : "", aliasTarget ? aliasTarget : "", "POSIX", ENOTSUP);
    // Set last, so that neither call above can leave another value; with 0 returned, errno is how
    // a caller learns that nothing was written.
    errno = ENOTSUP;
    return 0;
}
