// The backup pass: decides which vaults take part, counts what the scan
// marked, builds the index of known blocks, backs the marked files up
// (large files first, largest first, a few at once on the pool's threads
// with transfer threads of their own, the smaller files beside them on the
// other pool threads), records the marked links, reports the totals and
// ends with the closing synchronisation and retention.
//
// The marked rows are read into memory before the work starts: the pass
// and its threads update and delete Files and Links rows on the same
// connection while it goes, which must not disturb the listing.
#include "backup/backup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <deque>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/backup_int.h"
#include "backup/blockdiff.h"
#include "backup/pool.h"
#include "backup/reportlines.h"
#include "backup/rhashtable.h"
#include "backup/transfer.h"
#include "catalogue/fsdb.h"
#include "catalogue/vaultdb.h"
#include "catalogue/progress_texts.h"
#include "catalogue/recording.h"
#include "catalogue/scan.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/versions.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/slots.h"
#include "vaults/blockwrite.h"

namespace {

constexpr uint64_t SUMMARY_STAGE_EVERY = 2143;
constexpr int64_t CLOSING_PAUSE_US = 1001000;

// A version waiting for its backup, and a link waiting for its record.
using FileRow = WaitingVersion;
using LinkRow = CataloguedLink;

// The folder of the files the pass opens now, held open so that each file
// is opened by its name in it: one lookup, not a walk of its whole path.
struct HeldFolder {
    bool known = false;
    std::string path;  // without its trailing "/"
    FdHolder fd;       // O_PATH
    int err = 0;       // why it could not be opened
};

struct Pass {
    EngineContext* ctx = nullptr;
    BackupRun run;  // the context's records, for the pass's threads and files
    ListedBlockNames listedNames;  // run.listedNames
    const BackupOptions* options = nullptr;
    SyncOutcome sync;  // the closing synchronisation's
    bool retentionRan = false;  // the closing retention ran, with this result
    int retentionCode = 0;
    int runFlags[SLOT_COUNT] = {};
    int referenceSlot = 0;
    rhashtable* table = nullptr;
    BackupPassFigures f;
    bool localStage = false;
    std::string stage;  // "local backup" or "backup"
    int status = 0;     // the pass's own status: 0, -6 or -7
    double start = 0;
    FileTime now = 0;   // deletion dates
    int winsvcSlot = 0;
    int poolSize = 0;
    // Files over the small-file limit run on the pool's threads too, at most
    // largeAtOnce at a time, each with transfer slots of its own, so that
    // their cuts (one core each) overlap each other and the small files.
    // Not with a storage-service remote, without threads, or under a quota
    // (each such file is then counted before the next one starts).
    bool largeOnPool = false;
    int largeAtOnce = 1;
    int largeSlots = 1;  // transfer slots of each: together about one per core
    // Dropped for the pass: they are built in the idle pauses of the
    // closing steps, those the check of the vaults' blocks reads first.
    // recordedMost: they were (the pass recorded most of the catalogue).
    bool versionIndexesDropped = false;
    bool checkIndexesBuilt = false;
    bool recordedMost = false;
    // fs.db's copy for the archive was started (once per pass).
    bool archiveStarted = false;
    // The marked versions, largest first with their paths: read once, for
    // the summary's counts and for the pass, which gives each back once it
    // has handed it out.
    std::deque<WaitingVersion> rows;
    HeldFolder folder;  // of the file opened last
};

using ull = unsigned long long;

// The modification date as the catalogue keeps it: the FileTime of the
// whole seconds with its low 32 bits replaced by the nanoseconds.
uint64_t catalogueDate(const struct timespec& t) {
    FileTime seconds = static_cast<FileTime>(t.tv_sec) * TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
    return (static_cast<uint64_t>(seconds) & 0xFFFFFFFF00000000ULL) | static_cast<uint32_t>(t.tv_nsec);
}

FileTime exactTime(const struct timespec& t) {
    return static_cast<FileTime>(t.tv_sec) * TICKS_PER_SECOND + t.tv_nsec / 100 + FILETIME_UNIX_EPOCH;
}

// Database and disk-image files take the backup date as their modify date.
bool takesBackupDate(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot < 4) return false;
    std::string ext = path.substr(dot + 1, 3);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == "ldf" || ext == "mdf" || ext == "vhd" || ext == "vfd" || ext == "edb";
}

// The run as the files below the pass take it: each record is the
// context's own.
BackupRun backupRunOf(EngineContext* ctx) {
    return BackupRun{.settings = ctx, .identity = ctx, .state = ctx, .dbs = ctx};
}

}  // namespace

BackupTime backupTimeNow(const RunState* run) {
    struct timespec when;
    if (run->log.empty() || !logModifyTime(run->log, &when)) clock_gettime(CLOCK_REALTIME, &when);
    return {catalogueDate(when), exactTime(when)};
}

namespace {

bool computeRunFlags(const EngineContext* ctx, int flags[SLOT_COUNT]) {
    bool any = false;
    for (int s = 0; s < SLOT_COUNT; s++) {
        bool usable = (ctx->usableSlots & (1u << s)) != 0;
        bool on = s == 0 ? localVaultNow(ctx) != 0 && !ctx->vault.empty() : slotIsEnabled(ctx, s) && slotMovesData(ctx, s);
        flags[s] = on && usable ? 1 : 0;
        any = any || flags[s];
    }
    return any;
}

int highestWinsvcSlot(const EngineContext* ctx) {
    for (int s = SLOT_COUNT - 1; s >= 1; s--)
        if (slotIsEnabled(ctx, s) && slotPoolsByThroughput(ctx, s)) return s;
    return 0;
}

// Large files cut at once: each cut takes a core of its own, the rest
// compress their blocks and back the small files up.
int largeFilesAtOnce(int poolSize) {
    return std::clamp(poolSize / 2 - 1, 1, 4);
}

bool quotaLeft(const Pass& p) {
    return !p.f.quotaAllowance || *p.f.quotaAllowance != 0;
}

void sqlFailed(Pass& p, int rc, const char* what, const char* sql) {
    if (rc == 0) return;
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d %d) encountered in fs.db when backing up %s, statement[%s]; %s", rc,
               BACKUP_SQL_FAILED, what, sql, databaseFailureText(nullptr, rc).c_str());
    p.status = BACKUP_SQL_FAILED;
}

