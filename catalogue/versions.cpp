// File versions of fs.db: what a backup takes, what a restore or a listing
// reads, and the version order of the date rules.
#include "catalogue/versions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "catalogue/entry_sql_int.h"
#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/version_order.h"
#include "foundation/db_handles.h"
#include "foundation/logger.h"

namespace {

// Reads and updates the file and link versions held in fs.db through SQLite statements. A version
// rule is first turned into SQL text, a condition on the version time plus newest-first ordering;
// its dates are then bound, and walk() steps the statement, fills a fresh row through a read
// function and hands it to the caller's visit. Each read function takes columns by position, so it
// must change together with the SELECT it serves. The largest-first backup list is the exception:
// its rows are collected, given their paths and sorted in memory. A null context gives a null
// connection here.
sqlite3* fsConnection(DbHandles* ctx) {
    return ctx ? ctx->fsDb.connection : nullptr;
}

// ---- Date rules ----------------------------------------------------------------

// Only these fixed texts reach a statement, whatever column name is given.
bool byBackupDate(const char* column) {
    // Null is tested before strcmp, so a rule without a column falls back to the modification
    // time, as does any other text, including a different letter case.
    return column && strcmp(column, "backup_date") == 0;
}

std::string versionTimeSql(const char* column) {
    return byBackupDate(column) ? BACKUP_TIME_SQL : MODIFY_TIME_SQL;
}

// ORDER BY terms that put the versions of one file or link newest first.
std::string versionOrderSql(const char* column) {
    // Two rows without an exact time, stored as 5*2^32+900 and 5*2^32+100, both order as 5*2^32,
    // so the one with the larger rowid comes first.
    return byBackupDate(column) ? BACKUP_ORDER_SQL : MODIFY_ORDER_SQL;
}

// The condition of a rule's mode on the version time, with the rule's dates
// as ?1 and ?2.
std::string versionDateCondition(const char* column, VersionRuleMode mode) {
    std::string t = versionTimeSql(column);
    switch (mode) {
    case VERSIONS_LATEST:
    case VERSIONS_ALL:
        // VERSIONS_LATEST filters nothing in SQL: every version is returned, and the caller finds
        // the latest as the first row of each entry. The other conditions start with " AND ", so
        // the text must follow an existing WHERE term.
        return "";
    case VERSIONS_BEFORE:
        // Strictly less here and ">=" for VERSIONS_SINCE: a version exactly at the first date
        // belongs to the second rule and not to this one, so the two never choose the same version
        // for one date.
        return " AND " + t + "<?1";
    case VERSIONS_SINCE:
        return " AND " + t + ">=?1";
    case VERSIONS_BETWEEN:
        return " AND " + t + ">=?1 AND " + t + "<=?2";
    }
    // A number that names no rule chooses no version, never every one.
    return " AND 0";
}

// ---- Reading rows -----------------------------------------------------------------

int64_t optional(const SqlStatement& s, int column) {
    // NULL has to stay apart from 0, because 0 is a real uid and gid (root).
    return s.isNull(column) ? -1 : s.integer(column);
}

// Steps the statement through its rows, each read by `read` into a row for
// `visit`, until visit returns false. 0 or the SQL code.
template <typename Row, typename Read, typename Visit>
int walk(SqlStatement& stmt, Read read, const Visit& visit) {
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // A new Row for each step: fields the read function does not set keep their defaults
        // instead of carrying values over from the row before.
        Row row;
        read(stmt, &row);
        // A stop asked for by the visitor counts as success, so the caller cannot tell it from a
        // walk that reached the last row.
        if (!visit(row)) return 0;
    }
    return rc == SQLITE_DONE ? 0 : rc;
}

// ---- What a backup takes ----------------------------------------------------------

const char WAITING_BY_FOLDER_SQL[] =
    "SELECT fileID,dirID,bytes,compress,efs_encrypted,vssID,delete_date,rowid,inodeID,dev,ino FROM Files "
    "WHERE inodeID=0 OR force_backup!=0 ORDER BY dirID,fileID;";
