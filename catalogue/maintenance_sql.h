// What vault maintenance reads from and changes in the engine's databases:
// the block and inode rows of the vault databases (validation, clean-up,
// synchronisation, retention's roll-up, the self-healing check), the
// versions of fs.db that retention ages away or the self-healing check
// marks for a new backup, and the sessions of status.db that retention
// prunes.
//
// Functions that change several rows do it in one transaction: either every
// row changes or none does. Results are SQLite's codes (0 success).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/db_handles.h"

// ---- Vault databases --------------------------------------------------------

// One Blocks row: the block's identity, its SHA-256 (i1..i4), the size of
// its stored object and its rolling-checksum key (-1: none).
struct VaultBlock {
    int64_t blockID = 0;
    uint8_t digest[32] = {};
    int64_t bytes = 0;
    int64_t rh = -1;
};

// The Inodes rows of one content: (blocknum, blockID) by block number.
struct InodeRows {
    int64_t inodeID = 0;
    std::vector<std::pair<int64_t, int64_t>> rows;
};

// Whether the rows map the content whole: numbered 0, 1, 2, ... without a
// hole or a repeat, no block 0, and (when `listed` is given) every block
// among the listed ones.
bool inodeRowsComplete(const InodeRows& inode, const std::unordered_set<int64_t>* listed);
// The same with the listed blocks in ascending order (readVaultBlockIds).
bool inodeRowsComplete(const InodeRows& inode, const std::vector<int64_t>& sortedListed);

// Rows of Blocks and the bytes they name.
int countVaultBlocks(DbHandle* vault, uint64_t* rows, uint64_t* bytes);
// Whether Blocks has a row at all, without counting them.
int vaultNamesAnyBlock(DbHandle* vault, bool* any);

// Calls `row` for every Blocks row (largest object first with largestFirst)
// until it returns false. 0, or the code of a statement that failed.
int forEachVaultBlock(DbHandle* vault, bool largestFirst, const std::function<bool(const VaultBlock&)>& row);
// Every blockID of Blocks.
int readVaultBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids);
// The same in ascending order (a blockID listed twice comes twice): a walk
// of every content looks each of its blocks up, where a sorted list is
// quicker to make and to search than a set of one node per block.
int readVaultBlockIds(DbHandle* vault, std::vector<int64_t>* ids);
// Calls `inode` for every content of Inodes (inodeIDs 0 and -1 are no
// contents) with its rows, until it returns false.
int forEachVaultInode(DbHandle* vault, const std::function<bool(const InodeRows&)>& inode);
// The inodeIDs whose rows name the block.
int inodesOfBlock(DbHandle* vault, int64_t blockID, std::vector<int64_t>* inodeIDs);

// Lists the blocks (a block listed already stays as it is).
int addVaultBlocks(DbHandle* vault, const std::vector<VaultBlock>& blocks);
// Replaces each content's rows by the given ones.
int replaceVaultInodes(DbHandle* vault, const std::vector<InodeRows>& inodes);
// Removes the rows of the contents, then the Blocks rows of the blocks
// (rows of objects found missing or damaged: no record of a drop).
int removeVaultRows(DbHandle* vault, const std::vector<int64_t>& inodeIDs, const std::vector<int64_t>& blockIDs);

// The record of dropped names (table Dropped): the blocks whose rows this
// database dropped because no content it keeps uses them any more, while
// their objects may still stand in the vault. It is the only evidence a
// clean-up takes that an object no database names is no longer needed:
// an older copy of the database put back, or one moved away, names
// nothing of the newer history either, but records no drop of it. A block
// is recorded in the same transaction that drops its rows, and forgotten
// once its object is gone (forgetDroppedBlocks) or when its Blocks row
// comes back (the block stored again: a trigger forgets it on every path
// that lists a block, a rebuild's included). A database that lost the
// record only makes the clean-up delete less.
struct DroppedBlock {
    int64_t blockID = 0;
    uint8_t digest[32] = {};
};
// Removes the rows of the contents and the Blocks rows of the blocks, and
// records those blocks as dropped, all in one transaction: a drop that
// fails leaves neither the rows gone nor a record.
int dropVaultRowsRecorded(DbHandle* vault, const std::vector<int64_t>& inodeIDs, const std::vector<VaultBlock>& blocks);
// Every block recorded as dropped.
int readDroppedBlocks(DbHandle* vault, std::vector<DroppedBlock>* blocks);
// Forgets the records of the blocks: their objects are gone.
int forgetDroppedBlocks(DbHandle* vault, const std::vector<int64_t>& blockIDs);

