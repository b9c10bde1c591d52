// Vault validation and clean-up: a vault's Blocks rows against its actual
// objects, in both directions. Validation drops the rows of objects that
// are missing or of another size (so that the next synchronisation or backup
// stores them again); clean-up reads the objects no database names and
// deletes those that decipher with this key and whose rows this
// installation recorded dropping (vaults/deletion.h, and the record of
// dropped names in catalogue/maintenance_sql.h).
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/progress_texts.h"
#include "catalogue/setaside.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "catalogue/datetexts.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "vaults/download.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

constexpr uint64_t LISTING_BYTES_PER_ROW = 97;  // progress of a listing counts this per expected block

using ull = unsigned long long;

// The pause that closes a validation's and a clean-up's walk of the rows;
// the work that follows it is done meanwhile.
constexpr int64_t CHECK_PAUSE_US = 1001000;

CheckPauseWork offeredWork;  // the main thread's: offered and taken by it alone

// The pause that closes a check: what was offered first (it may build
// what the check's own work then reads), then the check's own work, which
// is little unless the check found damage.
void checkPause(const std::function<void()>& own) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(CHECK_PAUSE_US);
    pauseDoing(CHECK_PAUSE_US, [&] {
        if (offeredWork) offeredWork(end);
        own();
    });
}

// A Blocks row whose object is not as the row says.
struct BadBlock {
    VaultBlock block;
    bool present = false;  // there, at another size
    uint64_t actual = 0;
};

// The slot's listing, made now or kept from an earlier check of the run.
int listOnce(EngineContext* ctx, int slot, uint64_t rows, std::shared_ptr<const VaultListing>* listing) {
    ListingSource source = LISTING_MADE;
    int rc = listBlockObjectsOnce(ctx, slot, rows, listing, &source);
    if (source == LISTING_TAKEN_AGAIN)
        logMessage(nullptr, LOG_DEBUG, "%s: no block object changed since the last listing in this run, taking it again",
                   slotLabel(ctx, slot));
    else if (source == LISTING_CAUGHT_UP)
        logMessage(nullptr, LOG_DEBUG,
                   "%s: the block objects this run wrote are the only change since the last listing in this run, "
                   "taking it again with them",
                   slotLabel(ctx, slot));
    return rc;
}

// Lists the slot's block folder for a check, with its progress rows and
// stage lines. validating: the validation's texts, else the clean-up's. A
// listing the run kept is taken in place of a new one behind the same rows
// and lines.
int listForCheck(EngineContext* ctx, int slot, uint64_t rows, bool validating,
                 std::shared_ptr<const VaultListing>* listing) {
    const char* label = slotLabel(ctx, slot);
    std::string folder = blockObjectFolder(ctx, slot);
    std::string text = strFormat(validating ? "Validating [%s] %llu blocks" : "Cleaning up [%s] %llu blocks", label,
                                 (ull)rows);
    int rc;
    if (slot == 0) {
        status_sync_start(ctx, 0, (int64_t)rows, 0, (int64_t)(rows * LISTING_BYTES_PER_ROW), text.c_str());
        logMessage(nullptr, LOG_DEBUG, "querying contents of [%s] in local vault", folder.c_str());
        rc = listOnce(ctx, slot, rows, listing);
        logMessage(nullptr, LOG_DEBUG, "finished querying contents of [%s] in local vault", folder.c_str());
    } else {
        std::string stage = strFormat(validating ? "Querying [%s] %llu blocks" : "Querying [%s] - expecting %llu blocks",
                                      label, (ull)rows);
        {
            // Three rows with nothing done between them: one commit.
            StatusRowsTogether together;
            status_sync_start(ctx, 0, (int64_t)rows, 0, 1, "querying server (please wait)");
            status_session_stage(ctx, stage.c_str(), 0);
            status_sync_start(ctx, 0, (int64_t)rows, 0, (int64_t)(rows * LISTING_BYTES_PER_ROW), text.c_str());
        }
        logMessage(nullptr, LOG_SYNC, "%s", stage.c_str());
        logMessage(nullptr, LOG_DEBUG, "querying contents of [%s] in remote vault", folder.c_str());
        rc = listOnce(ctx, slot, rows, listing);
        logMessage(nullptr, LOG_DEBUG, "finished querying contents of [%s] in remote vault", folder.c_str());
    }
    status_session_stage(ctx, text.c_str(), 0);
    logMessage(nullptr, LOG_SYNC, "%s", text.c_str());
    return rc;
}

