// The counts and id lists that the database checks (-checkDBs) read from
// fs.db and the vault databases (only reads), and the check of database
// files that came from elsewhere (a vault) before they take the place of
// the installation's own.
#pragma once

#include <cstdint>
#include <string>

struct DbHandle;

// Two counts of one statement's first row (0 when it yields no row).
struct DbCountPair {
    uint64_t first = 0, second = 0;
};

// fs.db's inode ids 0 (to back up), -1 (shared) and -2 (empty) are markers,
// not stored contents: the "stored" counts and lists leave them out.
enum DbCheckCount {
    FS_STORED_INODES,            // distinct and all inode ids of Files
    FS_PENDING_VERSIONS,         // Files rows that wait for their backup
    VAULT_STORED_INODES,         // distinct and all inode ids of Inodes
    VAULT_SUSPECT_INODES,        // Inodes rows with a marker id
    VAULT_INODE_BLOCKS,          // distinct and all block ids of Inodes
    VAULT_SUSPECT_INODE_BLOCKS,  // Inodes rows with block id 0 or -1
    VAULT_BLOCKS,                // distinct and all block ids of Blocks
    VAULT_SUSPECT_BLOCKS,        // Blocks rows with block id 0 or -1
    VAULT_UNUSED_BLOCKS,         // Blocks rows no inode uses
};
// 0, or the SQLite code of the failure (the counts then stay 0).
int dbCheckCount(const DbHandle* db, DbCheckCount which, DbCountPair* counts);

enum DbCheckIdList {
    FS_STORED_INODE_IDS,      // distinct stored inode ids of Files
    VAULT_STORED_INODE_IDS,   // distinct stored inode ids of Inodes
    VAULT_MISSING_BLOCK_IDS,  // distinct block ids of Inodes that Blocks lacks
};
// Calls visit for each id, in ascending order: 0, or the SQLite code of the
// failure.
int dbCheckIds(const DbHandle* db, DbCheckIdList which, void (*visit)(int64_t id, void* data), void* data);

// Opens the file read-only, without following a link, in defensive mode
// with untrusted schema code, and runs SQLite's quick check. 0 when the
// file is a database that passes; else SQLite's code, or -1 when the check
// reported damage (*why then says what SQLite found).
int quickCheckForeignDatabase(const char* path, std::string* why);
