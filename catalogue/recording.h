// The rows of a backed-up file version: its blocks and their order in each
// vault database (Blocks, Inodes), its whole-file digest and its version in
// fs.db (Sums, Files), and the transactions and savepoints the backup pass
// records them under. The pass decides when (every block stored first, the
// objects flushed before a commit); these write the rows.
#pragma once

#include <cstdint>
#include <vector>

struct DbHandle;

// One block of a file version as the vault databases record it.
struct VersionBlock {
    uint8_t duplicate = 0;  // 1: the block was known, no block object was made for it
    int64_t blockID = 0;    // fold of the block's SHA-256
    uint64_t rollingKey = 0;
    uint64_t plainLength = 0;
    uint64_t storedSize = 0;  // bytes of the stored block object (0 for a duplicate)
    uint8_t digest[32] = {};  // the block's SHA-256
};

// What a version is recorded with in one vault database, and the names its
// messages use.
struct VaultVersion {
    int64_t inodeID = 0;
    const std::vector<VersionBlock>* blocks = nullptr;
    const char* name = "";  // the file, for messages
    int slot = 0;           // the vault, for messages
};

// Lists every new block (a block listed already stays as it is; two stores
// of one block never list it twice), checks that every duplicate is listed,
// and lists the blocks in their order under the inode ID; a list the
// database held for the inode with other blocks is replaced (the same bytes
// cut otherwise must not be joined to the old list). Each failure is logged
// naming the file. 0, 1 for a duplicate the vault does not list, or the
// failure's SQL code. Runs inside the caller's transaction or savepoint.
int recordVersionBlocks(DbHandle* vault, const VaultVersion& version);

// The Sums row of a whole-file digest (sumID 0: an empty file, no row),
// unless it is there already. 0 or the failure's SQL code (logged).
int recordVersionSum(DbHandle* fs, int64_t sumID, const uint8_t digest[32], const char* name);

// A pass that records most of the catalogue's files does without the Sums
// index by digest (the one statement that reads it is recordVersionSum's
// look-up): the file's sums are held in memory instead, no more than
// `most` rows, and the index is dropped and built again after the pass
// (every open builds it too). True when held; then only the rows that the
// transactions keep stay known, until the release (at the pass's end).
// Under the recordings' lock.
bool holdSumsInMemory(DbHandle* fs, int64_t most);
void releaseSumsInMemory();

// The Files row that takes a recorded version: the row that waits for it
// (rowid 0: the row of the fileID still marked with inodeID 0), with the
// version's identity, dates, exact times and owner. A version marked for a
// new backup (force_backup) is not a row waiting for new dates: where the
// content it recorded is stored again, it keeps its dates (and its mark
// goes); where the file changed since, it keeps its content and dates too,
// and the version recorded now is a new row of the file.
struct RecordedFileRow {
    int64_t fileID = 0;
    int64_t rowid = 0;
    int64_t inodeID = 0;
    int64_t sumID = 0;
    uint64_t modifyDate = 0;
    uint64_t backupDate = 0;
    int64_t mtime = 0;  // 0: keep the row's
    int64_t btime = 0;  // 0: not known
    int64_t uid = -1;   // -1: keep the row's
    int64_t gid = -1;
};
// 0; SQLITE_NOTFOUND when no row waits for the version; else the failure's
// SQL code. Each failure is logged naming the file.
int recordVersionRow(DbHandle* fs, const RecordedFileRow& row, const char* name);

// The look-up of an inode's rows before they are written (a test checks
// that it seeks the inode's own rows).
extern const char INODE_ROWS_SQL[];

// ---- Transactions of the pass ------------------------------------------------
// Each gives 0 or the SQL code of the statement.

// The code a batch given up without its commit (a flush failed) reports
// for each of its databases: SQLite's SQLITE_ABORT.
constexpr int RECORDING_ABORTED = 4;

int beginTransaction(DbHandle* db);
int commitTransaction(DbHandle* db);
int rollbackTransaction(DbHandle* db);

// Whether the database's transaction is still open. A write that fails for
// want of disk space or by an I/O error may make SQLite roll the whole
// transaction back on its own; every statement after that (a savepoint
// too) would commit by itself, apart from the other databases' rows.
bool transactionStillOpen(DbHandle* db);
// Whether a failed recording's code says the databases cannot be written
// (a full disk, an I/O error): nothing recorded after it would be sure to
// stay.
bool recordingWriteFailed(int rc);
// The savepoint of one file's recording within the pass's transaction.
int openRecordingSavepoint(DbHandle* db);
int releaseRecordingSavepoint(DbHandle* db);
int rollbackToRecordingSavepoint(DbHandle* db);

// A database held in memory has its journal off, and a rollback there is
// undefined: for the pass its journal is kept in memory. True when this
// turned it on (journalOff turns it off again at the pass's end).
bool keepJournalInMemory(DbHandle* db);
void journalOff(DbHandle* db);

// A savepoint's journal outgrows a small memory buffer into a temporary
// file, which every recording would then write: the pass keeps temporary
// files in memory. The setting before (0 default, 1 file), or -1 when it
// was in memory already or could not be read or changed; restoreTempStore
// puts a setting of 0 or 1 back.
int keepTempFilesInMemory(DbHandle* db);
void restoreTempStore(DbHandle* db, int previous);