// The Fatal Error of a clean-up of a vault that lists nothing though its
// database names blocks: -6 for the local vault, -7 for a remote one.
int nothingListed(EngineContext* ctx, int slot, uint64_t rows) {
    if (slot == 0) {
        logMessage(nullptr, LOG_FATAL,
                   "Please contact technical support as no local blocks found in vault, during rigorous sync, but "
                   "expecting %llu blocks",
                   (ull)rows);
        return -6;
    }
    logMessage(nullptr, LOG_FATAL,
               "Please contact technical support as no blocks found in [%s], during cleanup, but expecting %llu "
               "blocks",
               slotLabel(ctx, slot), (ull)rows);
    return -7;
}

// Why the slot's listing failed ("; vault Cloud: ..."), where a storage
// operation gave its result; empty where the listing was not made (the
// line that said why is in the log already).
std::string listingCause(EngineContext* ctx, int slot, int rc) {
    StorageStatus status = lastStorageStatus();
    if (rc == LISTING_NOT_MADE || status.result != rc) return std::string();
    return "; " + vaultCauseText(ctx, slot, status);
}

// A vault whose listing failed (after its retries) cannot be used: it is
// left out of the run, and the others go on. -2.
int listingFailed(EngineContext* ctx, int slot, int rc) {
    const char* label = slotLabel(ctx, slot);
    logMessage(nullptr, LOG_ERROR, "Server side problem %d encountered in %s so proceeding without validating this vault",
               rc, label);
    logMessage(nullptr, LOG_ERROR, "Leaving vault %s out of this run: its block objects could not be listed%s", label,
               listingCause(ctx, slot, rc).c_str());
    leaveVaultOut(ctx, slot, true);
    return -2;
}

// A vault that holds none of the objects its database names (an unmounted
// disk's empty mount point, a wiped store) is left out of a backup run,
// which goes on into the others: nothing is deleted on its word. -6 for the
// local vault, -7 for a remote one.
int leaveOutEmptyVault(EngineContext* ctx, int slot, uint64_t rows) {
    logMessage(nullptr, LOG_ERROR,
               "Leaving vault %s out of this run: it holds none of the %llu blocks its database names [%s] (a disk "
               "that is not mounted, or a store that was emptied?). %s",
               slotLabel(ctx, slot), (ull)rows, blockObjectFolder(ctx, slot).c_str(),
               emptyVaultStepsText(ctx, slot, false).c_str());
    leaveVaultOut(ctx, slot, true);
    return slot == 0 ? -6 : -7;
}

// Checks the object of one row against the vault's listing. The local
// vault's listing read each object's status (size and kind) as it was made:
// taken from there, no object's status is read again, and a listing kept
// from an earlier check of the run answers for the objects until a block
// object of the vault is written or deleted (one lost behind the engine's
// back in between is seen by the next run).
bool objectAsListed(EngineContext* ctx, int slot, const VaultBlock& b, const VaultListing& listing, BadBlock* bad) {
    bad->block = b;
    const ListedBlock* found = listing.find(b.digest);
    if (!found) {
        if (slot == 0) {
            std::string hex = digestToHex(b.digest);
            logMessage(nullptr, LOG_DEBUG, "Integrity ERROR local block [%s] not present at [%s]", hex.c_str(),
                       blockObjectPath(ctx, 0, hex).c_str());
        }
        return false;
    }
    if ((int64_t)found->bytes == b.bytes) return true;
    if (slot == 0)
        logMessage(nullptr, LOG_DEBUG, "Integrity ERROR local block [%s] of wrong size (expected:%llu != actual:%llu)",
                   digestToHex(b.digest).c_str(), (ull)b.bytes, (ull)found->bytes);
    bad->present = true;
    bad->actual = found->bytes;
    return false;
}

