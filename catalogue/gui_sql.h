// What the daemon's GUI handlers ask of the databases beyond the SQL layer:
// read-only opens of status.db and fs.db that never create a file, and the
// start-up probe of SQLite itself.
#pragma once

struct DbHandle;

// Opens an existing database file read-only into the handle (mode on
// disk), never creating it. 0, or the SQLite code (14, cannot open, when
// no file is there).
int openDbReadOnly(DbHandle* handle, const char* path);

// Opens two in-memory databases and closes them again: 0 when both opened,
// else the SQLite code of the first that did not.
int probeMemoryDatabases();
