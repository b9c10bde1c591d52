// The scan of today's selections: the driver, the recursive walk and its
// link step.
#include "catalogue/scan.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/filters.h"
#include "catalogue/fsdb.h"
#include "catalogue/merge.h"
#include "catalogue/scan_int.h"
#include "catalogue/scan_writers.h"
#include "catalogue/sqldb.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/links.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/runvalues.h"
#include "foundation/selection.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

std::mutex scanMutex;

namespace {

// The scan writes its rows through the session's status writers; tests may
// put their own in place (setScanStatusHooks).
ScanStatusHooks defaultStatusHooks() {
    ScanStatusHooks hooks;
    hooks.sessionStage = status_session_stage;
    hooks.sessionTouch = status_session_touch;
    hooks.selection = status_selection;
    hooks.scan = status_scan;
    hooks.scanProgress = status_scan_progress;
    hooks.progressWriterStart = status_scan_writer_start;
    hooks.progressWriterStop = status_scan_writer_stop;
    hooks.storage = status_storage;
    return hooks;
}

ScanStatusHooks statusHooks = defaultStatusHooks();

const char* const STAGE_HISTORY = "scanning - checking history (please wait)";
const char* const STAGE_START = "scanning - start";
const char* const STAGE_VOLUMES = "scanning - volumes";

// ---- Pseudo file systems ---------------------------------------------------------
// Kernel interfaces that look like folders but hold no user data (and some
// of which never end): never walked.
std::set<dev_t> pseudoDevices;

bool isPseudoType(const std::string& type) {
    return type == "proc" || type == "sysfs" || type == "devtmpfs" || type == "cgroup" || type == "cgroup2";
}

// The devices of the pseudo file systems mounted now, from mountinfo
// ("id parent major:minor root mountpoint options ... - type source ...").
void loadPseudoDevices() {
    pseudoDevices.clear();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, word;
        fields >> id >> parent >> device;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        unsigned major = 0, minor = 0;
        if (isPseudoType(type) && sscanf(device.c_str(), "%u:%u", &major, &minor) == 2)
            pseudoDevices.insert(makedev(major, minor));
    }
}

bool isPseudoDevice(dev_t device) {
    return pseudoDevices.count(device) != 0;
}