// With each version's name, found in the one statement: a look-up of its
// own per file cost a statement's start and end twice over. The rows come
// in the table's order, which the merge wrote folder by folder: the
// folder's path is looked up once per run of rows in one folder, and the
// rows are put largest first in memory (SQLite's sorter spilt the rows with
// their paths to its temporary file).
const char WAITING_LARGEST_FIRST_SQL[] =
    "SELECT fileID,dirID,bytes,compress,efs_encrypted,vssID,delete_date,rowid,inodeID,dev,ino,"
    "(SELECT name FROM Dirs WHERE Dirs.dirID=Files.dirID AND Dirs.fileID=Files.fileID AND Dirs.type=1) FROM Files "
    "WHERE inodeID=0 OR force_backup!=0;";
// The column order is the one readWaitingLink expects. A row whose backup_date is NULL does not
// satisfy "=0" and is not taken.
const char WAITING_LINKS_SQL[] =
    "SELECT linkID,dirID,target,type,date,mtime FROM Links WHERE linkID!=0 AND backup_date=0 ORDER BY dirID,linkID;";

// The columns of a waiting row, into a CataloguedVersion or the pass's
// WaitingVersion.
template <class Version>
void readWaiting(const SqlStatement& s, Version* v) {
    // Both waiting SELECTs begin with the same eleven columns, so one reader serves them. The
    // twelfth, the name in the largest-first statement, is read separately by readWaitingVersions.
    v->fileID = s.integer(0);
    v->dirID = s.integer(1);
    v->bytes = s.integer(2);
    v->compress = (int)s.integer(3);
    v->efsEncrypted = (int)s.integer(4);
    v->vssID = s.integer(5);
    v->deleteDate = s.integer(6);
    v->rowid = s.integer(7);
    v->inodeID = s.integer(8);
    // A NULL ino marks a row recorded without the scanned file's identity. dev and ino are filled
    // in regardless, so they mean something only when identified is true.
    v->identified = !s.isNull(10);
    v->dev = s.integer(9);
    v->ino = s.integer(10);
}

// The folder path of the rows being read: the last folder asked for.
struct FolderPathCache {
    // While this is false, dirID and path describe nothing and must not be reused.
    bool known = false;
    int64_t dirID = 0;
    std::string path;  // empty: no folder row (or NULL dirID)
};

// The folder's path of a waiting row, as the subquery on Dirs gave it
// (NULL and a missing row alike give none). 0 or the SQL code.
int folderPathOf(SqlStatement* lookUp, const SqlStatement& row, FolderPathCache* cache) {
    bool noFolder = row.isNull(1);
    int64_t dirID = row.integer(1);
    // A folder that was looked up and not found is cached too, with an empty path, so a run of
    // rows in a missing folder costs one look-up. A NULL dirID never matches, not even a cached
    // dirID of 0.
    if (cache->known && !noFolder && cache->dirID == dirID) return 0;
    // Cleared before the look-up, so that a failing statement cannot leave the previous folder's
    // path marked as valid for the next row.
    cache->known = false;
    cache->path.clear();
    if (noFolder) return 0;
    int rc = lookUp->first({dirID});
    if (rc == SQLITE_ROW) cache->path = lookUp->text(0);
    // Reset after the text has been copied out, so the same statement can be run again for the
    // next folder.
    lookUp->reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    cache->known = true;
    cache->dirID = dirID;
    return 0;
}

// ORDER BY bytes DESC,dirID,fileID with SQL's NULLs (the smallest of all),
// ties in the table's order; at: the row's place as read.
struct LargestFirstKey {
    // NULL is kept as a flag beside the value, since the number alone would not tell NULL from a
    // stored 0.
    bool bytesKnown, dirKnown, fileKnown;
    int64_t bytes, dirID, fileID, rowid;
    size_t at;
};

