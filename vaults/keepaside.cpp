// Objects kept aside in the vaults, and the vaults' records of them.
#include "vaults/keepaside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/beneath.h"
#include "foundation/context.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"
#include "storage/slots.h"
#include "vaults/layout.h"
#include "vaults/maintenance_int.h"
#include "vaults/workfiles.h"

namespace {

// A file of the cache folder, removed when the holder goes.
struct CacheFile {
    std::string path;
    ~CacheFile() {
        removeWorkFile(path);
    }
};

// Writes the bytes into a fresh file of the cache folder (0600). false when
// it cannot be made or written whole.
bool writeCacheFile(const EngineSettings* settings, const char* prefix, const std::vector<uint8_t>& bytes,
                    CacheFile* out) {
    if (GetTempInCache(cacheFolderNow(settings).c_str(), &out->path, prefix) != 0) {
        out->path.clear();
        return false;
    }
    FdHolder fd{open(out->path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
    return fd.fd >= 0 && writeFull(fd.fd, bytes.data(), bytes.size()) && close(fd.release()) == 0;
}

// The names and sizes in the slot's block folder, listed now. false when
// it could not be listed.
bool listBlockFolder(EngineContext* ctx, int slot, NameList* listing) {
    ProbeLogging probe;
    return vaultQuery(ctx, 0, slot, listing, blockObjectFolder(ctx, slot).c_str(), S3_TRANSFER_ATTEMPTS) == 0;
}

// The names of the records whose object is no longer in the slot's block
// folder; false when that could not be found out.
bool goneRecords(EngineContext* ctx, int slot, const std::vector<KeptAsideRow>& rows, std::vector<std::string>* gone) {
    std::string folder = blockObjectFolder(ctx, slot);
    if (slot == 0) {
        LocalVault vault = localVaultOf(ctx, ctx);
        for (const KeptAsideRow& row : rows) {
            struct stat st;
            if (local_stat(vault, (folder + "/" + row.name).c_str(), &st) == ENOENT) gone->push_back(row.name);
        }
        return true;
    }
    NameList listing;
    if (!listBlockFolder(ctx, slot, &listing)) return false;
    std::unordered_set<std::string> listed(listing.names.begin(), listing.names.end());
    for (const KeptAsideRow& row : rows)
        if (!listed.count(row.name)) gone->push_back(row.name);
    return true;
}

// The path of the object `name` in the remote slot's block folder.
// The block of a kept-aside name (its first 64 hex digits).
int64_t blockOfKeptName(const std::string& name) {
    std::string digest = hexDecode(name.substr(0, 2 * SHA256_DIGEST_SIZE));
    return digest.size() == SHA256_DIGEST_SIZE ? digestToId((const uint8_t*)digest.data()) : 0;
}

// The blocks a kept copy found without a record may be of: those the
// vault's database names, or has recorded (kept aside before, or found
// damaged and not healed). false when that could not be read.
bool blocksOfThisVault(DbHandle* db, const std::vector<KeptAsideRow>& recorded,
                       const std::vector<KeptAsideRow>& found, std::unordered_set<int64_t>* blocks) {
    std::vector<int64_t> asked;
    for (const KeptAsideRow& row : found) asked.push_back(row.blockID);
    std::vector<UnhealedDamageRow> damage;
    if (blocksNamedAmong(db, asked, blocks) != 0 || readUnhealedDamage(db, &damage) != 0) return false;
    for (const KeptAsideRow& row : recorded) blocks->insert(row.blockID);
    for (const UnhealedDamageRow& row : damage) blocks->insert(blockOfKeptName(row.object));
    return true;
}

// Kept copies in the slot's block folder that its record lacks (a run
// killed between keeping one aside and recording it) are recorded, so that
// they count towards the vault's bound. Looked for once a run, only when
// the run keeps something aside there. Only a plausible copy is taken: one
// that holds bytes, under the kept-aside name of a block of this vault
// (blocksOfThisVault). Names that anyone who can write the vault may plant
// (empty files, blocks the vault never held) would otherwise fill the bound,
// and no damage found there would be kept aside and healed again.
void adoptUnrecordedKeptAside(EngineContext* ctx, int slot) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<KeptAsideRow> rows;
    NameList listing;
    if (!db->connection || readKeptAsideRows(db, &rows) != 0 || !listBlockFolder(ctx, slot, &listing)) return;
    std::unordered_set<std::string> recorded;
    for (const KeptAsideRow& row : rows) recorded.insert(row.name);
    std::vector<KeptAsideRow> unrecorded;
    for (size_t i = 0; i < listing.names.size(); i++) {
        const std::string& name = listing.names[i];
        if (!isKeptAsideName(name) || recorded.count(name) || listing.values[i] == 0) continue;
        unrecorded.push_back({.blockID = blockOfKeptName(name), .name = name, .kept = localNowFileTime(),
                              .bytes = (int64_t)listing.values[i]});
    }
    std::unordered_set<int64_t> blocks;
    if (unrecorded.empty() || !blocksOfThisVault(db, rows, unrecorded, &blocks)) return;
    std::vector<KeptAsideRow> found;
    for (KeptAsideRow& row : unrecorded)
        if (blocks.count(row.blockID)) found.push_back(std::move(row));
    if (found.empty()) return;
    int rc = addKeptAsideRows(db, found);
    if (rc != 0) {
        logMessage(nullptr, LOG_DEBUG, "Vault %s: the %llu objects kept aside there without a record stay unrecorded: %s",
                   slotLabel(ctx, slot), (unsigned long long)found.size(), databaseFailureText(db, rc).c_str());
        return;
    }
    saveDbHandle(db);
    noteAdoptedKeptAside(ctx->keptAside.get(), slot, (int)found.size());
    logMessage(nullptr, LOG_DEBUG, "Vault %s: %llu objects kept aside there without a record are recorded now",
               slotLabel(ctx, slot), (unsigned long long)found.size());
}

// Records what the run kept aside in the slot and has not recorded yet,
// and saves the vault's database.
void recordKeptAsideIn(EngineContext* ctx, int slot) {
    std::vector<KeptAsideObject> kept = takeUnrecordedKeptAside(ctx->keptAside.get(), slot);
    if (kept.empty()) return;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<KeptAsideRow> rows;
    for (const KeptAsideObject& k : kept)
        rows.push_back({.blockID = k.blockID, .name = k.name, .kept = k.kept, .bytes = k.bytes});
    int rc = db->connection ? addKeptAsideRows(db, rows) : -1;
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Internal error (SQL %d) encountered when vault %s was to record the %llu objects this run "
                   "kept aside there; they stay in its block folder; %s",
                   rc, slotLabel(ctx, slot), (unsigned long long)rows.size(),
                   db->connection ? databaseFailureText(db, rc).c_str() : "its database is not open");
        return;
    }
    saveDbHandle(db);
}

