#include "vaults/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "vaults/archives_int.h"
#include "vaults/layout.h"
#include "storage/slots.h"

namespace {

constexpr int ARCHIVE_COMPRESSION_LEVEL = 5;
// A compaction rewrites the whole file (fs.db of 200,000 files: 140 MB,
// about two seconds) to give back only its free pages; while they are
// fewer than a tenth of the file the rows of the next runs reuse them.
constexpr int64_t COMPACT_FROM_FREE_SHARE = 10;
// The result of a snapshot with no working file to go into: SQLite's code
// for a file that cannot be opened, as the snapshot's own failures give.
constexpr int SNAPSHOT_NO_WORK_FILE = 14;
const char LEGACY_ARCHIVED_KEY[] = "LegacyDatabasesArchived";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// Writes an in-memory database back to its file; a closed one has nothing
// to write.
void saveIfOpen(DbHandle* handle) {
    if (handle->mode != DB_CLOSED) saveDbHandle(handle);
}

bool anySlotVisited(const EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (archiveVisitsSlot(ctx, ctx, slot)) return true;
    return false;
}

// A database's consistent copy in a working file: 0 or SQLite's code.
int snapshotIntoWorkFile(const EngineContext* ctx, const DbHandle* handle, const std::string& path,
                         ArchiveWorkFile* out) {
    if (makeArchiveWorkFile(ctx, "snap", out) != 0) return SNAPSHOT_NO_WORK_FILE;
    int rc = snapshotDatabase(handle, path.c_str(), out->path.c_str());
    if (rc != 0)
        logMessage(path.c_str(), LOG_ERROR, "Unable to copy database [%s] for the vaults (SQL error %d); %s",
                   path.c_str(), rc, databaseFailureText(nullptr, rc).c_str());
    return rc;
}

// The file a handle stands for, or the install folder's file of that name.
std::string databasePath(const EngineContext* ctx, const DbHandle& handle, const std::string& name) {
    if (handle.mode != DB_CLOSED && !handle.path.empty()) return handle.path;
    return archiveJoinPath(ctx->path, name);
}

// Puts one file into the meta folder of every visited slot; a missing
// snapshot counts one failure per slot (the encryption or copy failed).
int uploadToMeta(const EngineContext* ctx, const char* local, const std::string& name, unsigned day, int plan) {
    int failures = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveWritesSlot(ctx, slot)) continue;
        if (!local) {
            noteArchiveCopyFailure(ctx, slot, "no copy of " + name + " could be made to store (see the Error above)");
            failures++;
            continue;
        }
        failures += uploadDatedCopies(ctx, slot, LAYOUT_META, local, name, day, plan);
    }
    return failures;
}

// fs.db enciphered ahead of the archive, and the mark of the content it
// holds. Kept in place rather than on the heap: g++ 12 takes the inlined
// delete of a heap copy for a delete of the archive's own working file.
struct PreparedCatalogue {
    ArchiveWorkFile enciphered;
    const DbHandle* handle = nullptr;
    DbChangeMark mark;
};
std::optional<PreparedCatalogue> preparedCatalogue;

// A vault database copied ahead of the archive (in the backup's last
// pause), and the mark of the content it holds; by slot.
struct PreparedSnapshot {
    ArchiveWorkFile snapshot;
    const DbHandle* handle = nullptr;
    DbChangeMark mark;
};
std::array<std::optional<PreparedSnapshot>, SLOT_COUNT> preparedSnapshots;

// fs.db copied as the pass left it, its copy enciphered on a thread of its
// own while the closing steps go on (retention reads the catalogue
// meanwhile). Joined before it is taken or dropped, and at exit: the thread
// writes into the record.
struct EarlyCatalogue {
    ArchiveWorkFile snapshot;
    ArchiveWorkFile enciphered;
    DbChangeMark mark;
    int code = EIO;
    std::thread worker;
    EarlyCatalogue() = default;
    EarlyCatalogue(const EarlyCatalogue&) = delete;
    EarlyCatalogue& operator=(const EarlyCatalogue&) = delete;
    ~EarlyCatalogue() {
        if (worker.joinable()) worker.join();
    }
};
std::optional<EarlyCatalogue> earlyCatalogue;

