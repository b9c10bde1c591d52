// The restore of one stored file version: the vault to read from, its
// ordered block list, the fetch of every block (on the restore workers)
// and the assembly into the target.
//
// A file is assembled into a temporary file beside its target and renamed
// over the target only when every block arrived, each block matched its
// name and the whole content matched the version's identity (its inodeID
// and, when the catalogue has it, its full digest). Owner, mode and time
// are set on that file before the rename. A failure leaves the target as
// it was and removes the temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restore/inquiries.h"
#include "restore/targetpath.h"
#include "storage/slots.h"
#include "vaults/keycheck.h"

struct DbHandles;
struct EngineIdentity;
struct EngineSettings;
struct RunState;

// What the restore of files reads, each from its own record: the settings
// (the time setting, the cache folder, the slots' methods), the run (what
// it decided about its vaults and their download figures) and the
// databases (the vault databases and the versions' digests); the identity
// is what the block fetch logs in with and the file decryption deciphers
// under.
struct RestoreSources {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    const RunState* run = nullptr;
    DbHandles* databases = nullptr;
};

// What the block fetch of a restore reads of its sources.
inline VaultAccess vaultAccess(const RestoreSources& sources) {
    return VaultAccess(sources.settings, sources.identity, sources.run);
}

enum FileRestoreResult {
    RESTORE_FILE_OK = 0,
    RESTORE_FILE_NO_VAULT = -1,       // no vault holds the version (or memory ran out)
    RESTORE_FILE_NO_BLOCK_LIST = -2,  // its block list could not be read
    RESTORE_FILE_FETCH_FAILED = -3,   // a block failed, or the temporary file could not be made
    RESTORE_FILE_DAMAGED = -4,        // the assembled content is not the version's
    RESTORE_FILE_DECRYPT_FAILED = -5, // the whole-file form did not decrypt
    RESTORE_FILE_WRITE_FAILED = -7,   // writing the file or putting it in place failed
    RESTORE_FILE_STOPPED = -8,        // a stop was requested
};

// The inode of an empty file: stored without blocks.
constexpr int64_t EMPTY_FILE_INODE = -2;

// One stored version and what the restored file gets.
struct RestoreVersion {
    int64_t inodeID = 0;
    int64_t sumID = 0;
    int ver = 1;           // the storage form: 1 each block encrypted on its own; 0 the whole file
                           // encrypted, then cut into blocks; others: blocks stored as they are
    int efsEncrypted = 0;  // passed to the whole-file decryption
    uint64_t bytes = 0;
    RestoredMetadata meta;
    std::string source;    // the catalogued path, for messages
    int64_t newFileGid = -1;  // the group a file made in the target's folder gets; -1 not known
};

// The vaults that hold a version's inode, in the order a restore reads
// them: the local vault (when local backup is on) and the remote slots of
// the remote-vault mask, best download figure first (ties keep the earlier
// slot; slots whose method moves no data on this platform are passed
// over). A block that fails from the first is read from the next that
// lists it.
std::vector<int> restoreVaultsInOrder(const RestoreSources& sources, int64_t inodeID);
// The first of them, or -1 when none holds the inode.
int chooseRestoreVault(const RestoreSources& sources, int64_t inodeID);

// Restores one version at the target path (its folder is taken as given,
// made when missing). fetched: the stored bytes read are added; seconds
// and vaultBit (1 << slot) may be null. 0 or a FileRestoreResult.
int restoreFile(const RestoreSources& sources, const char* target, const RestoreVersion& version,
                uint64_t* fetchedBytes, double* seconds, uint64_t* vaultBit);

// ---- Several files at once ---------------------------------------------------
// The restore command keeps several files in flight: the main thread
// prepares each (catalogue and vault databases are read there only) and
// hands its blocks to the workers; the first worker to take one of them
// makes the file's temporary file, and the worker that completes the file
// puts it in place and reports it here.

struct FinishedRestore {
    uint64_t tag = 0;  // the caller's number for the file
    int result = 0;
    uint64_t fetched = 0;
    double seconds = 0;
    uint64_t vaultBit = 0;
    // A block (or the whole-file form) that was read whole did not decipher
    // with the installed key, from one vault at least.
    bool undeciphered = false;
    // A block deciphered, but not to the block its name says (or was cut
    // short), from one vault at least.
    bool damaged = false;
};

// What the restores of a queue met in one vault, of the blocks stored
// block by block: how many deciphered to their names, and the objects that
// did not decipher, deciphered to another block or were cut short (each
// once; a remote vault's object with its bytes as read, for as many as a
// run keeps aside there).
struct VaultBlocksMet {
    uint64_t deciphered = 0;
    std::vector<JudgedObject> faulty;
};

struct RestoreQueue;
RestoreQueue* openRestoreQueue(const RestoreSources& sources);
// Starts the restore of a version into `name` inside the open folder;
// target is the full path for messages, replacing says an entry of that
// name exists (the new file is then flushed before it takes its place).
// 0 when started (its end, a temporary file that could not be made
// included, is reported through collectFinishedRestores), else the
// failure, with nothing left behind.
int queueFileRestore(RestoreQueue* queue, const SharedFolder& folder, const std::string& name,
                     const std::string& target, const RestoreVersion& version, int replacing, uint64_t tag);
// Moves the finished files into *out; with wait, first waits until at
// least one has finished (returns at once when none is in flight).
void collectFinishedRestores(RestoreQueue* queue, int wait, std::vector<FinishedRestore>* out);
size_t restoresInFlight(RestoreQueue* queue);
// Waits for every file in flight and frees the queue.
void closeRestoreQueue(RestoreQueue* queue);
// What the queue's restores met, one entry per slot (SLOT_COUNT); call
// once every file in flight is collected.
std::vector<VaultBlocksMet> vaultBlocksMet(RestoreQueue* queue);
