// status.db, the running record of the engine's sessions: one Session row per
// run and, keyed by its session id, the run's messages, progress, selections,
// storage totals and throughput. Always opened on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/db_handles.h"

// Opens or creates status.db with its seventeen tables, migrations and
// indexes. 0, or the SQL code of the failure (the handle is then closed).
int openStatusDB(const char* path, DbHandle* handle);
// The session indexes (failures ignored). 0, unless one cost the
// transaction it ran in (a full disk), whose code is then returned.
int createStatusDBIndexes(DbHandle* handle);
// Rebuilds status.db by dump and replay, with its own schema. 0, or the
// failed step.
int reformStatusDB(const char* path, int verbose);

// The migration of the Session table as one text, for copies of status.db
// kept elsewhere (the storage service's) that may predate its columns.
extern const char SESSION_MIGRATION_TEXT[];

// The count of sessions that started before 2021-11-23 (the older layout of
// the installation's databases); 0 when it cannot be read.
int64_t sessionsBeforeLegacyLayout(DbHandle* statusDb);

// Status statements also travel as SQL text to the provider's storage
// service. Such text is built here: sqlite3_mprintf formats, where "%q" puts
// a text value inside single quotes with its quotes doubled and "%Q" does the
// same with the quotes added ('...', or NULL for a null text). Never place a
// value between double quotes: there it may name a column.
std::string formatStatusSQL(const char* format, ...);

// The totals of a session's Backup row (restore false) or Restore row.
struct SessionTotals {
    uint64_t files = 0, bytes = 0;
};
// 1 with the totals when the session has such a row, 0 when it has none,
// or a negative SQLite code when the look-up failed.
int readSessionTotals(DbHandle* handle, int64_t sessionId, bool restore, SessionTotals* totals);

// One Message row of a session.
struct SessionMessage {
    std::string type, fileName, text;
    int64_t msdn = 0;
};
// The session's first `limit` Message rows in table order: 0, or the SQLite
// code of the failure (the rows read so far stay).
int readSessionMessages(DbHandle* handle, int64_t sessionId, size_t limit, std::vector<SessionMessage>* rows);
