// The database checks of -checkDBs: a read-only consistency report over
// fs.db and the vault database of every enabled destination, written as log
// lines ("PASS" lines at Info; "!" and "FAIL" lines at Error, which count
// as errors of the session). Nothing is changed.
#pragma once

struct StorageRecords;  // catalogue/storage_report.h

// Counts the inodes and blocks of each database, looks for impossible
// identities, for blocks that the inodes of a vault database use but its
// Blocks table lacks (each one named), for blocks and inodes nothing uses,
// and compares each vault database with fs.db and with the enabled vault
// database before it. The inode ids 0 (to back up), -1 (shared) and -2
// (empty) of fs.db are markers, not stored contents, and are left out of
// every count. Returns the code of the last suspect-block count (of fs.db's
// pending count when no vault is enabled): 0 when it could be read.
int checkDBs(const StorageRecords& storage);
