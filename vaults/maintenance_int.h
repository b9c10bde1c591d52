// Pieces shared by the files of vault maintenance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "foundation/sha256.h"
#include "storage/slots.h"
#include "vaults/deletion.h"

struct AuxiliaryMirrorRun;
struct BeneathFolder;
struct StorageStatus;
struct DbHandles;
struct EngineContext;
struct EngineSettings;
struct RunState;

// ---- The vaults maintenance works on ---------------------------------------------

// Slot 0 when local backup is on with a vault folder; slot k when it is
// enabled (listed in the remote-slot mask, flags bit 0); in both cases only
// a method that stores data here (an S3 slot not while `experimental` turns
// S3 off) and an open vault database.
bool maintainedVault(const EngineContext* ctx, int slot);
int maintainedVaultCount(const EngineContext* ctx);

// The folder of the slot's block objects and the path or name of one.
std::string blockObjectFolder(const EngineContext* ctx, int slot);
std::string blockObjectPath(const EngineContext* ctx, int slot, const std::string& hex);

// True when this key's copy kept aside beside the block's name in the
// slot's block folder holds the block (keptCopyHoldsBlock): the vault
// holds the block whatever stands under its name, so its row stays. The
// one question every path asks before it drops a block's row for what it
// found under the name (the validation, the healing of damage). *from
// (when given): the name of that copy.
bool keptCopyKeepsBlockRow(EngineContext* ctx, int slot, const uint8_t digest[SHA256_DIGEST_SIZE],
                           std::string* from = nullptr);

// The BlockId of a block object's name.
int64_t blockIdOfName(const std::string& name);
// A temporary name of the engine's own beside a block object, left by a
// crash or a kill: "<hex>.<pid>-<n>.tmp", ".<hex>.XXXXXX", or a download's
// "s3get_<n>_<m>.tmp" / "wsget_<n>_<m>.tmp".
bool isEngineTempName(const std::string& name);

// ---- Listings ------------------------------------------------------------------------

// A block object as listed. A run may keep the listing of every vault from
// one check to the next: a digest and a size, in place of a name of 64 hex
// digits, make that a fifth of the memory.
struct ListedBlock {
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint64_t bytes;
};

// The slot's block folder as listed: its block objects in the order of
// their digests (a name listed twice once, at its last size); the other
// names with their size apart.
struct VaultListing {
    std::vector<ListedBlock> blocks;
    std::vector<std::pair<std::string, uint64_t>> others;

    // The listed object of the digest, or nullptr.
    const ListedBlock* find(const uint8_t digest[SHA256_DIGEST_SIZE]) const;
};

// Lists the slot's block folder. 0; else the failure (the listing failed,
// was cut short or stopped, or cannot really be made because S3 is turned
// off): nothing may then be read from its absence.
constexpr int LISTING_NOT_MADE = -391;
int listBlockObjects(EngineContext* ctx, int slot, uint64_t expected, VaultListing* listing);

// Where a check's listing came from.
enum ListingSource {
    LISTING_MADE,         // listed now
    LISTING_TAKEN_AGAIN,  // an earlier check's, no block object changed since
    LISTING_CAUGHT_UP,    // an earlier check's, with the objects the run wrote since
};

// The slot's listing for a check. While the run keeps its listings
// (beginKeepingVaultListings), the one an earlier check made is taken again
// when none of the slot's block objects has changed since that listing
// began (storage/slots.h counts the changes), or when the only changes
// were the objects the run noted as written (noteWrittenBlockObject), which
// are then added to it; a new one is kept in turn. *source tells which. 0,
// or the failure of listBlockObjects, after which nothing is kept.
int listBlockObjectsOnce(EngineContext* ctx, int slot, uint64_t expected,
                         std::shared_ptr<const VaultListing>* listing, ListingSource* source);

// The self-healing check begins with a synchronisation of the vaults (and
// so with their validation): under the conditions of the backup pass's own
// synchronisation at its end.
bool selfHealingSynchronises(const EngineContext* ctx);

// ---- Lost contents -------------------------------------------------------------------

// After the backup pass: of the contents the self-healing check found held
// whole by no vault (the run state's contentsHeldWholeNowhere), those that
// no vault database maps whole now are lost. Each of their versions is
// named in a Warning; the lost contents go to *lost, ascending. A content
// whose missing blocks the pass stored again is whole once more and is
// none of them.
void settleLostContents(EngineContext* ctx, std::vector<int64_t>* lost);

