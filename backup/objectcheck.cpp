// The vault objects behind the blocks a forced full backup matches.
//
// Deduplication takes a vault database's word that a block is stored. An
// object lost behind the database's back (deleted, or gone with a disk)
// would then never be stored again: every file that shares the block is
// recorded as backed up without it. A forced full backup is the user's way
// to have everything taken again, so it checks: the local vault by a stat
// of the object in its block folder held open for the pass, a remote vault by one listing of its block folder, taken
// when the pass begins.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "backup/backup_int.h"
#include "foundation/beneath.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

struct ObjectCheck {
    std::mutex mutex;
    bool active = false;
    bool listed[SLOT_COUNT] = {};                 // remote vaults whose listing is known
    std::unordered_set<std::string> names[SLOT_COUNT];  // their object names
    // The local vault's block folder, held open for the pass below the
    // vault folder (no link followed); no descriptor when it cannot be.
    BeneathFolder localBlocks;
};

ObjectCheck& check() {
    static ObjectCheck state;
    return state;
}

// The names in the remote vault's block folder, or false when the listing
// failed (the vault's objects then go unchecked, which the run reports).
bool listRemoteObjects(const BackupRun& run, int slot, std::unordered_set<std::string>* names) {
    std::string folder = remoteBlockObjectName(run.settings, "");
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    NameList list;
    int rc = vaultQuery(vaultAccess(run), 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "%s: the vault's block objects could not be listed (%d), so this forced backup cannot check "
                   "which of them are missing; %s",
                   slotLabel(run.settings, slot), rc,
                   vaultCauseText(run.settings, slot, lastStorageStatus()).c_str());
        return false;
    }
    names->insert(list.names.begin(), list.names.end());
    return true;
}

// The block folder of the local vault opened below its folder, or no
// descriptor.
void holdLocalBlockFolder(const BackupRun& run, BeneathFolder* folder) {
    folder->close();
    LocalVault vault = localVaultOf(run.settings, run.state);
    std::string relative;
    BeneathFolder rootFolder;
    if (!pathBeneathRoot(vault.root, folderOf(localBlockObjectPath(run.settings, "x")), &relative) ||
        openLocalVaultRoot(vault, &rootFolder) != 0)
        return;
    openFolderBeneath(rootFolder, relative, folder);
}

// A folder that could not be opened holds no object.
bool localObjectMissing(int folderFd, const std::string& hex) {
    struct stat st;
    return folderFd < 0 || fstatat(folderFd, hex.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace

void beginObjectCheck(const BackupRun& run, const int storeSlots[SLOT_COUNT]) {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.active = forcedFullBackup != 0;
    for (int s = 0; s < SLOT_COUNT; s++) {
        c.listed[s] = false;
        c.names[s].clear();
    }
    c.localBlocks.close();
    if (!c.active) return;
    if (storeSlots[0]) holdLocalBlockFolder(run, &c.localBlocks);
    for (int s = 1; s < SLOT_COUNT; s++)
        if (storeSlots[s]) c.listed[s] = listRemoteObjects(run, s, &c.names[s]);
}

void endObjectCheck() {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.active = false;
    c.localBlocks.close();
    for (int s = 0; s < SLOT_COUNT; s++) {
        c.listed[s] = false;
        std::unordered_set<std::string>().swap(c.names[s]);
    }
}

bool blockObjectMissing(int slot, const uint8_t digest[32]) {
    ObjectCheck& c = check();
    std::string hex = blockHexName(digest);
    int folderFd;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.active || slot < 0 || slot >= SLOT_COUNT) return false;
        if (slot != 0) return c.listed[slot] && c.names[slot].count(hex) == 0;
        // Held from the pass's begin to its end, after every lookup.
        folderFd = c.localBlocks.fd;
    }
    return localObjectMissing(folderFd, hex);
}

void noteBlockObjectStored(const int flags[SLOT_COUNT], const uint8_t digest[32]) {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.active) return;
    std::string hex = blockHexName(digest);
    for (int s = 1; s < SLOT_COUNT; s++)
        if (flags[s] && c.listed[s]) c.names[s].insert(hex);
}
