// The vault objects behind the blocks a forced full backup matches.
//
// Deduplication takes a vault database's word that a block is stored. An
// object lost behind the database's back (deleted, or gone with a disk)
// would then never be stored again: every file that shares the block is
// recorded as backed up without it. A forced full backup is the user's way
// to have everything taken again, so it checks: the local vault by a stat
// of the object, a remote vault by one listing of its block folder, taken
// when the pass begins.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "backup/backup_int.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "storage/slots.h"

namespace {

struct ObjectCheck {
    std::mutex mutex;
    bool active = false;
    bool listed[SLOT_COUNT] = {};                 // remote vaults whose listing is known
    std::unordered_set<std::string> names[SLOT_COUNT];  // their object names
};

ObjectCheck& check() {
    static ObjectCheck state;
    return state;
}

// The names in the remote vault's block folder, or false when the listing
// failed (the vault's objects then go unchecked, which the run reports).
bool listRemoteObjects(EngineContext* ctx, int slot, std::unordered_set<std::string>* names) {
    std::string folder = remoteBlockObjectName(ctx, "");
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    NameList list;
    int rc = vaultQuery(ctx, 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "%s: the vault's block objects could not be listed (%d), so this forced backup cannot check "
                   "which of them are missing",
                   slotLabel(ctx, slot), rc);
        return false;
    }
    names->insert(list.names.begin(), list.names.end());
    return true;
}

bool localObjectMissing(const EngineContext* ctx, const std::string& hex) {
    struct stat st;
    return lstat(localBlockObjectPath(ctx, hex).c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace

void beginObjectCheck(EngineContext* ctx, const int storeSlots[SLOT_COUNT]) {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.active = forcedFullBackup != 0;
    for (int s = 0; s < SLOT_COUNT; s++) {
        c.listed[s] = false;
        c.names[s].clear();
    }
    if (!c.active) return;
    for (int s = 1; s < SLOT_COUNT; s++)
        if (storeSlots[s]) c.listed[s] = listRemoteObjects(ctx, s, &c.names[s]);
}

void endObjectCheck() {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.active = false;
    for (int s = 0; s < SLOT_COUNT; s++) {
        c.listed[s] = false;
        std::unordered_set<std::string>().swap(c.names[s]);
    }
}

bool blockObjectMissing(const EngineContext* ctx, int slot, const uint8_t digest[32]) {
    ObjectCheck& c = check();
    std::string hex = blockHexName(digest);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.active || slot < 0 || slot >= SLOT_COUNT) return false;
        if (slot != 0) return c.listed[slot] && c.names[slot].count(hex) == 0;
    }
    return localObjectMissing(ctx, hex);
}

void noteBlockObjectStored(const int flags[SLOT_COUNT], const uint8_t digest[32]) {
    ObjectCheck& c = check();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.active) return;
    std::string hex = blockHexName(digest);
    for (int s = 1; s < SLOT_COUNT; s++)
        if (flags[s] && c.listed[s]) c.names[s].insert(hex);
}
