// Vault databases: schema, opening, rebuild, and the block lookups.
#include "catalogue/vaultdb.h"

#include <sqlite3.h>

#include <cstring>
#include <unordered_map>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/vaultdb_int.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

const char BLOCK_USE_INDEX_SQL[] = "CREATE INDEX IF NOT EXISTS ix_blockIDB ON Inodes (blockID);";
// Every statement that seeks Inodes by inodeID is served as well by
// ix_inodeBlockI, which starts with that column; only whole walks of the
// inodes (the checks of the file) prefer this smaller one.
const char INODE_INDEX_SQL[] = "CREATE INDEX IF NOT EXISTS ix_inodeIDI ON Inodes (inodeID);";

const char* const VAULT_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS Blocks (blockID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER, "
    "bytes INTEGER);",
    "ALTER TABLE Blocks ADD COLUMN rh INTEGER DEFAULT -1;",
    "CREATE TABLE IF NOT EXISTS Inodes (inodeID INTEGER, blockID INTEGER, blocknum INTEGER);",
    "CREATE INDEX IF NOT EXISTS ix_blockid ON Blocks (blockID);",
    INODE_INDEX_SQL,
    BLOCK_USE_INDEX_SQL,
    // The recording's check of one Inodes row seeks this one; by blockID
    // alone it walks every file that shares the block (a block of zeros is
    // in most disk images, and many times in each). Made at the next open
    // of an older file.
    "CREATE INDEX IF NOT EXISTS ix_inodeBlockI ON Inodes (inodeID,blocknum,blockID);",
    // The objects this installation kept aside in the vault (a damaged or
    // undeciphered object moved to a name of its own before a sound copy
    // took its name): which block, the name it was given in the block
    // folder, when (FileTime) and its stored size. What bounds the keeping
    // aside reads it.
    "CREATE TABLE IF NOT EXISTS KeptAside (blockID INTEGER, name TEXT, kept INTEGER, bytes INTEGER);",
    // Damage found in the vault and not healed: the block object (its 64
    // hex digits) that could not be kept aside and stored again, and when
    // it was first found (FileTime). Every run reads these objects again
    // and names each one until it is healed or its block is gone. Made at
    // the next open of an older file.
    "CREATE TABLE IF NOT EXISTS UnhealedDamage (object TEXT PRIMARY KEY, found INTEGER NOT NULL) WITHOUT ROWID;",
    // The blocks whose rows retention dropped while their objects may still
    // stand in the vault (maintenance_sql.h, dropVaultRowsRecorded): what
    // lets a clean-up delete an object no database names. A block listed
    // again is stored again, on whichever path lists it, and its record
    // goes with the same statement. Made at the next open of an older file.
    "CREATE TABLE IF NOT EXISTS Dropped (blockID INTEGER PRIMARY KEY, i1 INTEGER, i2 INTEGER, i3 INTEGER, "
    "i4 INTEGER);",
    "CREATE TRIGGER IF NOT EXISTS DroppedStoredAgain AFTER INSERT ON Blocks BEGIN DELETE FROM Dropped WHERE "
    "blockID=NEW.blockID; END;",
};

const char* const VAULT_COUNTS[] = {"SELECT COUNT(*) from Blocks;", "SELECT COUNT(*) from Inodes;"};

int prepareFreshVaultDB(const char* path) {
    DbHandle handle;
    int rc = openVaultDB(path, &handle, 1, 1);
    int closed = closeDbHandle(&handle);
    return rc != 0 ? rc : closed;
}