// The open folder lies on a pseudo file system (by its device, or by the
// file system's magic number where the mount table cannot tell).
bool isPseudoFolder(DIR* folder) {
    int fd = dirfd(folder);
    struct stat st;
    if (fstat(fd, &st) == 0 && isPseudoDevice(st.st_dev)) return true;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    const long PROC = 0x9fa0, SYSFS = 0x62656572, CGROUP = 0x27e0eb, CGROUP2 = 0x63677270;
    return fs.f_type == PROC || fs.f_type == SYSFS || fs.f_type == CGROUP || fs.f_type == CGROUP2;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using FolderHandle = std::unique_ptr<DIR, DirCloser>;

// ---- Paths -----------------------------------------------------------------------

// The first wildcard of a selection text: "*", or "?" anywhere but at index
// 2 (the "?" of a //?/ prefix). Index 0 is not recognised. npos for none.
size_t wildcardIndex(const std::string& text) {
    for (size_t i = 1; i < text.size(); i++)
        if (text[i] == '*' || (text[i] == '?' && i != 2)) return i;
    return std::string::npos;
}

// A selection of the form folder/*: the folder itself, hidden entries too.
bool isFolderStar(const std::string& text, size_t wildcard) {
    return wildcard != std::string::npos && wildcard + 1 == text.size() && text[wildcard] == '*' &&
           text[wildcard - 1] == '/';
}

std::string folderWithSlash(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void stripTrailingSlashes(std::string* path) {
    while (path->size() > 1 && path->back() == '/') path->pop_back();
}

bool isCataloguedFolder(DbHandles* ctx, const std::string& folder) {
    std::lock_guard<std::mutex> lock(scanMutex);
    int found = 0;
    int rc = isFolderInFSDB(ctx, folder.c_str(), &found);
    return rc != 0 || found != 0;  // a failed lookup stops the run by its Fatal Error
}

struct WalkArgs {
    ScanRecords scan;
    int depth;
    int recursive;
    char marker;
    uint64_t* fileCount;
    uint64_t value;
    uint64_t* errorCount;
    FileTime scanTime;
};

// Where an entry met by the walk lies: its folder's descriptor and its
// name there (AT_FDCWD and the whole path outside a folder's walk).
struct EntryPlace {
    int folderFd = AT_FDCWD;
    const char* name = nullptr;
};

// Hands one file (or anything that is not a folder or link) to the writers.
// entries: the set of the folder's entries (null outside a folder's walk).
// A file whose content the backup may not read (scanMayReadContent) is
// recorded all the same: its entry stands, and nothing stored of it ages.
void recordEntry(const WalkArgs& a, const std::string& path, const std::string& folder, const std::string& name,
                 const struct stat& st, FolderEntries* entries, EntryPlace place) {
    const ScanRecords& scan = a.scan;
    // Pipes, sockets and devices have no content to keep; reading a pipe
    // would stop the backup for good.
    if (!S_ISREG(st.st_mode)) {
        logMessage(path.c_str(), LOG_DEBUG, "Skipping special file [%s]", loggedName(path).c_str());
        return;
    }
    if (a.marker == '+') scanMayReadContent(place.folderFd, place.name, path, st);
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        if (a.marker == '+')
            selectFileInFSDB(scan.run, scan.dbs,
                             {.path = path.c_str(),
                              .folder = folder.c_str(),
                              .name = name.c_str(),
                              .value = a.value,
                              .marker = a.marker,
                              .compression = scan.settings->compression,
                              .status = &st,
                              .scanTime = a.scanTime,
                              .entries = entries},
                             a.errorCount, 0);
        else
            unSelectFileInFSDB(scan, path.c_str(), folder.c_str(), name.c_str(), a.value, a.errorCount, &st, 0);
    }
    (*a.fileCount)++;
}

int resolveFor(const EngineSettings* ctx, const struct dirent* entry, const std::string& path, std::string* raw,
               std::string* resolved) {
    return resolveLinkOrAlias(ctx->donotfollowlinks == 0, entry, path.c_str(), raw, resolved, ctx->ignorelinkwarn);
}

// The same for an entry of an open folder, read through the folder.
int resolveEntry(const EngineSettings* ctx, int folderFd, const char* name, const std::string& path, std::string* raw,
                 std::string* resolved) {
    return resolveLinkOrAliasAt(ctx->donotfollowlinks == 0, folderFd, name, path.c_str(), raw, resolved,
                                ctx->ignorelinkwarn);
}

// Records a link met by the walk and walks its target (once per scan for a
// folder target).
void scanLinkedFolder(const WalkArgs& a, const ScannedLink& link, EntryPlace place);

// A link entry of a folder being walked, as the link's writers take it.
ScannedLink scannedLink(const std::string& path, const std::string& folder, const std::string& name,
                        const std::string& raw, const std::string& resolved, int kind, const struct stat& st) {
    return {.linkPath = path.c_str(),
            .folder = folder.c_str(),
            .name = name.c_str(),
            .rawTarget = raw.c_str(),
            .resolvedTarget = resolved.c_str(),
            .kind = kind,
            .status = &st};
}

// A selected path that is itself a link (met outside a folder's walk).
void scanSelectedLink(const WalkArgs& a, const std::string& path, const std::string& folder, const std::string& raw,
                      const std::string& resolved, int kind) {
    std::string name = nameOf(path);
    scanLinkedFolder(a,
                     {.linkPath = path.c_str(),
                      .folder = folder.c_str(),
                      .name = name.c_str(),
                      .rawTarget = raw.c_str(),
                      .resolvedTarget = resolved.c_str(),
                      .kind = kind},
                     {AT_FDCWD, path.c_str()});
}

// A selection or folder that cannot be opened: counted, and what lies
// below it is not aged away. A deselection ignores it.
void folderUnreachable(const WalkArgs& a, const std::string& item, long err, const std::string& given) {
    if (a.marker != '+') return;
    errno = 3;
    if (!given.empty() && given[0] == '$')
        logMessage(item.c_str(), LOG_ERROR, "Hmm, did you mean to enclose this legacy SQL selection in double quotes %s?",
                   loggedName(item).c_str());
    else
        logMessage(item.c_str(), LOG_ERROR, "Could not open selection [%s], error = %ld", loggedName(item).c_str(),
                   err);
    (*a.errorCount)++;
    scanProblemCount++;
    std::string path = item;
    stripTrailingSlashes(&path);
    noteUnreachableSelection(path);
}

void walkFolder(const WalkArgs& a, DIR* folderHandle, const std::string& folder);

// Walks a subfolder met by the walk, opened through its folder without
// following a link: no path is ever too long, and a folder that became a
// link since the listing is not entered.
void walkSubfolder(const WalkArgs& a, int parentFd, const char* name, const std::string& path) {
    if (stopRequested(a.scan.run)) {
        (*a.errorCount)++;
        return;
    }
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FolderHandle handle(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!handle) {
        long err = errno;
        if (fd >= 0) close(fd);
        folderUnreachable(a, path + "/", err, std::string());
        return;
    }
    if (isPseudoFolder(handle.get())) {
        logMessage(path.c_str(), LOG_DEBUG, "Skipping pseudo file system [%s]", loggedName(path).c_str());
        return;
    }
    WalkArgs deeper = a;
    deeper.depth++;
    walkFolder(deeper, handle.get(), path + "/");
}

void walkFolder(const WalkArgs& a, DIR* folderHandle, const std::string& folder) {
    const ScanRecords& scan = a.scan;
    int folderFd = dirfd(folderHandle);
    FolderEntries entries(folder);
    while (struct dirent* entry = readdir(folderHandle)) {
        if (stopRequested(scan.run)) {
            (*a.errorCount)++;
            break;
        }
        std::string name = entry->d_name;
        int64_t bad = -1;
        if (!isValidUTF8(std::string_view(name), &bad)) {
            name.resize((size_t)bad);
            logMessage(name.c_str(), LOG_WARNING,
                       "Skipping file or directory with illegal characters in name. Its name is not UTF-8: [%s]",
                       loggedName(folder + entry->d_name).c_str());
            continue;
        }
        if (name.empty() || isDotOrDotDot(name.c_str())) continue;
        std::string child = folder + name;

        // The entry's own status (links not followed), whatever the listing
        // says of its type: some file systems give no type at all.
        struct stat st;
        if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        bool isFolder = S_ISDIR(st.st_mode);
        std::string raw, resolved;
        if (isFolder) {
            if (isPseudoDevice(st.st_dev)) {
                logMessage(child.c_str(), LOG_DEBUG, "Skipping pseudo file system [%s]", loggedName(child).c_str());
                continue;
            }
            if (a.marker == '+') {
                std::lock_guard<std::mutex> lock(scanMutex);
                int64_t own = 0, parent = 0;
                insertFolderinFSDB(scan.dbs, (child + "/").c_str(), &own, &parent, 0, &st);
            } else if (!isCataloguedFolder(scan.dbs, child + "/")) {
                continue;
            }
            int kind = isAliasFile(child.c_str())
                           ? resolveEntry(scan.settings, folderFd, entry->d_name, child, &raw, &resolved)
                           : LINK_NONE;
            if (kind != LINK_NONE) {
                logMessage(nullptr, LOG_DEBUG, "IS-LINK-3(%s)", loggedName(child).c_str());
                scanLinkedFolder(a, scannedLink(child, folder, name, raw, resolved, kind, st),
                                 {folderFd, entry->d_name});
            } else if (a.recursive) {
                walkSubfolder(a, folderFd, entry->d_name, child);
            }
            continue;
        }
        int kind = S_ISLNK(st.st_mode) || isAliasFile(child.c_str())
                       ? resolveEntry(scan.settings, folderFd, entry->d_name, child, &raw, &resolved)
                       : LINK_NONE;
        if (kind != LINK_NONE) {
            logMessage(nullptr, LOG_DEBUG, "IS-LINK-4(%s)", loggedName(child).c_str());
            scanLinkedFolder(a, scannedLink(child, folder, name, raw, resolved, kind, st), {folderFd, entry->d_name});
            continue;
        }
        recordEntry(a, child, folder, name, st, &entries, {folderFd, entry->d_name});
    }
}

// A path that names one thing that is not a folder.
void scanSingleItem(const WalkArgs& a, const std::string& item) {
    std::string folder = folderWithSlash(item);
    std::string name = nameOf(item);
    std::string raw, resolved;
    int kind = resolveFor(a.scan.settings, nullptr, item, &raw, &resolved);
    if (kind != LINK_NONE) {
        logMessage(nullptr, LOG_DEBUG, "IS-LINK-0-a(%s)", loggedName(item).c_str());
        scanSelectedLink(a, item, folder, raw, resolved, kind);
        return;
    }
    if (item.find('/') == std::string::npos) return;
    struct stat st;
    if (lstat(item.c_str(), &st) != 0) return;
    recordEntry(a, item, folder, name, st, nullptr, {AT_FDCWD, item.c_str()});
}

// Walks a selected folder (or a link's target folder) from the descriptor
// it was opened as (-1 when it could not be, errno set): item names it in
// messages, folder is its text with the "/", given the text it came from.
void scanOpenedFolder(const WalkArgs& a, int fd, const std::string& item, const std::string& folder,
                      const std::string& given) {
    FolderHandle folderHandle(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!folderHandle) {
        long kept = errno;
        if (fd >= 0) close(fd);
        folderUnreachable(a, item, kept, given);
        return;
    }
    DIR* handle = folderHandle.get();
    if (isPseudoFolder(handle)) {
        logMessage(item.c_str(), LOG_DEBUG, "Skipping pseudo file system [%s]", loggedName(item).c_str());
        return;
    }
    // The folder's own row, with its mode and time as they are now.
    struct stat st;
    if (a.marker == '+' && fstat(dirfd(handle), &st) == 0 && folder.size() > 1) {
        std::lock_guard<std::mutex> lock(scanMutex);
        int64_t own = 0, parent = 0;
        insertFolderinFSDB(a.scan.dbs, folder.c_str(), &own, &parent, 0, &st);
    }
    walkFolder(a, handle, folder);
}

// A selection text whose wildcard glob could not expand. A deselection that
// matches nothing deselects nothing, silently.
void scanUnmatchedPattern(const WalkArgs& a, const std::string& text) {
    if (a.marker != '+') return;
    int err = errno ? errno : ENOENT;
    logMessage(text.c_str(), LOG_ERROR, "Unable to scan folder [%s] error %d", loggedName(text).c_str(), err);
    (*a.errorCount)++;
    noteUnreachableSelection(text);
}

// Scans a path that exists as a folder or names nothing: the folder text
// keeps its "/", and a deselection only looks at catalogued folders.
void scanPlainPath(const WalkArgs& a, const std::string& path, const std::string& given, bool folderStar) {
    const ScanRecords& scan = a.scan;
    std::string item = path, folder = path;
    if (!folderStar) {
        if (item.back() != '/' && targetExists(item.c_str()) && !isDirectory(item.c_str())) {
            scanSingleItem(a, item);
            return;
        }
        if (isDirectory(item.c_str())) {
            if (item.back() != '/') item += '/';
            if (folder.back() != '/') folder += '/';
        }
    }
    folder = folderWithSlash(folder);
    if (folderStar) item.pop_back();

    if (a.marker == '-' && !isCataloguedFolder(scan.dbs, folder)) return;

    std::string linkItem = item;
    stripTrailingSlashes(&linkItem);
    std::string raw, resolved;
    int kind = resolveFor(scan.settings, nullptr, linkItem, &raw, &resolved);
    if (kind != LINK_NONE) {
        logMessage(nullptr, LOG_DEBUG, "IS-LINK-0-d(%s)", loggedName(item).c_str());
        scanSelectedLink(a, linkItem, folder, raw, resolved, kind);
        return;
    }

    errno = 0;
    scanOpenedFolder(a, openLongPath(item.c_str(), O_RDONLY | O_DIRECTORY), item, folder, given);
}

}  // namespace