// ---- Deletions ----------------------------------------------------------------------

// What became of one object a deletion was asked for.
struct ObjectDeletion {
    DeletionEvidence evidence = DELETION_UNREAD;
    bool deleted = false;  // the store confirmed its deletion
    bool kept = false;     // not tried: mayDeleteFromVault refused it on its evidence
    StorageStatus status;  // a deletion tried and failed: its result and cause
};
// The evidence for deleting objects[index], taken on the worker that would
// delete it (it may read the object there, with the worker's client).
using DeletionEvidenceOf = std::function<DeletionEvidence(size_t index, int worker)>;

// What reading one block object before its deletion showed.
struct ObjectReading {
    DeletionEvidence evidence = DELETION_UNREAD;
    bool absent = false;  // unread because the store said nothing stands under the name
};
// Reads the slot's object `hex` (in its block folder `folder`) whole, with
// the worker's client, and judges it against this key: the one read every
// deleting path of block objects takes as its evidence (the clean-up, and
// retention's deletion of the objects whose rows it dropped). Logs only
// Debug lines.
ObjectReading readObjectForDeletion(EngineContext* ctx, int slot, const std::string& folder, const std::string& hex,
                                    int worker);
// The clause of a Warning that counts objects left where they are: how
// many of them could not be read whole (empty when none).
std::string unreadClause(uint64_t unread);
// Forgets the slot's records of dropped blocks whose objects are gone; a
// failure leaves them (a Debug line), to be forgotten by a later run.
void forgetGoneDropRecords(EngineContext* ctx, int slot, const std::vector<int64_t>& gone);

// Deletes the slot's objects (paths as blockObjectPath gives them) on the
// synchronisation workers, each only when mayDeleteFromVault grants it on
// the evidence evidenceOf gives for it (nothing at all in a vault the run
// did not judge this key's), and calls done(index, outcome) for each, one
// call at a time, on whichever thread took it.
void deleteVaultObjects(EngineContext* ctx, int slot, const std::vector<std::string>& objects,
                        const DeletionEvidenceOf& evidenceOf,
                        const std::function<void(size_t index, const ObjectDeletion& outcome)>& done);

// ---- Deletion guard ------------------------------------------------------------------

// Deletions below this count are never refused for their share.
constexpr uint64_t GUARD_FLOOR = 16;
// The setting maxdeletepercent, or its default when not loaded.
int maxDeletePercent(const EngineSettings* settings);
// True when deleting `deleting` of `total` stays within the setting.
bool withinDeletionLimit(const EngineSettings* settings, uint64_t deleting, uint64_t total);
// The Error that a step refused its deletions for their share.
void logDeletionRefused(const EngineSettings* settings, const char* what, const char* where, uint64_t deleting,
                        uint64_t total);
// True when the slot's database may be taken at its word for deletions: it
// was not rebuilt in this run. Otherwise logs the Warning naming the step.
bool vaultDbTrusted(const EngineContext* ctx, int slot, const char* step);

// ---- Validation and clean-up ---------------------------------------------------------

// Results of validateVDB and shrinkVDB besides those of the vault checks.
constexpr int CHECK_REFUSED = -8;  // a guard refused the deletions
constexpr int CHECK_UNDELETED = -9;  // the store failed deletes: those objects stay

// Checks the slot's Blocks rows against its objects. A missing object, or
// one of another size, is first taken back from where another copy lies
// whole (takeBackBlockObjects); the rows of those nobody holds are
// dropped. *missing: the rows dropped. 0; -1 Blocks cannot be read; -2 the
// listing failed (the vault is left out of the run), a statement failed or
// the objects could not all be asked for elsewhere; -6 the local vault,
// -7 a remote one, holds none of its objects (left out of a backup run;
// otherwise filled again, the rows of what no vault holds kept); -8 too
// many rows would go; -99 stopped.
int validateVDB(EngineContext* ctx, int slot, uint64_t* missing);

// The blockIDs that any vault database of the installation names (the
// open ones and every vault<slot><method>.db file beside fs.db). False
// when one could not be read (then nothing may be cleaned).
bool collectInstallationReferences(DbHandles* databases, std::unordered_set<int64_t>* referenced);

