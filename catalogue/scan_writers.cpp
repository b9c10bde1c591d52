// The scan's catalogue writers: ScanFileList rows, Dirs rows and Links rows.
#include "catalogue/scan_writers.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "catalogue/entry_sql_int.h"
#include "catalogue/fsdb.h"
#include "catalogue/scan_int.h"
#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

const char* const SCAN_INSERT_SQL =
    "INSERT INTO ScanFileList (dir,name,fileID,dirID,vssID,bytes,date,compress,efs_encrypted,parentID,permission,"
    "mtime,uid,gid,dev,ino) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";

// The insert of the current select pass and its open transaction.
std::unique_ptr<SqlStatement> scanInsert;

// The folder entry sets in use, by the dirID of their entries. Guarded by
// scanMutex.
std::unordered_map<int64_t, FolderEntries*> liveSets;

// A set of this many names costs about a megabyte; the walk holds one per
// folder on its way down.
size_t folderEntriesLimit = 16384;

FolderEntries* liveFolderEntries(int64_t dirId) {
    auto set = liveSets.find(dirId);
    return set == liveSets.end() ? nullptr : set->second;
}

// The folder whose row was found or written last; its children need no
// parent lookup. Guarded by lastParentMutex.
std::mutex lastParentMutex;
bool lastParentKnown = false;
int64_t lastParentFolder = 0;

sqlite3* fsConnection(DbHandles* ctx) {
    return ctx ? ctx->fsDb.connection : nullptr;
}

bool parentIsRemembered(int64_t parentId) {
    std::lock_guard<std::mutex> lock(lastParentMutex);
    return lastParentKnown && lastParentFolder == parentId;
}

void rememberParent(int64_t parentId) {
    std::lock_guard<std::mutex> lock(lastParentMutex);
    lastParentKnown = true;
    lastParentFolder = parentId;
}

// The folder that holds the path's last component, with its "/":
// /a/b/ and /a/b give /a/; /a/ gives /.
std::string parentText(const std::string& path) {
    size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') end--;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return "/";
    return path.substr(0, slash + 1);
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Database and disk-image files whose writers do not always change the
// modification date: compared by content at every scan.
bool needsSimulatedDate(const char* name, bool exchange) {
    const char* dot = strrchr(name, '.');
    if (!dot || strlen(dot) < 4) return false;
    auto starts = [dot](const char* ext, size_t n) { return strncasecmp(dot, ext, n) == 0; };
    if (starts(".ldf", 4) || starts(".mdf", 4) || starts(".vhd", 4) || starts(".vfd", 4)) return true;
    if (exchange && starts(".edb", 4)) return true;
    return strlen(dot) >= 5 && starts(".vhdx", 5);
}

// The permission word of a status: owner and group (16 bits each) above
// the mode.
int64_t permissionOf(const struct stat& st) {
    uint32_t owner = ((uint32_t)st.st_uid << 16) | (uint32_t)st.st_gid;
    return (int64_t)(((uint64_t)owner << 32) | (uint64_t)(st.st_mode & 0xffff));
}

// The entry's own status: the one the walk read (through its folder, so
// at any depth), else the path's (links not followed). false when neither
// can be had.
bool statusOf(const char* path, const struct stat* given, struct stat* out) {
    if (given) {
        *out = *given;
        return true;
    }
    memset(out, 0, sizeof *out);
    return path && lstat(path, out) == 0;
}

// The owner ids as stored: NULL when they cannot be had.
SqlValue ownerValue(int64_t id) {
    return id < 0 ? SqlValue::null() : SqlValue(id);
}

int failSelect(uint64_t* errorCount, const char* path, int64_t fileID, int sc) {
    (*errorCount)++;
    logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() see above [%s] [%lld] SQL[%s] sc[%d]",
               loggedName(path).c_str(),
               (long long)fileID, SCAN_INSERT_SQL, sc);
    return 1;
}