void setScanStatusHooks(const ScanStatusHooks& hooks) {
    statusHooks = hooks;
}

const ScanStatusHooks& scanStatusHooks() {
    return statusHooks;
}

void scanStage(const RunState* run, const char* stage) {
    if (statusHooks.sessionStage) statusHooks.sessionStage(run, stage, 0);
}

void scanTouch() {
    if (statusHooks.sessionTouch) statusHooks.sessionTouch();
}

void scanProgress(RunState* run) {
    if (statusHooks.scanProgress) statusHooks.scanProgress(run);
}

int checkSelectionExists(void*, std::string* out, const char* text, int globCheck) {
    ExpandEnvironmentStrings(text ? text : "", out);
    if (out->find('%') != std::string::npos) {
        std::string work;
        ExpandEnvironmentStrings(out->c_str(), &work);
        ExpandEnvironmentStrings(work.c_str(), out);
    }
    if (globCheck) {
        bool exists = false;
        glob_t found{};
        errno = 0;
        if (glob(out->c_str(), GLOB_TILDE | GLOB_NOMAGIC, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc && !exists; i++)
                exists = fileExists(found.gl_pathv[i]) || targetExists(found.gl_pathv[i]);
        }
        globfree(&found);
        if (!exists) exists = targetExists(out->c_str());
        if (!exists) {
            int err = errno ? errno : ENOENT;
            logMessage(out->c_str(), LOG_ERROR,
                       "no matching folder/file/share for selection %s exists on this system. System Error code %d",
                       loggedName(out->c_str()).c_str(), err);
            scanProblemCount++;
            stripTrailingSlashes(out);
            return 254;
        }
    }
    stripTrailingSlashes(out);
    return 0;
}