LargestFirstKey largestFirstKey(const SqlStatement& s, size_t at) {
    return {!s.isNull(2), !s.isNull(1), !s.isNull(0), s.integer(2), s.integer(1), s.integer(0), s.integer(7), at};
}

// NULL is the smallest value, so it goes last for the descending bytes and first for the ascending
// dirID and fileID: sizes 500, NULL, 900 come out as 900, 500, NULL. The rowid at the end is
// unique in the table, so no two rows tie and the unstable std::sort still gives one fixed order.
bool comesFirst(const LargestFirstKey& a, const LargestFirstKey& b) {
    if (a.bytesKnown != b.bytesKnown) return a.bytesKnown;
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.dirKnown != b.dirKnown) return !a.dirKnown;
    if (a.dirID != b.dirID) return a.dirID < b.dirID;
    if (a.fileKnown != b.fileKnown) return !a.fileKnown;
    if (a.fileID != b.fileID) return a.fileID < b.fileID;
    return a.rowid < b.rowid;
}

// Puts rows[from] at place k for each k = keys[k].at, moving each row once.
void arrangeRows(std::deque<WaitingVersion>* rows, size_t from, std::vector<LargestFirstKey>* keys) {
    // Follows each cycle of the permutation with one row held aside. With rows A, B, C and at = 2,
    // 0, 1: A is held, C moves to place 0, B to place 2, then A goes into place 1, giving C, A, B.
    // The keys must be a permutation of 0 to size-1, with one row after `from` for each.
    std::deque<WaitingVersion>& r = *rows;
    std::vector<LargestFirstKey>& k = *keys;
    for (size_t start = 0; start < k.size(); start++) {
        if (k[start].at == start) continue;
        WaitingVersion held = std::move(r[from + start]);
        size_t place = start;
        while (k[place].at != start) {
            size_t source = k[place].at;
            r[from + place] = std::move(r[from + source]);
            // A settled place points at itself, which is how the outer loop knows to skip it
            // later.
            k[place].at = place;
            place = source;
        }
        r[from + place] = std::move(held);
        k[place].at = place;
    }
}

void readWaitingLink(const SqlStatement& s, CataloguedLink* l) {
    l->linkID = s.integer(0);
    l->dirID = s.integer(1);
    l->target = s.text(2);
    l->type = s.integer(3);
    l->date = s.integer(4);
    l->mtime = s.integer(5);
}

// No WHERE clause: waiting, backed-up and deleted versions are all read.
const char ALL_VERSIONS_SQL[] = "SELECT fileID,dirID,bytes FROM Files;";
const char ALL_VERSIONS_BY_FOLDER_SQL[] = "SELECT fileID,dirID,bytes FROM Files ORDER BY dirID;";

// Only these three fields are set. The inodeID of 0 that a visitor sees here is the default and
// does not mean the version waits for backup.
void readListed(const SqlStatement& s, CataloguedVersion* v) {
    v->fileID = s.integer(0);
    v->dirID = s.integer(1);
    v->bytes = s.integer(2);
}

// ---- What a restore reads ---------------------------------------------------------

std::string restoreFilesSql(const VersionRule& rule) {
    // Ordering by dirID and fileID first keeps the versions of one file next to each other; the
    // version order then puts the newest at the head of each group.
    return std::string("SELECT fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,permission,ver,uid,"
                       "gid,mtime,btime FROM Files WHERE ") +
           RESTORABLE_VERSION_SQL +
           versionDateCondition(rule.column, rule.mode) + " ORDER BY dirID,fileID," + versionOrderSql(rule.column) +
           ";";
}

// Links have no inodeID, so the restorable rule does not apply and linkID!=0 is the only fixed
// condition. Here type comes before target, unlike in the waiting links statement.
std::string restoreLinksSql(const VersionRule& rule) {
    return "SELECT linkID,dirID,type,target,date,backup_date,permission,mtime,btime FROM Links WHERE linkID!=0" +
           versionDateCondition(rule.column, rule.mode) + " ORDER BY dirID,linkID," + versionOrderSql(rule.column) +
           ";";
}