void logBindFailure(int column, const char* path, int64_t fileID, const std::string& folder,
                    const std::string& name, const int64_t* ints) {
    static const char* const texts[] = {
        nullptr,
        nullptr,
        "ERROR - selectFileInFSDB() BIND fileID[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND dirID[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND vssID[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND bytes[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND date[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND compress[%d] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND encrypt[%d] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND parentID[%llu] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND permission[%lld] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND mtime[%lld] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND uid[%lld] [%s] [%lld] SQL[%s] sc[%d]",
        "ERROR - selectFileInFSDB() BIND gid[%lld] [%s] [%lld] SQL[%s] sc[%d]",
    };
    int sc = column + 1;
    if (column == 1)
        logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() BIND folder[%s] [%s] [%lld] SQL[%s] sc[%d]",
                   loggedName(folder).c_str(), loggedName(path).c_str(), (long long)fileID, SCAN_INSERT_SQL, sc);
    else if (column == 2)
        logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() BIND name[%s] [%s] [%lld] SQL[%s] sc[%d]",
                   loggedName(name).c_str(), loggedName(path).c_str(), (long long)fileID, SCAN_INSERT_SQL, sc);
    else if (column >= 3 && column <= 14) {
        // The integers are bound in column order from the third column on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (column == 8 || column == 9)
            logMessage(nullptr, LOG_DEBUG, texts[column - 1], (int)ints[column - 3], path, (long long)fileID,
                       SCAN_INSERT_SQL, sc);
        else
            logMessage(nullptr, LOG_DEBUG, texts[column - 1], (long long)ints[column - 3], path, (long long)fileID,
                       SCAN_INSERT_SQL, sc);
#pragma GCC diagnostic pop
    }
}

// The select pass writes the scan's list in one transaction, from its first
// file to its flush. A write of it that fails (a full disk, an I/O error,
// another writer) leaves the list without files that are there, and may
// have made SQLite end the transaction, after which every row would commit
// on its own. The merge would take the files left out for deleted, and
// the run would back up nothing while it reported success: the scan stops
// with a Fatal Error instead (the walk and the scan's driver stop at it).
int stopScanOnFailedWrite(int rc, const char* what, const char* path) {
    logMessage(path, LOG_FATAL,
               "Internal error (SQL %d) encountered when %s in fs.db; the scan stops here and nothing is backed up; %s",
               rc, what, sqlFailureText(nullptr, rc).c_str());
    return 1;
}

// True when the pass's transaction is no longer open: SQLite ended it on
// its own after a failed write.
bool scanTransactionLost(sqlite3* db) {
    return scanInsert && !transactionOpenSQL(db);
}

int flushScanInsert(const RunState* run, DbHandles* dbs) {
    if (!scanInsert) return 0;
    scanInsert.reset();
    int rc = endDBTransSQL(fsConnection(dbs));
    if (rc == SQLITE_OK) return 0;
    // A scan stopped already said why; its list is not merged anyway.
    if (!stopRequested(run)) stopScanOnFailedWrite(rc, "committing the list of scanned files", nullptr);
    return 1;
}

// A lookup that failed with an SQL code: the two Fatal Error lines.
int presenceFailure(const char* which, int code, const std::string& path, const char* sql) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string line = strFormat(which, code, path.c_str());
#pragma GCC diagnostic pop
    logMessage(nullptr, LOG_FATAL, "%s; %s", line.c_str(), sqlFailureText(nullptr, code).c_str());
    logMessage(nullptr, LOG_FATAL, "offending statement [%s]", sql);
    return 1;
}

// The link's folder identity in the Dirs tree; the visited note of a folder
// target. Shared by selectLinkInFSDB and unSelectLinkInFSDB.
bool noteLinkTarget(sqlite3* db, const char* resolvedTarget) {
    if (!resolvedTarget || !*resolvedTarget || !isDirectory(resolvedTarget)) return false;
    int64_t targetId = pathId(resolvedTarget ? resolvedTarget : "");
    bool visited;
    {
        SqlStatement row(db, SCAN_LINK_VISITED_SQL, SQL_KEEP);
        visited = row.first({targetId}) == SQLITE_ROW && row.integer(0) > 0;
    }
    if (!visited) SqlStatement(db, "INSERT INTO ScanLinkList (linkID) values (?1);", SQL_KEEP).run({targetId});
    return visited;
}

// A folder found again: its row takes the folder's mode and time as they
// are now, so that a restore gives back the latest. row: dirID, parentID,
// rowid, permission, mtime.
void refreshFolderRow(sqlite3* db, const SqlStatement& row, const struct stat& st) {
    int64_t permission = permissionOf(st), mtime = exactModifyTime(st);
    if (row.integer(3) == permission && row.integer(4) == mtime) return;
    SqlStatement(db, "UPDATE Dirs SET permission=?1, mtime=?2 WHERE rowid=?3;", SQL_KEEP)
        .run({permission, mtime, row.integer(2)});
}

