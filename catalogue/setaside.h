// A vault database set aside: when a vault's contents seem gone for good,
// the user renames its database to "<database>.away" in the same folder.
// The next backup starts the vault afresh under the old name; the file set
// aside keeps the history the vault held, which its objects bring back if
// the vault comes back after all (a disk that was only away): a run takes
// back the rows whose objects it finds there again (vaults/setaside.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/vaultdb.h"
#include "foundation/db_handles.h"

// "<database>.away": the name the step for a vault lost for good gives its
// database.
std::string setAsideVaultDatabasePath(const std::string& database);
// Whether the name (no folder) is one of the installation's vault database
// files: "vault<SS><MM>.db" or one set aside, "vault<SS><MM>.db.away". The
// clean-up reads every such file: none may lose an object another names.
bool isVaultDatabaseFileName(const std::string& name);
// Whether a regular file (not a link) stands at the path.
bool setAsideDatabaseExists(const std::string& path);

// Calls `row` for each Blocks row of the file set aside (read only, not
// through a link), as forEachStoredBlock does. 0 or an SQL code.
int forEachSetAsideBlock(const std::string& path, StoredBlockRow row, void* arg);

// What a take-back did: the block rows and the contents (block lists) taken
// back, and what the set-aside file still names that the current database
// lacks.
struct SetAsideTakeBack {
    uint64_t blocks = 0, contents = 0;
    uint64_t blocksLeft = 0, contentsLeft = 0;
};
// Takes into the current database, in one transaction, the Blocks rows of
// the file set aside whose blockIDs are `present` (their objects are in the
// vault again), and the block list of each content whose blocks the current
// database then lists every one of. A row the current database has already
// stays as it is (a content it lists keeps its own list). 0 or an SQL code
// (then nothing was taken).
int takeBackSetAsideRows(DbHandle* current, const std::string& setAside, const std::vector<int64_t>& present,
                         SetAsideTakeBack* result);