// ---- Summary --------------------------------------------------------------------------

// What the scan, the merge and the reading of the rows left in the
// databases' caches goes back before the pass: the pass reads and writes
// other pages (a tree's whole catalogue fits in the caches, so they were
// still full of the scan's when the pass had filled them again).
void giveBackScanPages(Pass& p) {
    releaseCachedPages(&p.ctx->fsDb);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) releaseCachedPages(&p.ctx->vaultDb[(size_t)s]);
    malloc_trim(0);
}

// The marked versions, largest first with their paths, into p.rows.
// false when the statement failed.
bool readFiles(Pass& p) {
    int rc = readWaitingVersions(p.ctx, &p.rows, [&] { return !stopRequested(p.ctx); });
    // The rows stay for the whole pass: room grown for more goes back now,
    // while the pass has not yet taken its own memory.
    p.rows.shrink_to_fit();
    giveBackScanPages(p);
    if (rc == 0) return true;
    sqlFailed(p, rc, "files", waitingVersionsText(WAITING_LARGEST_FIRST));
    return false;
}

// Counts the marked files and their bytes by folder and file, each fileID
// once, from the rows the pass reads: a second statement over the same rows
// cost as much as the reading itself.
void summarizeFiles(Pass& p) {
    EngineContext* ctx = p.ctx;
    logMessage(nullptr, LOG_DEBUG, "Scanning for summary stats (A)\n");
    if (!readFiles(p)) return;
    std::vector<const FileRow*> byFolder;
    byFolder.reserve(p.rows.size());
    for (const FileRow& row : p.rows) byFolder.push_back(&row);
    std::stable_sort(byFolder.begin(), byFolder.end(), [](const FileRow* a, const FileRow* b) {
        return a->dirID != b->dirID ? a->dirID < b->dirID : a->fileID < b->fileID;
    });
    bool first = true;
    int64_t previous = 0;
    for (const FileRow* row : byFolder) {
        if (ctx->fatalFlag != 0) break;
        if (!first && row->fileID == previous) continue;
        first = false;
        previous = row->fileID;
        p.f.totalFiles++;
        p.f.totalBytes += static_cast<uint64_t>(std::max<int64_t>(row->bytes, 0));
        if (p.f.totalFiles % SUMMARY_STAGE_EVERY == 0) {
            std::string stage = strFormat(p.localStage ? "local backup - calculating: %s (%llu files)"
                                                       : "backup - calculating: %s (%llu files)",
                                          formatSize(ctx, p.f.totalBytes).c_str(), (ull)p.f.totalFiles);
            status_session_stage(ctx, stage.c_str(), 0);
            saveDbHandle(&ctx->statusDb);
        } else {
            status_session_touch();
        }
        if (!quotaLeft(p) || ctx->interruptedFlag != 0) break;
    }
}

const char* linkWarning(int64_t type) {
    switch (type) {
    case 2:
        return "The symbolic link [%s] pointing to folder [%s] is selected to be backed up as a link; if you want its "
               "target backed up you will either need to select the target or turn off INI setting "
               "donotfollowlinks.  This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 3:
        return "The symbolic link [%s] pointing to file [%s] is selected to be backed up as a link; if you want its "
               "target backed up you will either need to select the target or turn off INI setting "
               "donotfollowlinks.  This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 4:
        return "The junction point [%s] pointing to folder [%s] is selected to be backed up as a link; if you want "
               "its target backed up you will either need to select the target or turn off INI setting "
               "donotfollowlinks. This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 5:
        return "The junction point [%s] pointing to file [%s] is selected to be backed up as a link; if you want its "
               "target backed up you will either need to select the target or turn off INI setting "
               "donotfollowlinks. This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 6:
        return "The junction point [%s] pointing to volume [%s] is selected to be backed up as a link; you will need "
               "to select the target if you want it backed up. This warning can be disabled using the "
               "ignorelinkwarnings INI setting.";
    default:
        return "The link [%s] pointing to [%s] is selected to be backed up as a link; you will need to select the "
               "target if you want it backed up. This warning can be disabled using the ignorelinkwarnings INI "
               "setting.";
    }
}

// The marked links (type 2 and above, each linkID once). false when the
// statement failed.
bool readLinks(Pass& p, std::vector<LinkRow>* out) {
    EngineContext* ctx = p.ctx;
    bool first = true;
    int64_t previous = 0;
    int rc = forEachWaitingLink(ctx, [&](const CataloguedLink& row) {
        if (stopRequested(ctx)) return false;
        if (!first && row.linkID == previous) return true;
        first = false;
        previous = row.linkID;
        if (row.type >= 2) out->push_back(row);
        return true;
    });
    if (rc == 0) return true;
    sqlFailed(p, rc, "links", waitingLinksText());
    return false;
}

void summarizeLinks(Pass& p) {
    EngineContext* ctx = p.ctx;
    logMessage(nullptr, LOG_DEBUG, "Scanning for summary stats (B)\n");
    std::vector<LinkRow> links;
    if (!readLinks(p, &links)) return;
    for (const LinkRow& link : links) {
        if (stopRequested(ctx)) break;
        std::string path;
        if (getLinkFullPathFSDB(ctx, &path, link.dirID, link.linkID) != 0) {
            logMessage(nullptr, LOG_DEBUG, "backup ERROR-SKIPPING link %lld: %lld", (long long)link.dirID,
                       (long long)link.linkID);
            continue;
        }
        p.f.links++;
        if (ctx->ignorelinkwarn == 0 && ctx->donotfollowlinks != 0)
            logMessage(path.c_str(), LOG_WARNING, linkWarning(link.type), path.c_str(), link.target.c_str());
    }
    logMessage(nullptr, LOG_DEBUG, "finished links\n");
}

// ---- Files ----------------------------------------------------------------------------

