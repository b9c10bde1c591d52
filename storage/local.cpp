// The local-folder back end: object copies, the folder listing and the
// speed test of the local vault.
#include "storage/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "foundation/beneath.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/parallel.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "storage/slots.h"

namespace {

constexpr size_t TEST_BYTES = 1048576;       // the 1 MiB moved each way
constexpr double MEBIBITS_PER_TEST = 8.0;    // 1 MiB in mebibits (powersoftwo)
constexpr double MEGABITS_PER_TEST = 8.388608;
constexpr double SHORTEST_MEASURABLE = 0.000001;
constexpr size_t STAT_THREADS = 8;
constexpr size_t STAT_THREAD_MIN_ENTRIES = 4096;
constexpr size_t LIST_BATCH = 16384;  // names read, then their status read

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// "." and "..", and any name ending in a dot, are not listed.
bool endsInDot(const char* name) {
    size_t n = strlen(name);
    return n == 0 || name[n - 1] == '.';
}

// Test data: pseudo-random bytes from a generator seeded with the time.
void fillTestData(uint8_t* data, size_t size) {
    std::minstd_rand generator((unsigned)time(nullptr));
    for (size_t i = 0; i < size; i++) {
        double r = (double)generator();
        data[i] = (uint8_t)(int64_t)((r / 2147483647.0 + 1.0) * 255.0);
    }
}

// The root held open and the path's part below it. 0; EINVAL, after an
// Error, for a path that does not lie below the root; or the error number
// of the root's opening.
int openRootFor(const LocalVault& vault, const char* path, BeneathFolder* held, std::string* relative) {
    if (vault.root.empty() || !path || !*path) return EINVAL;
    if (!pathBeneathRoot(vault.root, path, relative)) {
        logMessage(path, LOG_ERROR, "[%s] is not below the vault folder [%s]: it is not used", path,
                   vault.root.c_str());
        return EINVAL;
    }
    return openLocalVaultRoot(vault, held);
}

// True once the run's hold has the root open: from then on every use works
// in the folder that first use found.
bool rootIsHeld(const LocalVault& vault) {
    if (!vault.held) return false;
    std::lock_guard<std::mutex> lock(vault.held->mutex);
    return vault.held->fd >= 0;
}

// The folder of the last object a thread deleted or read the status of,
// kept open below the root: a clean-up deletes thousands of objects of one
// folder, and the folder's look-up below the root would cost more than each
// deletion itself. In a folder removed meanwhile no object is found, and
// the look-up is then made afresh; a folder replaced meanwhile by a link is
// still the folder that was looked up, never the link's target. A folder
// kept for another hold of the root (another run) is not used.
struct KeptFolder {
    std::string root, folder;
    uint64_t hold = 0;
    BeneathFolder held;
};
thread_local KeptFolder keptFolder;

// Runs `work` on the kept folder (opened now when it is another) and the
// path's last name. 0, or the error number.
template <typename Work>
int inKeptFolder(const LocalVault& vault, const char* path, Work work) {
    if (vault.root.empty() || !path || !*path) return EINVAL;
    std::string relative;
    if (!pathBeneathRoot(vault.root, path, &relative) || relative.empty()) {
        logMessage(path, LOG_ERROR, "[%s] is not below the vault folder [%s]: it is not used", path,
                   vault.root.c_str());
        return EINVAL;
    }
    size_t slash = relative.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    uint64_t hold = vault.held ? vault.held->serial : 0;
    KeptFolder& k = keptFolder;
    bool kept = k.held.fd >= 0 && hold != 0 && k.hold == hold && k.root == vault.root && k.folder == folder;
    for (;;) {
        if (!kept) {
            k.held.close();
            BeneathFolder rootFolder;
            int rc = openLocalVaultRoot(vault, &rootFolder);
            if (rc == 0) rc = openFolderBeneath(rootFolder, folder, &k.held);
            if (rc != 0) return rc;
            k.root = vault.root;
            k.folder = folder;
            k.hold = hold;
        }
        int rc = work(k.held, name);
        if (rc != ENOENT || !kept) return rc;
        kept = false;
    }
}

// A copy's result: 0 when `error` is 0, else 1, with the system's error
// noted as its cause.
int failedCopy(int error) {
    if (error == 0) return 0;
    passSystemError(error);
    return 1;
}

// The path as a message names it: the name the vault gave quoted as outside
// text, the folders the engine chose as they are.
std::string shownVaultPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return quotedInput(path);
    return path.substr(0, slash + 1) + quotedInput(path.substr(slash + 1));
}