// The pages the scan's dropped lists gave back are not counted: the next
// run's scan takes them again, and a compaction would only make the file
// grow back.
bool compactionReclaimsSpace(const DbHandle* handle) {
    DbPageCounts counts;
    if (readPageCounts(handle, &counts) != 0) return true;  // not known: compacted, as it always was
    int64_t reclaimable = counts.freePages - std::min(counts.freePages, handle->scanListPages);
    return reclaimable > 0 && reclaimable * COMPACT_FROM_FREE_SHARE >= counts.pages;
}

// A database left as it is counts as compacted: its line says 0 all the same.
void compactDatabase(DbHandle* handle, const std::string& name) {
    saveIfOpen(handle);
    int rc = 0;
    if (compactionReclaimsSpace(handle)) {
        rc = compactDatabase(handle);
        if (rc == 0) handle->scanListPages = 0;
        // A compaction changes no mark, but a copy made ahead of this
        // database holds the file as it was.
        if (preparedCatalogue && preparedCatalogue->handle == handle) preparedCatalogue.reset();
        for (std::optional<PreparedSnapshot>& prepared : preparedSnapshots)
            if (prepared && prepared->handle == handle) prepared.reset();
    }
    if (name == "fs.db")
        logMessage(nullptr, LOG_DEBUG, "ARCHIVE-META Vacuum fs.db returned sqlite3 code %d", rc);
    else
        logMessage(nullptr, LOG_DEBUG, "ARCHIVE-META Vacuum %s returned sqlite3 code %d", name.c_str(), rc);
}

// fs.db enciphered into a working file: 0 or the system's error number of
// the failure (EIO where none is known); *cause (may be null) says why in
// words. The file is enciphered as it is while the catalogue holds it still
// (the encryption opens it once and closes it at its end, as the hold
// asks), else from a snapshot.
int encipherCatalogue(EngineContext* ctx, ArchiveWorkFile* enciphered, std::string* cause = nullptr) {
    std::string path = databasePath(ctx, ctx->fsDb, "fs.db");
    DatabaseFileHold hold(&ctx->fsDb);
    ArchiveWorkFile snapshot;
    const char* source = path.c_str();
    std::string why;
    int code = 0;
    if (!hold.held()) {
        if (snapshotIntoWorkFile(ctx, &ctx->fsDb, path, &snapshot) != 0) {
            code = EIO;
            why = "no copy of [" + path + "] could be taken (see the Error above)";
        }
        source = snapshot.path.c_str();
    }
    if (code == 0) {
        code = makeArchiveWorkFile(ctx, "rdb", enciphered);
        if (code != 0) why = archiveWorkFileCause(ctx, code);
    }
    if (code == 0 && encryptFileWithAccountKey({.settings = ctx, .identity = ctx}, source, enciphered->path.c_str(),
                                               ARCHIVE_COMPRESSION_LEVEL, true) != 0) {
        CipherFailure failure = lastCipherFailure();
        code = failure.systemError != 0 ? failure.systemError : EIO;
        why = failure.cause;
    }
    if (cause) *cause = why;
    return code;
}

// Whether an enciphered copy made ahead may stand for fs.db: a file on disk
// (whose marks tell every write), whose archive will not compact it first,
// and that some vault takes.
bool catalogueWorthPreparing(const EngineContext* ctx) {
    return ctx && ctx->fsDb.mode == DB_ON_DISK && anySlotVisited(ctx) && !compactionReclaimsSpace(&ctx->fsDb);
}

// The early copy once its encipherment has ended, when fs.db has not
// changed since it was taken: true and the enciphered file moved into
// `prepared`. Any early copy is dropped.
bool takeEarlyCatalogue(EngineContext* ctx, PreparedCatalogue* prepared) {
    if (!earlyCatalogue) return false;
    if (earlyCatalogue->worker.joinable()) earlyCatalogue->worker.join();
    bool current = false;
    DbChangeMark now;
    if (earlyCatalogue->code == 0 && readChangeMark(&ctx->fsDb, &now) == 0 && now == earlyCatalogue->mark) {
        prepared->handle = &ctx->fsDb;
        prepared->mark = now;
        prepared->enciphered.path.swap(earlyCatalogue->enciphered.path);
        current = true;
    }
    earlyCatalogue.reset();
    return current;
}