// A marked file that is gone: its waiting row goes (a version marked by a
// forced full backup only loses the mark), and its backed-up versions get a
// deletion date once.
void fileVanished(Pass& p, const FileRow& row, const std::string& path, bool regular, int err) {
    EngineContext* ctx = p.ctx;
    auto recording = lockBackupRecording();
    logMessage(nullptr, LOG_DEBUG,
               "backup VANISHED or DELETED [%s] <- dirID: %lld: fileID: %lld delete_date:%lld gfr[%d] erg [%lu]",
               loggedName(path).c_str(), (long long)row.dirID, (long long)row.fileID, (long long)row.deleteDate,
               regular ? 1 : 0,
               (unsigned long)err);
    int width = decimalDigits(p.f.totalFiles);
    if (ctx->retention != 0 && ctx->preservedeleted == 0)
        logMessage(path.c_str(), LOG_BACKUP,
                   "   [%*lld] \"%s\" will be deleted at end of retention period since it is no longer present on "
                   "disk [%ld]",
                   width, (long long)p.f.fileNumber, loggedName(path).c_str(), 0L);
    else if (row.deleteDate == 0)
        logMessage(path.c_str(), LOG_BACKUP, "   [%*lld] \"%s\" is no longer present on disk [%ld]", width,
                   (long long)p.f.fileNumber, loggedName(path).c_str(), 0L);
    if (row.deleteDate == 0) dateDeletedVersions(ctx, row.fileID, p.now);
    int rc = dropWaitingVersion(ctx, row);
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d %d) encountered in fs.db when backing up files; %s", rc,
                   BACKUP_VANISHED_FAILED, databaseFailureText(&ctx->fsDb, rc).c_str());
        p.status = BACKUP_VANISHED_FAILED;
        return;
    }
    p.f.filesDone++;
    p.f.bytesDone += static_cast<uint64_t>(std::max<int64_t>(row.bytes, 0));
}

// The private copy the file is backed up from: the content of the open
// source, written to `out`. 0, or the error number.
int copyForBackup(int in, int out) {
    int rc = 0;
    bool plain = false;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            plain = true;
        } else {
            rc = errno ? errno : EIO;
        }
        break;
    }
    while (plain) {
        ssize_t n = sendfile(out, in, nullptr, 1 << 30);
        if (n > 0) continue;
        if (n == 0) {
            plain = false;
        } else if (errno != EINTR) {
            if (errno != EINVAL && errno != ENOSYS) rc = errno ? errno : EIO;
            break;
        }
    }
    if (plain && rc == 0) {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = errno ? errno : EIO;
                break;
            }
            if (n == 0) break;
            if (!writeFull(out, buffer, static_cast<size_t>(n))) {
                rc = errno ? errno : EIO;
                break;
            }
        }
    }
    return rc;
}

int copyForBackup(int in, const std::string& target) {
    // The target is new and empty: no O_TRUNC, which would make ext4 flush
    // the copy to disk when it is closed.
    int out = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) return errno ? errno : EIO;
    int rc = copyForBackup(in, out);
    if (close(out) != 0 && rc == 0) rc = errno ? errno : EIO;
    return rc;
}