// One object this installation kept aside in the vault: its block, the
// name it was given in the block folder, when (FileTime) and its size.
struct KeptAsideRow {
    int64_t blockID = 0;
    std::string name;
    int64_t kept = 0;
    int64_t bytes = 0;
};
// Every object the vault's database records as kept aside.
int readKeptAsideRows(DbHandle* vault, std::vector<KeptAsideRow>* rows);
// Records the objects as kept aside.
int addKeptAsideRows(DbHandle* vault, const std::vector<KeptAsideRow>& rows);
// Forgets the records of the kept names (the objects are gone: the user
// removed them).
int removeKeptAsideRows(DbHandle* vault, const std::vector<std::string>& names);

// Of the blockIDs, those the open vault database names in Blocks or in
// Inodes, added to `named`: a few hundred to a statement, so that a long
// list costs few walks of Inodes.
int blocksNamedAmong(DbHandle* vault, const std::vector<int64_t>& blockIDs, std::unordered_set<int64_t>* named);
// The blockIDs a vault database names, in Blocks or in Inodes: of an open
// database, or of a database file of the installation (opened read-only).
int referencedBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids);
int referencedBlockIdsInFile(const std::string& path, std::unordered_set<int64_t>* ids);

// ---- fs.db ------------------------------------------------------------------

// One Files row as maintenance sees it.
struct CatalogueVersion {
    int64_t rowid = 0;
    int64_t fileID = 0;
    int64_t dirID = 0;
    int64_t inodeID = 0;
    int64_t date = 0;        // modification date (exact where recorded, for retention)
    int64_t backupDate = 0;  // backup date (the same)
    int64_t shareBytes = 0;  // -1 backed up, -2 backed up and no longer selected
    int64_t mtime = 0, btime = 0;  // the exact times, 0 where not recorded
};

// Backed-up versions (shareBytes below 0, not waiting for a backup).
int countBackedUpVersions(DbHandle* fs, uint64_t* versions);
// Every inodeID any Files row names (0, -1 and -2 name no stored content),
// each once, in ascending order.
int catalogueInodeIdList(DbHandle* fs, std::vector<int64_t>* ids);
// The newest row of each file (the highest rowid of its fileID).
int forEachNewestVersion(DbHandle* fs, const std::function<bool(const CatalogueVersion&)>& row);
// The Files rows of a content.
int versionsOfInode(DbHandle* fs, int64_t inodeID, std::vector<CatalogueVersion>* rows);

// The backed-up versions (shareBytes below 0; a row waiting for its backup,
// inodeID 0, is none) of every file with a row backed up before the
// cut-off, by file and newest backup first (retention by date).
int forEachVersionOfAgedFiles(DbHandle* fs, int64_t cutoff, const std::function<bool(const CatalogueVersion&)>& row);
// The backed-up versions (shareBytes -1, inodeID not 0) of every file with more than
// `limit` rows, by file and newest backup first (retention by number of
// versions: a file whose modification time went back is still backed up
// anew, and that version is its newest).
int forEachVersionOfCrowdedFiles(DbHandle* fs, int limit, const std::function<bool(const CatalogueVersion&)>& row);
// Deletes the versions by rowid (only rows still backed up).
int deleteVersions(DbHandle* fs, const std::vector<int64_t>& rowids);
// The contents this catalogue stopped naming since they were last
// forgotten (a version deleted or given another content), each once, in
// ascending order; and the forgetting of some of them.
int agedInodeIdList(DbHandle* fs, std::vector<int64_t>* ids);
int forgetAgedInodes(DbHandle* fs, const std::vector<int64_t>& ids);
// Marks the versions for a new backup (force_backup = 1): each keeps its
// inodeID, so it stays what it was until its new version is recorded.
int markVersionsForBackup(DbHandle* fs, const std::vector<int64_t>& rowids);

// ---- status.db --------------------------------------------------------------

// Deletes the sessions that started before the cut-off (UTC text
// "YYYY-MM-DD HH:MM:SS"), then every row of the other tables whose session
// is gone, then compacts the file. 0, or the step's code of retention: -5
// Session, -6 Message, -7 Backup, -8 Restore, -9 Storage, -10 Share, -11
// Selections, -12 Scan, -13 Permissions, -14 Throughput, -15 VACUUM; the
// table (or "VACUUM") goes to *failed and SQLite's code to *sqlCode.
int pruneStatusSessions(DbHandle* status, const std::string& cutoffUtc, std::string* failed, int* sqlCode);
