// Storage accounting, the storage report and the quota check.
#include "catalogue/storage_report.h"

#include <sqlite3.h>

#include <bit>
#include <string>

#include "catalogue/progress_texts.h"
#include "catalogue/scan_int.h"
#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/status_rows.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

// Bytes in one megabyte as the quota counts them, 1024 * 1024.
constexpr uint64_t MIB = 1048576;

// Remote slot n has bit n - 1 in the mask, so slot 3 is tested with mask 4. The range test comes
// first because slot 0, the local vault, would ask for a shift by -1.
bool isRemoteListed(const EngineSettings* settings, const RunState* run, int slot) {
    return slot >= 1 && slot < SLOT_COUNT && ((remoteSlotsNow(settings, run) >> (slot - 1)) & 1) != 0;
}

// Slot 0 with dolocal; a listed remote slot that is enabled.
bool isCountedVault(const EngineSettings* settings, const RunState* run, int slot) {
    if (slot == 0) return localVaultNow(settings, run) != 0;
    // Bit 1 of rflags marks a backup vault and bit 2 a storage vault, as storageReport counts
    // them. A slot with bit 2 alone is therefore not counted here; what it holds enters the report
    // through shareTotal. The listing test also keeps the index into rflags in range.
    return isRemoteListed(settings, run, slot) && (settings->rflags[slot] & 1) != 0;
}

// sqlite3_errmsg describes the latest call on the connection, so this has to run before another
// statement uses it.
void logSqlError(sqlite3* db, int code, const char* sql) {
    logMessage(nullptr, LOG_DEBUG, "SQL error %d for statement [%s], reason [%s]", code, sql,
               db ? sqlite3_errmsg(db) : "");
}

// Per file, the size of its newest version: rows come ordered by fileID and
// then date descending, so the first row of each fileID counts. 0, -1 when
// the statement cannot be prepared, -3 when a step fails (*sqliteCode: the
// database's code).
int sumNewestVersions(sqlite3* db, const char* sql, uint64_t* files, uint64_t* bytes, int* sqliteCode) {
    // Adds to *files and *bytes without clearing them, so the caller sets them to zero first. The
    // rows (7,100), (7,80), (9,50) give 2 files and 150 bytes: the second row of file 7 is an
    // older version and is passed over. A query without the ORDER BY would count a file again each
    // time its rows are interrupted by another's.
    SqlStatement stmt(db, sql);
    int rc = stmt.status();
    *sqliteCode = rc;
    if (rc != SQLITE_OK) {
        logMessage(nullptr, LOG_DEBUG, "DEZ-x5 SQL error %d for statement [%s], reason [%s]", rc, sql,
                   sqlite3_errmsg(db));
        return -1;
    }
    // Needed because previous starts at 0: without it, a first row with fileID 0 would look like a
    // repeat and be left out.
    bool first = true;
    int64_t previous = 0;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        int64_t fileID = stmt.integer(0);
        if (first || fileID != previous) {
            (*files)++;
            *bytes += (uint64_t)stmt.integer(1);
        }
        first = false;
        previous = fileID;
        scanTouch();
    }
    if (rc != SQLITE_DONE) logMessage(nullptr, LOG_DEBUG, "DEZ-x4 SQL error %d for statement [%s], reason [%s]", rc,
                                      sql, sqlite3_errmsg(db));
    *sqliteCode = rc;
    // After -3 the sums hold what was added before the failing step, so they are not to be used as
    // totals.
    return rc == SQLITE_DONE ? 0 : -3;
}

// Why the totals could not be had: the statement and the database's words.
void noteFailedStatement(StorageTotals* totals, const DbHandle* handle, int sqliteCode, const char* sql) {
    // The text travels in totals so that checkQuota can put the cause into its Fatal Error line.
    totals->failure = strFormat("the catalogue's statement [%s] failed: %s", sql,
                                databaseFailureText(handle, sqliteCode).c_str());
}

}  // namespace

// Both results are zeroed before any return, which vaultStoredBytes relies on. A slot whose
// database is not open gives 0 with zero totals, so computeStorageTotals takes it as counted. The
// last parameter is ignored.
int vaultStorageTotals(DbHandles* dbs, uint64_t* blocks, uint64_t* bytes, int slot, int) {
    *blocks = 0;
    *bytes = 0;
    if (slot < 0 || slot >= SLOT_COUNT) return -1;
    sqlite3* db = dbs->vaultDb[slot].connection;
    if (!db) return 0;
    static const char* const sql = "SELECT count(blockID),sum(bytes) FROM Blocks;";
    SqlStatement stmt(db, sql);
    if (stmt.status() != SQLITE_OK) {
        logSqlError(db, stmt.status(), sql);
        return -2;
    }
    int rc = stmt.step();
    // An aggregate without GROUP BY yields one row even for an empty Blocks table, so anything but
    // SQLITE_ROW is a failure here.
    if (rc != SQLITE_ROW) {
        logSqlError(db, rc, sql);
        return -1;
    }
    *blocks = (uint64_t)stmt.integer(0);
    *bytes = (uint64_t)stmt.integer(1);
    return 0;
}