// The enciphered copy made ahead, when fs.db is still what it holds: true
// and the copy moved into `enciphered`. A stale copy is dropped.
bool takePreparedCatalogue(EngineContext* ctx, ArchiveWorkFile* enciphered) {
    // An early copy no pause took is not waited for past this point.
    PreparedCatalogue unused;
    takeEarlyCatalogue(ctx, &unused);
    std::optional<PreparedCatalogue> prepared = std::move(preparedCatalogue);
    preparedCatalogue.reset();
    if (!prepared || prepared->handle != &ctx->fsDb) return false;
    DbChangeMark now;
    if (readChangeMark(&ctx->fsDb, &now) != 0 || !(now == prepared->mark)) return false;
    enciphered->path.swap(prepared->enciphered.path);
    return true;
}

int archiveCatalogue(EngineContext* ctx, unsigned day) {
    ArchiveWorkFile enciphered;
    saveIfOpen(&ctx->fsDb);
    std::string cause;
    int code = takePreparedCatalogue(ctx, &enciphered) ? 0 : encipherCatalogue(ctx, &enciphered, &cause);
    if (code != 0) {
        logMessage(nullptr, LOG_FATAL, "Unable to encrypt fs.db, please contact technical support [MSDN code %d]%s",
                   code, cause.empty() ? "" : ("; " + cause).c_str());
        return uploadToMeta(ctx, nullptr, "fs.rdb", day, COPY_DAY_AND_TOP);
    }
    return uploadToMeta(ctx, enciphered.path.c_str(), "fs.rdb", day, COPY_DAY_AND_TOP);
}

// The vault database's copy made ahead, when the database is still what it
// holds: true and the copy moved into `snapshot`. The copy goes either way.
bool takePreparedSnapshot(int slot, const DbHandle* handle, ArchiveWorkFile* snapshot) {
    if (slot < 0 || slot >= SLOT_COUNT) return false;
    std::optional<PreparedSnapshot> prepared = std::move(preparedSnapshots[(size_t)slot]);
    preparedSnapshots[(size_t)slot].reset();
    DbChangeMark now;
    if (!prepared || prepared->handle != handle || readChangeMark(handle, &now) != 0 || !(now == prepared->mark))
        return false;
    snapshot->path.swap(prepared->snapshot.path);
    return true;
}

// Each copy opens and closes the file, and status rows may be written
// between the copies: no hold can keep the file still across them, so the
// copies are made from a snapshot. A vault database's (slot >= 0) may have
// been made ahead.
int archiveDatabase(EngineContext* ctx, const DbHandle* handle, const std::string& name, unsigned day,
                    int slot = -1) {
    ArchiveWorkFile snapshot;
    std::string path = databasePath(ctx, *handle, name);
    if (!takePreparedSnapshot(slot, handle, &snapshot) && snapshotIntoWorkFile(ctx, handle, path, &snapshot) != 0)
        return uploadToMeta(ctx, nullptr, name, day, COPY_DAY_AND_TOP);
    return uploadToMeta(ctx, snapshot.path.c_str(), name, day, COPY_DAY_AND_TOP);
}

// Copies each vault database the archive will take, while the run has
// nothing else to do: a file on disk (whose marks tell every write) that
// the archive will not compact first. Says nothing; a copy that cannot be
// made is left to the archive.
void prepareVaultSnapshots(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        preparedSnapshots[(size_t)slot].reset();
        const DbHandle* handle = &ctx->vaultDb[(size_t)slot];
        if (!archiveSlotInUse(ctx, ctx, slot) || handle->mode != DB_ON_DISK || compactionReclaimsSpace(handle))
            continue;
        PreparedSnapshot prepared;
        prepared.handle = handle;
        DbChangeMark after;
        if (readChangeMark(handle, &prepared.mark) != 0 || makeArchiveWorkFile(ctx, "snap", &prepared.snapshot) != 0 ||
            snapshotDatabase(handle, handle->path.c_str(), prepared.snapshot.path.c_str()) != 0 ||
            readChangeMark(handle, &after) != 0 || !(after == prepared.mark))
            continue;
        preparedSnapshots[(size_t)slot].emplace(std::move(prepared));
    }
}

// The brand's logo and help address are optional: an installation without
// them has nothing to copy, which is no failure.
int archiveBrandFile(const EngineContext* ctx, const char* extension, const char* name, unsigned day) {
    std::string local = archiveJoinPath(ctx->path, ctx->brand + extension);
    if (!fileExists(local.c_str())) return 0;
    return uploadToMeta(ctx, local.c_str(), name, day, COPY_DAY_AND_TOP_REMOTE);
}