// The rule's dates, for as many of ?1 and ?2 as the statement has.
void bindRuleDates(SqlStatement* stmt, const VersionRule& rule) {
    // The count follows from the rule's mode: 0 for latest and all, 1 for before and since, 2 for
    // between. A statement without a handle counts as 0, so nothing is bound to it.
    int parameters = stmt->handle() ? sqlite3_bind_parameter_count(stmt->handle()) : 0;
    if (parameters >= 1) stmt->bindAt(1, (int64_t)rule.first);
    if (parameters >= 2) stmt->bindAt(2, (int64_t)rule.second);
}

void readRestorable(const SqlStatement& s, CataloguedVersion* v) {
    v->fileID = s.integer(0);
    v->dirID = s.integer(1);
    v->inodeID = s.integer(2);
    v->sumID = s.integer(3);
    v->bytes = s.integer(4);
    v->date = s.integer(5);
    v->backupDate = s.integer(6);
    v->efsEncrypted = (int)s.integer(7);
    // SQLite integers are signed 64-bit; the cast keeps the bit pattern of the permission value.
    v->permission = (uint64_t)s.integer(8);
    v->ver = (int)s.integer(9);
    v->uid = optional(s, 10);
    v->gid = optional(s, 11);
    v->mtime = s.integer(12);
    v->btime = s.integer(13);
}

void readRestorableLink(const SqlStatement& s, CataloguedLink* l) {
    l->linkID = s.integer(0);
    l->dirID = s.integer(1);
    l->type = s.integer(2);
    l->target = s.text(3);
    l->date = s.integer(4);
    l->backupDate = s.integer(5);
    l->permission = (uint64_t)s.integer(6);
    l->mtime = s.integer(7);
    l->btime = s.integer(8);
}

// ---- Listings ---------------------------------------------------------------------

std::string listedFilesSql(bool restorable) {
    // The two listings use one rule and its negation, so a version cannot appear in both. A NULL
    // inodeID makes both conditions NULL, and such a row would appear in neither.
    return std::string("SELECT fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,delete_date,mtime,btime "
                       "FROM Files WHERE ") +
           (restorable ? std::string(RESTORABLE_VERSION_SQL) : "NOT (" + std::string(RESTORABLE_VERSION_SQL) + ")") +
           " ORDER BY dirID,fileID," +
           versionOrderSql("date") + ";";
}

void readListedVersion(const SqlStatement& s, CataloguedVersion* v) {
    v->fileID = s.integer(0);
    v->dirID = s.integer(1);
    v->inodeID = s.integer(2);
    v->sumID = s.integer(3);
    v->bytes = s.integer(4);
    v->date = s.integer(5);
    v->backupDate = s.integer(6);
    v->efsEncrypted = (int)s.integer(7);
    v->deleteDate = s.integer(8);
    v->mtime = s.integer(9);
    v->btime = s.integer(10);
}

void readListedLink(const SqlStatement& s, CataloguedLink* l) {
    l->linkID = s.integer(0);
    l->dirID = s.integer(1);
    l->type = s.integer(2);
    l->target = s.text(3);
    l->date = s.integer(4);
    l->backupDate = s.integer(5);
    l->deleteDate = s.integer(6);
    l->mtime = s.integer(7);
    l->btime = s.integer(8);
}

}  // namespace

// ---- What a backup takes ----------------------------------------------------------

const char* waitingVersionsText(int order) {
    // Any number other than WAITING_LARGEST_FIRST gives the folder order. The largest-first text
    // has no ORDER BY, because its rows are sorted after reading.
    return order == WAITING_LARGEST_FIRST ? WAITING_LARGEST_FIRST_SQL : WAITING_BY_FOLDER_SQL;
}

const char* waitingLinksText() {
    return WAITING_LINKS_SQL;
}

