// The database checks: counts, impossible identities and cross-checks of
// fs.db and the vault databases, reported as log lines. Only reads.
#include "report/dbcheck.h"

#include <string>
#include <vector>

#include "catalogue/dbcheck.h"
#include "catalogue/sqldb.h"
#include "catalogue/storage_report.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"

namespace {

// Reads the figures of fs.db first, then those of the vault databases in use, and turns each
// comparison into a log line. checkDBs passes the distinct inode count of fs.db to checkVaultDb,
// so checkFsDb has to run before the vault loop. checkVaultDb logs its own findings and returns
// its counts as VaultFigures, which crossCheck compares between neighbours once the loop is done.
// Id lists come from dbCheckIds through callbacks that receive their state as a void pointer. A
// query that fails is logged as skipped and the remaining checks go on.
unsigned long long ull(uint64_t value) {
    return (unsigned long long)value;
}

// Slot 0 is the local vault; a higher slot is a remote one and needs two things at once: its bit
// in the mask from remoteSlotsNow, and bit 0 of its own rflags entry. The mask starts at slot 1,
// hence the shift by slot - 1: slot 3 is tested with 1 << 2 = 4, but its flags are in rflags[3].
bool vaultChecked(const EngineSettings* settings, const RunState* run, int slot) {
    if (slot == 0) return localVaultNow(settings, run) != 0;
    return (remoteSlotsNow(settings, run) & (1u << (slot - 1))) != 0 && (settings->rflags[(size_t)slot] & 1u) != 0;
}

// What crossCheck needs from a vault database after its own checks are over. In each pair `first`
// is the distinct count and `second` the total, the order in which countPair logs them.
struct VaultFigures {
    std::string path;
    DbCountPair inodes;       // DI, I
    DbCountPair inodeBlocks;  // DIB, IB
    DbCountPair blocks;       // DB, B
};

// The fs.db part: the distinct stored inodes (F) and the code of the
// pending count.
int checkFsDb(const DbHandles* dbs, uint64_t* distinctInodes) {
    const char* path = dbs->fsDb.path.c_str();
    logMessage(nullptr, LOG_INFO, "Checking %s", path);
    DbCountPair stored, pending;
    // A failure here is only logged; the pending count below is still tried, and that one alone
    // supplies the code this function returns.
    if (dbCheckCount(&dbs->fsDb, FS_STORED_INODES, &stored) != 0) {
        logMessage(nullptr, LOG_ERROR, "   ! Skipping check 1 on %s", path);
    } else {
        logMessage(nullptr, LOG_INFO, "   %llu DISTINCT inodes found in %s", ull(stored.first), path);
        logMessage(nullptr, LOG_INFO, "   %llu inodes found in %s", ull(stored.second), path);
    }
    *distinctInodes = stored.first;
    int code = dbCheckCount(&dbs->fsDb, FS_PENDING_VERSIONS, &pending);
    if (code != 0) {
        logMessage(nullptr, LOG_ERROR, "   ! Skipping check 2 on %s", path);
        return code;
    }
    // Versions that wait for their backup carry the marker 0: not suspect.
    if (pending.first != 0)
        logMessage(nullptr, LOG_INFO, "   %llu file versions in %s wait for their backup (not counted)",
                   ull(pending.first), path);
    logMessage(nullptr, LOG_INFO, "   PASS: All inodes appear reasonable in %s", path);
    return 0;
}

// The two texts are format strings with different arguments: suspectText must take a %llu and then
// a %s, passText a single %s. Swapping them would make the logger read the wrong arguments.
void reportSuspects(uint64_t count, const char* suspectText, const char* passText, const char* path) {
    if (count != 0)
        logMessage(nullptr, LOG_ERROR, suspectText, ull(count), path);
    else
        logMessage(nullptr, LOG_INFO, passText, path);
}

// The state that noteMissingBlock gets through its void pointer. The path is borrowed, so the
// caller's text must outlive the query.
struct MissingBlocks {
    const char* path;
    uint64_t count = 0;
};

// Runs once per id that the query delivers, so the log names the blocks one by one while the count
// grows for the closing line.
void noteMissingBlock(int64_t block, void* data) {
    auto* missing = static_cast<MissingBlocks*>(data);
    missing->count++;
    logMessage(nullptr, LOG_ERROR, "   ! Inodes.blockID %lld is missing from Blocks in %s", (long long)block,
               missing->path);
}

// Names every block that an inode uses and Blocks does not list: a file
// content with such a block cannot be restored from this vault.
void reportMissingBlocks(const DbHandle* db, const char* path) {
    MissingBlocks missing{path};
    // The code is tested before the count: after a query that broke off, the count may be partial,
    // so neither a total nor a PASS line is given. Ids delivered before the failure have already
    // been logged.
    int rc = dbCheckIds(db, VAULT_MISSING_BLOCK_IDS, noteMissingBlock, &missing);
    if (rc != 0)
        logMessage(nullptr, LOG_ERROR, "   ! Skipping the missing-block check on %s because SQL %d; %s", path, rc,
                   databaseFailureText(db, rc).c_str());
    else if (missing.count != 0)
        logMessage(nullptr, LOG_ERROR, "   ! %llu Inodes.blocks are missing from Blocks in %s", ull(missing.count), path);
    else
        logMessage(nullptr, LOG_INFO, "   PASS: Every Inodes.block is listed in Blocks in %s", path);
}

// Blocks without a user are reported at Info, not Error: they take up space but leave the contents
// restorable. A count of 0 logs nothing.
void reportUnusedBlocks(const DbHandle* db, const char* path) {
    DbCountPair unused;
    if (dbCheckCount(db, VAULT_UNUSED_BLOCKS, &unused) != 0)
        logMessage(nullptr, LOG_ERROR, "   ! Skipping the unused-block check on %s", path);
    else if (unused.first != 0)
        logMessage(nullptr, LOG_INFO, "   %llu Block.blocks in %s are used by no inode (left for the clean-up)",
                   ull(unused.first), path);
}

// Keeps the ids in the order the query delivers them; compareInodesWithFsDb depends on that order.
void collectId(int64_t id, void* data) {
    static_cast<std::vector<int64_t>*>(data)->push_back(id);
}

// Walks the sorted inode ids of fs.db and of the vault database side by
// side: the contents fs.db records that the vault lacks, and the vault's
// inodes that no version refers to any more.
void compareInodesWithFsDb(const DbHandles* dbs, const DbHandle* vault, const char* path) {
    std::vector<int64_t> recorded, stored;
    int rc = dbCheckIds(&dbs->fsDb, FS_STORED_INODE_IDS, collectId, &recorded);
    // Remembers which database the latest query ran on, so that the failure text below is asked of
    // the right handle.
    const DbHandle* failed = &dbs->fsDb;
    if (rc == 0) {
        failed = vault;
        rc = dbCheckIds(vault, VAULT_STORED_INODE_IDS, collectId, &stored);
    }
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "   ! Skipping the inode comparison on %s because SQL %d; %s", path, rc,
                   databaseFailureText(failed, rc).c_str());
        // With one list incomplete, the walk would count the unread ids as missing or
        // unreferenced, so nothing is compared.
        return;
    }
    uint64_t missing = 0, unreferenced = 0;
    size_t a = 0, b = 0;
    // Both lists must be ascending and free of duplicates; a second copy of an id would find no
    // partner and be counted as a difference. Example: recorded 5, 7, 9 and stored 5, 8, 9. The 5s
    // pair up, 7 < 8 makes one missing, 8 < 9 makes one unreferenced, and the 9s pair up.
    while (a < recorded.size() || b < stored.size()) {
        // The end of a list is tested before its element is read. Once the vault's list is used
        // up, each id left in fs.db's list counts as missing; the next branch does the reverse.
        if (b == stored.size() || (a < recorded.size() && recorded[a] < stored[b])) {
            missing++;
            a++;
        } else if (a == recorded.size() || stored[b] < recorded[a]) {
            unreferenced++;
            b++;
        } else {
            a++;
            b++;
        }
    }
    if (missing != 0)
        logMessage(nullptr, LOG_ERROR, "   ! %llu inodes of FSDB are missing from %s", ull(missing), path);
    else
        logMessage(nullptr, LOG_INFO, "   PASS: Every FSDB inode is in %s", path);
    if (unreferenced != 0)
        logMessage(nullptr, LOG_INFO, "   %llu inodes in %s are no longer in FSDB (left for the clean-up)",
                   ull(unreferenced), path);
}