// The rows of an intact earlier copy are facts that stay true: a block's
// digest, and the blocks a content is cut into. The rebuilt file takes the
// blocks it does not list, and the block lists of the contents it has none
// for (a content listed in both keeps the rebuilt file's list: one list per
// content, never two mixed).
int takeVaultRowsFromCopy(sqlite3* rebuilt) {
    static const char* const withKeys =
        "INSERT INTO main.Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT blockID,i1,i2,i3,i4,bytes,rh FROM "
        "copy.Blocks c WHERE c.rowid IN (SELECT MIN(rowid) FROM copy.Blocks GROUP BY blockID) AND NOT EXISTS "
        "(SELECT 1 FROM main.Blocks b WHERE b.blockID=c.blockID);";
    // A copy older than the rolling keys has no rh column: its blocks get
    // none (-1), as the migration gives them.
    static const char* const withoutKeys =
        "INSERT INTO main.Blocks (blockID,i1,i2,i3,i4,bytes) SELECT blockID,i1,i2,i3,i4,bytes FROM copy.Blocks c "
        "WHERE c.rowid IN (SELECT MIN(rowid) FROM copy.Blocks GROUP BY blockID) AND NOT EXISTS (SELECT 1 FROM "
        "main.Blocks b WHERE b.blockID=c.blockID);";
    static const char* const inodes =
        "INSERT INTO main.Inodes (inodeID,blockID,blocknum) SELECT DISTINCT inodeID,blockID,blocknum FROM copy.Inodes "
        "c WHERE NOT EXISTS (SELECT 1 FROM main.Inodes i WHERE i.inodeID=c.inodeID);";
    int rc = execSQL(rebuilt, "BEGIN;", 0, 0);
    if (rc != SQLITE_OK) return rc;
    rc = execSQL(rebuilt, withKeys, 0, 0);
    if (rc != SQLITE_OK) rc = execSQL(rebuilt, withoutKeys, 0, 0);
    if (rc == SQLITE_OK) rc = execSQL(rebuilt, inodes, 0, 0);
    execSQL(rebuilt, rc == SQLITE_OK ? "COMMIT;" : "ROLLBACK;", 0, 0);
    return rc;
}

const DbKind VAULT_KIND = {"vault.db", "vault", prepareFreshVaultDB, takeVaultRowsFromCopy};

sqlite3* vaultConnection(DbHandles* ctx, int slot) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return nullptr;
    return ctx->vaultDb[(size_t)slot].connection;
}

bool failed(int rc) {
    return rc != SQLITE_ROW && rc != SQLITE_DONE;
}

}  // namespace

int64_t digestWord(const uint8_t* digest, int word) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | digest[word * 8 + i];
    return (int64_t)v;
}

void putDigestWord(uint8_t* digest, int word, int64_t value) {
    uint64_t v = (uint64_t)value;
    for (int i = 0; i < 8; i++) {
        digest[word * 8 + i] = (uint8_t)(v & 0xff);
        v >>= 8;
    }
}

std::string vaultDbPath(const std::string& folder, unsigned slot, unsigned method) {
    return strFormat("%s/%s%02u%02u.db", folder.c_str(), "vault", slot, method);
}

int openVaultDB(const char* path, DbHandle* handle, int journal, int onDisk) {
    if (!path || !handle) return SQLITE_MISUSE;
    int rc = onDisk ? openDbOnDisk(handle, path) : openDbInMemory(handle, path);
    if (rc != SQLITE_OK) return rc;

    rc = applyCatalogueSettings(handle);
    if (rc != SQLITE_OK) return rc;
    sqlite3* db = handle->connection;
    logMessage(nullptr, LOG_DEBUG, onDisk ? "openVaultDB(%s) on disk" : "openVaultDB(%s) in memory", path);
    applyJournalMode(handle, journal, onDisk);
    // One commit for a new file's schema, not one per statement. A schema
    // that cannot be written (a full disk) fails the open with its cause.
    bool grouped = beginGroupedWrites(db);
    for (const char* sql : VAULT_SCHEMA) {
        rc = execSQLOptional(db, sql);
        if (rc != SQLITE_OK) break;
    }
    rc = endGroupedWrites(db, grouped, rc);
    if (rc != SQLITE_OK) {
        discardDbHandle(handle);
        return rc;
    }
    return SQLITE_OK;
}

bool vaultDatabaseNamesBlocks(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    bool named = sqlite3_prepare_v2(db, "SELECT 1 FROM Blocks LIMIT 1;", -1, &stmt, nullptr) == SQLITE_OK &&
                 sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return named;
}

int openAndVerifyVaultDB(const char* path, DbHandle* handle, int journal, int onDisk, bool* rebuiltWithLoss) {
    return openAndVerifyDatabase(path, handle, journal, onDisk, openVaultDB, VAULT_COUNTS, 2, VAULT_KIND,
                                 rebuiltWithLoss);
}

void dropIndexesUnreadByPassVDB(DbHandle* handle) {
    if (!handle || !handle->connection) return;
    bool grouped = beginGroupedWrites(handle->connection);
    execSQL(handle->connection, "DROP INDEX IF EXISTS ix_blockIDB;", 0, 1);
    execSQL(handle->connection, "DROP INDEX IF EXISTS ix_inodeIDI;", 0, 1);
    endGroupedWrites(handle->connection, grouped, SQLITE_OK);
}

