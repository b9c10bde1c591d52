// "-contains", "-history", the catalogue's path style, alias files, and
// the metadata of restored files and links.
#include "restore/inquiries.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/links.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "restore/versions.h"

namespace {

// Each path's versions are listed newest first, in the order the restore
// rules see them.
std::string dumpLinksSql() {
    return "SELECT linkID,dirID,type,target,date,backup_date,delete_date FROM Links WHERE linkID!=0 "
           "ORDER BY dirID,linkID," +
           versionOrderSql("date") + ";";
}
std::string dumpFilesSql() {
    return "SELECT fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,delete_date FROM Files "
           "WHERE inodeID!=0 AND inodeID!=-1 ORDER BY dirID,fileID," +
           versionOrderSql("date") + ";";
}
// Only the versions the previous list leaves out: those cannot be restored.
std::string dumpUnrestorableSql() {
    return "SELECT fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,delete_date FROM Files "
           "WHERE inodeID=0 OR inodeID=-1 ORDER BY dirID,fileID," +
           versionOrderSql("date") + ";";
}

sqlite3* catalogue(EngineContext* ctx) {
    return ctx ? ctx->fsDb.connection : nullptr;
}

// Prepares a statement on fs.db; 0 or the SQLite code.
int prepareOnCatalogue(EngineContext* ctx, const char* sql, Statement* out) {
    sqlite3* db = catalogue(ctx);
    if (!db) return SQLITE_MISUSE;
    sqlite3_stmt* raw = nullptr;
    int rc = prepareWithRetry(db, sql, -1, &raw, nullptr);
    out->reset(raw);
    return rc;
}

void reportDumpFailure(int code) {
    logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d - 3) encountered in fs.db when dumping files", code);
}

// The Files lines of "-history": restorable versions as "File", the others
// as "Not Present". 0, or -3 when the statement failed.
int dumpFiles(EngineContext* ctx, const char* sql, const char* heading, const char* debugTitle) {
    logMessage(nullptr, LOG_DEBUG, "%s: %s", debugTitle, sql);
    Statement stmt;
    int rc = prepareOnCatalogue(ctx, sql, &stmt);
    if (rc != SQLITE_OK) {
        reportDumpFailure(rc);
        return -3;
    }
    std::string path;
    while (!stopRequested(ctx) && stepWithRetry(stmt.get()) == SQLITE_ROW) {
        sqlite3_stmt* s = stmt.get();
        int64_t fileID = sqlite3_column_int64(s, 0), dirID = sqlite3_column_int64(s, 1);
        if (getFileFullPathFSDB(ctx, &path, dirID, fileID) != 0) continue;
        std::string backup = formatCatalogueDate(sqlite3_column_int64(s, 6));
        std::string modified = formatCatalogueDate(sqlite3_column_int64(s, 5));
        std::string deleted = formatCatalogueDate(sqlite3_column_int64(s, 8));
        printf("%s, %s, \"%s\", %llu, %s, %s, %lld, \n", heading, backup.c_str(), path.c_str(),
               (unsigned long long)sqlite3_column_int64(s, 4), modified.c_str(), deleted.c_str(),
               (long long)sqlite3_column_int64(s, 2));
    }
    return 0;
}

int dumpLinks(EngineContext* ctx) {
    std::string sql = dumpLinksSql();
    logMessage(nullptr, LOG_DEBUG, "Dumping links: %s", sql.c_str());
    Statement stmt;
    int rc = prepareOnCatalogue(ctx, sql.c_str(), &stmt);
    if (rc != SQLITE_OK) {
        reportDumpFailure(rc);
        return -3;
    }
    std::string path;
    while (!stopRequested(ctx) && stepWithRetry(stmt.get()) == SQLITE_ROW) {
        sqlite3_stmt* s = stmt.get();
        if (getLinkFullPathFSDB(ctx, &path, sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 0)) != 0 ||
            path.empty())
            continue;
        std::string backup = formatCatalogueDate(sqlite3_column_int64(s, 5));
        std::string modified = formatCatalogueDate(sqlite3_column_int64(s, 4));
        std::string deleted = formatCatalogueDate(sqlite3_column_int64(s, 6));
        std::string target = columnText(s, 3);
        printf("Link, %s, \"%s\", %llu, %s, %s, %lld, \"%s\"\n", backup.c_str(), path.c_str(), 0ULL,
               modified.c_str(), deleted.c_str(), 0LL, target.c_str());
    }
    return 0;
}