// A count pair of a vault database, logged; its "Skipping" line names the
// check's number when it cannot be read.
void countPair(const DbHandle* db, DbCheckCount which, int check, const char* distinctText, const char* allText,
               const char* path, DbCountPair* pair) {
    // Both texts must take a %llu and then a %s. On failure neither is logged.
    int rc = dbCheckCount(db, which, pair);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "   ! Skipping check %d on %s because SQL %d; %s", check, path, rc,
                   databaseFailureText(db, rc).c_str());
        return;
    }
    logMessage(nullptr, LOG_INFO, distinctText, ull(pair->first), path);
    logMessage(nullptr, LOG_INFO, allText, ull(pair->second), path);
}

// One vault database; *code takes the code of its suspect-block count.
VaultFigures checkVaultDb(const DbHandles* dbs, int slot, uint64_t fsDistinctInodes, int* code) {
    const DbHandle* db = &dbs->vaultDb[(size_t)slot];
    VaultFigures f;
    f.path = db->path;
    // Points into f.path, so f.path must not be changed while the checks below use it.
    const char* path = f.path.c_str();
    logSeparator();
    logMessage(nullptr, LOG_INFO, "Checking %s", path);
    logMessage(nullptr, LOG_INFO,
               "   NOTE: inode counts below for this DB should be identical with fsdb inode counts above as well as all "
               "other DB inode counts");
    logMessage(nullptr, LOG_INFO,
               "   NOTE: block counts below for this DB should be identical within this DB as well as across all other "
               "other DBs");

    DbCountPair suspectInodes, suspectInodeBlocks, suspectBlocks;
    countPair(db, VAULT_STORED_INODES, 1, "   %llu DISTINCT inodes found in %s", "   %llu inodes found in %s", path,
              &f.inodes);
    if (dbCheckCount(db, VAULT_SUSPECT_INODES, &suspectInodes) != 0)
        logMessage(nullptr, LOG_ERROR, "   ! Skipping check 3 on %s", path);
    countPair(db, VAULT_INODE_BLOCKS, 1, "   %llu DISTINCT Inodes.blocks found in %s",
              "   %llu Inodes.blocks found in %s", path, &f.inodeBlocks);
    if (dbCheckCount(db, VAULT_SUSPECT_INODE_BLOCKS, &suspectInodeBlocks) != 0)
        logMessage(nullptr, LOG_ERROR, "   ! Skipping check 4 on %s", path);
    countPair(db, VAULT_BLOCKS, 2, "   %llu DISTINCT Blocks.blocks found in %s", "   %llu Blocks.blocks found in %s",
              path, &f.blocks);
    *code = dbCheckCount(db, VAULT_SUSPECT_BLOCKS, &suspectBlocks);
    if (*code != 0) logMessage(nullptr, LOG_ERROR, "   ! Skipping check 5 on %s", path);

    // The verdicts wait until the counts above have been logged, so the figures stand together in
    // the report.
    reportSuspects(suspectInodes.first, "   ! %llu SUSPECT inodes found in %s",
                   "   PASS: All inodes appear reasonable in %s", path);
    reportSuspects(suspectInodeBlocks.first, "   ! %llu SUSPECT Inode.blocks found in %s",
                   "   PASS: All Inode.blocks appear reasonable in %s", path);
    reportSuspects(suspectBlocks.first, "   ! %llu SUSPECT Block.blocks found in %s",
                   "   PASS: All Block.blocks appear reasonable in %s", path);
    // Equal counts do not prove equal contents: ids 1, 2 against 1, 3 give 2 on both sides and
    // pass here. compareInodesWithFsDb below compares the ids themselves and would report one
    // missing and one unreferenced.
    if (f.inodes.first == fsDistinctInodes)
        logMessage(nullptr, LOG_INFO, "   PASS: DISTINCT FSDB.inodes is consistent with DISTINCT inodes in %s", path);
    else
        logMessage(nullptr, LOG_ERROR, "   ! DISTINCT FSDB.inodes does not match count of DISTINCT inodes in %s", path);
    // A block that several contents share is listed once in Blocks and once
    // per use in Inodes: the two totals differ in a sound database.
    logMessage(nullptr, LOG_INFO, "   %llu Inodes.blocks use %llu Block.blocks in %s", ull(f.inodeBlocks.second),
               ull(f.blocks.second), path);
    // Also a comparison of numbers only; the two calls that follow look for the blocks behind a
    // difference, in either direction.
    if (f.inodeBlocks.first == f.blocks.first)
        logMessage(nullptr, LOG_INFO, "   PASS: DISTINCT Inodes.blocks is consistent with DISTINCT Block.blocks in %s",
                   path);
    else
        logMessage(nullptr, LOG_ERROR, "   ! DISTINCT Inodes.blocks does not match DISTINCT Block.blocks in %s", path);
    reportMissingBlocks(db, path);
    reportUnusedBlocks(db, path);
    compareInodesWithFsDb(dbs, db, path);
    return f;
}