// The Warning for each file that used a block whose row goes.
void reportAffectedFiles(EngineContext* ctx, int slot, const BadBlock& bad, uint64_t listed) {
    const VaultBlock& b = bad.block;
    std::string hex = digestToHex(b.digest);
    const char* label = slotLabel(ctx, slot);
    std::vector<int64_t> inodes;
    if (inodesOfBlock(&ctx->vaultDb[(size_t)slot], b.blockID, &inodes) != 0) {
        if (slot == 0)
            logMessage(nullptr, LOG_WARNING,
                       "Could not find matching block [%s] in local vault DB, removing reference so syncronization or "
                       "next backup can try and recover it (C; inodeID: N/A, blockID:%lld, nElements:%llu)",
                       hex.c_str(), (long long)b.blockID, (ull)listed);
        else
            logMessage(nullptr, LOG_WARNING,
                       "Could not find block [%s] in remote vault [%s], removing reference so syncronization or next "
                       "backup can try and recover it (C; inodeID: N/A, blockID:%lld, nElements:%llu)",
                       hex.c_str(), label, (long long)b.blockID, (ull)listed);
        return;
    }
    for (int64_t inode : inodes) {
        std::vector<CatalogueVersion> versions;
        versionsOfInode(&ctx->fsDb, inode, &versions);
        bool named = false;
        for (const CatalogueVersion& v : versions) {
            std::string path;
            if (getFileFullPathFSDB(ctx, &path, v.dirID, v.fileID) != 0 || path.empty()) continue;
            named = true;
            std::string backedUp = formatVersionDate(v.backupDate, v.btime);
            std::string modified = formatVersionDate(v.date, v.mtime);
            if (slot == 0 && !bad.present)
                logMessage(path.c_str(), LOG_WARNING,
                           "Could not find block [%s] in local vault (affected file [%s] backed up on [%s] and "
                           "modified on [%s]), removing reference so syncronization or next backup can try and recover "
                           "it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
                           hex.c_str(), loggedName(path).c_str(), backedUp.c_str(), modified.c_str(), (long long)inode,
                           (long long)b.blockID, (ull)listed);
            else if (slot == 0)
                logMessage(path.c_str(), LOG_WARNING,
                           "Corrupted block [%s] found of wrong size (%llu != %llu) in local vault (affected file [%s] "
                           "backed up on [%s] and modified on [%s]), removing reference so syncronization or next "
                           "backup can try and recover it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
                           hex.c_str(), (ull)b.bytes, (ull)bad.actual, loggedName(path).c_str(), backedUp.c_str(),
                           modified.c_str(),
                           (long long)inode, (long long)b.blockID, (ull)listed);
            else if (!bad.present)
                logMessage(path.c_str(), LOG_WARNING,
                           "Could not find block [%s] in remote vault [%s] (affected file [%s]), removing reference so "
                           "syncronization or next backup can try and recover it (A; inodeID: %lld, blockID:%lld, "
                           "nElements:%llu)",
                           hex.c_str(), label, loggedName(path).c_str(), (long long)inode, (long long)b.blockID,
                           (ull)listed);
            else
                logMessage(path.c_str(), LOG_WARNING,
                           "Corrupted block [%s] found of wrong size (%llu != %llu) in remote vault [%s] (affected "
                           "file [%s]), removing reference so syncronization or next backup can try and recover it (A; "
                           "inodeID: %lld, blockID:%lld, nElements:%llu)",
                           hex.c_str(), (ull)b.bytes, (ull)bad.actual, label, loggedName(path).c_str(),
                           (long long)inode,
                           (long long)b.blockID, (ull)listed);
        }
        if (named) continue;
        if (slot == 0)
            logMessage(nullptr, LOG_WARNING,
                       "Could not find block [%s] in local vault(%d), removing reference so syncronization or next "
                       "backup can try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
                       hex.c_str(), 1, (long long)inode, (long long)b.blockID, (ull)listed);
        else
            logMessage(nullptr, LOG_WARNING,
                       "Could not find block [%s] in remote vault(%d) [%s], removing reference so syncronization or "
                       "next backup can try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
                       hex.c_str(), 1, label, (long long)inode, (long long)b.blockID, (ull)listed);
    }
}