// The owner a restored entry gets: the recorded ids, else the word's, else
// none (-1 leaves it as it is).
void restoredOwner(const RestoredMetadata& meta, uid_t* uid, gid_t* gid) {
    uint32_t wordUid = 0, wordGid = 0, mode = 0;
    unpackPermissionWord(meta.permission, &wordUid, &wordGid, &mode);
    *uid = meta.uid >= 0 ? (uid_t)meta.uid : meta.permission ? (uid_t)wordUid : (uid_t)-1;
    *gid = meta.gid >= 0 ? (gid_t)meta.gid : meta.permission ? (gid_t)wordGid : (gid_t)-1;
}

void restoredTimes(const RestoredMetadata& meta, struct timespec times[2]) {
    int64_t seconds = 0;
    long nanoseconds = 0;
    restoredModificationTime(meta, &seconds, &nanoseconds);
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)seconds;
    times[1].tv_nsec = nanoseconds;
}

}  // namespace

int findInBackup(EngineContext* ctx, const char* text) {
    // The text is bound, never spliced into the statement.
    Statement stmt;
    int rc = prepareOnCatalogue(
        ctx, "SELECT type, path, dirid, name from Dirs WHERE name LIKE '%' || ?1 || '%' ORDER BY type,name DESC;",
        &stmt);
    if (rc != SQLITE_OK) return -3;
    std::string needle = text ? text : "";
    sqlite3_bind_text(stmt.get(), 1, needle.c_str(), (int)needle.size(), SQLITE_TRANSIENT);

    Statement folder;
    if (prepareOnCatalogue(ctx, "SELECT path from Dirs WHERE dirID = ?1 AND type=0;", &folder) != SQLITE_OK)
        folder.reset();
    int result = 0;
    while (stepWithRetry(stmt.get()) == SQLITE_ROW) {
        if (stopRequested(ctx)) {
            result = -2;
            break;
        }
        sqlite3_stmt* s = stmt.get();
        if (sqlite3_column_int(s, 0) == 0) {
            printf("Folder(\"%s\");\n", columnText(s, 1).c_str());
            continue;
        }
        if (!folder) continue;
        sqlite3_reset(folder.get());
        sqlite3_bind_int64(folder.get(), 1, sqlite3_column_int64(s, 2));
        if (stepWithRetry(folder.get()) != SQLITE_ROW) {
            result = -2;
            break;
        }
        printf("File(\"%s%s\");\n", columnText(folder.get(), 0).c_str(), columnText(s, 3).c_str());
    }
    fflush(stdout);
    return result;
}

int restorableFiles(EngineContext* ctx) {
    logMessage(nullptr, LOG_DEBUG, "restorableFiles()");
    printf("Type, Backup-Date, Path, Bytes, Modify-Date, Modify-Date, Link-Target, InodeID\n");
    int result = dumpLinks(ctx);
    if (!stopRequested(ctx)) {
        int files = dumpFiles(ctx, dumpFilesSql().c_str(), "File", "Dumping files");
        if (files != 0) result = files;
        else if (!stopRequested(ctx)) {
            int rest =
                dumpFiles(ctx, dumpUnrestorableSql().c_str(), "\"Not Present\"", "Dumping unrestorable files");
            if (rest != 0) result = rest;
        }
    }
    fflush(stdout);
    logMessage(nullptr, LOG_DEBUG, "DUMP: dump finished");
    return result;
}

