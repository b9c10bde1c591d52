// How the versions of a catalogued file or link are ordered and compared
// by date, for the restore rules, their counts and the version listing.
//
// The catalogue's date and backup_date keep a time in whole seconds only
// in their high 32 bits (units of 2^32 ticks, about 429 seconds); the low
// 32 bits hold the nanoseconds. Within one such window the stored values
// sort by their nanoseconds alone, so they cannot order versions made
// minutes apart. Where a row records the exact modification time (mtime,
// FileTime ticks, 0 when not recorded) the modify date rules use it, and
// the exact backup time (btime) the backup date rules; otherwise versions
// in one window are ordered as they were recorded.
#pragma once

#include <string>

#include "foundation/timeutil.h"

// The SQL expression (on Files or Links) of a version's time for a date
// column: "backup_date" the backup date, anything else the modification
// date; each exact where recorded. Rule dates compare with it.
std::string versionTimeSql(const char* column);

// ORDER BY terms that put the versions of one file or link newest first
// for a date column: by time, versions that the stored dates cannot tell
// apart (equal exact times, or stored dates within one window) by the order
// they were recorded in, the last recorded first.
std::string versionOrderSql(const char* column);

// The condition of a restore mode (RestoreMode) on the version time, with
// the rule's dates as ?1 and ?2: before (<), since (>=), between (>= and
// <=, both included); empty for the other modes.
std::string versionDateCondition(const char* column, int mode);

// The modification and backup dates that a version's dated name shows: the
// exact time where recorded, else the stored date.
FileTime versionModifyDate(FileTime date, FileTime mtime);
FileTime versionBackupDate(FileTime backupDate, FileTime btime);