// Where an entry of Dirs goes: its path and identity, the folder that
// holds it (with its "/") and that folder's identity (0 for "/"), its name.
struct EntryPlace {
    std::string path, parent, name;
    int64_t own = 0, parentId = 0;
};

EntryPlace placeOf(const std::string& path) {
    EntryPlace place;
    place.path = path;
    place.own = pathId(path);
    place.parent = parentText(path);
    place.parentId = place.parent == "/" ? 0 : pathId(place.parent);
    place.name = lastComponent(path);
    return place;
}

// Records a folder, file or link entry (see insertFolderinFSDB). A file
// entry is looked up in its folder's set (entries, may be null) when the
// set can answer.
int insertEntry(DbHandles* dbs, const EntryPlace& place, int64_t* ownId, int64_t* parentIdOut, int mode,
                const struct stat* status, FolderEntries* entries) {
    sqlite3* db = fsConnection(dbs);
    const std::string &path = place.path, &parent = place.parent, &name = place.name;
    int64_t own = place.own, parentId = place.parentId;
    bool known = parentIsRemembered(parentId);
    *ownId = 0;
    *parentIdOut = 0;
    int64_t parentFolder = parentId;

    // A file in the folder whose row was found or written last needs no
    // look-up of that folder (most files follow one of their siblings).
    if (mode == DIRS_FILE && !known) {
        const char* sql = DIRS_FOLDER_ROW_SQL;
        int rc = SqlStatement(db, sql, SQL_KEEP).first({parentId});
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return presenceFailure(
                "Internal error (SQL %d - 2v) encountered when querying for presence of path [%s] in fs.db", rc,
                path, sql);
        if (rc == SQLITE_DONE && !known && parent != "/") {
            int64_t grand = 0;
            if (insertFolderinFSDB(dbs, parent.c_str(), &parentFolder, &grand, DIRS_FOLDER) != 0) return 1;
        }
    }
    if (mode == DIRS_FILE) known = true;

    FolderEntries* set = mode == DIRS_FILE && entries ? entries->ready(db) : nullptr;
    int64_t setParent = 0;
    if (set && set->find(name, &setParent)) {
        *ownId = own;
        *parentIdOut = setParent;
        rememberParent(setParent);
        return 0;
    }
    const char* presence = mode == DIRS_FOLDER ? DIRS_FOLDER_PRESENCE_SQL
                           : mode == DIRS_FILE ? DIRS_FILE_PRESENCE_SQL
                                               : DIRS_LINK_PRESENCE_SQL;
    if (!set) {
        SqlStatement row(db, presence, SQL_KEEP);
        int rc = row.first({parentId, name});
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return presenceFailure(
                "Internal error (SQL %d - 1) encountered when querying for presence of path [%s] in fs.db", rc,
                path, presence);
        if (rc == SQLITE_ROW && row.integer(0) != 0) {
            *ownId = own;
            *parentIdOut = row.integer(1);
            if (mode == DIRS_FOLDER && status) refreshFolderRow(db, row, *status);
            rememberParent(*parentIdOut);
            return 0;
        }
    }

    if (!known && parent != "/") {
        int64_t grand = 0;
        if (insertFolderinFSDB(dbs, parent.c_str(), &parentFolder, &grand, DIRS_FOLDER) != 0) return 1;
    }
    if (parent == "/") parentFolder = 0;

    struct stat st;
    bool haveStatus = statusOf(path.c_str(), status, &st);
    int64_t permission = haveStatus ? permissionOf(st) : 0;
    int64_t mtime = haveStatus ? exactModifyTime(st) : 0;
    const char* insert = mode == DIRS_FOLDER
                             ? "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission,path,mtime) VALUES "
                               "(?,?,?,?,?,?,?,?,?);"
                             : "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission) VALUES "
                               "(?,?,?,?,?,?,?);";
    SqlStatement stmt(db, insert, SQL_KEEP);
    int sc = stmt.status() != SQLITE_OK ? 1 : 0;
    if (sc == 0) {
        if (mode == DIRS_FOLDER) {
            stmt.bind({own, parentFolder, (int64_t)0, (int64_t)0, name, (int64_t)0, permission, path, mtime});
        } else {
            int64_t fileID = mode == DIRS_FILE ? own : 0;
            int64_t linkID = mode == DIRS_LINK ? own : 0;
            stmt.bind({parentFolder, parentFolder, fileID, linkID, name, (int64_t)mode, permission});
        }
        if (stmt.failedBind()) sc = stmt.failedBind() + 1;
        else if (stmt.step() != SQLITE_DONE) sc = mode == DIRS_FOLDER ? 11 : 9;
    }
    if (sc != 0) {
        logMessage(nullptr, LOG_DEBUG, "ERROR - insertFolderinFSDB() SQL[%s] sc[%d]", insert, sc);
        return 1;
    }
    if (mode == DIRS_FILE)
        if (FolderEntries* live = liveFolderEntries(parentFolder)) live->add(name, parentFolder);
    *ownId = own;
    *parentIdOut = parentFolder;
    rememberParent(parentFolder);
    return 0;
}

}  // namespace