// The database files of the installation's vaults beside fs.db:
// "vault<SS><MM>.db", and those set aside ("vault<SS><MM>.db.away").
std::vector<std::string> vaultDatabaseFiles(const DbHandles* databases) {
    std::vector<std::string> files;
    std::string path = databases->fsDb.path;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (isVaultDatabaseFileName(name)) files.push_back(folder + "/" + name);
    }
    closedir(dir);
    return files;
}

// How long an engine's temporary file beside the objects must have been
// left unwritten before a clean-up takes it for a left-over: the write of
// one block object takes seconds, so no write of any installation sharing
// the vault still holds one that has lain so long.
constexpr double TEMPORARY_QUIET_US = 3600e6;

// A temporary file of the engine left beside the objects by a run that
// ended before this one began (this installation runs one engine at a
// time), and left unwritten long enough that no run of another
// installation sharing the vault can still be writing it.
bool staleEngineTemp(EngineContext* ctx, const std::string& name) {
    if (!isEngineTempName(name)) return false;
    struct stat st;
    std::string path = blockObjectPath(ctx, 0, name);
    if (local_stat(localVaultOf(ctx, ctx), path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    double modified = (double)st.st_mtim.tv_sec * 1e6 + (double)st.st_mtim.tv_nsec / 1e3;
    double now = (double)clockMicroseconds();
    return modified < getStartMicroseconds() && modified < now - TEMPORARY_QUIET_US;
}

// The engine's temporary files beside the objects that runs which ended
// left behind.
void removeStaleTemporaries(EngineContext* ctx, const VaultListing& listing) {
    for (const auto& entry : listing.others) {
        if (stopRequested(ctx) || !staleEngineTemp(ctx, entry.first)) continue;
        std::string path = blockObjectPath(ctx, 0, entry.first);
        if (!mayDeleteFromVault(ctx, 0, DELETION_OWN_NAME)) {
            logMessage(nullptr, LOG_DEBUG, "Left-over temporary file [%s] stays: the run did not find vault %s to be "
                       "this key's", path.c_str(), slotLabel(ctx, 0));
            continue;
        }
        int rc = vault_delete(ctx, 0, path.c_str(), mayDeleteFromVault(ctx, 0, DELETION_OWN_NAME));
        logMessage(nullptr, LOG_DEBUG, "Removed left-over temporary file [%s] (%d)", path.c_str(), rc);
    }
}

// A clean-up's Warning for the objects no database of this installation
// names that it left where they are: the vault, and how many of them could
// not be read whole.
#define CLEANUP_LEFT_TEXT                                                                                          \
    "%llu block objects that no database of this installation names do not decipher with its encryption key and " \
    "were left in vault %s%s: they may be another installation's (an older copy put back, or a vault shared), "  \
    "and a clean-up deletes only this installation's own. Nothing is lost; remove them yourself once you know "   \
    "they are no one's."
// A clean-up's Warning for the objects of this key that no database of
// this installation names and that it never recorded dropping: the vault.
#define CLEANUP_UNRECORDED_TEXT                                                                                    \
    "%llu block objects of this encryption key that no database of this installation names were left in vault "  \
    "%s: this installation never recorded dropping them, so an older copy of its databases put back, or a "       \
    "database moved away, may still need them (or a run was killed before it recorded their rows). Nothing is "   \
    "lost; put the newest copy of the installation's databases back where there is one, and remove them yourself " \
    "only once you know no version needs them."
// A clean-up of a vault whose owner the run could not settle.
#define CLEANUP_OWNER_UNSETTLED_TEXT                                                                              \
    "Cleanup deleted nothing from vault %s: this run did not find it to be this encryption key's vault (see the " \
    "encryption key check above), so the %llu block objects that no database of this installation names stay "  \
    "there until a run does"

// What a clean-up's sweep of the objects no database names came to.
struct OrphanSweep {
    uint64_t judged = 0;
    uint64_t deleted = 0, deletedBytes = 0;
    uint64_t left = 0;          // read, and not this key's: they stay
    uint64_t unread = 0;        // of those left, the ones that could not be read whole
    uint64_t unrecorded = 0;    // this key's, and never recorded as dropped: they stay
    uint64_t undeleted = 0;     // whose deletes the store failed (or was not asked after one failed)
    std::vector<int64_t> gone;  // blocks whose objects are gone: their records of a drop go too
};

// The names of the blocks the slot's database records as dropped whose
// objects the listing shows. The records of those it does not list are
// forgotten: their objects are gone. A record that cannot be read is no
// evidence: then nothing is taken for dropped.
std::unordered_set<std::string> droppedAndListed(EngineContext* ctx, int slot, const VaultListing& listing) {
    std::unordered_set<std::string> names;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<DroppedBlock> dropped;
    if (int rc = readDroppedBlocks(db, &dropped); rc != 0) {
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s]; %s", rc, "readDroppedBlocks",
                   databaseFailureText(db, rc).c_str());
        return names;
    }
    std::vector<int64_t> gone;
    for (const DroppedBlock& b : dropped) {
        if (listing.find(b.digest))
            names.insert(digestToHex(b.digest));
        else
            gone.push_back(b.blockID);
    }
    forgetGoneDropRecords(ctx, slot, gone);
    return names;
}