// ---- Legacy databases ---------------------------------------------------------

std::string prefsPath(const EngineContext* ctx) {
    return archiveJoinPath(ctx->path, ctx->brand + ".prefs");
}

// The install folder's databases: regular files named *.db with content.
std::vector<std::string> installedDatabases(const EngineContext* ctx) {
    std::vector<std::string> names;
    DirHolder dir(opendir(ctx->path.c_str()));
    if (!dir) return names;
    int dfd = dirfd(dir.get());
    while (struct dirent* d = readdir(dir.get())) {
        std::string name = d->d_name;
        if (isDotOrDotDot(d->d_name) || name.size() < 4 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
        struct stat st;
        if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
            continue;
        names.push_back(name);
    }
    return names;
}

}  // namespace

int archiveMeta(EngineContext* ctx, int final, int full) {
    if (!ctx) return 0;
    bool withDatabases = !final && full;
    if (withDatabases) {
        compactDatabase(&ctx->fsDb, "fs.db");
        for (int slot = 0; slot < SLOT_COUNT; slot++)
            if (archiveSlotInUse(ctx, ctx, slot) && ctx->vaultDb[slot].mode != DB_CLOSED)
                compactDatabase(&ctx->vaultDb[slot], vaultDatabaseName(ctx, slot));
    }
    if (!anySlotVisited(ctx)) {
        for (std::optional<PreparedSnapshot>& prepared : preparedSnapshots) prepared.reset();
        return 0;
    }
    // A catalogue archived beside another key's key chain stays as it is.
    judgeArchivedKeyChains(ctx);

    unsigned day = todayDayOfMonth();
    int failures = 0;
    if (withDatabases) failures += archiveCatalogue(ctx, day);

    saveIfOpen(&ctx->statusDb);
    failures += archiveDatabase(ctx, &ctx->statusDb, "status.db", day);
    failures += archiveBrandFile(ctx, ".jpg", "logo.jpg", day);
    failures += archiveBrandFile(ctx, ".hlp", "helpurl.txt", day);

    if (withDatabases) {
        for (int slot = 0; slot < SLOT_COUNT; slot++) {
            if (!archiveSlotInUse(ctx, ctx, slot)) continue;
            saveIfOpen(&ctx->vaultDb[slot]);
            failures += archiveDatabase(ctx, &ctx->vaultDb[slot], vaultDatabaseName(ctx, slot), day, slot);
        }
    }
    for (std::optional<PreparedSnapshot>& prepared : preparedSnapshots) prepared.reset();
    return failures;
}

void startCatalogueArchive(EngineContext* ctx) {
    if (!ctx) return;
    PreparedCatalogue stale;
    takeEarlyCatalogue(ctx, &stale);
    if (!catalogueWorthPreparing(ctx)) return;
    std::string path = databasePath(ctx, ctx->fsDb, "fs.db");
    EarlyCatalogue& early = earlyCatalogue.emplace();
    // The copy is of fs.db's file as the catalogue holds it still, one
    // committed state (the hold is had only outside a transaction, whose
    // rows could still be rolled back), as the archive enciphers the file
    // itself; a copy of the file's bytes takes a fifth of the time of one
    // through SQLite's pages, so the encipherment starts that much sooner.
    // It says nothing when it fails: the pause after retention then
    // enciphers fs.db itself, as it would without this copy.
    DbChangeMark after;
    bool copied = false;
    {
        DatabaseFileHold hold(&ctx->fsDb);
        copied = hold.held() && readChangeMark(&ctx->fsDb, &early.mark) == 0 &&
                 makeArchiveWorkFile(ctx, "snap", &early.snapshot) == 0 &&
                 CopyFile(path.c_str(), early.snapshot.path.c_str(), 0) != 0;
    }
    if (!copied || readChangeMark(&ctx->fsDb, &after) != 0 || !(after == early.mark) ||
        makeArchiveWorkFile(ctx, "rdb", &early.enciphered) != 0) {
        earlyCatalogue.reset();
        return;
    }
    const EngineContext* keys = ctx;
    try {
        early.worker = std::thread([&early, keys] {
            early.code = encryptFileWithAccountKey({.settings = keys, .identity = keys}, early.snapshot.path.c_str(),
                                                   early.enciphered.path.c_str(), ARCHIVE_COMPRESSION_LEVEL, true) != 0
                             ? EIO
                             : 0;
        });
    } catch (const std::system_error&) {
        earlyCatalogue.reset();
    }
}

