// The catalogue writers of the scan: each scanned file becomes a
// ScanFileList row and a file entry in Dirs, each folder a folder row (with
// any missing parents), each link a Links row and a link entry in Dirs.
// Values are always bound; names are compared byte for byte.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "foundation/timeutil.h"

struct EngineContext;

// Dirs row kinds, also the mode of insertFolderinFSDB.
enum DirsRowType { DIRS_FOLDER = 0, DIRS_FILE = 1, DIRS_LINK = 2 };

// Records one scanned file. status (may be null) saves a status call. One
// prepared insert inside one transaction serves a whole select pass; the
// flush call (flush 1, other arguments unused) closes both. Returns the
// error count, or 1 after a failure of this call.
uint64_t selectFileInFSDB(EngineContext* ctx, const char* path, const char* folder, const char* name,
                          uint64_t value, char marker, uint64_t* errorCount, int compression,
                          const struct stat* status, FileTime scanTime, int flush);

// Records a folder (path ending in "/", mode DIRS_FOLDER), a file entry
// (DIRS_FILE) or a link entry (DIRS_LINK), inserting missing parent folders
// first. ownId and parentId get the identities. status (may be null: the
// path's own is taken) gives the mode and owner, and a folder's time; a
// folder found again takes them when they changed. 0, or 1 on failure.
int insertFolderinFSDB(EngineContext* ctx, const char* path, int64_t* ownId, int64_t* parentId, int mode,
                       const struct stat* status = nullptr);

// Records a link (type: ScanLinkType) unless a row with the same target and
// date exists, and notes a folder target in ScanLinkList; *visited tells
// that this scan has entered the target already. status (may be null) is
// the link's own, read by the walk. Returns the error count, or 1 after a
// failure.
uint64_t selectLinkInFSDB(EngineContext* ctx, const char* linkPath, const char* folder, const char* name,
                          const char* rawTarget, const char* resolvedTarget, int type, uint64_t* errorCount,
                          const struct stat* status, bool* visited);
// Removes a link's row for that target and date and clears its Dirs entry.
uint64_t unSelectLinkInFSDB(EngineContext* ctx, const char* linkPath, const char* folder, const char* name,
                            const char* rawTarget, const char* resolvedTarget, int type, uint64_t* errorCount,
                            const struct stat* status, bool* visited);

// Forgets the last parent folder remembered by insertFolderinFSDB (a fresh
// catalogue must not trust it).
void forgetLastParentFolder();