namespace {

// A waiting row as the version visits take it.
CataloguedVersion cataloguedOf(const WaitingVersion& w) {
    // Fields that a waiting row does not hold, such as sumID, date and permission, keep their
    // defaults.
    CataloguedVersion v;
    v.fileID = w.fileID;
    v.dirID = w.dirID;
    v.inodeID = w.inodeID;
    v.bytes = w.bytes;
    v.vssID = w.vssID;
    v.deleteDate = w.deleteDate;
    v.rowid = w.rowid;
    v.dev = w.dev;
    v.ino = w.ino;
    v.compress = w.compress;
    v.efsEncrypted = w.efsEncrypted;
    v.identified = w.identified;
    v.path = w.path;
    return v;
}

}  // namespace

int forEachWaitingVersion(DbHandles* ctx, int order, const VersionVisit& visit) {
    if (order == WAITING_LARGEST_FIRST) {
        std::deque<WaitingVersion> rows;
        // All rows are read and sorted before the first visit, so this order holds the whole list
        // in memory. After a failure the rows read so far are still visited, and the SQL code is
        // returned at the end.
        int rc = readWaitingVersions(ctx, &rows, [] { return true; });
        for (const WaitingVersion& row : rows)
            if (!visit(cataloguedOf(row))) break;
        return rc;
    }
    // This order streams straight from the statement and leaves path empty, since readWaiting does
    // not set it.
    SqlStatement stmt(fsConnection(ctx), waitingVersionsText(order));
    return walk<CataloguedVersion>(stmt, readWaiting<CataloguedVersion>, visit);
}

int readWaitingVersions(DbHandles* ctx, std::deque<WaitingVersion>* out,
                        const std::function<bool()>& going) {
    sqlite3* db = fsConnection(ctx);
    SqlStatement stmt(db, WAITING_LARGEST_FIRST_SQL);
    SqlStatement folder(db, DIRS_FOLDER_PATH_SQL, SQL_KEEP);
    FolderPathCache cache;
    std::vector<LargestFirstKey> keys;
    // Rows already in out stay where they are; only those appended from here on are sorted.
    size_t from = out->size();
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // Asked once a row has been stepped to, so the row at hand is dropped when the answer is
        // no. rc is still SQLITE_ROW then, which the final return turns into 0.
        if (!going()) break;
        int failed = folderPathOf(&folder, stmt, &cache);
        if (failed != 0) {
            rc = failed;
            break;
        }
        // The key and the row are added together, after the look-up that can fail, so keys[i]
        // always belongs to (*out)[from + i] when arrangeRows runs.
        keys.push_back(largestFirstKey(stmt, keys.size()));
        WaitingVersion& v = out->emplace_back();
        readWaiting(stmt, &v);
        // A path is built only when both folder and name are known. They are joined with no
        // separator between them, so the stored folder path has to end with its own.
        if (!cache.path.empty() && !stmt.isNull(11)) {
            std::string name = stmt.text(11);
            if (!name.empty()) {
                v.path.reserve(cache.path.size() + name.size());
                v.path.append(cache.path).append(name);
            }
        }
    }
    // Runs after a stop or failure as well: the kept rows are then largest first among those read,
    // not necessarily the largest in the table.
    std::sort(keys.begin(), keys.end(), comesFirst);
    arrangeRows(out, from, &keys);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
}

int forEachWaitingLink(DbHandles* ctx, const LinkVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), WAITING_LINKS_SQL);
    return walk<CataloguedLink>(stmt, readWaitingLink, visit);
}

