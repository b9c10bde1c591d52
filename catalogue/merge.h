// The catalogue merge: turns the select pass of a scan into Files rows. It
// drops duplicate scan and folder rows, ages away versions of files that are
// gone or no longer selected, marks every scanned file for a forced full
// backup when one was asked for, and inserts a version flagged for backup
// for every scanned file whose size and dates its newest catalogued version
// (the one backed up last) does not have.
// Also the de-selection writer and the clean-up that precedes a scan.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct DbHandles;
struct ScanRecords;  // catalogue/scan.h

// Merges the scan's file list into the catalogue; each problem raises
// *errorCount. Always 0.
int mergeFileSelectionsInFSDB(const ScanRecords& scan, uint64_t* errorCount, uint64_t files);

// De-selects a file: its versions waiting for backup go, a forced backup of
// it is called off, and its versions backed up before the retention cut-off
// are marked -2. The flush call (flush 1) closes the pass's statements and
// transaction. 0, or 1 after a failure (which also raises *errorCount).
int unSelectFileInFSDB(const ScanRecords& scan, const char* path, const char* folder, const char* name, uint64_t value,
                       uint64_t* errorCount, const struct stat* status, int flush);

// Removes orphaned versions, file entries without versions, and versions
// left waiting by an earlier scan. 0, or 1 on failure.
int cleanUpFSDB(DbHandles* dbs);

// Versions aged away by the last merge.
uint64_t mergeAgedCount();