int64_t scanModifyDate(const struct stat& st) {
    FileTime seconds = (FileTime)st.st_mtim.tv_sec * TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
    uint64_t high = (uint64_t)seconds & 0xFFFFFFFF00000000ULL;
    return (int64_t)(high | (uint32_t)st.st_mtim.tv_nsec);
}

FileTime exactModifyTime(const struct stat& st) {
    return (FileTime)st.st_mtim.tv_sec * TICKS_PER_SECOND + st.st_mtim.tv_nsec / 100 + FILETIME_UNIX_EPOCH;
}

FolderEntries::FolderEntries(const std::string& folder) {
    std::string text = folder;
    if (text.empty() || text.back() != '/') text += '/';
    listId_ = pathId(text);
    dirId_ = text == "/" ? 0 : listId_;
}

FolderEntries::~FolderEntries() {
    if (state_ != READ) return;
    std::lock_guard<std::mutex> lock(scanMutex);
    auto set = liveSets.find(dirId_);
    if (set != liveSets.end() && set->second == this) liveSets.erase(set);
}

FolderEntries* FolderEntries::ready(sqlite3* db) {
    if (state_ == UNREAD) read(db);
    return state_ == READ ? this : state_ == SHARED ? owner_ : nullptr;
}

void FolderEntries::read(sqlite3* db) {
    if (FolderEntries* live = liveFolderEntries(dirId_)) {
        owner_ = live;
        state_ = SHARED;
        return;
    }
    // The entries of "/" carry dirID 0, which the look-up per file never
    // takes for found: they keep it.
    state_ = UNUSABLE;
    if (dirId_ == 0) return;
    SqlStatement rows(db, DIRS_FOLDER_FILES_SQL, SQL_KEEP);
    int rc = rows.first({dirId_, (int64_t)folderEntriesLimit + 1});
    size_t count = 0;
    for (; rc == SQLITE_ROW; rc = rows.step()) {
        if (++count > folderEntriesLimit) break;
        if (!rows.isNull(0)) names_.emplace(rows.text(0), rows.integer(1));
    }
    if (rc != SQLITE_DONE) {
        names_.clear();
        return;
    }
    state_ = READ;
    liveSets[dirId_] = this;
}

bool FolderEntries::find(const std::string& name, int64_t* parentId) const {
    auto entry = names_.find(name);
    if (entry == names_.end()) return false;
    *parentId = entry->second;
    return true;
}

void FolderEntries::add(const std::string& name, int64_t parentId) {
    names_.emplace(name, parentId);
}

size_t FolderEntries::limit() {
    return folderEntriesLimit;
}

void setFolderEntriesLimit(size_t entries) {
    folderEntriesLimit = entries;
}

void forgetLastParentFolder() {
    std::lock_guard<std::mutex> lock(lastParentMutex);
    lastParentKnown = false;
    lastParentFolder = 0;
}