// Reads each block object of the slot whose name no database names and
// deletes those that decipher with this key and that the slot's database
// records as dropped (this installation's own orphans); those of another
// key stay, counted in one Warning naming the vault, and those of this key
// it never recorded dropping (an older copy of the databases put back, a
// database moved away, a run killed before it recorded its rows) stay,
// counted in another. The records of objects gone (deleted, or not
// listed) are forgotten. In
// a vault the run did not find this key's nothing is read or deleted (a
// Warning says so). With them (local vault) the engine's temporary files
// left unwritten since before the run and for an hour.
// 0; -1 Blocks cannot be read; -2 the listing failed; -6, -7 nothing
// listed; -8 refused (database rebuilt, or too many objects would go); -9
// the store failed deletes (what it was to delete stays).
int shrinkVDB(EngineContext* ctx, int slot, const std::unordered_set<int64_t>& referenced, uint64_t* deleted,
              uint64_t* deletedBytes);

// ---- Block copy ----------------------------------------------------------------------

// Copies into `destination` every block object `source` lists and it does
// not, largest first, then the block lists of the contents it lacks or holds
// incomplete, each only when all its blocks are there. 0; the number of
// blocks and lists that failed; or -2 stopped, -6 recording a block failed,
// -9 recording a list failed, -10 the lists could not be read. A vault
// that fails too many transfers in a row is left out of the run, and the
// copy ends there.
int synchronizeVDB(EngineContext* ctx, int source, int destination, const char* text, int logEach);

// Takes back into the slot the objects of the blocks that it lacks or holds
// at another size than their rows say: into the local vault from the
// auxiliary mirror first, then from each other vault of the run that holds
// the object at the recorded size (a remote one by its listing). Each
// object is kept only when it arrives at the recorded size. The blockIDs
// now held as recorded go to *taken. A vault that fails too many
// transfers in a row is left out of the run. false when a vault could not
// say what it holds or give it (a listing or transfers that failed, a
// stop): what is not taken back may still be there.
bool takeBackBlockObjects(EngineContext* ctx, int slot, const std::vector<VaultBlock>& blocks,
                          std::unordered_set<int64_t>* taken);

// The number of synchronisation workers: the hardware threads (4 when
// unknown); with an enabled storage-service remote (the last in slot order)
// int(its upload figure x 0.0625) + 2; at most 32.
int syncPoolSize(const EngineContext* ctx, unsigned hardwareThreads);
// The workers of a copy between two slots (or of a clean-up of one): the
// synchronisation pool between folders, and with a slot whose measured
// throughput sizes its pools (the storage service); with another vault over
// the network, at least the requests it keeps in flight
// (REMOTE_REQUESTS_IN_FLIGHT), since those workers wait on the network, not
// on the processors. One with the setting threads = 0.
int copyWorkers(const EngineContext* ctx, int source, int destination);


// ---- Mirror --------------------------------------------------------------------------

// Copies the source tree into the mirror (files missing there, or at another
// size or modification time; links as links, never followed; never the
// engine's temporary files). 0; 2 the source is no folder; 13 it cannot be
// opened; -1 a folder cannot be read; else the error number of a folder or
// copy that failed. A file taken as it is from the vault folder `vaultRoot`
// must be one the vault may give (storage/local.h's mayTakeFromVault); any
// other is left out with its Error. An entry of another kind in the mirror
// (a file where the source has a folder, a folder where it has a file or
// link) goes only on the evidence the prune asks, a folder never; else
// the source's entry is left out, both named in one Error.
// Both are folders held open below their roots (foundation/beneath.h).
int mirrorFolder(const AuxiliaryMirrorRun& job, const BeneathFolder& vaultRoot, const BeneathFolder& source,
                 const BeneathFolder& mirror, uint64_t* counter);
// Deletes from the mirror what the reference lacks, but never a block object
// that a vault database names (read as the deletions begin) or that does
// not decipher with this key, nor an entry outside this computer's own
// folders (those stay, counted in one Warning), nothing in a run that did
// not find the local vault this key's, and nothing
// when the reference holds no block object (missing, or not the vault), the
// names cannot be read or the deletions exceed maxdeletepercent of the
// mirror's files (-2, after an Error). 0; 2, 13 as above; else the error
// number of a deletion that failed.
// A reference with no descriptor is a local vault that lacks the folder.
int pruneMirrorFolder(const AuxiliaryMirrorRun& job, const BeneathFolder& mirror, const BeneathFolder& reference,
                      uint64_t* counter);