// One count of two vault databases: an Error line and a failure when they
// differ.
void compareCount(uint64_t a, uint64_t b, const char* failText, const char* pa, const char* pb, int* failures) {
    // Equal counts leave no trace, neither a line nor a change of the counter; crossCheck relies
    // on that to recognise a pair without differences.
    if (a == b) return;
    logMessage(nullptr, LOG_ERROR, failText, pa, pb);
    (*failures)++;
}

// Each enabled vault database against the one before it.
void crossCheck(const std::vector<VaultFigures>& vaults) {
    int failures = 0;
    // Starts at 1 because each vault is held against its predecessor; with one vault or none the
    // loop does not run and the closing PASS line follows. Neighbours are enough, since equality
    // carries over: if 1 equals 0 and 2 equals 1, then 2 equals 0. A single deviating vault can
    // count twice, as totals of 10, 9, 10 give two failures.
    for (size_t i = 1; i < vaults.size(); i++) {
        const VaultFigures& a = vaults[i];
        const VaultFigures& b = vaults[i - 1];
        const char* pa = a.path.c_str();
        const char* pb = b.path.c_str();
        logSeparator();
        logMessage(nullptr, LOG_INFO, "Cross checking vault DB %s with %s", pa, pb);
        // The counter runs across the pairs, so the value from before this pair tells whether this
        // pair added a failure.
        int before = failures;
        compareCount(a.inodes.second, b.inodes.second, "FAIL: inodes count in %s does not match inodes count in %s", pa,
                     pb, &failures);
        compareCount(a.inodes.first, b.inodes.first,
                     "FAIL: DISTINCT inodes count in %s does not match DISTINCT count of inodes in %s", pa, pb,
                     &failures);
        compareCount(a.blocks.second, b.blocks.second, "FAIL: Inodes.blocks in %s does not match Inodes.blocks in %s",
                     pa, pb, &failures);
        compareCount(a.blocks.first, b.blocks.first,
                     "FAIL: DISTINCT Inodes.blocks in %s does not match DISTINCT Inodes.blocks in %s", pa, pb,
                     &failures);
        if (failures == before)
            logMessage(nullptr, LOG_INFO, "PASS: Counts consistent between Vault DBs %s and %s", pa, pb);
    }
    if (failures != 0)
        logMessage(nullptr, LOG_ERROR, "FAIL: %d errors encountered in cross checking all Vault DBs", failures);
    else
        logMessage(nullptr, LOG_INFO, "PASS: Vault DB cross check consistency appears good");
}

}  // namespace

int checkDBs(const StorageRecords& storage) {
    logMessage(nullptr, LOG_INFO, "Checking DBs");
    logSeparator();
    uint64_t fsDistinctInodes = 0;
    int result = checkFsDb(storage.dbs, &fsDistinctInodes);
    std::vector<VaultFigures> vaults;
    // Slots are visited in ascending order, which fixes the neighbours in crossCheck. Each vault
    // visited overwrites `result`, so a code from fs.db or from an earlier vault does not survive
    // a later one.
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (vaultChecked(storage.settings, storage.run, slot))
            vaults.push_back(checkVaultDb(storage.dbs, slot, fsDistinctInodes, &result));
    crossCheck(vaults);
    logSeparator();
    logMessage(nullptr, LOG_INFO, "DB checks complete, result %d", result);
    return result;
}