void buildBlockUseIndexVDB(DbHandle* handle) {
    if (handle && handle->connection) execSQL(handle->connection, BLOCK_USE_INDEX_SQL, 0, 1);
}

void buildInodeIndexVDB(DbHandle* handle) {
    if (handle && handle->connection) execSQL(handle->connection, INODE_INDEX_SQL, 0, 1);
}

int reformVaultDB(const char* path, int verbose) {
    return rebuildDatabase(path, verbose, VAULT_KIND);
}

int getInodeBlocksFromVDB(DbHandles* ctx, int64_t inodeID, std::vector<int64_t>* blocks, int64_t* count,
                          int slot) {
    blocks->assign(1, 0);
    *count = 0;
    sqlite3* db = vaultConnection(ctx, slot);

    SqlStatement counting(db, "SELECT count(*) FROM (SELECT DISTINCT blockID, blocknum FROM Inodes WHERE inodeID=?1);",
                          SQL_KEEP);
    int rc = counting.first({inodeID});
    if (failed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when counting inodeID [%lld] blocks in vault DB[%d]; %s",
                   rc, (long long)inodeID, slot, sqlFailureText(db, rc).c_str());
        return 1;
    }
    int64_t n = rc == SQLITE_ROW ? counting.integer(0) : 0;
    counting.reset();
    if (n <= 0) return 0;

    std::vector<int64_t> list((size_t)n + 1, 0);
    std::vector<bool> filled((size_t)n, false);
    int64_t badNumber = -1;
    bool damaged = false;
    SqlStatement rows(db, "SELECT DISTINCT blocknum,blockID FROM Inodes WHERE inodeID=?1 ORDER BY blocknum ASC;",
                      SQL_KEEP);
    rc = rows.bind({inodeID});
    if (rc == SQLITE_OK) {
        while ((rc = rows.step()) == SQLITE_ROW) {
            int64_t number = rows.integer(0);
            // A number outside the list, or a second block at one position,
            // leaves a hole: the content cannot be rebuilt from this list.
            if (number < 0 || number >= n || filled[(size_t)number]) {
                damaged = true;
                badNumber = number;
                continue;
            }
            filled[(size_t)number] = true;
            list[(size_t)number] = rows.integer(1);
        }
    }
    if (rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 2) encountered when querying inodeID [%lld] blocks in vault DB[%d]; %s",
                   rc, (long long)inodeID, slot, sqlFailureText(db, rc).c_str());
        return 1;
    }
    if (damaged) {
        logMessage(nullptr, LOG_WARNING,
                   "The block list of inodeID [%lld] in vault DB[%d] is damaged (block number %lld with %lld blocks)",
                   (long long)inodeID, slot, (long long)badNumber, (long long)n);
        return VDB_INODE_DAMAGED;
    }
    *blocks = std::move(list);
    *count = n;
    return 0;
}

int insertBlockInVDBV2(DbHandles* ctx, const uint8_t* digest, int64_t blockID, int64_t rollingKey,
                       int64_t storedBytes, int slot) {
    sqlite3* db = vaultConnection(ctx, slot);
    SqlStatement listed(db, "SELECT blockID FROM Blocks WHERE blockID=?1;", SQL_KEEP);
    int rc = listed.first({blockID});
    if (failed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when querying/inserting blockID [%lld] in vault DB[%d]; %s",
                   rc, (long long)blockID, slot, sqlFailureText(db, rc).c_str());
        return 1;
    }
    if (rc == SQLITE_ROW && listed.integer(0) == blockID) return 0;
    listed.reset();

    // Two transfer threads may store the same block at once: the insert
    // itself checks again, so a block is never listed twice.
    static const char insert[] =
        "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?1,?2,?3,?4,?5,?6,?7 "
        "WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE blockID=?1);";
    SqlStatement inserting(db, insert, SQL_KEEP);
    rc = inserting.run({blockID, digestWord(digest, 0), digestWord(digest, 1), digestWord(digest, 2),
                        digestWord(digest, 3), storedBytes, rollingKey});
    if (rc != SQLITE_OK) {
        logSqlFailure(rc, db, insert);
        logMessage(nullptr, LOG_DEBUG, "YIKES!!!!  insertBlockInVDB(): Inserting Block SQL[%d] %s", slot, insert);
        return 1;
    }
    return 0;
}

