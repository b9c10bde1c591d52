// The SQL expressions that order and date the versions of a file (on Files
// or Links rows) and tell a restorable one: the restore rules, the listings
// and retention share them.
//
// The catalogue's date and backup_date keep a time in whole seconds only
// in their high 32 bits (units of 2^32 ticks, about 429 seconds); the low
// 32 bits hold the nanoseconds. The exact times (mtime, btime; 0 when not
// recorded) are used where a row has them.
#pragma once

// A version that can be restored: it has a stored identity (0 waits for
// its backup, -1 stands for none). The restore, "-history" and "-contains"
// take this one rule.
inline constexpr char RESTORABLE_VERSION_SQL[] = "inodeID!=0 AND inodeID!=-1";

// The exact time where the row records one, else the stored date.
inline constexpr char MODIFY_TIME_SQL[] = "(CASE WHEN IFNULL(mtime,0)!=0 THEN mtime ELSE date END)";
inline constexpr char BACKUP_TIME_SQL[] = "(CASE WHEN IFNULL(btime,0)!=0 THEN btime ELSE backup_date END)";

// Newest first. For ordering, a stored date counts only by its window (the
// low 32 bits cleared: -4294967296 is ~0xFFFFFFFF); the nanoseconds would
// otherwise order versions of different seconds. rowid then gives the
// order of recording. A row without an exact time was recorded before rows
// that have one, and its window start lies at or before its own time, so
// the two kinds order correctly against each other as well.
inline constexpr char MODIFY_ORDER_SQL[] =
    "(CASE WHEN IFNULL(mtime,0)!=0 THEN mtime ELSE date&-4294967296 END) DESC,rowid DESC";
inline constexpr char BACKUP_ORDER_SQL[] =
    "(CASE WHEN IFNULL(btime,0)!=0 THEN btime ELSE backup_date&-4294967296 END) DESC,rowid DESC";