// Copies the open file into `name` of the folder, taking `seconds`.
int timedStore(const BeneathFolder& folder, const char* name, int sourceFd, double* seconds) {
    double start = getMicroseconds();
    BeneathStore how;
    int rc = storeFileBeneath(folder, name, sourceFd, how);
    *seconds = elapsedSeconds(start, getMicroseconds());
    if (rc != 0) errno = rc;
    return rc;
}

}  // namespace

int mayTakeFromVault(int fd, const BeneathFolder& root, const std::string& path) {
    struct stat st, rootSt;
    if (fstat(fd, &st) != 0 || fstat(root.fd, &rootSt) != 0) return errno ? errno : EIO;
    std::string why;
    if (!S_ISREG(st.st_mode))
        why = "it is no regular file";
    else if (st.st_nlink != 1)
        why = strFormat("it has %llu links, and a file taken from a vault has one", (unsigned long long)st.st_nlink);
    else if (geteuid() == 0 && st.st_uid != 0 && st.st_uid != rootSt.st_uid)
        why = strFormat("it is owned by user %u, neither root nor the vault folder's owner (user %u)",
                        (unsigned)st.st_uid, (unsigned)rootSt.st_uid);
    if (why.empty()) return 0;
    std::string shown = shownVaultPath(path);
    logMessage(shown.c_str(), LOG_ERROR, "[%s] is not taken from the vault: %s", shown.c_str(), why.c_str());
    return EPERM;
}

std::string localVaultRoot(const EngineSettings* settings) {
    if (!settings) return std::string();
    std::string root = settings->vault;
    std::replace(root.begin(), root.end(), '\\', '/');
    return root;
}

LocalVault localVaultOf(const EngineSettings* settings, const RunState* run) {
    LocalVault vault;
    vault.root = localVaultRoot(settings);
    if (run) vault.held = run->localVaultRoot;
    return vault;
}

int openLocalVaultRoot(const LocalVault& vault, BeneathFolder* out) {
    return openHeldRoot(vault.held.get(), vault.root, out);
}