int catalogPathStyle(EngineContext* ctx) {
    Statement stmt;
    if (prepareOnCatalogue(ctx, "SELECT path FROM Dirs WHERE parentID=0;", &stmt) != SQLITE_OK) return PATH_STYLE_UNKNOWN;
    int style = PATH_STYLE_UNKNOWN;
    int rc;
    while ((rc = stepWithRetry(stmt.get())) == SQLITE_ROW) {
        const unsigned char* path = sqlite3_column_text(stmt.get(), 0);
        if (!path) continue;
        if (path[0] == '/') style = PATH_STYLE_POSIX;
        else if (path[0] == '\\') style = PATH_STYLE_WINDOWS;
    }
    return rc == SQLITE_DONE ? style : PATH_STYLE_UNKNOWN;
}

int restoreAliasFile(const char* aliasTarget, const char* restorePath, const char* restoreLocation) {
    std::string target = aliasTarget ? aliasTarget : "";
    if (!target.empty() && restoreLocation && *restoreLocation) {
        std::string candidate = std::string(restoreLocation) + target.substr(1);
        if (targetExists(candidate.c_str())) target = candidate;
    }
    return writeAliasFile(target.c_str(), restorePath ? restorePath : "");
}

std::string formatCatalogueDate(FileTime date) {
    if (date == 0) return std::string();
    SystemTime t;
    FileTimeToSystemTime(&date, &t);
    return strFormat("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void restoredModificationTime(const RestoredMetadata& meta, int64_t* seconds, long* nanoseconds) {
    if (meta.mtime != 0) {
        int64_t ticks = meta.mtime - FILETIME_UNIX_EPOCH;
        int64_t whole = ticks / TICKS_PER_SECOND, rest = ticks % TICKS_PER_SECOND;
        if (rest < 0) {
            rest += TICKS_PER_SECOND;
            whole -= 1;
        }
        *seconds = whole;
        *nanoseconds = (long)(rest * 100);
        // The modify date keeps the exact nanoseconds in its low 32 bits;
        // they refine the ticks (100 ns) when both name the same instant.
        int64_t exact = (int64_t)((uint64_t)meta.date & 0xFFFFFFFFu);
        if (exact >= *nanoseconds && exact < *nanoseconds + 100) *nanoseconds = (long)exact;
        return;
    }
    *seconds = fileTimeToTime(&meta.date);
    *nanoseconds = 0;
}

void applyRestoredFileMetadata(int fd, const RestoredMetadata& meta, int setTime) {
    uid_t uid;
    gid_t gid;
    restoredOwner(meta, &uid, &gid);
    // Owner first: a change of owner clears the set-id bits of the mode.
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored file the owner %ld:%ld (errno %d)", (long)uid,
                   (long)gid, errno);
    mode_t mode = meta.permission ? (mode_t)(meta.permission & 0777) : 0660;
    (void)!fchmod(fd, mode);
    if (setTime) {
        struct timespec times[2];
        restoredTimes(meta, times);
        (void)!futimens(fd, times);
    }
}

void applyRestoredFolderTime(int folderFd, const RestoredMetadata& meta) {
    struct timespec times[2];
    restoredTimes(meta, times);
    if (futimens(folderFd, times) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored folder its time (errno %d)", errno);
}

void applyRestoredLinkMetadata(int folderFd, const char* name, const RestoredMetadata& meta, int setTime) {
    uid_t uid;
    gid_t gid;
    restoredOwner(meta, &uid, &gid);
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchownat(folderFd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored link the owner %ld:%ld (errno %d)", (long)uid,
                   (long)gid, errno);
    if (setTime) {
        struct timespec times[2];
        restoredTimes(meta, times);
        (void)!utimensat(folderFd, name, times, AT_SYMLINK_NOFOLLOW);
    }
}