// Reads each object no database of the installation names and deletes
// those that decipher with this key and that this installation recorded
// dropping (`dropped`): its own orphans. Anything else stays where it is:
// an object of this key it never recorded dropping may be the newer
// history of a database that is not here.
OrphanSweep deleteOwnOrphans(EngineContext* ctx, int slot, const std::vector<std::pair<std::string, uint64_t>>& doomed,
                             const std::unordered_set<std::string>& dropped) {
    OrphanSweep sweep;
    std::string folder = blockObjectFolder(ctx, slot);
    std::vector<std::string> paths;
    paths.reserve(doomed.size());
    for (const auto& entry : doomed) paths.push_back(blockObjectPath(ctx, slot, entry.first));
    uint64_t every = doomed.size() / 100 + 1;
    // Written by the worker that reads objects[i], read by the same task.
    std::vector<uint8_t> unrecorded(doomed.size(), 0), absent(doomed.size(), 0);
    auto evidenceOf = [&](size_t i, int worker) {
        ObjectReading reading = readObjectForDeletion(ctx, slot, folder, doomed[i].first, worker);
        absent[i] = reading.absent;
        if (reading.evidence == DELETION_DECIPHERS && !dropped.count(doomed[i].first)) {
            unrecorded[i] = 1;
            return DELETION_NOT_SHOWN_OWN;
        }
        return reading.evidence;
    };
    deleteVaultObjects(ctx, slot, paths, evidenceOf, [&](size_t i, const ObjectDeletion& outcome) {
        sweep.judged++;
        if (sweep.judged % every == 0)
            logMessage(nullptr, LOG_DEBUG, "Deleting block %llu of %llu: DB(%d)    block[%s]", (ull)sweep.judged,
                       (ull)doomed.size(), slot, doomed[i].first.c_str());
        status_sync_progress(ctx, (int64_t)sweep.judged, 0);
        if (outcome.kept && absent[i]) {
            sweep.gone.push_back(blockIdOfName(doomed[i].first));
        } else if (outcome.kept && unrecorded[i]) {
            sweep.unrecorded++;
        } else if (outcome.kept) {
            sweep.left++;
            if (outcome.evidence == DELETION_UNREAD) sweep.unread++;
        } else if (!outcome.deleted) {
            sweep.undeleted++;
            logMessage(nullptr, LOG_DEBUG, "%s: could not delete [%s] (%d): %s", slotLabel(ctx, slot),
                       doomed[i].first.c_str(), outcome.status.result, storageStatusText(outcome.status).c_str());
        } else {
            sweep.deleted++;
            sweep.deletedBytes += doomed[i].second;
            sweep.gone.push_back(blockIdOfName(doomed[i].first));
        }
    });
    return sweep;
}

// True when the vault holds not one of the objects its rows name: every
// row is bad and none of their objects is there at any size.
bool holdsNone(const std::vector<BadBlock>& bad, uint64_t rows) {
    if (bad.size() != rows) return false;
    for (const BadBlock& b : bad)
        if (b.present) return false;
    return true;
}

