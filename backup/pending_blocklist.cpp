// Stand-in for the block list until new blocks become stored block objects:
// entries and counters are kept in memory, nothing is written or sent, and
// recording succeeds without touching a database.
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "backup/blocklist.h"

BlockList* newBlockList(EngineContext* ctx, const int* runFlags, const char* name, const char* path,
                        int slotsToUse, int threadBase, int slotsToPrepare) {
    auto* list = new (std::nothrow) BlockList;
    if (!list) return nullptr;
    list->name = name ? name : "";
    list->path = path ? path : "";
    struct stat st;
    if (path && stat(path, &st) == 0) list->size = static_cast<uint64_t>(st.st_size);
    list->slotsToUse = slotsToUse;
    list->threadBase = threadBase;
    list->slotsPrepared = slotsToPrepare;
    list->ctx = ctx;
    list->runFlags = runFlags;
    return list;
}

int freeBlockList(BlockList* list) {
    delete list;
    return 0;
}

int blockList_backup(EngineContext*, const int*, BlockList* list, int duplicate, const uint8_t* digest,
                     int64_t blockID, uint64_t rollingKey, const uint8_t*, uint64_t length) {
    BlockListEntry entry;
    entry.duplicate = duplicate ? 1 : 0;
    entry.blockID = blockID;
    entry.rollingKey = rollingKey;
    entry.plainLength = length;
    if (digest) memcpy(entry.digest, digest, sizeof entry.digest);
    if (!duplicate) {
        entry.storedSize = length;  // stands for the size of the block object
        list->newStoredBytes += length;
        list->storedBytes += length;
        list->newPlainBytes += length;
    }
    list->entries.push_back(entry);
    list->entryCount++;
    return 0;
}

int waitTransferThreads(EngineContext*, BlockList*) { return 0; }

int recordFileVersion(EngineContext*, const int*, BlockList*, uint64_t, uint64_t, uint64_t) { return 0; }