// Reads the open source from its start to its end into `bytes` (it may
// have grown or shrunk since its size was taken). 0, or the error number.
int readWholeSource(int source, uint64_t size, RawBytes* bytes) {
    try {
        // One byte more than the size: a read that stops short at the size
        // has met the file's end (a file that did not change is read whole by
        // one call); one that fills the buffer, or stops before the size, reads
        // on until a read returns nothing.
        bytes->resize(static_cast<size_t>(size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == bytes->size()) bytes->resize(bytes->size() * 2);
            ssize_t n = pread(source, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno ? errno : EIO;
            if (n == 0) break;
            got += static_cast<size_t>(n);
            if (got == size && got < bytes->size()) break;
        }
        bytes->resize(got);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

// The file's private copy: a small file is read once into memory (that
// buffer is the copy the cut reads), a larger one copied into a temporary
// file in the cache folder. false when no copy could be made.
bool makeBackupCopy(const EngineSettings* settings, int source, uint64_t size, BackupCopy* copy) {
    copy->path.clear();
    copy->inMemory = false;
    if (size <= BACKUP_SMALL_FILE_LIMIT) {
        copy->inMemory = readWholeSource(source, size, &copy->bytes) == 0;
        if (copy->inMemory) return true;
        copy->bytes.clear();
    }
    if (GetTempInCache(cacheFolderNow(settings).c_str(), &copy->path, "cpy") != 0) return false;
    if (copyForBackup(source, copy->path) == 0) return true;
    unlink(copy->path.c_str());
    copy->path.clear();
    return false;
}

// What opening a marked file found.
enum SourceState {
    SOURCE_OPEN,      // the regular file the scan recorded, open
    SOURCE_VANISHED,  // gone, or no longer a regular file (a link, a folder, a device...)
    SOURCE_REPLACED,  // another regular file took its place since the scan
};

// A backup reading a file is no use of it by its owner: the file is read
// without touching its access time where the process may (its own files,
// or any file when it holds CAP_FOWNER), which also spares each file read
// a write of its inode. Elsewhere the kernel refuses the flag (EPERM) and
// the file is read as any reader would.
int openSourceUntouched(int folderFd, const char* name) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(folderFd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(folderFd, name, flags);
    return fd;
}

// Opens the folder `folder` (no trailing "/") for lookups: the folders
// above it as the scan reached them (a link above a selected folder is the
// user's own), the folder itself without following a link, since the scan
// walked into it as a folder and a link put in its place since leads
// elsewhere. -1 with errno set when it cannot be.
int openSourceFolder(const std::string& folder) {
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    std::string above = slash == 0 ? std::string("/") : folder.substr(0, slash);
    FdHolder up(openLongPath(above.c_str(), O_PATH | O_DIRECTORY));
    if (up.fd < 0) return -1;
    const char* name = slash + 1 < folder.size() ? folder.c_str() + slash + 1 : ".";
    return openat(up.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes `held` the folder of `path` (opened when it is another than the one
// held) and points *name at the file's name in it. false, errno set, when
// that folder cannot be opened.
bool holdFolderOf(HeldFolder* held, const std::string& path, const char** name) {
    size_t slash = path.rfind('/');
    std::string_view folder(path.data(), slash == std::string::npos ? 0 : slash);
    *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!held->known || held->path != folder) {
        held->path.assign(folder);
        held->fd.reset(openSourceFolder(held->path.empty() ? std::string("/") : held->path));
        held->err = held->fd.fd < 0 ? (errno ? errno : ENOENT) : 0;
        held->known = true;
    }
    errno = held->err;
    return held->fd.fd >= 0;
}

// Opens the marked file for its backup without following a link (a link
// put in its place, or in its folder's, is never read through) and checks,
// on the descriptor, that it is the regular file the scan recorded. The
// pass goes a folder at a time: the file is opened by its name in the held
// folder. *st: the descriptor's status; *err: the error number of a failed
// open.
SourceState openBackupSource(HeldFolder* folder, const std::string& path, const FileRow& row, FdHolder* source,
                             struct stat* st, int* err) {
    *err = 0;
    const char* name = nullptr;
    source->reset(holdFolderOf(folder, path, &name) ? openSourceUntouched(folder->fd.fd, name) : -1);
    if (source->fd < 0) {
        *err = errno;
        return SOURCE_VANISHED;
    }
    if (fstat(source->fd, st) != 0) {
        *err = errno;
        return SOURCE_VANISHED;
    }
    if (!S_ISREG(st->st_mode)) return SOURCE_VANISHED;
    if (row.identified && (static_cast<int64_t>(st->st_dev) != row.dev || static_cast<int64_t>(st->st_ino) != row.ino))
        return SOURCE_REPLACED;
    return SOURCE_OPEN;
}

}  // namespace

bool makeBackupCopyOf(const EngineSettings* settings, int source, uint64_t size, BackupCopy* copy) {
    return makeBackupCopy(settings, source, size, copy);
}

namespace {

void fileFailedWithoutThread(Pass& p, const std::string& path) {
    p.f.errors++;
    logMessage(nullptr, LOG_DEBUG, "ERROR above on file [%s]", loggedName(path).c_str());
}

// One marked row. false when the file loop must end (-2 is then in *early).
bool backUpRow(Pass& p, const FileRow& row, int* early) {
    EngineContext* ctx = p.ctx;
    const std::string& path = row.path;
    if (path.empty()) {
        logMessage(nullptr, LOG_DEBUG, "NOTE :  orphan SKIP %lld: %lld", (long long)row.dirID, (long long)row.fileID);
        p.f.totalFiles = p.f.totalFiles ? p.f.totalFiles - 1 : 0;
        uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(row.bytes, 0));
        p.f.totalBytes = p.f.totalBytes > bytes ? p.f.totalBytes - bytes : 0;
        p.f.orphans++;
        return true;
    }
    if (ctx->debug >= 2)
        logMessage(nullptr, LOG_DEBUG, "backup processing [%s] <- %lld: %lld  vssID: %lld bytes: %llu",
                   loggedName(path).c_str(),
                   (long long)row.dirID, (long long)row.fileID, (long long)row.vssID, (ull)row.bytes);
    p.f.fileNumber++;
    if (contentRefusedByScan(path)) {
        // The scan's Warning named it: the version waits, recorded without
        // content, and what is stored of the file already stays.
        logMessage(nullptr, LOG_DEBUG, "Content of [%s] not read: the scan refused it", path.c_str());
        return true;
    }

    struct stat st;
    int err = 0;
    FdHolder source;
    SourceState state = openBackupSource(&p.folder, path, row, &source, &st, &err);
    if (state == SOURCE_VANISHED) {
        fileVanished(p, row, path, false, err);
        return p.status == 0;
    }
    if (state == SOURCE_REPLACED) {
        // The version stays marked; the next scan records the new file.
        logMessage(path.c_str(), LOG_WARNING,
                   "[%s] was replaced by another file after the scan; it will be backed up by the next backup",
                   loggedName(path).c_str());
        return true;
    }

    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool mainThread = p.winsvcSlot != 0 || size > BACKUP_SMALL_FILE_LIMIT || ctx->threads == 0;
    // A small file on a pool thread takes its backup date there, off the
    // thread that hands out every file.
    bool datesOnThread = !mainThread;
    BackupTime backedUp = datesOnThread ? BackupTime{} : backupTimeNow(ctx);
    uint64_t backupDate = backedUp.date;
    bool modifyIsBackupDate = takesBackupDate(path);
    uint64_t modifyDate = modifyIsBackupDate ? backupDate : catalogueDate(st.st_mtim);

    // A file that runs on a pool thread is copied (a small one read into
    // memory) there, in parallel with the other files, instead of here
    // before the hand-over.
    bool copyOnThread = !mainThread || p.largeOnPool;
    BackupCopy copy;
    if (!copyOnThread && !makeBackupCopy(ctx, source.fd, size, &copy)) {
        logMessage(path.c_str(), LOG_ERROR, "Unable to copy file for encryption/compression [%s]",
                   loggedName(path).c_str());
        fileFailedWithoutThread(p, path);
        return true;
    }

    BackupThreadSlot job;
    job.run = p.run;
    job.runFlags = p.runFlags;
    job.referenceSlot = p.referenceSlot;
    job.table = p.table;
    job.name = path;
    job.fileID = static_cast<uint64_t>(row.fileID);
    job.modifyDate = modifyDate;
    job.backupDate = backupDate;
    job.copy = std::move(copy);
    job.blockLength = BACKUP_BLOCK_LENGTH;
    job.totalFiles = p.f.totalFiles;
    job.totalBytes = p.f.totalBytes;
    job.fileNumber = p.f.fileNumber;
    job.bytesDone = p.f.bytesDone;
    job.errors = p.f.errors;
    job.stage = p.stage;
    job.sourceBytesBefore = p.f.newStoredBytes;
    job.row.rowid = row.rowid;
    job.row.mtime = exactTime(st.st_mtim);
    job.row.btime = backedUp.exact;
    job.row.uid = st.st_uid;
    job.row.gid = st.st_gid;
    job.copyPending = copyOnThread;
    job.sourceFd = copyOnThread ? source.fd : -1;  // the record's thread copies from its own duplicate
    job.sourceSize = size;
    job.datesOnThread = datesOnThread;
    job.modifyIsBackupDate = modifyIsBackupDate;

    int rc;
    if (mainThread && p.largeOnPool) {
        rc = handLargeFileToThread(p.run, job, p.largeSlots, p.largeAtOnce, &p.f);
        if (rc == -1) {
            deleteBackupCopy(&job.copy);  // a stop gave the file up
            return false;
        }
    } else if (mainThread) {
        rc = runFileOnMainThread(p.run, job, ctx->threads == 0 ? 0 : p.poolSize - 1, &p.f);
        if (rc == -2) logMessage(nullptr, LOG_DEBUG, "[4] processSmallFileResult returned -2, returning early");
    } else {
        rc = handSmallFileToThread(p.run, job, &p.f);
        if (job.sourceFd < 0) source.release();  // the queued file took the descriptor over
        if (rc == -1) {
            deleteBackupCopy(&job.copy);  // a stop gave the file up
            return false;
        }
    }
    if (rc == -2) {
        *early = -2;
        return false;
    }
    return true;
}

// The tiny files (the end of the largest-first order) are taken in the
// order of their catalogue rows instead of by size: a folder's files one
// after the other, so that each commit rewrites a few pages of the
// catalogue rather than one page per file, and the sources are read folder
// by folder. `fromFront`: the order is taken from its start, else from its
// end.
void takeTinyFilesInCatalogueOrder(std::deque<FileRow>* order, bool fromFront) {
    auto tiny = std::find_if(order->begin(), order->end(),
                             [](const FileRow& row) { return row.bytes <= (int64_t)BACKUP_TINY_FILE_LIMIT; });
    std::sort(tiny, order->end(), [fromFront](const FileRow& a, const FileRow& b) {
        return fromFront ? a.rowid < b.rowid : a.rowid > b.rowid;
    });
}

// A pass that records most of the catalogue's files (the first backup of a
// tree, for one) drops the indexes its recordings would rewrite and builds
// them once its files are recorded: each recording otherwise rewrote eight
// indexes in random places, the most of its time and more the larger the
// catalogue.
// A smaller pass builds any the merge left for it to drop.
void dropVersionIndexesForLargePass(Pass& p, size_t waiting) {
    int64_t versions = 0;
    if (countVersionsFSDB(&p.ctx->fsDb, &versions) != 0 ||
        !passOutrunsVersionIndexes(static_cast<int64_t>(waiting), versions)) {
        buildVersionIndexesFSDB(&p.ctx->fsDb);
        return;
    }
    auto recording = lockBackupRecording();
    dropVersionIndexesFSDB(&p.ctx->fsDb);
    setPassCacheFSDB(&p.ctx->fsDb, true);
    // The sums fs.db lists are held in memory while it records (no more
    // than the pass records: the pass holds as many rows of its own).
    if (holdSumsInMemory(&p.ctx->fsDb, static_cast<int64_t>(waiting))) dropSumDigestIndexFSDB(&p.ctx->fsDb);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) dropIndexesUnreadByPassVDB(&p.ctx->vaultDb[(size_t)s]);
    p.versionIndexesDropped = true;
    p.recordedMost = true;
}

// What the check of the vaults' blocks reads: the vault databases' index
// of each block's users and the Files index on inodeID (it looks up the
// versions of a missing block's content with them, in its pause, after the
// work offered to that pause has built them).
void buildIndexesTheCheckReads(Pass& p) {
    if (!p.versionIndexesDropped || p.checkIndexesBuilt) return;
    auto recording = lockBackupRecording();
    setPassCacheFSDB(&p.ctx->fsDb, false);
    buildInodeIndexFSDB(&p.ctx->fsDb);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) buildBlockUseIndexVDB(&p.ctx->vaultDb[(size_t)s]);
    p.checkIndexesBuilt = true;
}

void buildVersionIndexesAgain(Pass& p) {
    if (!p.versionIndexesDropped) return;
    buildIndexesTheCheckReads(p);
    auto recording = lockBackupRecording();
    buildVersionIndexesFSDB(&p.ctx->fsDb);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) buildInodeIndexVDB(&p.ctx->vaultDb[(size_t)s]);
    p.versionIndexesDropped = false;
}

// The indexes the check reads, then the version indexes as far as they fit
// in a validation's idle pause (nothing between it and retention reads
// them: the checks look up by inodeID, the copies between vaults read the
// vault databases): another is started only when the longest one so far
// would still fit, so that the pause keeps its length; the rest is left to
// the pause that follows the synchronisation. Once they are all built,
// fs.db is final and the same pause may copy it for the archive (a later
// write into it sets that copy aside).
void buildVersionIndexesWithin(Pass& p, std::chrono::steady_clock::time_point end) {
    if (!p.versionIndexesDropped) return;
    buildIndexesTheCheckReads(p);
    auto recording = lockBackupRecording();
    auto last = std::chrono::steady_clock::duration::zero();
    auto started = std::chrono::steady_clock::now();
    auto another = [&] {
        auto now = std::chrono::steady_clock::now();
        last = std::max(last, now - started);
        started = now;
        return now + last < end;
    };
    if (!buildVersionIndexesWhileFSDB(&p.ctx->fsDb, another)) return;
    // The vaults' index by inodeID alone (built again whole by the next
    // pause when it does not fit here).
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!p.runFlags[s]) continue;
        if (!another()) return;
        buildInodeIndexVDB(&p.ctx->vaultDb[(size_t)s]);
    }
    p.versionIndexesDropped = false;
}