std::string remoteObjectPath(VaultAccess access, int slot, const std::string& name) {
    return vaultKindFolder(access.settings, slot, LAYOUT_VAULT) + "/" + name;
}

// The bytes of the slot's object `name`, downloaded now. false when it
// could not be had.
bool readBack(VaultAccess access, int thread, int slot, const std::string& name, std::vector<uint8_t>* bytes) {
    return readRemoteObject(access, thread, slot, remoteObjectPath(access, slot, name).c_str(), name.c_str(), bytes);
}

// Why the object under its own name may not be taken for what the first
// read gave, read again now on a request of its own (a new file of the
// cache folder, a new request to the store); empty when the second read
// gives the same bytes. One read that changed on its way (a gateway, a
// network, this computer's memory) would otherwise have a sound original
// deleted once a copy of the changed bytes was kept aside.
std::string secondReadDisagrees(VaultAccess access, int thread, int slot, const std::string& hex,
                                const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> again;
    bool read = false;
    {
        // Its failure is the outcome's cause, not an Error of its own.
        ProbeLogging quiet;
        read = readBack(access, thread, slot, hex, &again);
    }
    if (!read) return "a second read of it, to confirm the first, failed: " + storageStatusText(lastStorageStatus());
    if (again != stored) return "a second read of it gave other bytes than the first";
    return std::string();
}

