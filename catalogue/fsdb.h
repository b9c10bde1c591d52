// fs.db, the file catalogue: one Files row per known version of each
// selected file, the folder tree (Dirs), links, whole-file digests (Sums) and
// the scratch tables of the current scan. Opening, verification, rebuild,
// and the lookups other parts share.
//
// Columns added beside the long-standing ones (quiet migrations, NULL or 0 in
// rows written before them):
//   Files.uid, Files.gid, ScanFileList.uid, ScanFileList.gid: the owner ids
//     in full (NULL: not recorded); the PermissionWord cannot hold ids of
//     65,536 and above, so restore prefers these when they are set.
//   Files.mtime, ScanFileList.mtime, Links.mtime: the exact modification
//     time in FileTime ticks (0: not recorded).
//   Files.btime, Links.btime: the exact backup time in FileTime ticks (0:
//     not recorded); backup_date keeps only its 2^32-tick window exactly.
//   Files.force_backup: 1 marks a version that a forced full backup takes
//     again; it keeps its inodeID (and so stays restorable) until the new
//     version is recorded.
//
// Names are compared as the file system compares them: byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/db_handles.h"

struct sqlite3;

// Opens or creates fs.db with its schema. journal: the dbjournal setting;
// onDisk: 1 on disk, 0 in memory. 0 or an SQL code (the handle stays closed).
int openFSDB(const char* path, DbHandle* handle, int journal, int onDisk);
// openFSDB, then, when the run verifies its databases, a check; a file that
// fails it is rebuilt and opened again.
int openAndVerifyFSDB(const char* path, DbHandle* handle, int journal, int onDisk);
// Rebuilds the file by dump and replay (verbose: progress on the standard
// error). 0, or the failed step (see rebuildDatabase).
int reformFSDB(const char* path, int verbose);
// Deletes the file entries of an existing fs.db that no version backs (a
// Dirs row of a file whose fileID has no Files row); the caller holds the
// engine's single-instance lock. Never creates the file. 0 or the SQLite
// code.
int deleteUnbackedFileEntriesFSDB(const char* path);

// Index sets dropped around bulk work (the merge drops the Files ones).
// Quiet: 0, unless a statement cost the transaction it ran in (SQLite took
// it back: a full disk, an I/O error), whose code is then returned (here
// and for each index set below).
int createDirsIndexesFSDB(DbHandle* handle);
int dropDirsIndexesFSDB(DbHandle* handle);
// Before the scan's walk of a small folder tree (a first backup's, for
// one): drops the Dirs indexes the walk does not read, so that its many new
// rows go in faster. The merge builds them again at its end, and every open
// builds any that a stopped scan left out. Quiet, as above.
int dropDirsIndexesForScanFSDB(DbHandle* handle);
// Around the walk: ScanFileList's indexes, which only the merge reads. Its
// rows come in the walk's order, which no index follows, so every row would
// cost a seek in each; one sort after the walk costs far less. The drop
// takes every index of the list; the build after the walk only the one
// the merge's statements read (by fileID). Every open builds any that a
// stopped scan left out. Quiet, as above.
int dropScanListIndexesFSDB(DbHandle* handle);
int createScanListIndexesFSDB(DbHandle* handle);
int createFilesIndexesFSDB(DbHandle* handle);
int dropFilesIndexesFSDB(DbHandle* handle);
// The indexes that recording a backed-up version rewrites and no look-up of
// a backup pass reads: the Files indexes but the one on fileID alone, and
// Sums by sumID (read by restores). A pass that records most of the
// catalogue's files drops them and builds them again when its recordings
// are committed: building an index once costs far less than keeping it in
// order row by row. Quiet; 0.
int dropVersionIndexesFSDB(DbHandle* handle);
int buildVersionIndexesFSDB(DbHandle* handle);
// The same a few at a time: before each index it builds (one it holds
// already costs nothing) it asks `another` whether there is time for it,
// and leaves the rest to a later call when not. true once every one is
// there.
bool buildVersionIndexesWhileFSDB(DbHandle* handle, const std::function<bool()>& another);
// Sums by digest, which only the recording's look-up of a sum reads: a
// large pass that holds the sums in memory (holdSumsInMemory) drops it,
// and buildVersionIndexesFSDB builds it again. Quiet, as above.
int dropSumDigestIndexFSDB(DbHandle* handle);
// The page cache of fs.db while a large pass records without its indexes
// (narrow), and as every connection has it (not narrow), which the index
// builds after the pass want back: their sorts keep as much in memory.
// Such a pass writes each Files row once in the order of its rows, and
// appends to Sums; the pages it has written it does not read again.
int setPassCacheFSDB(DbHandle* handle, bool narrow);
// Of those, the index on inodeID alone: the check of a vault's blocks that
// follows a pass looks up the versions of each missing block's content by
// it, and it is built before that check reads it, the others after. Quiet,
// as above.
int buildInodeIndexFSDB(DbHandle* handle);
// Whether a pass with this many versions waiting, in a catalogue of this
// many, goes faster without the version indexes.
bool passOutrunsVersionIndexes(int64_t waiting, int64_t versions);
// The Files indexes after the merge's bulk work. When the pass to follow
// would drop the version indexes again, only the index on fileID is built
// (every per-file statement until that pass ends seeks by fileID); the
// pass, or the next open, builds the rest. Quiet, as above.
int rebuildFilesIndexesAfterMergeFSDB(DbHandle* handle);
// The number of Files rows. 0 or the SQL code.
int countVersionsFSDB(DbHandle* handle, int64_t* count);