// Dates every row of the fileID with shareBytes=-1, whatever its folder. The UPDATE does not test
// delete_date, so a second call would replace the first date; the caller has to check that it is
// still 0.
int dateDeletedVersions(DbHandles* ctx, int64_t fileID, FileTime date) {
    logMessage(nullptr, LOG_DEBUG, "DELETION TRIGGER: UPDATE Files SET delete_date=%lld WHERE fileID=%lld AND shareBytes=-1;",
               (long long)date, (long long)fileID);
    int rc = SqlStatement(fsConnection(ctx), "UPDATE Files SET delete_date=?1 WHERE fileID=?2 AND shareBytes=-1;",
                          SQL_KEEP)
                 .run({(int64_t)date, fileID});
    if (rc != SQLITE_OK)
        logMessage(nullptr, LOG_DEBUG, "SQL [%d] setting the deletion date of fileID %lld; %s", rc, (long long)fileID,
                   sqlFailureText(fsConnection(ctx), rc).c_str());
    return rc;
}

int dropWaitingVersion(DbHandles* ctx, const WaitingVersion& v) {
    // A waiting row holds no backup yet and can be deleted. A row with any other inodeID already
    // stands for a stored version, so only its force_backup mark is cleared, by rowid, leaving
    // other versions of the file alone.
    SqlStatement stmt(fsConnection(ctx),
                      v.inodeID == 0 ? "DELETE FROM Files WHERE inodeID=0 AND fileID=?1 AND dirID=?2 AND bytes=?3;"
                                     : "UPDATE Files SET force_backup=0 WHERE rowid=?1;",
                      SQL_KEEP);
    // The test on inodeID must match the one that chose the text: the DELETE takes three
    // parameters, the UPDATE one.
    int rc = v.inodeID == 0 ? stmt.run({v.fileID, v.dirID, v.bytes}) : stmt.run({v.rowid});
    if (rc != SQLITE_OK) logMessage(nullptr, LOG_DEBUG, "SQL [%s]", stmt.expanded().c_str());
    return rc;
}

const char* cataloguedVersionsText(bool byFolder) {
    return byFolder ? ALL_VERSIONS_BY_FOLDER_SQL : ALL_VERSIONS_SQL;
}

// With byFolder the rows are grouped by dirID only; the order within a folder is left open.
int forEachCataloguedVersion(DbHandles* ctx, bool byFolder, const VersionVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), cataloguedVersionsText(byFolder));
    return walk<CataloguedVersion>(stmt, readListed, visit);
}

// ---- What a restore reads ---------------------------------------------------------

std::string restorableVersionsText(const VersionRule& rule) {
    return restoreFilesSql(rule);
}

std::string restorableLinksText(const VersionRule& rule) {
    return restoreLinksSql(rule);
}

int forEachRestorableVersion(DbHandles* ctx, const VersionRule& rule, const VersionVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), restoreFilesSql(rule));
    // The dates must be bound before walk takes the first step.
    bindRuleDates(&stmt, rule);
    return walk<CataloguedVersion>(stmt, readRestorable, visit);
}

int forEachRestorableLink(DbHandles* ctx, const VersionRule& rule, const LinkVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), restoreLinksSql(rule));
    bindRuleDates(&stmt, rule);
    return walk<CataloguedLink>(stmt, readRestorableLink, visit);
}

int forEachCataloguedFolder(DbHandles* ctx, bool byPath, const FolderVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), byPath ? "SELECT path,permission,mtime FROM Dirs WHERE type=0 ORDER BY path ASC;"
                                                : "SELECT path,permission,mtime FROM Dirs WHERE type=0;");
    auto read = [](const SqlStatement& s, CataloguedFolder* f) {
        f->path = s.text(0);
        f->permission = (uint64_t)s.integer(1);
        f->mtime = s.integer(2);
    };
    return walk<CataloguedFolder>(stmt, read, visit);
}

// Returns false for sumID 0, a missing connection, a missing row and a failed statement alike, and
// leaves digest untouched in those cases.
bool versionDigest(DbHandles* ctx, int64_t sumID, uint8_t digest[32]) {
    if (sumID == 0 || !fsConnection(ctx)) return false;
    SqlStatement stmt(fsConnection(ctx), "SELECT i1,i2,i3,i4 FROM Sums WHERE sumID=?1;", SQL_KEEP);
    if (stmt.first({sumID}) != SQLITE_ROW) return false;
    for (int w = 0; w < 4; w++) {
        uint64_t v = (uint64_t)stmt.integer(w);
        // Lowest byte first: an i1 of 0x0807060504030201 gives digest bytes 0 to 7 as 01, 02, up
        // to 08, and i2 continues at byte 8.
        for (int i = 0; i < 8; i++) digest[w * 8 + i] = (uint8_t)(v >> (8 * i));
    }
    return true;
}