// The local vault's object read again from the disk (what the system holds
// of it in memory dropped first) and judged: empty while it is still not
// sound, else why it is not moved. The move itself keeps every byte, but the
// block's rows go with it, on the word of one read.
std::string localObjectReadSound(EngineContext* ctx, const std::string& hex) {
    BeneathFolder folder;
    std::string leaf;
    std::string digest = hexDecode(hex);
    // Anything that keeps it from being read is the move's to find and say.
    if (digest.size() != SHA256_DIGEST_SIZE ||
        local_open_folder_of(localVaultOf(ctx, ctx), blockObjectPath(ctx, 0, hex).c_str(), &folder, &leaf) != 0)
        return std::string();
    FdHolder fd{openFileBeneath(folder, leaf)};
    std::vector<uint8_t> bytes;
    if (fd.fd < 0) return std::string();
    posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
    if (!readBlockObjectFile(fd.fd, &bytes)) return std::string();
    if (judgeBlockObject({.settings = ctx, .identity = ctx}, bytes.data(), bytes.size(),
                         (const uint8_t*)digest.data()) != BLOCK_OBJECT_SOUND)
        return std::string();
    return "a second read of it from the disk found it sound";
}

// The outcome of an object a second read did not confirm: nothing kept
// aside, the object left under its name.
KeptAside unconfirmedOutcome(const std::string& cause) {
    KeptAside outcome;
    outcome.unconfirmed = true;
    outcome.error = EAGAIN;
    outcome.cause = cause;
    return outcome;
}

// A request of the keeping aside that the slot's store failed, after its
// retries: the outcome says why, and the run makes no more there.
void storeFailed(VaultAccess access, int slot, int error, const std::string& cause, KeptAside* outcome) {
    outcome->error = error;
    outcome->cause = cause;
    noteKeepAsideRequestFailed(access.run->keptAside.get(), slot, cause);
}

// Stores the bytes under the kept-aside name, reads that copy back, and
// only when it is the same bytes counts them kept.
void storeKeptCopy(VaultAccess access, int thread, int slot, const std::vector<uint8_t>& stored,
                   KeptAside* outcome) {
    CacheFile source;
    std::vector<uint8_t> back;
    if (!writeCacheFile(access.settings, "kept", stored, &source)) {
        outcome->error = errno ? errno : EIO;
        outcome->cause = "its copy could not be written in the cache folder";
    } else if (int rc = vaultUpload(access, thread, slot, source.path.c_str(),
                                    remoteObjectPath(access, slot, outcome->name).c_str(), outcome->name.c_str());
               rc != 0) {
        storeFailed(access, slot, rc, "its copy could not be stored: " + storageStatusText(lastStorageStatus()),
                    outcome);
    } else if (bool readOk = readBack(access, thread, slot, outcome->name, &back); !readOk || back != stored) {
        storeFailed(access, slot, EIO, "its copy, read back, is not what was stored", outcome);
        outcome->copyAltered = readOk;
    }
}

}  // namespace