namespace {

constexpr int SOURCE_NOT_REGULAR = -1;

// Copies the local file to the target as `how` says: 0, the error number,
// or SOURCE_NOT_REGULAR.
int storeIntoVault(const LocalVault& vault, const char* localPath, const char* target, const BeneathStore& how) {
    BeneathFolder held;
    std::string relative;
    if (int rc = openRootFor(vault, target, &held, &relative); rc != 0) return rc;
    FdHolder in(open(localPath, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0) return errno ? errno : EIO;
    if (!S_ISREG(st.st_mode)) return SOURCE_NOT_REGULAR;
    return storeFileBeneath(held, relative, in.fd, how);
}

}  // namespace

int local_upload(const LocalVault& vault, const char* localPath, const char* target, int keepExisting) {
    if (!localPath || !*localPath) return 1;
    // What the vault holds (logs, settings, the key chain, catalogues) is
    // for the owner only, whatever the source's mode. Objects are named by
    // their content, so one already there is the same object (another
    // worker may just have stored it).
    BeneathStore how;
    how.keepExisting = keepExisting != 0;
    int rc = storeIntoVault(vault, localPath, target, how);
    return rc == SOURCE_NOT_REGULAR ? 1 : failedCopy(rc);
}

int local_send_block(const LocalVault& vault, const char* localPath, const char* target) {
    if (!localPath || !*localPath) return 1;
    BeneathStore how;
    how.refuseExisting = true;
    int rc = storeIntoVault(vault, localPath, target, how);
    if (rc == EEXIST) return STORAGE_NAME_TAKEN;
    return rc == SOURCE_NOT_REGULAR ? 1 : failedCopy(rc);
}

int local_download(const LocalVault& vault, const char* localPath, const char* source, int keepExisting) {
    if (!localPath || !*localPath) return 1;
    BeneathFolder held;
    std::string relative;
    if (int rc = openRootFor(vault, source, &held, &relative); rc != 0) return failedCopy(rc);
    if (keepExisting && fileExists(localPath)) return failedCopy(EEXIST);
    FdHolder in(openFileBeneath(held, relative));
    if (in.fd < 0) return failedCopy(errno ? errno : EIO);
    if (int refused = mayTakeFromVault(in.fd, held, source); refused != 0) return failedCopy(refused);
    // The local side is the engine's own folder: reached as the system
    // resolves it, the file replaced through a temporary name.
    BeneathFolder local;
    if (int rc = openBeneathRoot(folderOf(localPath), &local); rc != 0) return failedCopy(rc);
    std::string name = localPath;
    name = name.substr(name.rfind('/') + 1);
    return failedCopy(storeFileBeneath(local, name, in.fd));
}

int local_delete(const LocalVault& vault, const char* path) {
    if (!path || !*path) return STORAGE_BAD_ARGUMENT;
    return inKeptFolder(vault, path,
                        [](const BeneathFolder& folder, const std::string& name) { return unlinkBeneath(folder, name); });
}

int local_make_folder(const LocalVault& vault, const char* folder) {
    if (vault.root.empty()) return EINVAL;
    // The root is the user's own setting, made as any folder is, but only
    // until the run holds it: a root the run holds is the folder it found,
    // wherever that has gone since, and a new empty folder at its path (the
    // old one renamed away) would pass for the vault at the next run.
    if (!rootIsHeld(vault)) {
        int rc = createPrivateDirectories(vault.root.c_str());
        if (rc != 0) return rc;
    }
    BeneathFolder held;
    std::string relative;
    if (int rc = openRootFor(vault, folder, &held, &relative); rc != 0) return rc;
    return makeFoldersBeneath(held, relative);
}

int local_remove_folder(const LocalVault& vault, const char* folder, const DeletionGrant& grant) {
    if (!grant || grant.slot() != 0) return EPERM;
    BeneathFolder held;
    std::string relative;
    if (int rc = openRootFor(vault, folder, &held, &relative); rc != 0) return rc;
    return removeFolderBeneath(held, relative);
}

int local_stat(const LocalVault& vault, const char* path, struct stat* st) {
    return inKeptFolder(vault, path,
                        [st](const BeneathFolder& folder, const std::string& name) { return statBeneath(folder, name, st); });
}

int local_object_fault(const LocalVault& vault, const char* path) {
    struct stat st;
    int rc = local_stat(vault, path, &st);
    if (rc != 0) return rc;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return S_ISREG(st.st_mode) ? EIO : EINVAL;
}

LocalHeldFile::~LocalHeldFile() {
    if (fd >= 0) close(fd);
}

int local_open_folder_of(const LocalVault& vault, const char* path, BeneathFolder* folder, std::string* leaf) {
    BeneathFolder rootFolder;
    std::string relative;
    if (int rc = openRootFor(vault, path, &rootFolder, &relative); rc != 0) return rc;
    size_t slash = relative.rfind('/');
    *leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (leaf->empty()) return EINVAL;
    return openFolderBeneath(rootFolder, slash == std::string::npos ? std::string() : relative.substr(0, slash),
                             folder);
}

int local_hold_file(const LocalVault& vault, const char* path, LocalHeldFile* held) {
    BeneathFolder rootFolder;
    std::string relative;
    if (int rc = openRootFor(vault, path, &rootFolder, &relative); rc != 0) return rc;
    FdHolder opened(openFileBeneath(rootFolder, relative));
    if (opened.fd < 0) return errno ? errno : EIO;
    if (int rc = mayTakeFromVault(opened.fd, rootFolder, path); rc != 0) return rc;
    if (held->fd >= 0) close(held->fd);
    held->fd = opened.release();
    held->path = strFormat("/proc/self/fd/%d", held->fd);
    return 0;
}

namespace {

void logSkippedName(const char* folder) {
    logMessage(nullptr, LOG_DEBUG, "local_query(%s): skipped an entry whose name cannot be a path", folder);
}

// What a listing met, said once it is made.
void logListingFindings(const char* folder, const LocalListingLines& lines) {
    for (uint64_t i = 0; i < lines.skippedNames; i++) logSkippedName(folder);
    if (lines.narrowedObjects > 0)
        logMessage(nullptr, LOG_INFO,
                   "%llu block objects in [%s] could be read by others, as an earlier release stored them; they are "
                   "now the owner's only (mode 0600)",
                   (unsigned long long)lines.narrowedObjects, loggedName(folder).c_str());
}

// An earlier release stored block objects with mode 0640: one the listing
// meets that group or others may read is narrowed to the owner's bits, so
// that no walk of the whole vault is needed for it. Only the vault's own
// object is: the regular file the listing saw, with one link (a hard link
// put in the vault could name any file of its file system) and owned by
// this user, the one that stored it. The file is held without following a
// link and changed through that hold, so nothing put in its place
// meanwhile is changed instead. True when it was narrowed.
bool narrowListedObject(int folderFd, const char* name, const struct stat& listed) {
    if (!S_ISREG(listed.st_mode) || (listed.st_mode & 077) == 0) return false;
    FdHolder held(openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (held.fd < 0 || fstat(held.fd, &st) != 0 || st.st_dev != listed.st_dev || st.st_ino != listed.st_ino ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() || (st.st_mode & 077) == 0)
        return false;
    std::string self = strFormat("/proc/self/fd/%d", held.fd);
    return chmod(self.c_str(), st.st_mode & 0600) == 0;
}

// Reads up to LIST_BATCH more names a listing of the folder may hold into
// *names. 0, or the error that cut the reading short: a listing cut short
// must not pass for the whole folder (the vault checks act on what is
// missing from it). *ended: the folder has no more entries. An entry left
// out for its name is counted in *skipped.
int readListedNames(DIR* dir, std::vector<std::string>* names, bool* ended, uint64_t* skipped) {
    names->clear();
    *ended = false;
    while (names->size() < LIST_BATCH) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            *ended = true;
            return errno ? errno : 0;
        }
        if (endsInDot(entry->d_name)) continue;
        if (!isSafeListedName(entry->d_name, 0)) {
            ++*skipped;
            continue;
        }
        names->emplace_back(entry->d_name);
    }
    return 0;
}

// What a listing takes.
enum ListingKind {
    LIST_ENTRIES,  // every entry
    LIST_OBJECTS,  // the regular files alone, each narrowed when others may read it
};

// The size of each named entry of the folder, -1 for one that is gone (or,
// listing objects, that is no regular file). A vault folder holds one
// object per block, hundreds of thousands of them: their status reads go
// on several threads. *error: the first status read that failed otherwise
// (a folder whose entries may not be looked at), which cuts the listing
// short. *narrowed counts the objects narrowed.
std::vector<int64_t> entrySizes(int dfd, const std::vector<std::string>& names, ListingKind kind, int* error,
                                uint64_t* narrowed) {
    std::vector<int64_t> sizes(names.size(), -1);
    std::atomic<int> failed{0};
    std::atomic<uint64_t> narrowedNow{0};
    size_t threads = names.size() < STAT_THREAD_MIN_ENTRIES ? 1 : STAT_THREADS;
    runInShares(names.size(), (names.size() + STAT_THREADS - 1) / STAT_THREADS, threads, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            struct stat st;
            if (fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int expected = 0;
                if (errno != ENOENT) failed.compare_exchange_strong(expected, errno);
                continue;
            }
            switch (kind) {
            case LIST_ENTRIES:
                sizes[i] = st.st_size;
                break;
            case LIST_OBJECTS:
                if (!S_ISREG(st.st_mode)) break;
                sizes[i] = st.st_size;
                if (narrowListedObject(dfd, names[i].c_str(), st)) narrowedNow++;
                break;
            }
        }
    });
    *error = failed.load();
    *narrowed += narrowedNow.load();
    return sizes;
}