uint64_t scanSelection(const ScanRecords& scan, int depth, std::string* path, int recursive, char marker,
                       uint64_t* fileCount, uint64_t value, uint64_t* errorCount, FileTime scanTime) {
    if (stopRequested(scan.run)) {
        (*errorCount)++;
        return *errorCount;
    }
    if (path->empty()) return *errorCount;
    WalkArgs a{scan, depth, recursive, marker, fileCount, value, errorCount, scanTime};
    std::string given = *path;

    // Only the selection text is a pattern; what glob finds is literal.
    size_t wildcard = depth == 0 ? wildcardIndex(*path) : std::string::npos;
    bool folderStar = isFolderStar(*path, wildcard);
    if (depth == 0 && !folderStar) {
        glob_t found{};
        int rc = glob(path->c_str(), GLOB_TILDE | GLOB_NOMAGIC, nullptr, &found);
        if (rc == 0 && found.gl_pathc >= 2) {
            std::vector<std::string> results(found.gl_pathv, found.gl_pathv + found.gl_pathc);
            globfree(&found);
            for (size_t i = 0; i < results.size(); i++) {
                logMessage(nullptr, LOG_DEBUG, "scanSelection-glob[%d] (%s) -> (%s)", (int)i,
                           loggedName(path->c_str()).c_str(),
                           loggedName(results[i]).c_str());
                scanSelection(scan, depth + 1, &results[i], recursive, marker, fileCount, value, errorCount,
                              scanTime);
            }
            return *errorCount;
        }
        if (rc == 0 && found.gl_pathc == 1) {
            *path = found.gl_pathv[0];
            wildcard = std::string::npos;
        }
        globfree(&found);
    }

    if (wildcard != std::string::npos && !folderStar)
        scanUnmatchedPattern(a, *path);
    else
        scanPlainPath(a, *path, given, folderStar);
    return *errorCount;
}

