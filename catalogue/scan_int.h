// Pieces shared by the scan, its catalogue writers, the merge, the filters
// and the storage report. Not for use outside catalogue/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "catalogue/scan.h"
#include "catalogue/sqldb_int.h"
#include "foundation/sha256.h"

// The identity of a path as fs.db stores it.
inline int64_t pathId(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

// The registered status writers (members may be null).
const ScanStatusHooks& scanStatusHooks();
// Null-safe calls of the hooks.
void scanStage(const RunState* run, const char* stage);
void scanTouch();
void scanProgress(RunState* run);

// Every catalogue write of the walk runs under this lock, so that the walk's
// writes never interleave with other users of the fs.db connection.
extern std::mutex scanMutex;

// Folders and files of this scan's selections that could not be reached
// (missing, or not openable): the merge must not age away what lies below
// them. Paths without a trailing "/".
void clearUnreachableSelections();
void noteUnreachableSelection(const std::string& path);

// ---- Files with more than one link, as root (scan_hardlinks.cpp) -------------------
// The kernel's protected_hardlinks rule for a link to `file` found in
// `folder` (each as opened): made by the folder's owner, and so by anyone
// else who may write the folder.
bool hardLinkMayBeRead(const struct stat& file, const struct stat& folder);
// Whether the scan, as root, may have the content of the file `found`
// (its status through the folder) read by the backup: the file is `name`
// in the open folder `folderFd` (AT_FDCWD: `name` is the whole path). A
// file refused is noted for the backup (contentRefusedByScan) and named
// in one Warning per run.
bool scanMayReadContent(int folderFd, const char* name, const std::string& path, const struct stat& found);
// The scan's start forgets what the last one refused.
void clearRefusedContents();
