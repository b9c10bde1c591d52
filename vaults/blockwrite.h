// The one way a block object is written into a remote vault, whatever the
// path that writes it (the backup's send, a synchronisation's copy, the
// next backup's store of what a restore found damaged): an object stored
// under the name is never replaced before it is read and judged
// (decideOverStoredObject, storage/blockobject.h). The local vault's own
// writes judge in place (backup/transfer.cpp, vaults/vaultcopy.cpp).
//
// How a taken name is learnt is the method's (StorageMethodOps::takenName):
// - a write that refuses a taken name itself (a folder's no-replace naming,
//   S3's condition) costs nothing more: only a refusal is looked at;
// - S3's condition is tested once per vault and run where the blocks go
//   (the block folder), with an object of the engine's own sent twice; a
//   store that writes over it, does not take the condition, or fails the
//   test is named once in a Warning with its answer, is never tested
//   again that run, and is looked at as below;
// - a store that cannot refuse (the provider's storage service) has the
//   names of its block folder listed once for the caller's work (a pass, a
//   copy: ListedBlockNames), kept up to date with that work's own writes
//   there, and a block whose name the listing holds is read before
//   anything is sent; where the folder could not be listed, each block's
//   name is read first (a read that finds nothing frees it).
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include "foundation/engine_limits.h"
#include "storage/slots.h"

// The names in the block folder of each slot that the caller's work listed,
// kept up to date with its own writes there. Held for one backup pass or
// one copy between vaults: a store that cannot refuse a name is listed once
// for that work, not asked for each block.
struct ListedBlockNames {
    struct Folder {
        std::mutex mutex;  // everything below
        std::string folder;
        bool listed = false;
        bool failed = false;  // the listing failed: each name is read instead
        std::unordered_set<std::string> names;
    };
    std::array<Folder, SLOT_COUNT> slots;
};

// Takes a listing of the slot's block folder the run holds already (its
// names) as the caller's, so that the folder is not listed again.
void takeListedNames(ListedBlockNames* listed, int slot, const std::string& folder,
                     std::unordered_set<std::string> names);

struct BlockObjectWrite {
    VaultAccess access;
    int thread = 0;                  // the caller's worker (client) number: every
                                     // request of the write runs on it, the listing too
    int slot = 0;                    // a remote slot
    const char* localPath = nullptr;   // the object as a local file
    const char* remoteName = nullptr;  // its path in the slot
    const char* hexName = nullptr;     // its name: the block's 64 hex digits
    int attempts = S3_TRANSFER_ATTEMPTS;
    // The caller's listings (null: where the store cannot refuse, each
    // block's name is read first, and a read that finds nothing frees it).
    ListedBlockNames* listed = nullptr;
};

// Writes the block object. 0 when the vault holds it (written now, or the
// same block found under the name); STORAGE_NAME_TAKEN, with an Error that
// says why, when something stays under the name and the block is not
// stored there; else the back end's code (its status: lastStorageStatus).
int writeBlockObjectIntoVault(const BlockObjectWrite& w);