void prepareCatalogueArchive(EngineContext* ctx) {
    preparedCatalogue.reset();
    if (!ctx) return;
    // Made while the early copy's encipherment may still run.
    prepareVaultSnapshots(ctx);
    PreparedCatalogue prepared;
    bool early = takeEarlyCatalogue(ctx, &prepared);
    // Only a file the hold can keep still, whose archive will not compact it
    // first, and that some vault takes.
    if (!catalogueWorthPreparing(ctx)) return;
    if (early) {
        preparedCatalogue.emplace(std::move(prepared));
        return;
    }
    prepared.handle = &ctx->fsDb;
    if (readChangeMark(&ctx->fsDb, &prepared.mark) != 0) return;
    if (encipherCatalogue(ctx, &prepared.enciphered) != 0) return;
    DbChangeMark after;
    if (readChangeMark(&ctx->fsDb, &after) != 0 || !(after == prepared.mark)) return;
    preparedCatalogue.emplace(std::move(prepared));
}

int copyStatusDbToVaults(EngineContext* ctx) {
    if (!ctx) return 0;
    bool any = false;
    for (int slot = 0; slot < SLOT_COUNT; slot++) any = any || archiveSlotInUse(ctx, ctx, slot);
    if (!any) return 0;

    judgeArchivedKeyChains(ctx);
    ArchiveWorkFile snapshot;
    int failures = 0;
    bool copied = snapshotIntoWorkFile(ctx, &ctx->statusDb, databasePath(ctx, ctx->statusDb, "status.db"),
                                       &snapshot) == 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveSlotInUse(ctx, ctx, slot) || archiveKeptAsItIs(ctx, slot)) continue;
        std::string folder = vaultKindFolder(ctx, slot, LAYOUT_META);
        if (slot == 0)
            makeLocalVaultFolder(ctx, ctx, folder);
        else
            logMessage(nullptr, LOG_DEBUG, "Syncing final status.db to %d", slot);
        if (!copied ||
            vaultUpload(ctx, 0, slot, snapshot.path.c_str(), (folder + "/status.db").c_str(), "status.db") != 0)
            failures++;
    }
    return failures;
}

int archiveLegacyDatabasesToVaults(EngineContext* ctx) {
    if (!ctx) return 0;
    std::string prefs = prefsPath(ctx);
    if (prefsGetInt(LEGACY_ARCHIVED_KEY, prefs.c_str()) != 0) return 0;
    if (sessionsBeforeLegacyLayout(&ctx->statusDb) <= 0) return 0;

    std::string stamp = formatDateTimeCompact();
    for (const std::string& name : installedDatabases(ctx)) {
        ArchiveWorkFile snapshot;
        const DbHandle* open = nullptr;
        std::string path = archiveJoinPath(ctx->path, name);
        if (ctx->statusDb.mode != DB_CLOSED && ctx->statusDb.path == path) open = &ctx->statusDb;
        if (snapshotIntoWorkFile(ctx, open, path, &snapshot) != 0) continue;
        std::string archived = strFormat("%s_%s.db", name.substr(0, name.rfind('.')).c_str(), stamp.c_str());
        for (int slot = 0; slot < SLOT_COUNT; slot++) {
            if (!archiveVisitsSlot(ctx, ctx, slot)) continue;
            std::string folder = vaultKindFolder(ctx, slot, LAYOUT_KEYS);
            if (slot == 0) makeLocalVaultFolder(ctx, ctx, folder);
            vaultUpload(ctx, 0, slot, snapshot.path.c_str(), (folder + "/" + archived).c_str(), archived.c_str());
        }
    }
    // The old sessions stay in status.db, so without this record every run
    // would archive again and load its settings twice.
    if (prefsSetInt(LEGACY_ARCHIVED_KEY, 1, prefs.c_str()) != 0)
        logMessage(prefs.c_str(), LOG_WARNING, "Unable to record the archive of legacy databases in [%s]",
                   prefs.c_str());
    return 1;
}