// Appends the folder's entries to the list, counting in *lines what its
// lines will say.
int listFolderInto(const LocalVault& vault, NameList* list, const char* folder, ListingKind kind,
                   LocalListingLines* lines) {
    BeneathFolder held, opened;
    std::string relative;
    int rc = openRootFor(vault, folder, &held, &relative);
    if (rc == 0) {
        rc = openFolderBeneath(held, relative, &opened);
        // Nothing was ever stored below the root at that path: the folder
        // is empty, as every storage method lists it (slots.h). The root
        // itself missing is no such folder: the vault is not there.
        if (rc == ENOENT) return 0;
    }
    if (rc != 0) {
        passSystemError(rc);
        return -1;
    }
    DirHolder dir(fdopendir(opened.fd));
    if (!dir) {
        passSystemError(errno ? errno : EIO);
        return -1;
    }
    opened.fd = -1;  // the listing owns it now
    std::vector<std::string> names;
    bool ended = false;
    while (!ended) {
        rc = readListedNames(dir.get(), &names, &ended, &lines->skippedNames);
        if (rc != 0) return passSystemError(rc);
        std::vector<int64_t> sizes = entrySizes(dirfd(dir.get()), names, kind, &rc, &lines->narrowedObjects);
        if (rc != 0) {
            passSystemError(rc);
            return -1;
        }
        for (size_t i = 0; i < names.size(); i++) {
            // An entry removed between the read and the status read is
            // gone: it is not listed.
            if (sizes[i] < 0) continue;
            std::string name;
            rc = UnicodeToUTF8(names[i].c_str(), &name);
            if (rc != 0) return passSystemError(rc);
            if (addToNameList(list, name.c_str(), static_cast<uint64_t>(sizes[i])) != 0) {
                logMessage(nullptr, LOG_FATAL, "LOCAL query memory allocation failure 1 for [%s]", folder);
                return -1;
            }
        }
    }
    return 0;
}