// fs.db copied for the archive once the pass has written it for the last
// time; its encipherment runs beside retention, and the pause after
// retention takes it when retention wrote nothing into fs.db.
void startArchiveEarly(Pass& p, const BackupOptions& options) {
    if (p.archiveStarted || !options.startArchive || !options.prepareArchive) return;
    p.archiveStarted = true;
    // The index builds' sorts are done: what they freed goes back before
    // the archive's copy and encipherment take memory of their own on
    // other threads.
    malloc_trim(0);
    options.startArchive(p.ctx);
}

// The pause between the synchronisation and retention builds the version
// indexes the validations' pauses left (retention reads fs.db through
// them), then copies fs.db for the archive, which is final from then on.
// After a pass that recorded most of the catalogue (a first backup) it
// reads ahead what retention's roll-up reads: retention then ages nothing
// as a rule, so the reads stay good for it (it reads again when not); in
// other runs retention's ageing would spoil them most days.
void closingPauseBuildingIndexes(Pass& p, const BackupOptions& options) {
    pauseDoing(CLOSING_PAUSE_US, [&] {
        buildVersionIndexesAgain(p);
        startArchiveEarly(p, options);
        if (p.recordedMost && options.readAheadForRetention) options.readAheadForRetention(p.ctx);
    });
}