int getBlockIDSumFromVDB(DbHandles* ctx, uint8_t* digest, int64_t blockID, int slot) {
    memset(digest, 0, 32);
    SqlStatement row(vaultConnection(ctx, slot), "SELECT i1,i2,i3,i4 FROM Blocks WHERE blockID=?1;", SQL_KEEP);
    if (row.first({blockID}) != SQLITE_ROW) return 1;
    for (int word = 0; word < 4; word++) putDigestWord(digest, word, row.integer(word));
    return 0;
}

int isInodeInVDB(DbHandles* ctx, int64_t inodeID, int* found, int slot) {
    *found = 0;
    SqlStatement row(vaultConnection(ctx, slot), "SELECT inodeID FROM Inodes WHERE inodeID=?1;", SQL_KEEP);
    int rc = row.first({inodeID});
    if (failed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when querying for presence of inodeID [%lld] in vault "
                   "DB[%d]; %s",
                   rc, (long long)inodeID, slot, sqlFailureText(vaultConnection(ctx, slot), rc).c_str());
        return 1;
    }
    if (rc == SQLITE_ROW && row.integer(0) == inodeID) *found = 1;
    return 0;
}

int forEachBlockKey(DbHandle* db, BlockKeyRow row, void* arg) {
    if (!db || !db->connection || !row) return SQLITE_MISUSE;
    SqlStatement rows(db->connection, "SELECT blockID,rh FROM Blocks WHERE rh != -1;");
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        if (row(arg, rows.integer(0), rows.integer(1)) != 0) return 0;
    }
    if (rc == SQLITE_DONE) return 0;
    logMessage(nullptr, LOG_DEBUG, "%s failed: %d", rows.sqlText(), rc);
    return rc;
}

int forEachStoredBlock(DbHandle* db, StoredBlockRow row, void* arg) {
    if (!db || !db->connection || !row) return SQLITE_MISUSE;
    SqlStatement rows(db->connection, "SELECT blockID,i1,i2,i3,i4,bytes FROM Blocks WHERE blockID;");
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        uint8_t digest[32];
        for (int word = 0; word < 4; word++) putDigestWord(digest, word, rows.integer(1 + word));
        if (row(arg, rows.integer(0), digest, rows.integer(5)) != 0) return 0;
    }
    return rc == SQLITE_DONE ? 0 : rc;
}

int isBlockInVDB(DbHandles* ctx, int64_t blockID, int* found, int slot) {
    *found = 0;
    SqlStatement row(vaultConnection(ctx, slot), "SELECT blockID FROM Blocks WHERE blockID=?1;", SQL_KEEP);
    int rc = row.first({blockID});
    if (failed(rc)) {
        logMessage(nullptr, LOG_DEBUG, "SQL %d when looking for blockID [%lld] in vault DB[%d]; %s", rc,
                   (long long)blockID, slot, sqlFailureText(vaultConnection(ctx, slot), rc).c_str());
        return 1;
    }
    *found = rc == SQLITE_ROW ? 1 : 0;
    return 0;
}

int isInodeMappedInVDB(DbHandles* ctx, int64_t inodeID, int* mapped, int slot) {
    *mapped = 0;
    std::vector<int64_t> blocks;
    int64_t count = 0;
    int rc = getInodeBlocksFromVDB(ctx, inodeID, &blocks, &count, slot);
    if (rc == VDB_INODE_DAMAGED) return 0;
    if (rc != 0) return 1;
    if (count <= 0) return 0;
    for (int64_t i = 0; i < count; i++) {
        int found = 0;
        if (isBlockInVDB(ctx, blocks[(size_t)i], &found, slot) != 0) return 1;
        if (!found) return 0;
    }
    *mapped = 1;
    return 0;
}

namespace {

// Whether the slot's database maps the content to blocks it lists, as a
// restore needs it. A failed lookup counts as not mapped.
bool inodeIsMapped(DbHandles* ctx, int64_t inodeID, int slot) {
    int mapped = 0;
    return isInodeMappedInVDB(ctx, inodeID, &mapped, slot) == 0 && mapped;
}

}  // namespace