FileTime versionModifyDate(FileTime date, FileTime mtime) {
    // The same choice as MODIFY_TIME_SQL makes, so the date shown agrees with the one the date
    // conditions compare.
    return mtime != 0 ? mtime : date;
}

FileTime versionBackupDate(FileTime backupDate, FileTime btime) {
    return btime != 0 ? btime : backupDate;
}

// ---- Listings ---------------------------------------------------------------------

std::string listedVersionsText(bool restorable) {
    return listedFilesSql(restorable);
}

// Links are not split into restorable and other ones, and there is no date condition, so links
// with a deletion date are listed as well.
std::string listedLinksText() {
    return "SELECT linkID,dirID,type,target,date,backup_date,delete_date,mtime,btime FROM Links WHERE linkID!=0 "
           "ORDER BY dirID,linkID," +
           versionOrderSql("date") + ";";
}

int forEachListedVersion(DbHandles* ctx, bool restorable, const VersionVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), listedFilesSql(restorable));
    return walk<CataloguedVersion>(stmt, readListedVersion, visit);
}

int forEachListedLink(DbHandles* ctx, const LinkVisit& visit) {
    SqlStatement stmt(fsConnection(ctx), listedLinksText());
    return walk<CataloguedLink>(stmt, readListedLink, visit);
}

// An empty text becomes the pattern "%%", which matches every name that is not NULL. Only type 1
// rows need a restorable version in Files; folders and links pass on their name alone. Within a
// type, names come in descending order.
int forEachEntryNamedLike(DbHandles* ctx, const std::string& text,
                          const std::function<bool(const NamedEntry&)>& visit) {
    // The text is bound, never spliced into the statement. A file is named
    // only when a version of it can be restored.
    static const std::string sql =
        std::string("SELECT type, path, dirid, name from Dirs WHERE name LIKE '%' || ?1 || '%' AND (type!=1 OR "
                    "EXISTS (SELECT 1 FROM Files WHERE Files.fileID=Dirs.fileID AND Files.dirID=Dirs.dirID AND ") +
        RESTORABLE_VERSION_SQL + ")) ORDER BY type,name DESC;";
    SqlStatement stmt(fsConnection(ctx), sql.c_str());
    stmt.bind({text});
    auto read = [](const SqlStatement& s, NamedEntry* e) {
        e->type = (int)s.integer(0);
        e->path = s.text(1);
        e->dirID = s.integer(2);
        e->name = s.text(3);
    };
    return walk<NamedEntry>(stmt, read, visit);
}

// A missing folder and a failed statement both give false, and path is then left as it was.
bool folderPathOf(DbHandles* ctx, int64_t dirID, std::string* path) {
    SqlStatement stmt(fsConnection(ctx), "SELECT path from Dirs WHERE dirID = ?1 AND type=0;", SQL_KEEP);
    if (stmt.first({dirID}) != SQLITE_ROW) return false;
    *path = stmt.text(0);
    return true;
}

int forEachRootFolderPath(DbHandles* ctx, const std::function<bool(const std::string&)>& visit) {
    SqlStatement stmt(fsConnection(ctx), "SELECT path FROM Dirs WHERE parentID=0;");
    int rc;
    // Stepped here rather than through walk, because a NULL path is skipped without calling visit
    // and without ending the loop.
    while ((rc = stmt.step()) == SQLITE_ROW) {
        if (stmt.isNull(0)) continue;
        if (!visit(stmt.text(0))) return 0;
    }
    return rc == SQLITE_DONE ? 0 : rc;
}
