// Version order and date conditions of the restore rules.
#include "restore/versions.h"

#include <cstring>

#include "restore/restore.h"

namespace {

// Only these fixed texts reach a statement, whatever column name is given.
bool byBackupDate(const char* column) {
    return column && strcmp(column, "backup_date") == 0;
}

// The exact time where the row records one, else the stored date.
const char MODIFY_TIME_SQL[] = "(CASE WHEN IFNULL(mtime,0)!=0 THEN mtime ELSE date END)";
const char BACKUP_TIME_SQL[] = "(CASE WHEN IFNULL(btime,0)!=0 THEN btime ELSE backup_date END)";

// For ordering, a stored date counts only by its window (the low 32 bits
// cleared: -4294967296 is ~0xFFFFFFFF); the nanoseconds would otherwise
// order versions of different seconds. rowid then gives the order of
// recording. A row without an exact time was recorded before rows that
// have one, and its window start lies at or before its own time, so the
// two kinds order correctly against each other as well.
const char MODIFY_ORDER_SQL[] =
    "(CASE WHEN IFNULL(mtime,0)!=0 THEN mtime ELSE date&-4294967296 END) DESC,rowid DESC";
const char BACKUP_ORDER_SQL[] =
    "(CASE WHEN IFNULL(btime,0)!=0 THEN btime ELSE backup_date&-4294967296 END) DESC,rowid DESC";

}  // namespace

std::string versionTimeSql(const char* column) {
    return byBackupDate(column) ? BACKUP_TIME_SQL : MODIFY_TIME_SQL;
}

std::string versionOrderSql(const char* column) {
    return byBackupDate(column) ? BACKUP_ORDER_SQL : MODIFY_ORDER_SQL;
}

std::string versionDateCondition(const char* column, int mode) {
    std::string t = versionTimeSql(column);
    switch (mode) {
    case RESTORE_BEFORE:
        return " AND " + t + "<?1";
    case RESTORE_SINCE:
        return " AND " + t + ">=?1";
    case RESTORE_BETWEEN:
        return " AND " + t + ">=?1 AND " + t + "<=?2";
    default:
        return "";
    }
}

FileTime versionModifyDate(FileTime date, FileTime mtime) {
    return mtime != 0 ? mtime : date;
}

FileTime versionBackupDate(FileTime backupDate, FileTime btime) {
    return btime != 0 ? btime : backupDate;
}
