// Files with more than one link, met by the scan as root.
//
// Where the kernel lets anyone link any file (fs.protected_hardlinks 0:
// older systems, some containers), a user who may write below a selected
// folder can put there a second name of a file only root may read, and
// root's backup would take its content into every vault. The scan judges
// such a file as the kernel's protected_hardlinks rule judges the making
// of the link, with the folder's owner as its maker: the link is safe
// when its maker owns the file, or when the file is a regular one that is
// neither set-user-ID nor set-group-ID and executable, and its maker may
// read and write it. A folder that users besides its owner may write
// could hold a link any of them made, so the file must also be one they
// may all read. A file the rule refuses is still recorded, with its
// status (so that nothing stored of it earlier is aged away), but its
// content is not read: its version waits, and a Warning names it once per
// run. Both the file and its folder are judged as the walk opened them.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/scan_int.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"

namespace {

std::mutex refusedMutex;
std::set<std::string> refusedContents;  // under refusedMutex

// The groups a user belongs to: the primary group and the others the
// group database lists. Only the primary group (or none) for a user the
// password database does not know.
std::vector<gid_t> groupsOfUser(uid_t user, gid_t* primary, bool* known) {
    *known = false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !entry.pw_name) return {};
    *known = true;
    *primary = entry.pw_gid;
    int count = 64;
    std::vector<gid_t> groups((size_t)count);
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0 && count > (int)groups.size())
        groups.resize((size_t)count);
    groups.resize((size_t)std::max(count, 0));
    return groups;
}

bool userInGroup(uid_t user, gid_t group) {
    gid_t primary = 0;
    bool known = false;
    std::vector<gid_t> groups = groupsOfUser(user, &primary, &known);
    if (known && primary == group) return true;
    for (gid_t g : groups)
        if (g == group) return true;
    return false;
}

// Read and write for the class the user falls in (owner, group, others),
// as the mode bits give it.
bool userMayReadAndWrite(uid_t user, const struct stat& file) {
    mode_t bits = file.st_uid == user                ? (file.st_mode >> 6)
                  : userInGroup(user, file.st_gid) ? (file.st_mode >> 3)
                                                    : file.st_mode;
    return (bits & 06) == 06;
}

// Set-user-ID, or set-group-ID with group execute: the kernel never lets
// one who does not own such a file link it.
bool runsAsItsOwners(const struct stat& file) {
    return (file.st_mode & S_ISUID) || (file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

// The kernel's rule for a link that `maker` made to the file.
bool linkSafeFor(uid_t maker, const struct stat& file) {
    if (maker == 0 || file.st_uid == maker) return true;
    return S_ISREG(file.st_mode) && !runsAsItsOwners(file) && userMayReadAndWrite(maker, file);
}

// A folder that users besides its owner may write: the file holds nothing
// that one of them could not read. Read by others where anyone may write
// the folder; by the folder's group where only it may (and by others too
// when the file is of another group, which some of them may not be in).
bool readableByOtherWriters(const struct stat& file, const struct stat& folder) {
    if (folder.st_mode & S_IWOTH) return (file.st_mode & 044) == 044;
    if (folder.st_mode & S_IWGRP)
        return file.st_gid == folder.st_gid ? (file.st_mode & 040) != 0 : (file.st_mode & 044) == 044;
    return true;
}

// The folder as opened, and the entry there read again through it. false
// when the folder cannot be opened or the entry there is no longer the
// file the walk found.
bool entryInItsFolder(int folderFd, const char* name, const struct stat& found, struct stat* entry,
                      struct stat* folder) {
    FdHolder opened;
    std::string leaf = name;
    if (folderFd == AT_FDCWD) {
        std::string path = name;
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        opened.reset(openLongPath(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY));
        folderFd = opened.fd;
        leaf = path.substr(slash + 1);
    }
    return folderFd >= 0 && fstat(folderFd, folder) == 0 &&
           fstatat(folderFd, leaf.c_str(), entry, AT_SYMLINK_NOFOLLOW) == 0 && entry->st_dev == found.st_dev &&
           entry->st_ino == found.st_ino;
}

void warnContentRefused(const std::string& path, const struct stat& file, const struct stat& folder) {
    std::string shown = loggedName(path);
    logMessage(shown.c_str(), LOG_WARNING,
               "Not backing up the content of [%s]: running as root, a file with %llu links is read only when the "
               "owner of its folder (user %u) owns it or may read and write it, and whoever else may write that "
               "folder may read it; it is owned by user %u, mode %04o, and its entry is kept without content",
               shown.c_str(), (unsigned long long)file.st_nlink, (unsigned)folder.st_uid, (unsigned)file.st_uid,
               (unsigned)(file.st_mode & 07777));
}

}  // namespace

bool hardLinkMayBeRead(const struct stat& file, const struct stat& folder) {
    if (file.st_nlink <= 1) return true;
    return linkSafeFor(folder.st_uid, file) && readableByOtherWriters(file, folder);
}

bool scanMayReadContent(int folderFd, const char* name, const std::string& path, const struct stat& found) {
    if (processEffectiveUid() != 0 || !S_ISREG(found.st_mode) || found.st_nlink <= 1) return true;
    struct stat entry, folder;
    bool placed = entryInItsFolder(folderFd, name, found, &entry, &folder);
    if (placed && hardLinkMayBeRead(entry, folder)) return true;
    std::lock_guard<std::mutex> lock(refusedMutex);
    if (!refusedContents.insert(path).second) return false;
    // A file that moved meanwhile: the backup finds it gone or replaced.
    if (!placed)
        logMessage(nullptr, LOG_DEBUG, "[%s] moved while it was scanned; its content is not read",
                   loggedName(path).c_str());
    else
        warnContentRefused(path, entry, folder);
    return false;
}

void clearRefusedContents() {
    std::lock_guard<std::mutex> lock(refusedMutex);
    refusedContents.clear();
}

bool contentRefusedByScan(const std::string& path) {
    std::lock_guard<std::mutex> lock(refusedMutex);
    return refusedContents.count(path) != 0;
}