namespace {

// ---- Links followed as root -----------------------------------------------------
// As root the walk follows a link only when root made it, or when the
// link's owner owns what it leads to (the kernel's protected_symlinks rule):
// a user who may write below a selected folder cannot lead root's backup
// into files only root may read. Both owners are read without a race: the
// link's from the very link whose content was resolved (opened itself, not
// followed), the target's from the target as opened, which is the one then
// walked. Any other link is recorded as a link, and named once per scan.

std::set<std::string> linksNotFollowed;  // the scan's thread alone

// The owner of the link at the place, read from the link itself; false when
// the entry there is no longer a link holding `raw`.
bool ownerOfLink(EntryPlace place, const std::string& raw, uid_t* owner) {
    if (!place.name) return false;
    FdHolder link{openat(place.folderFd, place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st;
    if (link.fd < 0 || fstat(link.fd, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::vector<char> content(raw.size() + 1);
    ssize_t n = readlinkat(link.fd, "", content.data(), content.size());
    if (n != (ssize_t)raw.size() || memcmp(content.data(), raw.data(), raw.size()) != 0) return false;
    *owner = st.st_uid;
    return true;
}

bool mayFollowLink(EntryPlace place, const std::string& raw, const struct stat& target) {
    if (processEffectiveUid() != 0) return true;
    uid_t owner = 0;
    return ownerOfLink(place, raw, &owner) && (owner == 0 || owner == target.st_uid);
}

void warnLinkNotFollowed(const std::string& linkPath, const std::string& raw) {
    if (!linksNotFollowed.insert(linkPath).second) return;
    std::string link = loggedName(linkPath), target = loggedName(raw);
    logMessage(linkPath.c_str(), LOG_WARNING,
               "Not following the symbolic link [%s] -> [%s]: running as root, a link is followed only when root "
               "owns it or its owner owns what it points at; it is backed up as a link",
               link.c_str(), target.c_str());
}

// What the link leads to, opened for the walk without reading it (a pipe is
// not opened for reading): the descriptor and its status, or -1.
int openLinkTarget(const std::string& resolved, struct stat* st) {
    if (resolved.empty()) return -1;
    int fd = open(resolved.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Walks a link's target as opened: a folder from its descriptor, anything
// else as the one file it is.
void walkLinkTarget(const WalkArgs& a, int targetFd, const std::string& resolved, const struct stat& st) {
    WalkArgs deeper = a;
    deeper.depth++;
    if (!S_ISDIR(st.st_mode)) {
        recordEntry(deeper, resolved, folderWithSlash(resolved), nameOf(resolved), st, nullptr,
                    {AT_FDCWD, resolved.c_str()});
        return;
    }
    std::string folder = resolved == "/" ? resolved : resolved + "/";
    if (a.marker == '-' && !isCataloguedFolder(a.scan.dbs, folder)) return;
    scanOpenedFolder(deeper, openat(targetFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder, folder, resolved);
}

void scanLinkedFolder(const WalkArgs& a, const ScannedLink& link, EntryPlace place) {
    const ScanRecords& scan = a.scan;
    const EngineSettings* settings = scan.settings;
    const char *linkPath = link.linkPath, *rawTarget = link.rawTarget, *resolvedTarget = link.resolvedTarget;
    int linkKind = link.kind;
    uint64_t* errorCount = a.errorCount;
    if (!rawTarget || !*rawTarget) {
        if (settings->ignorelinkwarn) return;
        errno = EINVAL;
        logMessage(linkPath, LOG_WARNING, "Unable to open symbolic link [%s], error %d", loggedName(linkPath).c_str(),
                   EINVAL);
        (*errorCount)++;
        return;
    }
    std::string resolved = resolvedTarget ? resolvedTarget : "";
    bool targetIsFolder = !resolved.empty() && isDirectory(resolved.c_str());
    int type;
    if (linkKind == LINK_ALIAS) {
        type = targetIsFolder ? ALIAS_TYPE_FOLDER : ALIAS_TYPE_OTHER;
        if (targetIsFolder) logMessage(nullptr, LOG_DEBUG, "ADD ALIAS-DIR [%s] -> [%s]", loggedName(linkPath).c_str(),
                                       loggedName(rawTarget).c_str());
    } else {
        type = targetIsFolder ? LINK_TYPE_FOLDER : LINK_TYPE_OTHER;
        if (targetIsFolder) logMessage(nullptr, LOG_DEBUG, "ADD SYMLINK-DIR [%s] -> [%s]",
                                       loggedName(linkPath).c_str(), loggedName(rawTarget).c_str());
    }

    struct stat targetStatus;
    FdHolder target{settings->donotfollowlinks ? -1 : openLinkTarget(resolved, &targetStatus)};
    bool refused = target.fd >= 0 && !mayFollowLink(place, rawTarget, targetStatus);
    if (refused) warnLinkNotFollowed(linkPath, rawTarget);

    bool visited = false;
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        ScannedLink recorded = link;
        // A target not followed is not walked through this link: it must not
        // keep another link to it from being followed.
        recorded.resolvedTarget = refused ? "" : resolved.c_str();
        recorded.type = type;
        if (a.marker == '+')
            selectLinkInFSDB(scan, recorded, errorCount, &visited);
        else
            unSelectLinkInFSDB(scan.run, scan.dbs, recorded, errorCount, &visited);
    }
    if (settings->donotfollowlinks || visited || refused) return;

    if (target.fd >= 0) {
        if (targetIsFolder)
            logMessage(nullptr, LOG_DEBUG, linkKind == LINK_ALIAS ? "SCAN ALIAS-TARGET-DIR [%s]"
                                                                   : "SCAN SYMLINK-TARGET-DIR [%s]",
                       loggedName(resolved).c_str());
        walkLinkTarget(a, target.fd, resolved, targetStatus);
        return;
    }
    errno = ENOENT;
    logMessage(resolved.c_str(), settings->ignorelinkwarn ? LOG_INFO : LOG_WARNING,
               "The symbolic link [%s] points to target [%s] which does not exist or could not be resolved, so "
               "unable backup this target",
               loggedName(linkPath).c_str(), loggedName(resolved).c_str());
}

struct PassCounters {
    uint64_t selectFiles = 0, selectErrors = 0;
    uint64_t deselectFiles = 0, deselectErrors = 0;
    uint64_t filterErrors = 0;
    uint32_t number = 0;
};

// One pass over today's lists: kind 2 entries with '+', kind 3 with '-'.
// False when the run was stopped.
bool runSelectionPass(const ScanRecords& scan, const int* lists, int listCount, uint32_t total, int kind,
                      PassCounters* c, FileTime scanTime) {
    char marker = kind == SEL_INCLUDE ? '+' : '-';
    uint64_t* files = kind == SEL_INCLUDE ? &c->selectFiles : &c->deselectFiles;
    uint64_t* errors = kind == SEL_INCLUDE ? &c->selectErrors : &c->deselectErrors;
    for (int l = 0; l < listCount; l++) {
        if (scan.run->fatalFlag) return true;
        // A copy: the walk must not see the lists change under it.
        std::vector<SelectionEntry> entries = scan.settings->selectionDays[lists[l]].entries;
        for (const SelectionEntry& e : entries) {
            if (scan.run->fatalFlag) return true;
            if (e.kind != kind || (!e.source.empty() && e.source[0] == '@')) continue;
            std::string expanded;
            if (checkSelectionExists(nullptr, &expanded, e.text.c_str(), kind == SEL_INCLUDE) != 0) {
                (*errors)++;
                noteUnreachableSelection(expanded);
                continue;
            }
            const ScanStatusHooks& h = scanStatusHooks();
            if (h.selection) h.selection(scan.run, c->number, kind, e.source.c_str(), e.text.c_str(), (int)e.recursive);
            if (h.scan) h.scan(scan.run, c->number, total, kind, e.text.c_str());
            scanSelection(scan, 0, &expanded, (int)e.recursive, marker, files, e.value, errors, scanTime);
            if (stopRequested(scan.run)) return false;
            c->number++;
        }
    }
    return true;
}

// The progress writer's thread for the span of one scan: every way out of
// the scan ends it, after its last write.
class ProgressWriterScope {
public:
    ProgressWriterScope() {
        if (statusHooks.progressWriterStart) statusHooks.progressWriterStart();
    }
    ~ProgressWriterScope() {
        if (statusHooks.progressWriterStop) statusHooks.progressWriterStop();
    }
    ProgressWriterScope(const ProgressWriterScope&) = delete;
    ProgressWriterScope& operator=(const ProgressWriterScope&) = delete;
};

// For its span, pages freed on the connection are not overwritten with
// zeros where that costs a write of its own (SQLite's secure_delete FAST):
// the system's SQLite zeroes every freed page, and the drop of the scan's
// list of a large tree wrote tens of megabytes of zeros through the
// journal. What the list held (paths, sizes, dates) Dirs and Files hold
// anyway; its pages are reused by the pass's writes.
class PagesLeftUnzeroed {
public:
    explicit PagesLeftUnzeroed(sqlite3* db) : db_(db) {
        SqlStatement current(db, "PRAGMA secure_delete;");
        if (current.first() == SQLITE_ROW) previous_ = current.integer(0);
        SqlStatement(db, "PRAGMA secure_delete=FAST;").run();
    }
    ~PagesLeftUnzeroed() {
        if (previous_ >= 0) SqlStatement(db_, strFormat("PRAGMA secure_delete=%lld;", previous_)).run();
    }
    PagesLeftUnzeroed(const PagesLeftUnzeroed&) = delete;
    PagesLeftUnzeroed& operator=(const PagesLeftUnzeroed&) = delete;

private:
    sqlite3* db_;
    long long previous_ = -1;
};

// Notes on the handle how many pages the drop of the scan's lists gave
// back: the archive's compaction leaves those to the next scan.
class ScanListPagesCount {
public:
    explicit ScanListPagesCount(DbHandle* handle) : handle_(handle) {
        DbPageCounts counts;
        if (readPageCounts(handle, &counts) == 0) before_ = counts.freePages;
    }
    ~ScanListPagesCount() {
        DbPageCounts counts;
        if (before_ >= 0 && readPageCounts(handle_, &counts) == 0 && counts.freePages > before_)
            handle_->scanListPages = counts.freePages - before_;
    }
    ScanListPagesCount(const ScanListPagesCount&) = delete;
    ScanListPagesCount& operator=(const ScanListPagesCount&) = delete;

private:
    DbHandle* handle_;
    int64_t before_ = -1;
};

void runScan(const ScanRecords& scan, uint8_t dryRun) {
    const EngineSettings* settings = scan.settings;
    RunState* run = scan.run;
    DbHandles* dbs = scan.dbs;
    FileTime scanTime = localNowFileTime();
    SystemTime now;
    FileTimeToSystemTime(&scanTime, &now);
    logMessage(nullptr, LOG_DEBUG, "doSelections(): nowdate= [%04d/%02d/%02d %02d:%02d:%02d]", now.year, now.month,
               now.day, now.hour, now.minute, now.second);
    logMessage(nullptr, LOG_DEBUG, "dry_run: %d", dryRun);
    if (settings->ignorelinkwarn)
        logMessage(nullptr, LOG_SCAN,
                   "INI setting enabled for Symbolic Link and Junction Point warnings to be disabled.");
    clearUnreachableSelections();
    linksNotFollowed.clear();
    clearRefusedContents();
    forgetLastParentFolder();
    loadPseudoDevices();

    int lists[SELECTION_DAY_COUNT];
    int listCount = getTodaysSelectionLists(settings, 0, lists);

    scanStage(run, STAGE_HISTORY);
    cleanUpFSDB(dbs);
    uint32_t total = 0;
    {
        // Nothing is done between the two stages but counting: one commit.
        StatusRowsTogether together;
        scanStage(run, STAGE_START);
        for (int l = 0; l < listCount; l++)
            for (const SelectionEntry& e : settings->selectionDays[lists[l]].entries)
                if (e.kind == SEL_INCLUDE || e.kind == SEL_EXCLUDE || e.kind == SEL_EXCLUDE_PATTERN ||
                    e.kind == SEL_NOCOMPRESS)
                    total++;
        if (!stopRequested(run)) scanStage(run, STAGE_VOLUMES);
    }
    logMessage(nullptr, LOG_SCAN, dryRun ? "Scanning files selected for backup"
                                         : "Searching for files which need to be backed up");
    if (stopRequested(run)) return;
    logMessage(nullptr, LOG_DEBUG, "scan - volumes");

    PassCounters c;
    dropDirsIndexesForScanFSDB(&dbs->fsDb);
    dropScanListIndexesFSDB(&dbs->fsDb);
    if (!runSelectionPass(scan, lists, listCount, total, SEL_INCLUDE, &c, scanTime)) return;
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        selectFileInFSDB(run, dbs, ScannedFile{}, &c.selectErrors, 1);
    }
    if (stopRequested(run)) return;
    createScanListIndexesFSDB(&dbs->fsDb);

    mergeFileSelectionsInFSDB(scan, &c.selectErrors, c.selectFiles);
    if (stopRequested(run)) return;

    bool going = runSelectionPass(scan, lists, listCount, total, SEL_EXCLUDE, &c, scanTime);
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        unSelectFileInFSDB(scan, nullptr, nullptr, nullptr, 0, &c.deselectErrors, nullptr, 1);
    }
    if (!going || stopRequested(run)) return;

    logMessage(nullptr, LOG_DEBUG, "doFilters()");
    doFilters(scan, &c.filterErrors, c.number, c.selectFiles);
    if (stopRequested(run)) return;
    logMessage(nullptr, LOG_DEBUG, "doNoCompress()");
    doNoCompress(scan);
    if (stopRequested(run)) return;

    {
        PagesLeftUnzeroed unzeroed(dbs->fsDb.connection);
        ScanListPagesCount freed(&dbs->fsDb);
        execSQLRetry(dbs->fsDb.connection, "DROP TABLE ScanFileList;", 0);
        if (stopRequested(run)) return;
        execSQLRetry(dbs->fsDb.connection, "DROP TABLE ScanLinkList;", 0);
        if (stopRequested(run)) return;
    }
    logMessage(nullptr, LOG_DEBUG, "DeleteCriticalSection()");
    logMessage(nullptr, LOG_DEBUG, "syncDB()");
    saveDbHandle(&dbs->fsDb);
    logMessage(nullptr, LOG_DEBUG, "proceeding");
}

}  // namespace

int doSelections(const ScanRecords& scan, uint8_t dryRun) {
    try {
        ProgressWriterScope writer;
        runScan(scan, dryRun);
    } catch (const std::bad_alloc&) {
        logMessage(nullptr, LOG_FATAL, "Ran out of memory when scanning");
    }
    // A stopped scan still lets go of its statements and transactions: they
    // belong to this connection and must not outlive it.
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        uint64_t ignored = 0;
        selectFileInFSDB(scan.run, scan.dbs, ScannedFile{}, &ignored, 1);
        unSelectFileInFSDB(scan, nullptr, nullptr, nullptr, 0, &ignored, nullptr, 1);
    }
    runServices().portals.closePosts(false);
    return 0;
}
