// Version order and date conditions of the restore rules.
#include "restore/versions.h"

#include <cstring>

#include "catalogue/version_order.h"
#include "restore/restore.h"

namespace {

// Only these fixed texts reach a statement, whatever column name is given.
bool byBackupDate(const char* column) {
    return column && strcmp(column, "backup_date") == 0;
}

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