// Takes back what another vault (or, for the local vault, the auxiliary
// mirror) holds as recorded; what is left in *bad is held by none. false
// when some vault could not be asked (then the rest may be there).
bool takeBack(EngineContext* ctx, int slot, std::vector<BadBlock>* bad) {
    std::vector<VaultBlock> blocks;
    for (const BadBlock& b : *bad) blocks.push_back(b.block);
    std::unordered_set<int64_t> taken;
    bool whole = takeBackBlockObjects(ctx, slot, blocks, &taken);
    if (taken.empty()) return whole;
    logMessage(nullptr, LOG_WARNING,
               "%s: %llu of its %llu missing or damaged block objects were taken back from the other vaults or the "
               "auxiliary mirror",
               slotLabel(ctx, slot), (ull)taken.size(), (ull)bad->size());
    std::vector<BadBlock> left;
    for (const BadBlock& b : *bad)
        if (!taken.count(b.block.blockID)) left.push_back(b);
    bad->swap(left);
    return whole;
}

// What becomes of the blocks whose objects are missing or damaged: each is
// first taken back from where another copy lies whole; the rows of those
// that nobody holds are dropped (so that a backup stores them again),
// within the deletion guard. A vault that holds none of its objects is left
// out of a backup run, and only a synchronisation the user starts fills it
// again: its empty folder may be the mount point of a disk not mounted.
// 0, or the result of the validation.
int settleBadBlocks(EngineContext* ctx, int slot, uint64_t rows, uint64_t objects, std::vector<BadBlock>* bad,
                    uint64_t* missing) {
    const char* label = slotLabel(ctx, slot);
    bool none = holdsNone(*bad, rows);
    if (none && backupRunFlag) return leaveOutEmptyVault(ctx, slot, rows);
    if (none)
        logMessage(nullptr, LOG_WARNING, "%s holds none of the %llu blocks its database names: filling it again from the "
                   "other vaults", label, (ull)rows);
    bool asked = bad->empty() || takeBack(ctx, slot, bad);
    if (bad->empty()) {
        logMessage(nullptr, LOG_DEBUG, "Wrapping up validation step 1");
        return 0;
    }
    if (stopRequested(ctx)) return -99;
    if (!asked) {
        // A vault that could not be asked may hold them: no row goes.
        logMessage(nullptr, LOG_ERROR,
                   "%s: %llu missing or damaged block objects could not be sought in every other vault; their rows "
                   "are kept until a later run",
                   label, (ull)bad->size());
        return -2;
    }
    if (none) {
        // Its rows stay: an empty vault says nothing about what was stored.
        logMessage(nullptr, LOG_ERROR,
                   "%s: %llu of the %llu blocks its database names are in no other vault either; their rows are "
                   "kept. %s",
                   label, (ull)bad->size(), (ull)rows, emptyVaultStepsText(ctx, slot, true).c_str());
        return slot == 0 ? -6 : -7;
    }
    if (!withinDeletionLimit(ctx, bad->size(), rows)) {
        logDeletionRefused(ctx, "block rows whose objects are missing or damaged", label, bad->size(), rows);
        return CHECK_REFUSED;
    }
    std::vector<int64_t> ids;
    for (const BadBlock& b : *bad) {
        reportAffectedFiles(ctx, slot, b, objects);
        ids.push_back(b.block.blockID);
    }
    int rc = removeVaultRows(&ctx->vaultDb[(size_t)slot], {}, ids);
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when validating VDB [%d] to [%d], reason [%s]; %s", rc, -2,
                   slot, slot, "removing the rows of missing blocks",
                   databaseFailureText(&ctx->vaultDb[(size_t)slot], rc).c_str());
        return -2;
    }
    *missing = ids.size();
    logMessage(nullptr, LOG_DEBUG, "Wrapping up validation step 1");
    return 0;
}

}  // namespace

bool keptCopyKeepsBlockRow(EngineContext* ctx, int slot, const uint8_t digest[SHA256_DIGEST_SIZE], std::string* from) {
    return keptCopyHoldsBlock(VaultAccess(ctx), 0, slot, blockObjectFolder(ctx, slot), digest, from);
}

