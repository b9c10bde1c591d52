// Storage accounting: how much is selected, restorable and stored, the
// report of it in the log and in the session's Storage row, and the quota
// check that precedes a backup, restore or vault operation. Stored amounts
// come from the vault databases (no network traffic); file figures from the
// Files table. Marker values (-1, -2) are never counted as bytes.
#pragma once

#include <cstdint>
#include <string>

struct DbHandles;
struct EngineContext;
struct EngineSettings;
struct RunState;

// Which vaults the run counts (the settings and what the run decided
// against them) and the run's open databases: what the storage figures and
// the database checks read. Callers that hold the whole context name it for
// each.
struct StorageRecords {
    const EngineSettings* settings = nullptr;
    const RunState* run = nullptr;
    DbHandles* dbs = nullptr;
};

// Blocks and stored bytes of one slot's vault database (both 0 when it is
// closed). 0; -1 no row; -2 the query could not be prepared.
int vaultStorageTotals(DbHandles* dbs, uint64_t* blocks, uint64_t* bytes, int slot, int fromDatabase);
// The stored bytes of a slot alone (0 when they cannot be had): the form the
// status rows' vault posts take it in.
uint64_t vaultStoredBytes(DbHandles* dbs, int slot);

// The storage figures: selected files and bytes (newest version of each
// file), restorable versions and bytes, shared files and bytes, the share
// total, remote bytes (the counted remote vaults) and local bytes (slot 0).
struct StorageTotals {
    uint64_t selectedFiles = 0;
    uint64_t selectedBytes = 0;
    uint64_t restorableVersions = 0;
    uint64_t restorableBytes = 0;
    uint64_t sharedFiles = 0;
    uint64_t sharedBytes = 0;
    uint64_t shareTotal = 0;
    uint64_t remoteBytes = 0;
    uint64_t localBytes = 0;
    // Where they could not be had: the statement that failed and the
    // database's words, for the message that ends on it.
    std::string failure;
};
// Fills *totals. 0, or the failed step's code (-2, -4, -6, 251, 252, 253);
// the last vault query's result when no vault is counted.
int computeStorageTotals(const StorageRecords& storage, StorageTotals* totals, int fromDatabase);

// Writes the storage report (brief: two lines at the Scan level; otherwise
// the full report at the Data level) and, with stageAndRow, the stage and
// the Storage row (written anew, or updated with update). final is taken
// for the callers' sake; the row does not record it. 0; -1 when it could
// not start.
int storageReport(EngineContext* ctx, int brief, int stageAndRow, int final, int update, int full, int lastScan);

// Compares what is stored with the setting quotamb (MiB; 0 no quota).
// *exceeded 1 and *remaining 0 when the quota is reached (quotaExceeded of
// the context is set too); otherwise *remaining is the bytes left (all bits
// set without a quota). 0, or the code of computeStorageTotals.
int checkQuota(EngineContext* ctx, int32_t* exceeded, uint64_t* remaining);