int selectFileInFSDB(RunState* run, DbHandles* dbs, const ScannedFile& file, uint64_t* errorCount, int flush) {
    if (flush) return flushScanInsert(run, dbs);
    const char *path = file.path, *folder = file.folder, *name = file.name;
    const struct stat* status = file.status;
    uint64_t value = file.value;
    int compression = file.compression;
    FileTime scanTime = file.scanTime;
    sqlite3* db = fsConnection(dbs);
    scanProgress(run);

    struct stat own;
    if (!status) {
        if (lstat(path, &own) != 0) memset(&own, 0, sizeof own);
        status = &own;
    }
    int64_t permission = permissionOf(*status);
    int64_t uid = status->st_ino || status->st_mode ? (int64_t)status->st_uid : -1;
    int64_t gid = status->st_ino || status->st_mode ? (int64_t)status->st_gid : -1;

    std::string folderText = folder ? folder : "";
    std::string dirText = folderText;
    if (dirText.empty() || dirText.back() != '/') dirText += '/';
    int64_t fileID = pathId(path ? path : "");
    int64_t dirID = file.entries ? file.entries->listId() : pathId(dirText);
    int64_t bytes = (int64_t)status->st_size;
    int64_t date = scanModifyDate(*status);
    int64_t mtime = exactModifyTime(*status);

    int exchange = 0;
    isExchange(dbs, (int64_t)value, &exchange);
    if (needsSimulatedDate(name ? name : "", exchange != 0)) {
        date = scanTime;
        compression = 0;
        SystemTime t;
        FileTimeToSystemTime(&scanTime, &t);
        logMessage(path, LOG_SCAN,
                   "Simulating a file modify date of [%04d/%02d/%02d %02d:%02d:%02d] (%llu) for file [%s] so that a "
                   "checksum for differential will be performed since the application which generates this file "
                   "does not always change its modify date.  If no data has changed it will not be backed up "
                   "again.",
                   t.year, t.month, t.day, t.hour, t.minute, t.second, (unsigned long long)scanTime,
                   loggedName(path).c_str());
    }

    if (!scanInsert) {
        beginDBTransSQL(db);
        scanInsert = std::make_unique<SqlStatement>(db, SCAN_INSERT_SQL);
        if (scanInsert->status() != SQLITE_OK) {
            scanInsert.reset();
            logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() COMPILE [%s] [%lld] SQL[%s] sc[%d]",
                       loggedName(path).c_str(),
                       (long long)fileID, SCAN_INSERT_SQL, 1);
            return failSelect(errorCount, path, fileID, 1);
        }
    } else if (scanTransactionLost(db)) {
        // A write of the folder rows ended it since the last file.
        failSelect(errorCount, path, fileID, 13);
        return stopScanOnFailedWrite(sqlite3_errcode(db), "recording the scanned files", path);
    }

    // The walk's files come with their folder's set, which knows the
    // folder's identity: the entry's place needs no digest but the file's.
    EntryPlace place;
    if (file.entries) {
        place.path = path ? path : "";
        place.own = fileID;
        place.parent = dirText;
        place.parentId = file.entries->dirId();
        place.name = name ? name : "";
    } else {
        place = placeOf(path ? path : "");
    }
    int64_t parentID = dirID, ownID = 0;
    if (insertEntry(dbs, place, &ownID, &parentID, DIRS_FILE, status, file.entries) != 0) {
        logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() insert folder[%s] [%s] [%lld] SQL[%s] sc[%d]",
                   loggedName(folderText).c_str(), loggedName(path).c_str(), (long long)fileID, SCAN_INSERT_SQL, 2);
        parentID = dirID;
    }

    std::string nameText = name ? name : "";
    int64_t ints[] = {fileID, dirID, (int64_t)value, bytes, date, compression, 0, parentID, permission, mtime, uid, gid};
    // No device and inode when the status could not be had: the backup then
    // has nothing to compare.
    bool known = status->st_ino != 0;
    SqlValue device = known ? SqlValue((int64_t)status->st_dev) : SqlValue::null();
    SqlValue inode = known ? SqlValue((int64_t)status->st_ino) : SqlValue::null();
    scanInsert->bind({folderText, nameText, fileID, dirID, (int64_t)value, bytes, date, (int64_t)compression,
                      (int64_t)0, parentID, permission, mtime, ownerValue(uid), ownerValue(gid), device, inode});
    if (int failed = scanInsert->failedBind()) {
        logBindFailure(failed, path, fileID, folderText, nameText, ints);
        scanInsert->reset();
        return failSelect(errorCount, path, fileID, failed + 1);
    }
    int rc = scanInsert->step();
    scanInsert->reset();
    if (rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_DEBUG, "ERROR - selectFileInFSDB() finalize [%s] [%lld] SQL[%s] sc[%d]",
                   loggedName(path).c_str(),
                   (long long)fileID, SCAN_INSERT_SQL, 13);
        failSelect(errorCount, path, fileID, 13);
        return stopScanOnFailedWrite(rc, "recording the scanned files", path);
    }
    return 0;
}