// The pause after retention reports what is stored now (the report's lines
// come first in it, where retention's own end would have written them;
// nothing writes into the databases in between), then enciphers the
// catalogue for the archive that follows the pass.
void closingPausePreparingArchive(EngineContext* ctx, const BackupOptions& options) {
    pauseDoing(CLOSING_PAUSE_US, [&] {
        if (options.reportStorage) options.reportStorage(ctx);
        if (options.prepareArchive) options.prepareArchive(ctx);
    });
}

// The files the scan found changed: a new version of each waits.
std::unordered_set<int64_t> filesWithANewVersion(const std::deque<FileRow>& rows) {
    std::unordered_set<int64_t> changed;
    for (const FileRow& row : rows)
        if (row.inodeID == 0) changed.insert(row.fileID);
    return changed;
}

// A version marked for a new backup whose file changed since: what is on
// disk is its new version's content, not this one's, so only the new
// version is backed up. The marked one keeps its content and its dates
// (where its bytes are lost, a restore that asks for it says so); its mark
// is called off.
void callOffMark(Pass& p, const FileRow& row) {
    auto recording = lockBackupRecording();
    logMessage(nullptr, LOG_DEBUG, "backup calling off the new backup of a changed file's version %lld: %lld",
               (long long)row.dirID, (long long)row.fileID);
    if (dropWaitingVersion(p.ctx, row) != 0)
        logMessage(nullptr, LOG_DEBUG, "the mark of %lld: %lld stays for the next backup", (long long)row.dirID,
                   (long long)row.fileID);
}

// Keeps the rows the pass backs up, in their order: each fileID once (a
// file marked twice is listed twice in a row), and a file that changed
// into its new version only.
void keepRowsToBackUp(Pass& p) {
    std::deque<FileRow>& rows = p.rows;
    std::unordered_set<int64_t> changed = filesWithANewVersion(rows);
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        FileRow& row = rows[i];
        if (row.inodeID != 0 && changed.count(row.fileID)) {
            callOffMark(p, row);
            continue;
        }
        if (kept > 0 && row.fileID == rows[kept - 1].fileID) {
            logMessage(nullptr, LOG_DEBUG, "backup skipping %lld: %lld", (long long)row.dirID,
                       (long long)row.fileID);
            continue;
        }
        if (kept != i) rows[kept] = std::move(row);
        kept++;
    }
    rows.resize(kept);
}

// The rows are the largest thing the pass holds, and what the recordings
// hold grows as they go: the bytes of rows handed out since the allocator
// last gave freed pages back, and how many make it worth a trim.
constexpr uint64_t ROWS_GIVEN_BACK_TRIM = 8u << 20;

void backUpFiles(Pass& p) {
    EngineContext* ctx = p.ctx;
    std::deque<FileRow>& rows = p.rows;
    dropVersionIndexesForLargePass(p, rows.size());
    p.winsvcSlot = highestWinsvcSlot(ctx);
    bool quota = p.f.quotaAllowance && *p.f.quotaAllowance >= 0;
    p.largeOnPool = p.winsvcSlot == 0 && ctx->threads != 0 && !quota && p.poolSize >= 2;
    p.largeAtOnce = largeFilesAtOnce(p.poolSize);
    p.largeSlots = std::max(1, (p.poolSize - 1 + p.largeAtOnce - 1) / p.largeAtOnce);
    keepRowsToBackUp(p);
    // With large files on the pool, they go first, largest first, as their
    // places free (from the front); meanwhile the smaller files are handed
    // out smallest first (from the back): the many small ones, whose
    // recordings take turns, overlap the large files' compression, and the
    // medium ones keep every core busy at the end. Each row goes once it is
    // handed out.
    size_t largeLeft = 0;
    while (p.largeOnPool && largeLeft < rows.size() && rows[largeLeft].bytes > (int64_t)BACKUP_SMALL_FILE_LIMIT)
        largeLeft++;
    takeTinyFilesInCatalogueOrder(&rows, !p.largeOnPool);
    uint64_t givenBack = 0;
    for (;;) {
        if (stopRequested(ctx) || !quotaLeft(p)) break;
        bool fromFront;
        if (!p.largeOnPool) {
            if (rows.empty()) break;
            fromFront = true;
        } else {
            bool smallLeft = rows.size() > largeLeft;
            if (largeLeft > 0 && (!smallLeft || largeFileSlotFree(p.largeAtOnce))) {
                fromFront = true;
                largeLeft--;
            } else if (smallLeft) {
                fromFront = false;
            } else {
                break;
            }
        }
        FileRow row = std::move(fromFront ? rows.front() : rows.back());
        if (fromFront)
            rows.pop_front();
        else
            rows.pop_back();
        int early = 0;
        bool go = backUpRow(p, row, &early);
        if (early == -2) {
            p.status = BACKUP_BLOCK_LIST_FAILED;
            return;
        }
        if (!go) break;
        givenBack += sizeof row + row.path.capacity();
        if (givenBack >= ROWS_GIVEN_BACK_TRIM) {
            malloc_trim(0);
            givenBack = 0;
        }
    }
}

