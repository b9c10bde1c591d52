// The vault databases: one per storage destination (vaultSSMM.db, SS the
// slot, MM its storage method), listing the block objects the destination
// holds (Blocks) and the ordered blocks of each stored file content (Inodes),
// the objects this installation kept aside there (KeptAside), the damage
// found there that is not healed yet (UnhealedDamage), and the blocks whose
// rows retention dropped while their objects may still be there (Dropped,
// catalogue/maintenance_sql.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/db_handles.h"

// "<folder>/vault<slot><method>.db", each number as two decimal digits.
std::string vaultDbPath(const std::string& folder, unsigned slot, unsigned method);

// Opens or creates a vault database with its schema. journal: the dbjournal
// setting; onDisk: 1 on disk, 0 in memory. 0 or an SQL code.
int openVaultDB(const char* path, DbHandle* handle, int journal, int onDisk);
// Whether the vault database file at the path lists a block object: false
// when it lists none, or is missing or cannot be read. Read only; the file
// is neither created nor changed.
bool vaultDatabaseNamesBlocks(const char* path);
// openVaultDB, then, when the run verifies its databases, a check; a file
// that fails it is rebuilt (with the rows of an intact earlier copy where
// one exists) and opened again. rebuiltWithLoss (may be null) tells whether
// the rebuild may have lost rows: then markUnmappedVersions is due.
int openAndVerifyVaultDB(const char* path, DbHandle* handle, int journal, int onDisk,
                         bool* rebuiltWithLoss = nullptr);

// After a vault database lost rows: the newest version of each file in
// fs.db whose blocks the slot's database no longer maps (no block list, a
// list with holes, or a block not listed) is marked force_backup = 1, so
// that the next backup stores it again; it keeps its inodeID. Older
// versions that the slot can no longer restore are only counted (a Warning
// names both numbers). 0, or an SQL code.
int markUnmappedVersions(DbHandles* ctx, int slot, uint64_t* marked, uint64_t* unrestorable);
// Rebuilds the file by dump and replay. 0, or the failed step.
int reformVaultDB(const char* path, int verbose);
// The Inodes indexes no statement of a backup pass reads: by block (the
// vault maintenance and the check after the pass read it) and by inodeID
// alone (whole walks of the inodes). A pass that records most of the
// catalogue drops both, builds the one by block again once its recordings
// are committed and the other before retention (an open builds both too).
// Quiet.
void dropIndexesUnreadByPassVDB(DbHandle* handle);
void buildBlockUseIndexVDB(DbHandle* handle);
void buildInodeIndexVDB(DbHandle* handle);

// Results of getInodeBlocksFromVDB beside 0 and 1.
constexpr int VDB_INODE_DAMAGED = 2;

// The inode's blocks ordered by block number: blocks gets count + 1 entries,
// the last one 0. 0, 1 on an SQL failure, or VDB_INODE_DAMAGED when the
// block numbers do not run exactly from 0 to count - 1 (one outside that
// range, or two blocks at one position); then count is 0 and blocks holds
// one 0, so nothing can be restored from a list with holes.
int getInodeBlocksFromVDB(DbHandles* ctx, int64_t inodeID, std::vector<int64_t>* blocks, int64_t* count,
                          int slot);
// Lists a stored block unless it is listed already (then nothing changes).
// digest: the block's 32-byte SHA-256. 0, or 1 on failure.
int insertBlockInVDBV2(DbHandles* ctx, const uint8_t* digest, int64_t blockID, int64_t rollingKey,
                       int64_t storedBytes, int slot);
// The block's 32-byte digest. 0 found; 1 not found or failure (digest zero).
int getBlockIDSumFromVDB(DbHandles* ctx, uint8_t* digest, int64_t blockID, int slot);
// Whether the slot's database has an Inodes row for the inode. 0, or 1.
int isInodeInVDB(DbHandles* ctx, int64_t inodeID, int* found, int slot);
// Whether the slot's database maps the content whole, as a restore needs
// it: a block list without a hole whose every block it lists (*mapped 1).
// 0, or 1 when a lookup failed (then *mapped is 0 and says nothing).
int isInodeMappedInVDB(DbHandles* ctx, int64_t inodeID, int* mapped, int slot);

// Calls `row` for every "blockID, rh" pair of the Blocks table with
// rh != -1, in the table's own order, until it returns non-zero. A pair
// held by two rows comes twice: asking for distinct pairs made SQLite walk
// the blockID index and seek each row, several times the cost of the walk
// of the table, and the one reader (the index of known blocks) keeps each
// pair once anyway. 0, or the SQLite code of a statement that failed
// (logged at Debug).
using BlockKeyRow = int (*)(void* arg, int64_t blockID, int64_t rh);
int forEachBlockKey(DbHandle* db, BlockKeyRow row, void* arg);

// Calls `row` for every Blocks row (blockID not 0) with its 32-byte digest
// and stored size, until it returns non-zero. 0, or the SQLite code of a
// statement that failed.
using StoredBlockRow = int (*)(void* arg, int64_t blockID, const uint8_t digest[32], int64_t bytes);
int forEachStoredBlock(DbHandle* db, StoredBlockRow row, void* arg);

// Whether the slot's database lists the block (a Blocks row). 0, or 1 on an
// SQL failure (found is then 0).
int isBlockInVDB(DbHandles* ctx, int64_t blockID, int* found, int slot);

// One damaged block object of the vault that is not healed yet: its 64 hex
// digits, and when it was first found (FileTime).
struct UnhealedDamageRow {
    std::string object;
    int64_t found = 0;
};
// Every damaged object the vault's database records as not healed, the
// earliest found first. 0, or an SQL code.
int readUnhealedDamage(DbHandle* vault, std::vector<UnhealedDamageRow>* rows);
// Records the objects (hex names) as damaged and not healed, found at
// `found`; one recorded already keeps its date. 0, or an SQL code.
int recordUnhealedDamage(DbHandle* vault, const std::vector<std::string>& objects, int64_t found);
// Forgets the objects' records: healed, or their block is gone. 0, or an
// SQL code.
int forgetUnhealedDamage(DbHandle* vault, const std::vector<std::string>& objects);