// Works in two parts: first the bytes in each counted vault's Blocks table, then four statements
// over Files in fsDb for the selected, restorable and shared figures and the share total. The
// result is 0 or a code that tells which statement failed; the figures gathered before the failure
// stay in totals.
int computeStorageTotals(const StorageRecords& storage, StorageTotals* totals, int fromDatabase) {
    const EngineSettings* settings = storage.settings;
    const RunState* run = storage.run;
    uint64_t *selectedFiles = &totals->selectedFiles, *selectedBytes = &totals->selectedBytes;
    uint64_t *restorableVersions = &totals->restorableVersions, *restorableBytes = &totals->restorableBytes;
    uint64_t *sharedFiles = &totals->sharedFiles, *sharedBytes = &totals->sharedBytes;
    uint64_t *shareTotal = &totals->shareTotal, *remoteBytes = &totals->remoteBytes;
    uint64_t* localBytes = &totals->localBytes;
    *selectedFiles = *selectedBytes = *restorableVersions = *restorableBytes = 0;
    *sharedFiles = *sharedBytes = *shareTotal = *remoteBytes = *localBytes = 0;

    int result = 0;
    // Tells "some vault was read" apart from "none was". result cannot do this, as it holds only
    // the outcome of the last vault tried.
    bool counted = false;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (!isCountedVault(settings, run, i)) continue;
        logMessage(nullptr, LOG_DEBUG, "DEZ-w2 %s: i:%d local:%d indices:%d rflags:%d", settings->rname[i].c_str(), i,
                   localVaultNow(settings, run), remoteSlotsNow(settings, run), (int)settings->rflags[i]);
        uint64_t blocks = 0, bytes = 0;
        result = vaultStorageTotals(storage.dbs, &blocks, &bytes, i, fromDatabase);
        if (result != 0) {
            logMessage(nullptr, LOG_WARNING,
                       "an error was encountered in querying storage for %s; continuing with calculation but it maybe "
                       "wrong.",
                       settings->rname[i].c_str());
            // One unreadable vault does not end the calculation. If slots 0, 2 and 3 are counted
            // and slot 2 fails, the totals cover 0 and 3, and result is overwritten by the first
            // Files statement below.
            continue;
        }
        counted = true;
        if (i == 0)
            *localBytes = bytes;
        else
            *remoteBytes += bytes;
        logMessage(nullptr, LOG_DEBUG,
                   "DEZ-w3 %s: %s of compressed/deduped data stored (%llu blocks, %llu bytes) running_total: %llu",
                   settings->rname[i].c_str(), formatSize(settings, bytes).c_str(), (unsigned long long)blocks,
                   (unsigned long long)bytes, (unsigned long long)*remoteBytes);
    }
    // Without a counted vault the Files statements are not run and their totals stay zero. result
    // is then the last vault's error, or still 0 when no vault was enabled in the first place.
    if (!counted) {
        totals->failure = "no vault's database could be counted (the Warnings above name each)";
        return result;
    }

    sqlite3* db = storage.dbs->fsDb.connection;
    static const char* const selectedSql = "SELECT fileID,bytes FROM Files WHERE inodeID!=-1 ORDER BY fileID,date DESC;";
    logMessage(nullptr, LOG_DEBUG, "DEZ-x1 begin sql[%s]", selectedSql);
    int code = SQLITE_OK;
    // Both failures of sumNewestVersions, preparing and stepping, become -2 here; code keeps the
    // database's own code for the failure text.
    result = sumNewestVersions(db, selectedSql, selectedFiles, selectedBytes, &code) == 0 ? 0 : -2;
    if (result == 0) logMessage(nullptr, LOG_DEBUG, "DEZ-x3 DONE sql[%s]", selectedSql);
    logMessage(nullptr, LOG_DEBUG, "DEZ-x6 %d for statement [%s]", result, selectedSql);
    if (result != 0) {
        noteFailedStatement(totals, &storage.dbs->fsDb, code, selectedSql);
        return result;
    }

    // The same rows as above, but with every version counted: a file with three versions adds
    // three here and one to selectedFiles.
    static const char* const restorableSql = "SELECT count(fileID),sum(bytes) FROM Files WHERE inodeID!=-1 ;";
    {
        SqlStatement row(db, restorableSql);
        int rc = row.step();
        if (rc == SQLITE_ROW) {
            *restorableVersions = (uint64_t)row.integer(0);
            *restorableBytes = (uint64_t)row.integer(1);
        } else {
            logSqlError(db, rc, restorableSql);
            noteFailedStatement(totals, &storage.dbs->fsDb, rc, restorableSql);
            // 253 means that no row came, 252 that the step failed. There is no return yet: the
            // shared files are still summed below, and a failure there replaces this code.
            result = rc == SQLITE_DONE ? 253 : 252;
        }
    }

    // Share rows: shareBytes holds a byte count; -1 and -2 are markers.
    // Share rows are few: one pass over the table finds them, where walking
    // the fileID index would fetch every version's row in key order (a
    // random read per version, most of the report's time on a large
    // catalogue).
    static const char* const sharedSql =
        "SELECT fileID,bytes FROM Files NOT INDEXED WHERE shareBytes NOT IN (-1,-2) ORDER BY fileID,date DESC;";
    int shared = sumNewestVersions(db, sharedSql, sharedFiles, sharedBytes, &code);
    // Only the first failure is described: if the restorable statement has already failed, its
    // text stays, even when the code returned is the one set below.
    if (shared != 0 && result == 0) noteFailedStatement(totals, &storage.dbs->fsDb, code, sharedSql);
    // A statement that cannot be prepared returns at once with -6, while one that fails while
    // stepping gives 251.
    if (shared == -1) return -6;
    if (shared != 0) result = 251;
    if (result != 0) return result;

    // Reads the rows with inodeID -1, which the selected and restorable statements leave out, and
    // adds up their shareBytes rather than bytes. The result is the volume for one storage vault;
    // the callers multiply it by a number of vaults.
    static const char* const shareTotalSql =
        "SELECT sum(shareBytes) FROM Files WHERE inodeID=-1 AND shareBytes NOT IN (-1,-2) ;";
    SqlStatement row(db, shareTotalSql);
    int rc = row.step();
    if (rc == SQLITE_ROW) {
        *shareTotal = (uint64_t)row.integer(0);
        result = 0;
    } else {
        logSqlError(db, rc, shareTotalSql);
        noteFailedStatement(totals, &storage.dbs->fsDb, rc, shareTotalSql);
        result = rc == SQLITE_DONE ? 253 : -4;
    }
    return result;
}