int insertFolderinFSDB(DbHandles* dbs, const char* pathText, int64_t* ownId, int64_t* parentIdOut, int mode,
                       const struct stat* status) {
    return insertEntry(dbs, placeOf(pathText ? pathText : ""), ownId, parentIdOut, mode, status, nullptr);
}

int selectLinkInFSDB(const ScanRecords& scan, const ScannedLink& link, uint64_t* errorCount, bool* visited) {
    const char *linkPath = link.linkPath, *rawTarget = link.rawTarget, *resolvedTarget = link.resolvedTarget;
    const struct stat* status = link.status;
    int type = link.type;
    *visited = false;
    sqlite3* db = fsConnection(scan.dbs);
    scanProgress(scan.run);
    struct stat own;
    bool haveOwn = statusOf(linkPath, status, &own);
    int64_t permission = haveOwn ? permissionOf(own) : 0;
    int64_t linkID = pathId(linkPath ? linkPath : "");
    *visited = noteLinkTarget(db, resolvedTarget);

    int64_t date = haveOwn ? scanModifyDate(own) : 0;
    int64_t mtime = haveOwn ? exactModifyTime(own) : 0;
    std::string target = rawTarget ? rawTarget : "";
    const char* presence = scan.settings->fuzzydates ? LINKS_PRESENCE_FUZZY_SQL : LINKS_PRESENCE_SQL;
    int rc = SqlStatement(db, presence, SQL_KEEP).first({linkID, target, date, mtime});
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 2) encountered when querying for presence of folder [%s] in fs.db; %s",
                   rc, loggedName(linkPath).c_str(), sqlFailureText(db, rc).c_str());
        (*errorCount)++;
        return 1;
    }
    if (rc == SQLITE_ROW) return 0;

    int64_t ownId = 0, parentId = 0;
    if (insertFolderinFSDB(scan.dbs, linkPath, &ownId, &parentId, DIRS_LINK, haveOwn ? &own : nullptr) != 0) {
        (*errorCount)++;
        return 1;
    }
    static const char* const insert =
        "INSERT INTO Links (linkID,dirID,date,type,target,permission,backup_date,delete_date,mtime) values "
        "(?1,?2,?3,?4,?5,?6,0,0,?7);";
    rc = SqlStatement(db, insert, SQL_KEEP).run({linkID, parentId, date, (int64_t)type, target, permission, mtime});
    if (rc != SQLITE_OK) {
        (*errorCount)++;
        logMessage(nullptr, LOG_DEBUG, "ERROR [%s] [%lld] SQL[%s]", loggedName(linkPath).c_str(), (long long)linkID,
                   insert);
        return 1;
    }
    return 0;
}

int unSelectLinkInFSDB(RunState* run, DbHandles* dbs, const ScannedLink& link, uint64_t* errorCount, bool* visited) {
    const char *linkPath = link.linkPath, *rawTarget = link.rawTarget, *resolvedTarget = link.resolvedTarget;
    const struct stat* status = link.status;
    *visited = false;
    sqlite3* db = fsConnection(dbs);
    struct stat own;
    bool haveOwn = statusOf(linkPath, status, &own);
    int64_t linkID = pathId(linkPath ? linkPath : "");
    *visited = noteLinkTarget(db, resolvedTarget);
    if (linkID == 0) return 0;
    scanProgress(run);
    int64_t date = haveOwn ? scanModifyDate(own) : 0;
    std::string target = rawTarget ? rawTarget : "";
    int failed = 0;
    if (SqlStatement(db, LINKS_DELETE_SQL, SQL_KEEP).run({linkID, target, date}) != SQLITE_OK) failed = 1;
    if (SqlStatement(db, DIRS_LINK_CLEAR_SQL, SQL_KEEP).run({linkID}) != SQLITE_OK) failed++;
    *errorCount += (uint64_t)failed;
    return failed ? 1 : 0;
}