void finishFiles(Pass& p) {
    EngineContext* ctx = p.ctx;
    if (waitSmallFileThreads(p.run, &p.f) == -2)
        logMessage(nullptr, LOG_DEBUG, "[1] processSmallFileResult returned -2, nothing to do");
    queueBackedUpFileLine(ctx, LOG_BACKUP, BackedUpFileLine{}, 1);
    logMessage(nullptr, LOG_DEBUG, "SKIPPED %lld orphans", (long long)p.f.orphans);
    // The databases are saved once the links are recorded too (endPass).
}

void backUpLinks(Pass& p) {
    EngineContext* ctx = p.ctx;
    std::vector<LinkRow> links;
    if (!readLinks(p, &links)) return;
    uint64_t done = 0;
    for (const LinkRow& link : links) {
        if (stopRequested(ctx) || !quotaLeft(p)) break;
        std::string path;
        if (getLinkFullPathFSDB(ctx, &path, link.dirID, link.linkID) != 0) {
            logMessage(nullptr, LOG_DEBUG, "backup ERROR-SKIPPING link %lld: %lld", (long long)link.dirID,
                       (long long)link.linkID);
            continue;
        }
        {
            auto recording = lockBackupRecording();
            BackupTime backedUp = backupTimeNow(ctx);
            setLinkBackupDateFSDB(ctx, link.linkID, static_cast<int64_t>(backedUp.date), backedUp.exact);
        }
        // The catalogue's date keeps only part of the seconds: the line
        // shows the exact time the row records beside it.
        FileTime modified = catalogueTimeOf(static_cast<int64_t>(link.date), link.mtime);
        logBackedUpLinkLine(ctx, LOG_BACKUP, path.c_str(), link.target.c_str(), p.f.fileNumber + done + 1,
                            p.f.totalFiles + p.f.links, modified);
        done++;
    }
}

bool syncWanted(const EngineContext* ctx) {
    if (ctx->forcerigorous != -1 && ctx->doremote)
        for (int s = 1; s < SLOT_COUNT; s++)
            if ((remoteSlotsNow(ctx) & (1u << (s - 1))) && slotSyncsAfterBackup(ctx, s)) return true;
    if (rigorousSyncNow(ctx) != 0) return true;
    return localVaultNow(ctx) && localFirstNow(ctx) && remoteSlotsNow(ctx) != 0;
}

// Files whose recording was taken back with their batch (a commit failed,
// or SQLite ended a transaction after a failed write) were counted done
// when they were recorded: they count as failed. Once the recording has
// stopped, so does every file of the pass it did not record.
void countUnrecordedFiles(BackupPassFigures& f) {
    uint64_t takenBack = std::min<uint64_t>(backupRecordingsTakenBack(), f.filesDone);
    f.filesDone -= takenBack;
    f.errors += takenBack;
    if (backupRecordingStopped() && f.totalFiles > f.filesDone)
        f.errors = std::max<uint64_t>(f.errors, f.totalFiles - f.filesDone);
}

// The end of the pass: save, report, synchronise, retain (what the closing
// steps came to is kept in the pass). The pass's own code.
int endPass(Pass& p) {
    EngineContext* ctx = p.ctx;
    BackupPassFigures& f = p.f;
    if (ctx->quotamb != 0 && f.quotaAllowance && *f.quotaAllowance == 0) {
        ctx->quotaExceeded = 1;
        f.errors = f.totalFiles > f.filesDone ? f.totalFiles - f.filesDone : 0;
        logMessage(nullptr, LOG_FATAL,
                   "Remote storage quota %d MB exceeded: Please contact your backup host to increase your quota",
                   ctx->quotamb);
        logSeparator();
    }
    // The last batch is committed before the figures are told.
    saveBackupDatabases(ctx, p.runFlags);
    countUnrecordedFiles(f);
    status_backup_progress(ctx, {.phase = p.stage.c_str(),
                                 .totalFiles = f.totalFiles,
                                 .totalBytes = f.totalBytes,
                                 .filesDone = f.filesDone,
                                 .bytesDone = f.bytesDone,
                                 .itemName = " ",
                                 .itemTotal = 1,
                                 .itemDone = 1,
                                 .sourceBytes = -1,
                                 .stage = p.stage.c_str(),
                                 .extraBytes = f.newStoredBytes,
                                 .finalCall = 1});
    double seconds = elapsedSeconds(p.start, getMicroseconds());
    BackupSummary summary;
    summary.filesDone = f.filesDone;
    summary.totalFiles = f.totalFiles;
    summary.filesWithErrors = f.errors;
    summary.bytesProcessed = f.bytesDone;
    summary.seconds = seconds;
    summary.totalBytes = f.totalBytes;
    summary.bytesTransferred = f.newStoredBytes;
    summary.bytesAdded = f.storedBytes;
    summary.links = f.links;
    logBackupSummary(ctx, LOG_BACKUP, summary);
    // The closing steps may reopen databases: no statement of the pass may
    // be left open on them.
    endBackupRecording();
    // The files' threads are done: they end before the closing steps, and
    // with them their compressors. What they freed stays with the
    // allocator otherwise, for the rest of the run: it goes back here.
    freeBackupThreads();
    malloc_trim(0);

    const BackupOptions& vaults = *p.options;
    if (!vaults.closingSteps) {
        buildVersionIndexesAgain(p);
        return p.status;
    }
    if (!stopRequested(ctx) && syncWanted(ctx)) {
        logMessage(nullptr, LOG_DEBUG, "Syncing storage");
        uint8_t flag = 0;
        SyncOutcome synced;
        {
            OfferedCheckPauseWork indexes([&](std::chrono::steady_clock::time_point end) {
                buildVersionIndexesWithin(p, end);
                if (!p.versionIndexesDropped && std::chrono::steady_clock::now() < end) startArchiveEarly(p, vaults);
            });
            synced = vaults.syncVaults(ctx, ctx->sync, rigorousSyncNow(ctx) != 0, &flag, 0);
        }
        p.sync = synced;
        closingPauseBuildingIndexes(p, vaults);
    }
    buildVersionIndexesAgain(p);
    if (!stopRequested(ctx)) {
        startArchiveEarly(p, vaults);
        logMessage(nullptr, LOG_DEBUG, "Performing retention");
        p.retentionRan = true;
        p.retentionCode = vaults.retention(ctx);
        closingPausePreparingArchive(ctx, vaults);
    }
    return p.status;
}