// With `unlogged`, the listing's lines are left to the caller
// (local_query_log_lines), and counted there.
int queryFolder(const LocalVault& vault, NameList* list, const char* folder, ListingKind kind,
                LocalListingLines* unlogged = nullptr) {
    if (!list || !folder) return -1;
    if (!unlogged) logMessage(nullptr, LOG_DEBUG, "local_query(%s)", folder);
    LocalListingLines lines;
    int rc = listFolderInto(vault, list, folder, kind, unlogged ? unlogged : &lines);
    if (!unlogged) logListingFindings(folder, lines);
    return rc;
}

}  // namespace

int local_query(const LocalVault& vault, NameList* list, const char* folder) {
    return queryFolder(vault, list, folder, LIST_ENTRIES);
}

int local_query_files(const LocalVault& vault, NameList* list, const char* folder) {
    return queryFolder(vault, list, folder, LIST_OBJECTS);
}

int local_query_files_unlogged(const LocalVault& vault, NameList* list, const char* folder, LocalListingLines* lines) {
    LocalListingLines ignored;
    return queryFolder(vault, list, folder, LIST_OBJECTS, lines ? lines : &ignored);
}

void local_query_log_lines(const char* folder, const LocalListingLines& lines) {
    logMessage(nullptr, LOG_DEBUG, "local_query(%s)", folder);
    logListingFindings(folder, lines);
}

namespace {

constexpr const char* VAULT_TEST_FILE = "testbandwidth.dat";

// The speed test's copy out of the vault into the cache folder's file B.
int timedFetch(const BeneathFolder& vault, const BeneathFolder& cache, const char* name, double* seconds) {
    double start = getMicroseconds();
    FdHolder in(openFileBeneath(vault, VAULT_TEST_FILE));
    int rc = in.fd >= 0 ? storeFileBeneath(cache, name, in.fd) : errno;
    *seconds = elapsedSeconds(start, getMicroseconds());
    if (rc != 0) errno = rc;
    return rc;
}

// "; vault Local: <cause>" after a failed copy of the speed test.
std::string speedTestCause(const EngineSettings* settings, int error) {
    return "; " + vaultCauseText(settings, 0, systemErrorStatus(settings, 0, error, STORAGE_OP_THROUGHPUT));
}

}  // namespace

