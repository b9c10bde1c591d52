// The block list of one file and the hand-over of its blocks.
#include "backup/blocklist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "backup/backup_int.h"
#include "backup/transfer.h"
#include "catalogue/vaultdb.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

// A block stored before this pass: the vaults of the run whose database
// does not list it must get it now, and in a forced full backup also those
// that list it but lack its object. 0 with `missing` filled, or 1 when a
// database could not be asked.
int vaultsLackingBlock(const BackupRun& run, const BlockList* list, int64_t blockID, const uint8_t* digest,
                       int missing[SLOT_COUNT]) {
    for (int s = 0; s < SLOT_COUNT; s++) {
        missing[s] = 0;
        if (!list->storeSlots[s]) continue;
        int found = 0;
        if (isBlockInVDB(run.dbs, blockID, &found, s) != 0) return 1;
        missing[s] = !found || blockObjectMissing(s, digest) ? 1 : 0;
    }
    return 0;
}

int appendBlock(const BackupRun& run, BlockList* list, int duplicate, const uint8_t* digest, int64_t blockID,
                const uint8_t* bytes, uint64_t length, int index) {
    // A block whose send failed meanwhile fails the file here, as it would
    // have failed it where it was stored.
    int failedSend = takeFailedBlockSend(list);
    if (failedSend != 0) return failedSend;
    if (duplicate == 2) return 0;  // its own file stores it everywhere, or this file fails with it
    if (!run.state || !digest) return -1;
    int flags[SLOT_COUNT];
    memcpy(flags, list->storeSlots, sizeof flags);
    if (duplicate) {
        if (vaultsLackingBlock(run, list, blockID, digest, flags) != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Unable to find blockID [%lld] in the vault databases",
                       (long long)blockID);
            return 1;
        }
        if (!anySlot(flags)) return 0;
        logMessage(nullptr, LOG_DEBUG, "blockID [%lld] is missing from a vault of this backup; storing it there",
                   (long long)blockID);
        list->entries[(size_t)index].duplicate = 0;
    }
    if (list->slotsToUse > 0 && list->slots)
        return handBlockToSlot(run, list, flags, bytes, length, digest, index);
    return storeListBlock(run, NewBlock{.flags = flags,
                                        .bytes = bytes,
                                        .length = length,
                                        .digest = digest,
                                        .list = list,
                                        .entryIndex = index,
                                        .threadNumber = list->threadBase});
}

}  // namespace

BlockList* newBlockList(const BackupRun& run, const int* runFlags, const char* name, const char* path, int slotsToUse,
                        int threadBase, int slotsToPrepare) {
    auto* list = new (std::nothrow) BlockList;
    if (!list) return nullptr;
    list->name = name ? name : "";
    list->path = path ? path : "";
    if (list->name.size() > TEXT_LIMIT) list->name.resize(TEXT_LIMIT);
    struct stat st;
    if (path && stat(path, &st) == 0) list->size = static_cast<uint64_t>(st.st_size);
    list->runFlags = runFlags;
    blockStoreSlots(run.settings, run.state, runFlags, list->storeSlots);
    list->slotsPrepared = std::clamp(slotsToPrepare, 0, TRANSFER_SLOT_COUNT);
    list->slotsToUse = std::clamp(slotsToUse, 0, list->slotsPrepared);
    // A list that sends on transfer slots numbers them from 0.
    list->threadBase = list->slotsToUse > 0 ? 0 : threadBase;
    // Slots are made only for a list that sends on them.
    if (list->slotsToUse > 0) {
        list->slots = newTransferSlots(list->slotsPrepared);
        if (!list->slots) {
            delete list;
            return nullptr;
        }
    }
    return list;
}

void logCutFailure(const char* name, int rc) {
    if (rc == CUT_STOPPED) {
        logMessage(name, LOG_DEBUG, "Stopped while finding changes to file. src[%s]", loggedName(name).c_str());
    } else if (rc == ENOMEM) {
        logMessage(name, LOG_ERROR, "Error inserting block list. err[%d] src[%s]", rc, loggedName(name).c_str());
    } else if (rc == CUT_SIZE_CHANGED) {
        logMessage(name, LOG_ERROR, "[3] Error finding changes to file. src[%s] error[%d]", loggedName(name).c_str(),
                   rc);
    } else if (rc > 0) {
        logMessage(name, LOG_ERROR, "[2] Error finding changes to file. src[%s] error[%d]", loggedName(name).c_str(),
                   rc);
    }
    // Other codes are the block list's, logged where they arose.
}

int freeBlockList(BlockList* list) {
    if (!list) return 0;
    freeTransferSlots(list->slots, list->slotsPrepared);
    awaitBlockSends(list);  // the send workers write into the list until its sends ended
    delete list;
    return 0;
}

int blockList_backup(const BackupRun& run, const int* runFlags, BlockList* list, int duplicate, const uint8_t* digest,
                     int64_t blockID, uint64_t rollingKey, const uint8_t* bytes, uint64_t length) {
    (void)runFlags;  // the list knows its vaults
    if (!list) return -1;
    BlockListEntry entry;
    entry.duplicate = duplicate ? 1 : 0;
    entry.blockID = blockID;
    entry.rollingKey = rollingKey;
    entry.plainLength = length;
    if (digest) memcpy(entry.digest, digest, sizeof entry.digest);
    try {
        list->entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int index = static_cast<int>(list->entries.size() - 1);
    int rc = appendBlock(run, list, duplicate, digest, blockID, bytes, length, index);
    list->entryCount++;
    return rc;
}