// Local-first stores the pass's blocks in the local vault alone and leaves
// the remote vaults to the synchronisation that follows the pass. Without
// one that copies (the pass has no closing steps, or the setting `sync` is
// off, when only a validation that finds blocks missing would copy) they
// would stay empty while the run reports success, so for such a run every
// block goes to every vault in the pass.
struct LocalFirstOnlyWithSync {
    EngineContext* ctx;
    int8_t saved;
    LocalFirstOnlyWithSync(EngineContext* c, const BackupOptions& options) : ctx(c), saved(c->localFirstOverride) {
        if (!options.closingSteps || ctx->sync == 0) ctx->localFirstOverride = 0;
    }
    ~LocalFirstOnlyWithSync() { ctx->localFirstOverride = saved; }
};

struct ObjectCheckScope {
    ~ObjectCheckScope() { endObjectCheck(); }
};

}  // namespace

// The selection test (seltest.cpp) reads the run through its records.
int checkFile(EngineContext* ctx, uint64_t* failedEntries) {
    return checkSelectedFiles(backupRunOf(ctx), failedEntries);
}

int backupV2(EngineContext* ctx, int64_t* remainingQuota, BackupOutcome* outcome, const BackupOptions& options) {
    *outcome = BackupOutcome();
    if (!ctx) return BACKUP_NO_MEMORY;
    LocalFirstOnlyWithSync localFirst(ctx, options);
    if (initBackupThreads(ctx, ctx) != 0) return BACKUP_NO_MEMORY;
    Pass p;
    p.ctx = ctx;
    p.run = backupRunOf(ctx);
    p.run.listedNames = &p.listedNames;
    p.options = &options;
    p.f.quotaAllowance = remainingQuota;
    if (!computeRunFlags(ctx, p.runFlags)) {
        if (ctx->debug) logMessage(nullptr, LOG_DEBUG, "No vaults activated to backup to");
        freeBackupThreads();
        return 0;
    }
    p.poolSize = backupPoolCount();
    BlockSendWorkers sendWorkers(ctx, ctx, p.runFlags);  // ends after every list of the pass is freed
    beginBackupRecording(ctx, ctx, p.runFlags);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) {
            p.referenceSlot = s;
            break;
        }
    p.start = getMicroseconds();
    SystemTime local;
    GetLocalTime(&local);
    SystemTimeToFileTime(&local, &p.now);

    p.localStage = (localFirstNow(ctx) && localVaultNow(ctx)) || (!ctx->doremote && localVaultNow(ctx));
    p.stage = p.localStage ? "local backup" : "backup";
    status_session_stage(ctx, p.localStage ? "local backup - calculating" : "backup - calculating", 0);
    for (int s = 0; s < SLOT_COUNT; s++)
        if (p.runFlags[s]) saveDbHandle(&ctx->vaultDb[(size_t)s]);

    summarizeFiles(p);
    if (p.status == 0) summarizeLinks(p);

    if (p.status == 0) {
        p.table = newRHashTable();
        if (!p.table) {
            logMessage(nullptr, LOG_ERROR, "Unable to initialize rhashtable error[%lu]", (unsigned long)ENOMEM);
            freeBackupThreads();
            endBackupRecording();
            return BACKUP_NO_MEMORY;
        }
        loadRHashTable(ctx, ctx, p.referenceSlot, p.table);
        logRHashTableStatistics(ctx, p.table);
        int storeSlots[SLOT_COUNT];
        blockStoreSlots(ctx, ctx, p.runFlags, storeSlots);
        beginObjectCheck(p.run, storeSlots);
        ObjectCheckScope objectCheck;  // ends once the files' threads are done

        status_session_stage(ctx, p.stage.c_str(), 0);
        saveDbHandle(&ctx->statusDb);
        logBackupStart(ctx, LOG_BACKUP, p.f.totalFiles, p.f.totalBytes, p.f.links);
        if (p.f.totalFiles == 0)
            status_backup_progress(ctx, {.phase = p.stage.c_str(),
                                         .totalBytes = p.f.totalBytes,
                                         .itemName = "",
                                         .itemTotal = 1,
                                         .itemDone = 1,
                                         .sourceBytes = -1,
                                         .stage = p.stage.c_str(),
                                         .finalCall = 1});
        if (localFirstNow(ctx) && localVaultNow(ctx))
            logMessage(nullptr, LOG_BACKUP,
                       "Performing local backup first, then will synchronize remotely if required.");

        backUpFiles(p);
        std::deque<FileRow>().swap(p.rows);  // the pass's threads hold what they need
        if (p.status == BACKUP_BLOCK_LIST_FAILED) {
            waitSmallFileThreads(p.run, &p.f);
            buildVersionIndexesAgain(p);
            queueBackedUpFileLine(ctx, LOG_BACKUP, BackedUpFileLine{}, 1);
            saveBackupDatabases(ctx, p.runFlags);
            destroyRHashTable(p.table);
            freeBackupThreads();
            endBackupRecording();
            return BACKUP_BLOCK_LIST_FAILED;
        }
        finishFiles(p);
        destroyRHashTable(p.table);
        p.table = nullptr;
        if (p.status == 0) backUpLinks(p);
    }

    int passCode = endPass(p);
    logMessage(nullptr, LOG_DEBUG, "Returning from backup");
    freeBackupThreads();
    endBackupRecording();
    outcome->failedFiles = p.f.errors;
    outcome->sync = p.sync;
    outcome->retentionRan = p.retentionRan;
    outcome->retentionCode = p.retentionCode;
    return passCode;
}

int backupResult(int passCode, const BackupOutcome& outcome) {
    uint64_t failed = outcome.failedFiles + (outcome.sync.ok() ? 0 : 1);
    if (failed != 0) return (int)std::min<uint64_t>(failed, INT_MAX);
    // A guard's refusal of retention is said by its own message, and the
    // run exits as its session recorded that.
    if (!outcome.retentionRan || outcome.retentionCode == RETENTION_REFUSED) return passCode;
    return outcome.retentionCode;
}