// Passes the handles through saveDbHandle, computes the totals, logs them in the long or the short
// form and finally hands the figures to the storage hook. The result is 0 in every case, so a
// caller cannot learn from it whether a report was made.
int storageReport(EngineContext* ctx, int brief, int stageAndRow, int /*final*/, int update, int full, int lastScan) {
    saveDbHandle(&ctx->fsDb);
    saveDbHandle(&ctx->statusDb);
    if (localVaultNow(ctx)) saveDbHandle(&ctx->vaultDb[0]);
    uint64_t backupVaults = 0, storageVaults = 0;
    // Starts at 1 because slot 0 was handled above. The two flag bits are tested independently, so
    // a slot with both set counts as a backup vault and as a storage vault.
    for (int i = 1; i < SLOT_COUNT; i++) {
        if (!isRemoteListed(ctx, ctx, i)) continue;
        if (ctx->rflags[i] & 1) {
            saveDbHandle(&ctx->vaultDb[i]);
            backupVaults++;
        }
        if (ctx->rflags[i] & 2) {
            saveDbHandle(&ctx->vaultDb[i]);
            storageVaults++;
        }
    }
    int level = brief ? LOG_SCAN : LOG_DATA;
    const ScanStatusHooks& hooks = scanStatusHooks();
    if (stageAndRow) scanStage(ctx, "storage");

    StorageTotals t;
    // When the totals fail, nothing more is logged here and the hook is not called, so partial
    // figures do not reach the Storage row.
    if (computeStorageTotals({.settings = ctx, .run = ctx, .dbs = ctx}, &t, 1) != 0) return 0;
    // The share total counts once per storage vault: 500 bytes in the backup vaults, a share total
    // of 100 and two storage vaults make 700.
    uint64_t remoteTotal = t.remoteBytes + storageVaults * t.shareTotal;
    bool sharing = ctx->experimental && storageVaults > 0;
    // The long form needs full set and brief clear; any other combination gets the short one.
    if (full && !brief) {
        logSeparator();
        logMessage(nullptr, level, "Selected for backup:     %llu files of size %s", (unsigned long long)t.selectedFiles,
                   formatSize(ctx, t.selectedBytes).c_str());
        logMessage(nullptr, level, "Restorable from backups: %llu file versions of size %s",
                   (unsigned long long)t.restorableVersions, formatSize(ctx, t.restorableBytes).c_str());
        if (sharing)
            logMessage(nullptr, level, "Selected for sharing:    %llu files of size %s",
                       (unsigned long long)t.sharedFiles, formatSize(ctx, t.sharedBytes).c_str());
        if (localVaultNow(ctx))
            logMessage(nullptr, level, "%s storage:  %s total after compression, differentials, and block de-duplication",
                       ctx->rname[0].c_str(), formatSize(ctx, t.localBytes).c_str());
        if (sharing)
            logMessage(nullptr, level,
                       "Remote storage: %s total after compression, differentials, and block de-duplication across "
                       "%llu remote backup vault(s) and %llu remote storage vault(s)",
                       formatSize(ctx, remoteTotal).c_str(), (unsigned long long)backupVaults,
                       (unsigned long long)storageVaults);
        else
            logMessage(nullptr, level,
                       "Remote storage: %s total after compression, differentials, and block de-duplication across "
                       "%llu remote backup vault(s)",
                       formatSize(ctx, remoteTotal).c_str(), (unsigned long long)backupVaults);
    } else {
        logMessage(nullptr, level, "%llu files of size %s have previously been backed up",
                   (unsigned long long)t.selectedFiles, formatSize(ctx, t.selectedBytes).c_str());
        if (ctx->experimental)
            logMessage(nullptr, level,
                       lastScan ? "%llu files of size %s were selected for sharing in last scan"
                                : "%llu files of size %s have been selected for sharing",
                       (unsigned long long)t.sharedFiles, formatSize(ctx, t.sharedBytes).c_str());
    }
    logSeparator();
    // The hook may be unset. sharedBytes takes the share total here, whereas the log lines above
    // print t.sharedBytes, the size of the newest versions of the shared files.
    if (stageAndRow && hooks.storage)
        hooks.storage(ctx,
                      {.selectedFiles = t.selectedFiles,
                       .selectedBytes = t.selectedBytes,
                       .restorableFiles = t.restorableVersions,
                       .restorableBytes = t.restorableBytes,
                       .sharedFiles = t.sharedFiles,
                       .sharedBytes = t.shareTotal,
                       .backupVaults = backupVaults,
                       .storageVaults = storageVaults,
                       .remoteBytes = remoteTotal,
                       .localBytes = t.localBytes},
                      update);
    return 0;
}