// Whether the catalogue names a version whose content is stored in blocks
// (an inodeID other than 0, -1 and -2): blocks enciphered with the key this
// installation had when it backed them up. 0 or the SQL code.
int holdsStoredContentsFSDB(DbHandle* handle, bool* holds);
// The same asked of the fs.db file at `path`, opened read-only for the
// question (links not followed); a missing file holds nothing.
int fileHoldsStoredContentsFSDB(const char* path, bool* holds);

// A stored version to test the encryption key on: its content and size.
struct StoredContentSample {
    int64_t inodeID = 0;
    int64_t bytes = 0;
};
// A place among the stored contents, in the order of their ids: the
// content a reading ended at (not known: the reading starts at the lowest).
struct ContentCursor {
    bool known = false;
    int64_t after = 0;
};
// Up to `limit` contents stored block by block (of versions with ver 1, an
// inodeID other than 0, -1 and -2), each once, in the order of their ids
// from just above the cursor on, going on from the lowest once past the
// highest (never one twice): each call with the cursor moved to the last
// one given takes the next share, so that every stored content comes in
// turn, whatever was added or removed meanwhile. Found through the inodeID
// index without walking the catalogue. 0 or the SQL code.
int sampleStoredContentsFromFSDB(DbHandle* handle, const ContentCursor& from, int limit,
                                 std::vector<StoredContentSample>* samples);
// Where the encryption key check's reading of the stored contents stands
// for the vault of `slot` (kept in fs.db from run to run). 0 or the SQL
// code; a place never written is not known.
int readContentCursorFSDB(DbHandle* handle, int slot, ContentCursor* cursor);
int writeContentCursorFSDB(DbHandle* handle, int slot, int64_t after);
// Up to `limit` contents of the versions recorded last (the newest Files
// rows stored block by block), each once, newest first: the blocks a
// vault's current files share. 0 or the SQL code.
int sampleNewestStoredContentsFSDB(DbHandle* handle, int limit, std::vector<StoredContentSample>* samples);

// Full path of a Files entry: the folder's path (the last folder found is
// remembered per thread) followed by the entry's name. 0 found, 1 SQL error,
// 2 no folder row, 4 no file row.
int getFileFullPathFSDB(DbHandles* ctx, std::string* out, int64_t dirID, int64_t fileID);
// The same over fs.db attached as "fsb" to another connection.
int getAttachedFileFullPathFSDB(DbHandles* ctx, sqlite3* db, std::string* out, int64_t dirID, int64_t fileID);
// Full path of a Links entry. 0, or 1 on an SQL failure.
int getLinkFullPathFSDB(DbHandles* ctx, std::string* out, int64_t dirID, int64_t linkID);

// Whether fs.db has a folder row for the path (with or without its "/").
int isFolderInFSDB(DbHandles* ctx, const char* path, int* found);
// Whether any Dirs row has exactly this path text.
int isFolderPathInFSDB(DbHandles* ctx, const char* path, int* found);

// Doubles every double quote (for text that must travel inside SQL text
// between double quotes), cut to 32,766 bytes. Prefer bound parameters.
void escapeDoubleQuotes(std::string* text);

// Records a link's first backup date: the stored form and the exact time
// (btime). 0, or 1 on failure.
int setLinkBackupDateFSDB(DbHandles* ctx, int64_t linkID, int64_t date, int64_t exact);

// Whether vssID is the Exchange (NTDS) writer named in the VSS table. The
// writer's identity is remembered for the process once found.
int isExchange(DbHandles* ctx, int64_t vssID, int* yes);
int isNTDS(DbHandles* ctx, int64_t vssID, int* yes);

// The PermissionWord of a path (links not followed): ((uid << 16 | gid) in
// 32 bits) << 32 | mode; 0 when the path cannot be read.
uint64_t getPermissionWord(const char* path);
// The same, with the owner ids in full (-1 when the path cannot be read).
uint64_t getPermissionWordWithIds(const char* path, int64_t* uid, int64_t* gid);
void unpackPermissionWord(uint64_t word, uint32_t* uid, uint32_t* gid, uint32_t* mode);