int markUnmappedVersions(DbHandles* ctx, int slot, uint64_t* marked, uint64_t* unrestorable) {
    *marked = *unrestorable = 0;
    sqlite3* fs = ctx ? ctx->fsDb.connection : nullptr;
    if (!fs || !vaultConnection(ctx, slot)) return SQLITE_MISUSE;
    // The newest version of a file comes first among its rows: only it can
    // be taken again from the file as it is now.
    SqlStatement rows(fs,
                      "SELECT rowid,fileID,inodeID FROM Files WHERE inodeID NOT IN (0,-1,-2) "
                      "ORDER BY fileID,rowid DESC;");
    int rc = rows.status();
    if (rc != SQLITE_OK) return rc;
    std::unordered_map<int64_t, bool> mapped;
    std::vector<int64_t> toMark;
    bool first = true;
    int64_t previousFile = 0;
    while ((rc = rows.step()) == SQLITE_ROW) {
        int64_t rowid = rows.integer(0), fileID = rows.integer(1);
        int64_t inodeID = rows.integer(2);
        bool newest = first || fileID != previousFile;
        first = false;
        previousFile = fileID;
        auto known = mapped.find(inodeID);
        bool isMapped = known != mapped.end() ? known->second : (mapped[inodeID] = inodeIsMapped(ctx, inodeID, slot));
        if (isMapped) continue;
        if (newest)
            toMark.push_back(rowid);
        else
            (*unrestorable)++;
    }
    rows.reset();
    if (rc != SQLITE_DONE) return rc;
    execSQL(fs, "BEGIN;", 0, 1);
    SqlStatement marking(fs, "UPDATE Files SET force_backup=1 WHERE rowid=?1;");
    for (int64_t rowid : toMark) {
        rc = marking.run({rowid});
        marking.reset();
        if (rc != SQLITE_OK) {
            logSqlFailure(rc, fs, marking.sqlText());
            break;
        }
        (*marked)++;
    }
    execSQL(fs, rc == SQLITE_OK ? "COMMIT;" : "ROLLBACK;", 0, 1);
    if (rc != SQLITE_OK) {
        *marked = 0;
        return rc;
    }
    if (*marked != 0 || *unrestorable != 0)
        logMessage(nullptr, LOG_WARNING,
                   "Vault DB[%d] no longer maps the blocks of %llu file versions: the %llu newest of them are marked to "
                   "be backed up again, the %llu older ones can no longer be restored from this vault",
                   slot, (unsigned long long)(*marked + *unrestorable), (unsigned long long)*marked,
                   (unsigned long long)*unrestorable);
    return SQLITE_OK;
}

// ---- Damage not healed ----------------------------------------------------------

namespace {

// The statement run once for each name (?1), with `found` as ?2 where
// given, in one transaction. 0, or the SQLite code of the step that failed.
int runForEachName(DbHandle* vault, const char* sql, const std::vector<std::string>& names, const int64_t* found) {
    if (names.empty()) return SQLITE_OK;
    sqlite3* db = vault ? vault->connection : nullptr;
    if (!db) return SQLITE_MISUSE;
    int rc = execSQL(db, "BEGIN;", 0, 0);
    if (rc != SQLITE_OK) return rc;
    {
        SqlStatement each(db, sql);
        for (const std::string& name : names) {
            each.reset();
            rc = found ? each.run({name, *found}) : each.run({name});
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) rc = execSQL(db, "COMMIT;", 0, 0);
    if (rc != SQLITE_OK) execSQL(db, "ROLLBACK;", 0, 1);
    return rc;
}

}  // namespace

int readUnhealedDamage(DbHandle* vault, std::vector<UnhealedDamageRow>* rows) {
    rows->clear();
    SqlStatement each(vault ? vault->connection : nullptr, "SELECT object,found FROM UnhealedDamage ORDER BY found;");
    int rc;
    while ((rc = each.step()) == SQLITE_ROW) rows->push_back({.object = each.text(0), .found = each.integer(1)});
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int recordUnhealedDamage(DbHandle* vault, const std::vector<std::string>& objects, int64_t found) {
    // An object recorded before keeps the date it was first found.
    return runForEachName(vault, "INSERT OR IGNORE INTO UnhealedDamage (object,found) VALUES (?1,?2);", objects,
                          &found);
}

int forgetUnhealedDamage(DbHandle* vault, const std::vector<std::string>& objects) {
    return runForEachName(vault, "DELETE FROM UnhealedDamage WHERE object=?1;", objects, nullptr);
}
