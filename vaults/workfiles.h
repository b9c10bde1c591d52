// The run's own work files, which lie in no vault: a download or copy in
// the cache folder, the records and copies of the logs folder, the
// restore's local copies of the histories, an upgrade file fetched into the
// cache. Vault code removes those through these functions alone, and
// whatever lies in a vault through vault_delete (storage/slots.h) and the
// grant mayDeleteFromVault gives (vaults/deletion.h): the build refuses any
// other delete in vault code (cmake/check_vault_deletes.sh), so that a
// delete there is either one of these, named as such, or one the grant
// decided.
#pragma once

#include <string>

// Removes the run's own work file at the path (no vault's). 0, or the
// error number (ENOENT for one already gone).
int removeWorkFile(const std::string& path);
// Removes the run's own work folder and everything in it, never following
// a link (deleteTree of foundation/platform.h). 0, or its error.
int removeWorkFolder(const std::string& path);