std::string vaultDatabaseFileOf(const EngineContext* ctx, int slot) {
    const std::string& open = ctx->vaultDb[(size_t)slot].path;
    return open.empty() ? joinPath(ctx->path, vaultDatabaseName(ctx, slot)) : open;
}

OfferedCheckPauseWork::OfferedCheckPauseWork(CheckPauseWork work) {
    offeredWork = std::move(work);
}

OfferedCheckPauseWork::~OfferedCheckPauseWork() {
    offeredWork = nullptr;
}

int validateVDB(EngineContext* ctx, int slot, uint64_t* missing) {
    *missing = 0;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    if (!db->connection) {
        logMessage(nullptr, LOG_DEBUG, "!validateVDB(%d,%d)!", slot, (int)db->mode);
        return -1;
    }
    logMessage(nullptr, LOG_DEBUG, "validateVDB(%d,[%s],%d", slot, db->path.c_str(), (int)db->mode);
    uint64_t rows = 0, bytes = 0;
    int rc = countVaultBlocks(db, &rows, &bytes);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Skipping vault validation/synchronization (%d) on vault #%d [%s], please contact technical support "
                   "if this error continues over multiple backups.",
                   rc, slot, db->path.c_str());
        return -1;
    }
    if (rows == 0) {
        keepEarlyListingOfUncheckedVault(ctx, slot);
        return 0;
    }

    std::shared_ptr<const VaultListing> listed;
    rc = listForCheck(ctx, slot, rows, true, &listed);
    if (stopRequested(ctx)) return -2;
    if (rc != 0) return listingFailed(ctx, slot, rc);
    std::string text = strFormat("Validating [%s] %llu blocks", slotLabel(ctx, slot), (ull)rows);
    logMessage(nullptr, LOG_DEBUG, "%s -- %llu blocks will be checked in vault %d (%llx)", text.c_str(), (ull)rows, slot,
               (ull)bytes);
    const VaultListing& listing = *listed;
    uint64_t objects = listing.blocks.size();
    logMessage(nullptr, LOG_SYNC, "%llu remote blocks found in [%s] and expecting %llu blocks", (ull)objects,
               slotLabel(ctx, slot), (ull)rows);

    status_sync_start(ctx, 0, (int64_t)rows, 0, (int64_t)bytes, "rigorous vault validation");
    std::vector<BadBlock> bad;
    uint64_t checked = 0;
    uint64_t every = rows / 100 + 1;
    rc = forEachVaultBlock(db, false, [&](const VaultBlock& b) {
        if (stopRequested(ctx)) return false;
        checked++;
        if (checked % every == 0)
            logMessage(nullptr, LOG_DEBUG, "Checking %llu of %llu: DB(%d)    block[%s]", (ull)checked, (ull)rows, slot,
                       digestToHex(b.digest).c_str());
        status_sync_progress(ctx, (int64_t)checked, 0);
        BadBlock found;
        if (!objectAsListed(ctx, slot, b, listing, &found) && !keptCopyKeepsBlockRow(ctx, slot, b.digest))
            bad.push_back(found);
        return true;
    });
    if (rc != 0) {
        std::string why = databaseFailureText(db, rc);
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s], reason [%s]; %s", rc, "forEachVaultBlock",
                   "stepping through the blocks", why.c_str());
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when validating VDB [%d] to [%d], reason [%s]; %s", rc, -2,
                   slot, slot, "stepping through the blocks", why.c_str());
        return -2;
    }
    // A check cut short by a stop drops nothing: the rest is unknown.
    if (stopRequested(ctx)) return -99;
    status_sync_progress(ctx, (int64_t)checked, 0);
    int result = 0;
    checkPause([&] { result = settleBadBlocks(ctx, slot, rows, objects, &bad, missing); });
    status_sync_progress(ctx, (int64_t)checked, 0);
    return result;
}