// A result of 0 means only that the check could be made; whether the quota is used up is in
// *exceeded. After an error the outputs still read "not exceeded, no limit", so the result has to
// be looked at first. A quotamb of 0 means no quota, and nothing is computed.
int checkQuota(EngineContext* ctx, int32_t* exceeded, uint64_t* remaining) {
    *remaining = UINT64_MAX;
    *exceeded = 0;
    if (ctx->quotamb == 0) return 0;
    scanStage(ctx, "checking quota");
    StorageTotals t;
    int rc = computeStorageTotals({.settings = ctx, .run = ctx, .dbs = ctx}, &t, 1);
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL, "error %d encountered in checking quota: %s", rc, t.failure.c_str());
        return rc;
    }
    // Counts the slots listed in the low seven bits, whatever their rflags: a mask of 5 lists
    // slots 1 and 3, so the share total is added twice.
    uint64_t stored = t.remoteBytes + (uint64_t)std::popcount((unsigned)(remoteSlotsNow(ctx) & 0x7f)) * t.shareTotal;
    // The multiplication is done in 64 bits because a quota of 5000 MB is 5242880000 bytes, more
    // than 32 bits can hold.
    uint64_t quota = (uint64_t)(uint32_t)ctx->quotamb * MIB;
    // Whole megabytes are compared, which is the same as stored < quota, so the subtraction below
    // cannot wrap. With a quota of 100 MB, 104857599 bytes give 99 and leave 1 byte, while
    // 104857600 give 100 and count as exceeded.
    if (stored / MIB < (uint64_t)(uint32_t)ctx->quotamb) {
        *remaining = quota - stored;
        logMessage(nullptr, LOG_INFO, "Remote storage is < quota %d MB", ctx->quotamb);
    } else {
        *exceeded = 1;
        // The context keeps the finding beyond this call. The flag is only raised here; a check
        // that passes leaves it as it was.
        ctx->quotaExceeded = 1;
        *remaining = 0;
        logMessage(nullptr, LOG_FATAL,
                   "Remote storage quota exceeded: stored %s, quota %d MB.  Please contact your backup host to "
                   "increase your quota",
                   formatSize(ctx, stored).c_str(), ctx->quotamb);
    }
    logSeparator();
    return 0;
}

// The result code is dropped: a failed look-up gives 0, the same as an empty vault or one whose
// database is not open.
uint64_t vaultStoredBytes(DbHandles* dbs, int slot) {
    uint64_t blocks = 0, bytes = 0;
    vaultStorageTotals(dbs, &blocks, &bytes, slot, 1);
    return bytes;
}
