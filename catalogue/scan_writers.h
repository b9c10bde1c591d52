// The catalogue writers of the scan: each scanned file becomes a
// ScanFileList row and a file entry in Dirs, each folder a folder row (with
// any missing parents), each link a Links row and a link entry in Dirs.
// Values are always bound; names are compared byte for byte.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/timeutil.h"

struct DbHandles;
struct RunState;
struct ScanRecords;  // catalogue/scan.h
struct sqlite3;

// Dirs row kinds, also the mode of insertFolderinFSDB.
enum DirsRowType { DIRS_FOLDER = 0, DIRS_FILE = 1, DIRS_LINK = 2 };

// The file entries fs.db holds for one folder of the walk, read in one
// statement when the walk records the folder's first file: a file found
// again then costs no look-up of its own, and a new one none either while
// the set is whole. Every file entry written for the folder while the set
// is in use joins it (a walk that comes back into the folder through a
// link shares it), so that it never goes stale. A folder with more entries
// than a set holds keeps the look-up per file. Used under scanMutex; the
// walk makes one per folder it lists.
class FolderEntries {
public:
    // folder: the folder's path with its "/".
    explicit FolderEntries(const std::string& folder);
    ~FolderEntries();
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;

    // The folder's identity in its entries' dirID (0 for "/").
    int64_t dirId() const { return dirId_; }
    // The folder's identity as ScanFileList.dirID holds it.
    int64_t listId() const { return listId_; }

    // The set in use for the folder (this one, or the one a walk further
    // up the stack made for the same folder), read at its first use.
    // Null when the folder has too many entries or the read failed.
    FolderEntries* ready(sqlite3* db);
    // The parentID of the entry with exactly this name; false when the set
    // holds none.
    bool find(const std::string& name, int64_t* parentId) const;
    // A file entry written for the folder.
    void add(const std::string& name, int64_t parentId);

    // The most entries a set holds (a folder of more is looked up per file).
    static size_t limit();
    // Tests set it through foundation/testseam.h.

private:
    void read(sqlite3* db);

    int64_t dirId_ = 0, listId_ = 0;
    enum { UNREAD, READ, UNUSABLE, SHARED } state_ = UNREAD;
    FolderEntries* owner_ = nullptr;
    std::unordered_map<std::string, int64_t> names_;
};

// One file met by the walk. value: the selection's; marker '+' selects,
// '-' deselects; status (may be null) saves a status call; entries (may be
// null) the set of the file's folder.
struct ScannedFile {
    const char* path = nullptr;
    const char* folder = nullptr;
    const char* name = nullptr;
    uint64_t value = 0;
    char marker = '+';
    int compression = 0;
    const struct stat* status = nullptr;
    FileTime scanTime = 0;
    FolderEntries* entries = nullptr;
};

// Records one scanned file. One prepared insert inside one transaction
// serves a whole select pass; the flush call (flush 1, the file unused)
// closes both. 0, or 1 after a failure of this call; every failure also
// raises *errorCount.
int selectFileInFSDB(RunState* run, DbHandles* dbs, const ScannedFile& file, uint64_t* errorCount, int flush);

// Records a folder (path ending in "/", mode DIRS_FOLDER), a file entry
// (DIRS_FILE) or a link entry (DIRS_LINK), inserting missing parent folders
// first. ownId and parentId get the identities. status (may be null: the
// path's own is taken) gives the mode and owner, and a folder's time; a
// folder found again takes them when they changed. 0, or 1 on failure.
int insertFolderinFSDB(DbHandles* dbs, const char* path, int64_t* ownId, int64_t* parentId, int mode,
                       const struct stat* status = nullptr);

// One link met by the walk. kind: LINK_SYMBOLIC or LINK_ALIAS, as the walk
// found it; type: the ScanLinkType the catalogue records. status (may be
// null: read from the path) is the link's own, as the walk read it.
struct ScannedLink {
    const char* linkPath = nullptr;
    const char* folder = nullptr;
    const char* name = nullptr;
    const char* rawTarget = nullptr;
    const char* resolvedTarget = nullptr;
    int kind = 0;
    int type = 0;
    const struct stat* status = nullptr;
};

// Records a link unless a row with the same target and date exists, and
// notes a folder target in ScanLinkList; *visited tells that this scan has
// entered the target already. 0, or 1 after a failure (which also raises
// *errorCount).
int selectLinkInFSDB(const ScanRecords& scan, const ScannedLink& link, uint64_t* errorCount, bool* visited);
// Removes a link's row for that target and date and clears its Dirs entry.
int unSelectLinkInFSDB(RunState* run, DbHandles* dbs, const ScannedLink& link, uint64_t* errorCount, bool* visited);

// Forgets the last parent folder remembered by insertFolderinFSDB (a fresh
// catalogue must not trust it).
void forgetLastParentFolder();