bool readRemoteObject(VaultAccess access, int thread, int slot, const char* remotePath, const char* label,
                      std::vector<uint8_t>* bytes) {
    CacheFile copy;
    if (GetTempInCache(cacheFolderNow(access.settings).c_str(), &copy.path, "objread") != 0) {
        copy.path.clear();
        return false;
    }
    // An object the store refused as not matching its name is read all the
    // same: the caller judges it.
    if (vault_download(access, thread, slot, copy.path.c_str(), remotePath, label) != 0 &&
        !lastStorageStatus().damaged)
        return false;
    FdHolder fd{open(copy.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    return readBlockObjectFile(fd.fd, bytes);
}

void prepareKeepingAside(EngineContext* ctx, int slot) {
    KeepAsideLedger* ledger = ctx->keptAside.get();
    if (keepAsidePrepared(ledger, slot)) return;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<KeptAsideRow> rows;
    if (!db->connection || readKeptAsideRows(db, &rows) != 0) {
        // Without its record a vault is taken as full: nothing is kept
        // aside there, so nothing is written over.
        prepareKeepAside(ledger, slot, keepAsidePerVault());
        return;
    }
    // A remote vault is listed only when the record stands in the way.
    std::vector<std::string> gone;
    bool looked = (slot == 0 || (int)rows.size() >= keepAsidePerVault()) && goneRecords(ctx, slot, rows, &gone);
    if (looked && !gone.empty() && removeKeptAsideRows(db, gone) == 0) {
        logMessage(nullptr, LOG_DEBUG, "Vault %s no longer holds %llu objects kept aside there: forgotten",
                   slotLabel(ctx, slot), (unsigned long long)gone.size());
        std::unordered_set<std::string> goneNames(gone.begin(), gone.end());
        std::vector<KeptAsideRow> left;
        for (KeptAsideRow& row : rows)
            if (!goneNames.count(row.name)) left.push_back(std::move(row));
        rows.swap(left);
        saveDbHandle(db);
    }
    prepareKeepAside(ledger, slot, (int)rows.size());
}

KeptAside keepVaultObjectAside(EngineContext* ctx, int slot, const std::string& hex,
                               const std::vector<uint8_t>& stored) {
    prepareKeepingAside(ctx, slot);
    if (takeAdoptionLook(ctx->keptAside.get(), slot)) adoptUnrecordedKeptAside(ctx, slot);
    KeptAside outcome;
    if (slot == 0) {
        if (std::string sound = localObjectReadSound(ctx, hex); !sound.empty()) return unconfirmedOutcome(sound);
        outcome = keepLocalObjectAsideAt(localVaultOf(ctx, ctx), ctx, blockObjectPath(ctx, 0, hex).c_str());
        // No write follows: a listing of the folder taken before no longer
        // stands.
        if (outcome.kept) noteBlockObjectChange(0, hex.c_str());
    } else {
        outcome = keepRemoteObjectAside(VaultAccess(ctx), 0, slot, hex, stored);
    }
    // Recorded as it is made: a run killed in a loop of these leaves no
    // kept copy out of the bound's count.
    if (outcome.kept) recordKeptAsideIn(ctx, slot);
    return outcome;
}

KeptAside keepRemoteObjectAside(VaultAccess access, int thread, int slot, const std::string& hex,
                                const std::vector<uint8_t>& stored) {
    KeptAside outcome;
    std::string digest = hexDecode(hex);
    if (digest.size() != SHA256_DIGEST_SIZE) {
        outcome.error = EINVAL;
        outcome.cause = "its name is no block's";
        return outcome;
    }
    int64_t blockID = digestToId((const uint8_t*)digest.data());
    KeepAsideLedger* ledger = access.run->keptAside.get();
    if (std::string failed = keepAsideRequestFailed(ledger, slot); !failed.empty()) {
        outcome.error = EAGAIN;
        outcome.cause = "this run asks that store nothing more to keep objects aside, after an earlier request "
                        "failed: " + failed;
        return outcome;
    }
    // Before anything is stored or freed: bytes no second read gives are
    // no evidence against the original.
    if (std::string differs = secondReadDisagrees(access, thread, slot, hex, stored); !differs.empty())
        return unconfirmedOutcome(differs);
    outcome.turn = takeKeepAsideTurn(ledger, slot);
    if (outcome.turn != KEEP_ASIDE_GRANTED) return outcome;
    outcome.name = keptAsideName(hex);
    outcome.bytes = (int64_t)stored.size();
    if (outcome.name.empty()) {
        outcome.error = EAGAIN;
        outcome.cause = "no name could be drawn for its copy";
    } else {
        storeKeptCopy(access, thread, slot, stored, &outcome);
    }
    if (outcome.error != 0) {
        returnKeepAsideTurn(ledger, slot);
        return outcome;
    }
    outcome.kept = true;
    noteKeptAside(ledger, slot,
                  {.blockID = blockID, .name = outcome.name, .kept = localNowFileTime(), .bytes = outcome.bytes});
    // Its bytes are safe under the kept-aside name: the name is freed, as
    // a move frees it in the local vault, so that the sound copy that
    // follows is sent where nothing stands (a send never goes over an
    // object it has not looked at). The grant's evidence is the kept copy
    // as storeKeptCopy read it back; whatever else must agree before the
    // original goes is checked before this point.
    std::string path = remoteObjectPath(access, slot, hex);
    DeletionGrant grant = mayDeleteFromVault(access.run, slot, DELETION_KEPT_ASIDE);
    if (int rc = vault_delete(access, slot, path.c_str(), grant, thread); rc != 0) {
        std::string why = storageStatusText(lastStorageStatus());
        logMessage(nullptr, LOG_DEBUG, "%s: [%s], kept aside as [%s], stays under its name too (%d): %s",
                   slotLabel(access.settings, slot), path.c_str(), outcome.name.c_str(), rc, why.c_str());
        noteKeepAsideRequestFailed(ledger, slot, "an object kept aside could not be deleted from under its name: " + why);
    }
    return outcome;
}

void recordKeptAside(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) recordKeptAsideIn(ctx, slot);
}