int writeSpeedTestFile(const std::string& path, const void* data, size_t size, const char* label) {
    errno = 0;
    int rc = writeNewFile(path.c_str(), data, size);
    if (rc == 0) return 0;
    // An open that failed, or the write or close that did: the file is gone.
    int error = errno ? errno : EIO;
    logMessage(path.c_str(), LOG_FATAL, "%sError writing test file [%s]; %s%s", label ? label : "", path.c_str(),
               systemErrorText(error).c_str(), noRoomText(error, folderOf(path)).c_str());
    return rc == -1 ? SPEED_TEST_FILE_UNMADE : SPEED_TEST_FILE_SHORT;
}

bool speedTestFailedInCache(int code) {
    return code == SPEED_TEST_FILE_UNMADE || code == SPEED_TEST_FILE_SHORT;
}

int local_bandwidth(const EngineSettings* settings, const RunState* run, double* up, double* down, int) {
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[TEST_BYTES]);
    if (!data || !settings) return -1;
    if (up) *up = 0;
    if (down) *down = 0;
    fillTestData(data.get(), TEST_BYTES);

    std::string fileA = cacheFolderNow(settings) + "/testbandwidthA.dat";
    int rc = writeSpeedTestFile(fileA, data.get(), TEST_BYTES, "");
    if (rc != 0) return rc;
    data.reset();

    double bits = settings->powersoftwo ? MEBIBITS_PER_TEST : MEGABITS_PER_TEST;
    // The test file lies in the vault folder itself, worked from its
    // descriptor: a link put at its name is replaced, never followed.
    BeneathFolder vault, cache;
    int opened = openLocalVaultRoot(localVaultOf(settings, run), &vault);
    if (opened == 0) unlinkat(vault.fd, VAULT_TEST_FILE, 0);
    double seconds = 0;
    FdHolder source(open(fileA.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (opened != 0 || source.fd < 0 || timedStore(vault, VAULT_TEST_FILE, source.fd, &seconds) != 0) {
        if (opened != 0) errno = opened;
        int error = passSystemError(errno ? errno : EIO);
        logErrnoText(nullptr, LOG_DEBUG);
        logMessage(nullptr, LOG_FATAL, "LOCAL: could not write a test file to determine local disk I/O speeds (%d)%s",
                   0, speedTestCause(settings, error).c_str());
        unlink(fileA.c_str());
        if (opened == 0) unlinkat(vault.fd, VAULT_TEST_FILE, 0);
        return -7;
    }
    source.reset();
    double upFigure = seconds > SHORTEST_MEASURABLE ? bits / seconds : 0;

    unlink(fileA.c_str());
    std::string nameB = "testbandwidthB.dat";
    std::string fileB = cacheFolderNow(settings) + "/" + nameB;
    unlink(fileB.c_str());
    int cacheOpened = openBeneathRoot(cacheFolderNow(settings), &cache);
    if (cacheOpened != 0 || timedFetch(vault, cache, nameB.c_str(), &seconds) != 0) {
        if (cacheOpened != 0) errno = cacheOpened;
        int error = passSystemError(errno ? errno : EIO);
        logErrnoText(nullptr, LOG_DEBUG);
        logMessage(nullptr, LOG_FATAL, "LOCAL: could not read a test file to determine local disk I/O speeds (%d)%s",
                   0, speedTestCause(settings, error).c_str());
        unlink(fileB.c_str());
        unlinkat(vault.fd, VAULT_TEST_FILE, 0);
        return -8;
    }
    double downFigure = seconds > SHORTEST_MEASURABLE ? bits / seconds : 0;
    if (downFigure < SHORTEST_MEASURABLE) downFigure = upFigure;

    unlink(fileB.c_str());
    unlinkat(vault.fd, VAULT_TEST_FILE, 0);
    if (up) *up = upFigure;
    if (down) *down = downFigure;
    return 0;
}
