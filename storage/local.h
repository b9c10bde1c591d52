// The local-folder back end (storage method 0): the local vault and any
// folder destination. Objects are plain files; a stored object is only ever
// replaced by a complete copy (a temporary name renamed into place).
#pragma once

#include <cstdint>

struct EngineContext;
struct NameList;

// Copies a local file into the folder destination, mode 0600. keepExisting:
// an object already at the target is kept and counts as stored. 0, or 1 when the copy
// failed (an existing object is then left whole).
int local_upload(const char* localPath, const char* target, int keepExisting);
// Copies an object out of the folder destination. keepExisting: an existing
// local file is not replaced, and the call fails. 0 or 1.
int local_download(const char* localPath, const char* source, int keepExisting);
// Removes an object: 0 when it is gone, else the system error number (2 for
// one that was not there).
int local_delete(const char* path);

// Appends every entry of the folder (not its subfolders' entries) as (name,
// size in bytes, links not followed) to the list. Entries that are empty,
// end in "." or could not be used as a path name (control characters) are
// left out. 0; -1 when the folder cannot be opened or a name cannot be
// stored.
int local_query(const EngineContext* ctx, NameList* list, const char* folder);
// The same listing of the regular files alone: the status read that gives
// an entry's size also tells its kind, so a check of the objects can take
// both from the listing without reading each object's status again.
int local_query_files(NameList* list, const char* folder);
// local_query_files without its Debug lines, for a listing made on a thread
// of its own ahead of its use: *skippedNames counts the names it left out.
// local_query_log_lines writes the lines the listing would have written,
// where the listing is taken.
int local_query_files_unlogged(NameList* list, const char* folder, uint64_t* skippedNames);
void local_query_log_lines(const char* folder, uint64_t skippedNames);

// The write and read speed of the local vault folder in megabits per second
// (1 MiB through the cache folder and back). 0; -1 the test file cannot be
// made; -2 it was written short; -7 the copy into the vault failed; -8 the
// copy back failed. Every failure is a Fatal Error line; no test file is
// left behind. The slot is accepted for the callers' common form: the test
// always measures the local vault.
int local_bandwidth(const EngineContext* ctx, double* up, double* down, int slot = 0);