bool collectInstallationReferences(DbHandles* databases, std::unordered_set<int64_t>* referenced) {
    referenced->clear();
    std::unordered_set<std::string> open;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        DbHandle* db = &databases->vaultDb[(size_t)slot];
        if (!db->connection) continue;
        open.insert(db->path);
        if (int rc = referencedBlockIds(db, referenced); rc != 0) {
            logMessage(nullptr, LOG_ERROR, "Skipping cleanup: the blocks named by vault database [%s] cannot be read (%d)",
                       db->path.c_str(), rc);
            return false;
        }
    }
    for (const std::string& file : vaultDatabaseFiles(databases)) {
        if (open.count(file)) continue;
        if (int rc = referencedBlockIdsInFile(file, referenced); rc != 0) {
            logMessage(nullptr, LOG_ERROR,
                       "Skipping cleanup: the blocks named by vault database [%s] cannot be read (%d); move the file "
                       "away if it is no vault database of this installation",
                       file.c_str(), rc);
            return false;
        }
    }
    return true;
}

int shrinkVDB(EngineContext* ctx, int slot, const std::unordered_set<int64_t>& referenced, uint64_t* deleted,
              uint64_t* deletedBytes) {
    *deleted = *deletedBytes = 0;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    uint64_t rows = 0, bytes = 0;
    if (!db->connection || countVaultBlocks(db, &rows, &bytes) != 0) {
        logMessage(nullptr, LOG_FATAL, "cleanup DB error encountered, please contact technical support.");
        return -1;
    }
    // An empty database names nothing, so it cannot tell what is unneeded.
    if (rows == 0) return 0;
    if (!vaultDbTrusted(ctx, slot, "the cleanup")) return CHECK_REFUSED;

    std::shared_ptr<const VaultListing> made;
    int rc = listForCheck(ctx, slot, rows, false, &made);
    if (rc != 0 || stopRequested(ctx)) {
        logMessage(nullptr, LOG_FATAL,
                   "Server side problem %d encountered in %s so proceeding without cleaning up this vault%s", rc,
                   slotLabel(ctx, slot), listingCause(ctx, slot, rc).c_str());
        return -2;
    }
    const VaultListing& listing = *made;
    uint64_t listed = listing.blocks.size();
    if (listed == 0) return nothingListed(ctx, slot, rows);

    std::vector<std::pair<std::string, uint64_t>> doomed;
    for (const ListedBlock& b : listing.blocks)
        if (referenced.count(digestToId(b.digest)) == 0) doomed.emplace_back(digestToHex(b.digest), b.bytes);
    uint64_t unreferenced = doomed.size();
    if (!withinDeletionLimit(ctx, unreferenced, listed)) {
        logDeletionRefused(ctx, "objects", slotLabel(ctx, slot), unreferenced, listed);
        return CHECK_REFUSED;
    }
    if (!doomed.empty() && !vaultJudgedThisKeys(ctx, slot)) {
        logMessage(nullptr, LOG_WARNING, CLEANUP_OWNER_UNSETTLED_TEXT, slotLabel(ctx, slot), (ull)doomed.size());
        return 0;
    }
    status_sync_start(ctx, 0, (int64_t)doomed.size(), 0, (int64_t)bytes, "clean-up vault validation");
    OrphanSweep sweep = deleteOwnOrphans(ctx, slot, doomed, droppedAndListed(ctx, slot, listing));
    *deleted = sweep.deleted;
    *deletedBytes = sweep.deletedBytes;
    forgetGoneDropRecords(ctx, slot, sweep.gone);
    if (sweep.left > 0)
        logMessage(nullptr, LOG_WARNING, CLEANUP_LEFT_TEXT, (ull)sweep.left, slotLabel(ctx, slot),
                   unreadClause(sweep.unread).c_str());
    if (sweep.unrecorded > 0)
        logMessage(nullptr, LOG_WARNING, CLEANUP_UNRECORDED_TEXT, (ull)sweep.unrecorded, slotLabel(ctx, slot));
    logMessage(nullptr, LOG_DEBUG, "Wrapping up cleanup step 1");
    checkPause([&] {
        if (slot == 0) removeStaleTemporaries(ctx, listing);
    });
    status_sync_progress(ctx, (int64_t)sweep.judged, 0);
    // The store's refusals are the clean-up's to count (the store layer
    // logs none as an Error): what it was to delete stays, so it did not
    // complete.
    return sweep.undeleted > 0 ? CHECK_UNDELETED : 0;
}
