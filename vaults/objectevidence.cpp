// What a deleting path reads of a block object before it asks whether the
// object may go: the clean-up of the objects no database names and
// retention's deletion of the objects whose rows it dropped read it alike.
// A name the installation's rows named is no evidence of what stands under
// it now: whoever can write the vault may have put another key's object
// there since.
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "vaults/download.h"
#include "vaults/maintenance_int.h"
#include "storage/blockobject.h"
#include "storage/slots.h"

namespace {

// The tag of these reads of a remote vault's objects (their files in the
// cache folder); the clean-up and retention never read at the same time.
constexpr uint64_t DELETION_READ_TAG = 2;

}  // namespace

ObjectReading readObjectForDeletion(EngineContext* ctx, int slot, const std::string& folder, const std::string& hex,
                                    int worker) {
    RestoreBlockRef block;
    block.slot = slot;
    block.folder = &folder;
    std::string digest = hexDecode(hex);
    memcpy(block.digest, digest.data(), sizeof block.digest);
    memcpy(block.hex, hex.c_str(), sizeof block.hex - 1);
    block.blockID = digestToId(block.digest);
    std::vector<uint8_t> stored = takeBlockBuffer();
    uint64_t fetched = 0;
    StorageStatus cause;
    int rc;
    {
        // An object that cannot be read is left, and counted: the back
        // ends' Errors of the fetch are Debug lines here.
        ProbeLogging probe;
        rc = fetchRestoreBlock(VaultAccess(ctx), worker, block, 0, DELETION_READ_TAG, &stored, &fetched, &cause);
    }
    ObjectReading reading;
    if (rc == BLOCK_OK) {
        reading.evidence = evidenceOfBlockObject(
            judgeBlockObject({.settings = ctx, .identity = ctx}, stored.data(), stored.size(), block.digest));
    } else {
        // The store said nothing stands there; any other failure is a read
        // that failed, never an absence.
        reading.absent = readFoundNothing(cause);
        logMessage(nullptr, LOG_DEBUG, "%s: block object [%s] could not be read (%s)", slotLabel(ctx, slot),
                   hex.c_str(), storageStatusText(cause).c_str());
    }
    returnBlockBuffer(std::move(stored));
    return reading;
}

void forgetGoneDropRecords(EngineContext* ctx, int slot, const std::vector<int64_t>& gone) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    if (int rc = forgetDroppedBlocks(db, gone); rc != 0)
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s]; %s", rc, "forgetDroppedBlocks",
                   databaseFailureText(db, rc).c_str());
}

std::string unreadClause(uint64_t unread) {
    return unread == 0 ? std::string()
                       : strFormat(" (%llu of them could not be read)", (unsigned long long)unread);
}
