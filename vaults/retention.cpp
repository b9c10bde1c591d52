// Retention: versions of fs.db age away by days and by count, status.db
// forgets old sessions, and each vault then drops the inodes whose versions
// this catalogue let go of and the blocks no inode names.
//
// A lost version (its content held whole by no vault after the pass,
// settleLostContents) does not count towards `versions`: it is kept,
// listed and said lost, and the sound versions are counted without it.
//
// A vault drops an inode only when fs.db recorded that it stopped naming
// it (its AgedInodes table, written whenever a version row goes or takes
// another content) and no version names it now. It never drops an inode
// for not being named: a catalogue that was lost and made anew, emptied or
// rebuilt names nothing of the history the vaults hold, and that history
// must stay for the archived catalogue to restore. A record is forgotten
// once every vault of the run has dropped it.
//
// Every deletion is planned before anything goes, so the guards can refuse
// the whole step: no ageing when it would take more than maxdeletepercent
// of the backed-up versions, and no roll-up of a vault whose database was
// rebuilt in this run, while fs.db holds no version, or beyond
// maxdeletepercent of its inodes or blocks. A block's rows go first, with
// a record of the drop in the same transaction, and its object only once
// the database that named it is saved, so a crash between the two leaves
// an object no database names and the record that lets the clean-up
// delete it, never a row naming a missing object. An object goes only
// once what stands under its name now deciphers with this key: whoever
// can write the vault may have put another key's object there.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/merge.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/storage_report.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/parallel.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "catalogue/datetexts.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;

constexpr int REFUSED = RETENTION_REFUSED;

// The cut-off instant in UTC, in the text form of Session.startdate.
std::string utcCutoffText(int days) {
    SystemTime now;
    GetSystemTime(&now);
    FileTime ft = 0;
    SystemTimeToFileTime(&now, &ft);
    ft = daysBefore(ft, days);
    SystemTime t;
    FileTimeToSystemTime(&ft, &t);
    return strFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

struct Plan {
    std::vector<CatalogueVersion> byDate, byVersions;
};

// The versions backed up before the cut-off that a newer one before it
// replaces, and every version of a file no longer selected.
int planByDate(EngineContext* ctx, int64_t cutoff, Plan* plan) {
    int64_t previousFile = -1;
    uint64_t previousDate = 0;
    return forEachVersionOfAgedFiles(&ctx->fsDb, cutoff, [&](const CatalogueVersion& v) {
        bool sameFile = v.fileID == previousFile;
        bool doomed = v.shareBytes == -2 ||
                      (sameFile && (uint64_t)v.backupDate < (uint64_t)cutoff && previousDate < (uint64_t)cutoff);
        previousFile = v.fileID;
        previousDate = (uint64_t)v.backupDate;
        if (doomed) plan->byDate.push_back(v);
        return true;
    });
}

// The versions of each file beyond the newest `versions`, among those the
// ageing by date leaves. A lost version (its content one of `lost`,
// ascending) is neither counted nor aged by count: a sound version is kept
// in its place, and it stays listed for a restore to name.
int planByVersions(EngineContext* ctx, const std::vector<int64_t>& lost, Plan* plan) {
    std::unordered_set<int64_t> goingByDate;
    for (const CatalogueVersion& v : plan->byDate) goingByDate.insert(v.rowid);
    int64_t file = -1;
    int number = 0;
    return forEachVersionOfCrowdedFiles(&ctx->fsDb, ctx->versions, [&](const CatalogueVersion& v) {
        if (goingByDate.count(v.rowid)) return true;
        if (!lost.empty() && std::binary_search(lost.begin(), lost.end(), v.inodeID)) return true;
        if (v.fileID != file) {
            file = v.fileID;
            number = 0;
        }
        if (number++ >= ctx->versions) plan->byVersions.push_back(v);
        return true;
    });
}

std::vector<int64_t> rowidsOf(const std::vector<CatalogueVersion>& versions) {
    std::vector<int64_t> ids;
    ids.reserve(versions.size());
    for (const CatalogueVersion& v : versions) ids.push_back(v.rowid);
    return ids;
}

void logAgedByDate(EngineContext* ctx, const CatalogueVersion& v) {
    std::string path;
    if (getFileFullPathFSDB(ctx, &path, v.dirID, v.fileID) != 0 || path.empty()) return;
    if (v.shareBytes == -2)
        logMessage(path.c_str(), LOG_VAULT,
                   "\"%s\" with modify date [%s] is being aged away as it was backed up more then %d days ago and is "
                   "no longer selected.",
                   loggedName(path).c_str(), formatVersionDate(v.date, v.mtime).c_str(), ctx->retention);
    else
        logMessage(path.c_str(), LOG_VAULT,
                   "\"%s\" with modify date [%s] is being aged away as it was backed up more then %d days ago and "
                   "newer versions are retained.",
                   loggedName(path).c_str(), formatVersionDate(v.date, v.mtime).c_str(), ctx->retention);
}

void logAgedByVersions(EngineContext* ctx, const CatalogueVersion& v) {
    std::string path;
    if (getFileFullPathFSDB(ctx, &path, v.dirID, v.fileID) != 0 || path.empty()) return;
    logMessage(path.c_str(), LOG_VAULT,
               "\"%s\" with modify date [%s] is being aged away as there are %d newer versions of this file being "
               "retained.",
               loggedName(path).c_str(), formatVersionDate(v.date, v.mtime).c_str(), ctx->versions);
}

// Deletes the planned versions by date. 0, or -2.
int ageByDate(EngineContext* ctx, const Plan& plan, int64_t cutoff) {
    {
        // The stage and the first retention row, with nothing done between
        // them: one commit.
        StatusRowsTogether together;
        status_session_stage(ctx, "retention - by date", 0);
        if (!plan.byDate.empty()) status_retention_stage(ctx);
    }
    bool first = true;
    for (const CatalogueVersion& v : plan.byDate) {
        if (!first) status_retention_stage(ctx);
        first = false;
        logAgedByDate(ctx, v);
    }
    if (deleteVersions(&ctx->fsDb, rowidsOf(plan.byDate)) != 0) return -2;
    uint64_t n = plan.byDate.size();
    if (n > 0)
        logMessage(nullptr, LOG_DEBUG,
                   n == 1 ? "%llu version of a file will be aged away whose backup date was older than %d days (i.e. "
                            "backup date before [%s])"
                          : "%llu versions of files will be aged away whose backup dates were older than %d days (i.e. "
                            "backup dates before [%s])",
                   (ull)n, ctx->retention, formatCatalogueDate(cutoff).c_str());
    return 0;
}

// Prunes status.db. 0, or the step's code after an Error that names it.
int pruneStatus(EngineContext* ctx) {
    std::string failed;
    int sqlCode = 0;
    int rc = pruneStatusSessions(&ctx->statusDb, utcCutoffText(ctx->retention), &failed, &sqlCode);
    if (rc == 0) return 0;
    logMessage(nullptr, LOG_ERROR,
               "Unable to remove the sessions older than %d days from status.db (%s, SQL error %d); retention "
               "stops here and is tried again by the next run; %s",
               ctx->retention, failed.c_str(), sqlCode, databaseFailureText(&ctx->statusDb, sqlCode).c_str());
    if (rc == -15)
        logMessage(nullptr, LOG_ERROR,
                   "Internal error %d encountered, skipping retention, please contact technical support; %s", sqlCode,
                   databaseFailureText(&ctx->statusDb, sqlCode).c_str());
    return rc;
}

// Deletes the planned versions by count. 0, or -5.
int ageByVersions(EngineContext* ctx, const Plan& plan) {
    status_session_stage(ctx, "retention - by version", 0);
    logSeparator();
    logMessage(nullptr, LOG_VAULT, "Applying retention policies (looking for old versions of files to delete from storage vaults)");
    logMessage(nullptr, LOG_DEBUG, "Looking for files in backup store(s) with more than %u versions to age away",
               (unsigned)ctx->versions);
    for (const CatalogueVersion& v : plan.byVersions) {
        status_retention_stage(ctx);
        logAgedByVersions(ctx, v);
    }
    if (deleteVersions(&ctx->fsDb, rowidsOf(plan.byVersions)) != 0) return -5;
    uint64_t n = plan.byVersions.size();
    if (n > 0)
        logMessage(nullptr, LOG_DEBUG,
                   n == 1 ? "%llu version of a file will be aged away because the %u maximum versions of any file limit "
                            "was exceeded"
                          : "%llu versions of files will be aged away because the %u maximum versions of any file "
                            "limit was exceeded",
                   (ull)n, (unsigned)ctx->versions);
    return 0;
}

// What a vault's roll-up would drop.
struct RollUp {
    std::vector<int64_t> inodes;
    std::vector<VaultBlock> blocks;
    uint64_t totalInodes = 0, totalBlocks = 0;
};

// A vault's block lists, held compactly: the blocks of inodes[i] are
// blocks[ends[i-1] .. ends[i]).
struct VaultLists {
    int rc = 0;
    std::vector<int64_t> inodes;
    std::vector<size_t> ends;
    std::vector<int64_t> blocks;
};

void readVaultLists(DbHandle* db, VaultLists* lists) {
    lists->rc = forEachVaultInode(db, [&](const InodeRows& inode) {
        lists->inodes.push_back(inode.inodeID);
        for (const auto& row : inode.rows) lists->blocks.push_back(row.second);
        lists->ends.push_back(lists->blocks.size());
        return true;
    });
}

int planRollUp(DbHandle* db, const VaultLists& lists, const std::vector<int64_t>& dropping, RollUp* r) {
    if (lists.rc != 0) return lists.rc;
    // The blocks the kept inodes use, sorted: a third of a hash set's size.
    std::vector<int64_t> kept;
    kept.reserve(lists.blocks.size());
    size_t from = 0;
    for (size_t i = 0; i < lists.inodes.size(); i++) {
        r->totalInodes++;
        if (std::binary_search(dropping.begin(), dropping.end(), lists.inodes[i]))
            r->inodes.push_back(lists.inodes[i]);
        else
            kept.insert(kept.end(), lists.blocks.begin() + (ptrdiff_t)from, lists.blocks.begin() + (ptrdiff_t)lists.ends[i]);
        from = lists.ends[i];
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return forEachVaultBlock(db, false, [&](const VaultBlock& b) {
        r->totalBlocks++;
        if (!std::binary_search(kept.begin(), kept.end(), b.blockID)) r->blocks.push_back(b);
        return true;
    });
}

// Retention's Warning for the objects whose rows it dropped that it left
// where they are: the vault, and how many could not be read whole.
#define RETENTION_LEFT_TEXT                                                                                         \
    "Retention left %llu block objects in vault %s whose rows it dropped: what stands under their names does not " \
    "show that this installation wrote it (it does not decipher with its encryption key)%s. They may be another "  \
    "installation's (an older copy put back, or a vault shared), and retention deletes only this installation's " \
    "own. Nothing is lost; a cleanup reads them again, and you may remove them yourself once you know they are "  \
    "no one's."
// Its Warning for the deletions the store refused or failed.
#define RETENTION_NOT_DELETED_TEXT                                                                                 \
    "Retention could not delete %llu block objects from vault %s (the last answer: %s); their rows are gone, so " \
    "nothing needs them, and a cleanup (-cleanupvaults) removes them"

// What deleting the objects of one vault's dropped blocks came to.
struct RolledUpDeletion {
    uint64_t left = 0;    // not shown to be this key's: they stay
    uint64_t unread = 0;  // of those left, the ones that could not be read whole
    uint64_t failed = 0;  // the store refused or failed the deletion
    StorageStatus lastFailure;
    std::vector<int64_t> gone;  // blocks whose objects are gone
};

// Says what became of the deletions, once for the vault, and forgets the
// records of the dropped blocks whose objects are gone: those left keep
// theirs, for a clean-up.
void settleRolledUpDeletion(EngineContext* ctx, int slot, const RolledUpDeletion& d) {
    forgetGoneDropRecords(ctx, slot, d.gone);
    if (d.left > 0)
        logMessage(nullptr, LOG_WARNING, RETENTION_LEFT_TEXT, (ull)d.left, slotLabel(ctx, slot),
                   unreadClause(d.unread).c_str());
    if (d.failed > 0)
        logMessage(nullptr, LOG_WARNING, RETENTION_NOT_DELETED_TEXT, (ull)d.failed, slotLabel(ctx, slot),
                   storageStatusText(d.lastFailure).c_str());
}

// Deletes the objects of the blocks whose rows are gone, each only once
// what stands under its name now, read whole, shows that this installation
// wrote it: its rows named the name, not what anyone who can write the
// vault put there since. An object that stays, or whose deletion fails,
// waits for a clean-up; neither is a failure of the run.
void deleteRolledUpObjects(EngineContext* ctx, int slot, const RollUp& r) {
    bool remote = !isFolderStorageMethod(ctx->rmethod[(size_t)slot]);
    std::string folder = blockObjectFolder(ctx, slot);
    std::vector<std::string> names, objects;
    names.reserve(r.blocks.size());
    objects.reserve(r.blocks.size());
    for (const VaultBlock& b : r.blocks) {
        names.push_back(digestToHex(b.digest));
        objects.push_back(blockObjectPath(ctx, slot, names.back()));
    }
    // Written by the worker that reads objects[i], read by the same task.
    std::vector<uint8_t> absent(objects.size(), 0);
    auto evidenceOf = [&](size_t i, int worker) {
        ObjectReading reading = readObjectForDeletion(ctx, slot, folder, names[i], worker);
        absent[i] = reading.absent;
        return reading.evidence;
    };
    RolledUpDeletion d;
    deleteVaultObjects(ctx, slot, objects, evidenceOf, [&](size_t i, const ObjectDeletion& deletion) {
        if (remote)
            logMessage(nullptr, LOG_DEBUG, "END: Retention process [%llu]: deleting block in store[%d] name: [%s]",
                       (ull)i, slot, objects[i].c_str());
        status_retention_stage(ctx);
        if (deletion.kept && absent[i]) {
            d.gone.push_back(r.blocks[i].blockID);
        } else if (deletion.kept) {
            d.left++;
            if (deletion.evidence == DELETION_UNREAD) d.unread++;
        } else if (!deletion.deleted) {
            logMessage(nullptr, LOG_DEBUG, "%s: block [%s] could not be deleted (%d: %s); a cleanup will remove it",
                       slotLabel(ctx, slot), objects[i].c_str(), deletion.status.result,
                       storageStatusText(deletion.status).c_str());
            d.failed++;
            d.lastFailure = deletion.status;
        } else {
            d.gone.push_back(r.blocks[i].blockID);
        }
    });
    settleRolledUpDeletion(ctx, slot, d);
}

// What the catalogue tells the roll-up: the inodes its versions name, the
// ones it let go of and no version names now (sorted), and its number of
// backed-up versions.
struct CatalogueView {
    int rc = 0;
    std::vector<int64_t> named, dropping, namedAgain;
    uint64_t versions = 0;
};

void readCatalogueView(DbHandle* fs, CatalogueView* view) {
    std::vector<int64_t> aged;
    view->rc = catalogueInodeIdList(fs, &view->named);
    if (view->rc == 0) view->rc = agedInodeIdList(fs, &aged);
    if (view->rc == 0) view->rc = countBackedUpVersions(fs, &view->versions);
    if (view->rc != 0) return;
    std::set_difference(aged.begin(), aged.end(), view->named.begin(), view->named.end(),
                        std::back_inserter(view->dropping));
    // A content a version names again needs no record: the trigger writes
    // one anew when that version goes.
    std::set_intersection(aged.begin(), aged.end(), view->named.begin(), view->named.end(),
                          std::back_inserter(view->namedAgain));
}

// Rolls one vault up from its block lists; *status gets -10 when its rows
// cannot be read, *blocksAged counts its rows of blocks that went, and *whole
// tells whether it dropped every inode it had to. 0, or a negative code
// that ends the roll-up.
int rollUpVault(EngineContext* ctx, int slot, const VaultLists& lists, const CatalogueView& view, int* status,
                uint64_t* blocksAged, bool* whole) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    const char* label = slotLabel(ctx, slot);
    *whole = false;
    logMessage(nullptr, LOG_DEBUG, "Rolling up Inodes & Blocks in DB {%d}", slot);
    RollUp r;
    int rc = planRollUp(db, lists, view.dropping, &r);
    if (rc != 0) {
        // This vault keeps its rows and objects; the others go on.
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]; %s", rc, -10,
                   slot, "reading the vault's rows", databaseFailureText(db, rc).c_str());
        *status = -10;
        return 0;
    }
    logMessage(nullptr, LOG_DEBUG,
               "NOTE DB[%d] total_block_count:%llu, total_blocks_in_inodes_count:%llu, delete_block_count:%llu, "
               "delete_inode_count:%llu",
               slot, (ull)r.totalBlocks, (ull)(r.totalBlocks - r.blocks.size()), (ull)r.blocks.size(),
               (ull)r.inodes.size());
    if (r.inodes.empty() && r.blocks.empty()) {
        *whole = true;
        return 0;
    }
    if (!vaultDbTrusted(ctx, slot, "the retention roll-up")) return 0;
    // Its rows stay, and so do its objects, until a run settles whose
    // vault it is: the records of what aged away wait for it.
    if (!r.blocks.empty() && !vaultJudgedThisKeys(ctx, slot)) {
        logMessage(nullptr, LOG_WARNING,
                   "Retention deleted nothing from vault %s: this run did not find it to be this encryption key's "
                   "vault (see the encryption key check above), so %llu aged block objects stay there until a run "
                   "does",
                   label, (ull)r.blocks.size());
        return 0;
    }
    if (view.versions == 0 && r.totalInodes > 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Refusing to roll up vault %s: fs.db holds no backed-up version while the vault holds %llu inodes, "
                   "which points to a lost catalogue. Nothing was deleted.",
                   label, (ull)r.totalInodes);
        return 0;
    }
    if (!withinDeletionLimit(ctx, r.inodes.size(), r.totalInodes)) {
        logDeletionRefused(ctx, "inodes", label, r.inodes.size(), r.totalInodes);
        return 0;
    }
    if (!withinDeletionLimit(ctx, r.blocks.size(), r.totalBlocks)) {
        logDeletionRefused(ctx, "blocks", label, r.blocks.size(), r.totalBlocks);
        return 0;
    }
    // The drop is recorded with it: the record is what lets a clean-up
    // delete an object whose deletion here does not happen.
    rc = dropVaultRowsRecorded(db, r.inodes, r.blocks);
    if (rc != 0) {
        std::string why = databaseFailureText(db, rc);
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s]; %s", rc, "dropVaultRowsRecorded", why.c_str());
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]; %s", rc, -8,
                   slot, "removing the rows of aged inodes and blocks", why.c_str());
        return -8;
    }
    // The objects go only once no saved database names them.
    if (saveDbHandle(db) != 0) {
        logMessage(nullptr, LOG_ERROR, "%s: the vault database could not be saved, so no block object was deleted",
                   label);
        return 0;
    }
    // Every row that went counts as a block aged away, whatever became of
    // its object.
    *blocksAged += r.blocks.size();
    deleteRolledUpObjects(ctx, slot, r);
    *whole = true;
    return 0;
}

int vaultsInUse(const EngineContext* ctx) {
    int n = localVaultNow(ctx) ? 1 : 0;
    for (int k = 0; k < 16; k++)
        if (remoteSlotsNow(ctx) & (1u << k)) n++;
    return n;
}

// The summary counts the versions the merge of this run aged away (those
// retention aged itself have their own lines), and the blocks that went
// from every vault.
void logSummary(EngineContext* ctx, uint64_t blocks, bool policies) {
    if (!policies) {
        logMessage(nullptr, LOG_WARNING,
                   "No retention policies have been specified, every version of every file backed up is being retained.");
        return;
    }
    uint64_t versions = mergeAgedCount();
    if (versions == 1)
        logMessage(nullptr, LOG_VAULT,
                   "1 old version of a file (%llu blocks in total in all %d storage vault(s)) has been aged away due to "
                   "specified retention policies",
                   (ull)blocks, vaultsInUse(ctx));
    else if (versions > 1)
        logMessage(nullptr, LOG_VAULT,
                   "%llu old versions of files (%llu blocks in total in all %d storage vault(s)) have been aged away due "
                   "to specified retention policies",
                   (ull)versions, (ull)blocks, vaultsInUse(ctx));
    else
        logMessage(nullptr, LOG_VAULT, "No versions of files were found which need to be aged away");
}

// Ages the catalogue: plan, guard, then the deletions by date, the status
// prune and the deletions by count (the lost contents, ascending, do not
// count). 0, or a step code.
int ageCatalogue(EngineContext* ctx, int64_t cutoff, const std::vector<int64_t>& lost) {
    Plan plan;
    int rc = 0;
    if (ctx->retention > 0) {
        logMessage(nullptr, LOG_VAULT,
                   mergeAgedCount() > 0
                       ? "Applying retention policy (looking for additional versions of files to delete from storage vaults)"
                       : "Applying retention policy (looking for old versions of files to delete from storage vaults)");
        logMessage(nullptr, LOG_DEBUG,
                   "Looking for versions of files in backup store(s) whose backup dates are older than %d days (i.e. "
                   "backup dates before [%s]) to age away",
                   ctx->retention, formatCatalogueDate(cutoff).c_str());
        if (planByDate(ctx, cutoff, &plan) != 0) return -1;
    }
    if (ctx->versions > 0 && planByVersions(ctx, lost, &plan) != 0) return -4;
    uint64_t planned = plan.byDate.size() + plan.byVersions.size();
    uint64_t versions = 0;
    if (countBackedUpVersions(&ctx->fsDb, &versions) != 0) return -1;
    if (!withinDeletionLimit(ctx, planned, versions)) {
        logDeletionRefused(ctx, "backed-up versions", "fs.db", planned, versions);
        return REFUSED;
    }
    if (ctx->retention > 0) {
        if ((rc = ageByDate(ctx, plan, cutoff)) != 0) return rc;
        if ((rc = pruneStatus(ctx)) != 0) return rc;
    }
    if (ctx->versions > 0 && (rc = ageByVersions(ctx, plan)) != 0) return rc;
    return 0;
}

// A vault that holds data but was not rolled up in this run (left out,
// turned off, or not enabled) may still hold the inodes aged away: their
// records wait for it.
bool everyVaultRolledUp(const EngineContext* ctx, const bool whole[SLOT_COUNT]) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!ctx->vaultDb[(size_t)slot].connection || !slotMovesData(ctx, slot)) continue;
        if (!whole[slot]) return false;
    }
    return true;
}

void forgetRecords(EngineContext* ctx, const std::vector<int64_t>& ids) {
    int rc = forgetAgedInodes(&ctx->fsDb, ids);
    // Kept records only make a later roll-up look again.
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s]; %s", rc, "forgetAgedInodes",
                   databaseFailureText(&ctx->fsDb, rc).c_str());
}

// What the roll-up reads first: the catalogue's view and the first vault's
// block lists, read while the catalogue's contents are (two large tables in
// two files), with the marks of both databases when they were read.
struct RollUpReads {
    int first = SLOT_COUNT;
    CatalogueView view;
    VaultLists firstLists;
    DbChangeMark fsMark, vaultMark;
};

int firstMaintainedVault(const EngineContext* ctx) {
    int first = 0;
    while (first < SLOT_COUNT && !maintainedVault(ctx, first)) first++;
    return first;
}

// Marks of fs.db and of the first vault's database (none without one).
bool readRollUpMarks(EngineContext* ctx, int first, DbChangeMark* fsMark, DbChangeMark* vaultMark) {
    return readChangeMark(&ctx->fsDb, fsMark) == 0 &&
           (first >= SLOT_COUNT || readChangeMark(&ctx->vaultDb[(size_t)first], vaultMark) == 0);
}

void readForRollUp(EngineContext* ctx, RollUpReads* reads) {
    reads->first = firstMaintainedVault(ctx);
    runSideBySide([&] { readCatalogueView(&ctx->fsDb, &reads->view); },
                  [&] {
                      if (reads->first < SLOT_COUNT)
                          readVaultLists(&ctx->vaultDb[(size_t)reads->first], &reads->firstLists);
                  });
}

// Read ahead by readAheadForRetention; taken only while neither database
// changed since, and dropped by every retention.
std::optional<RollUpReads> readAhead;

bool takeReadAhead(EngineContext* ctx, RollUpReads* reads) {
    std::optional<RollUpReads> ahead = std::move(readAhead);
    readAhead.reset();
    DbChangeMark fsMark, vaultMark;
    if (!ahead || ahead->first != firstMaintainedVault(ctx) || !readRollUpMarks(ctx, ahead->first, &fsMark, &vaultMark) ||
        !(fsMark == ahead->fsMark) || !(vaultMark == ahead->vaultMark))
        return false;
    *reads = std::move(*ahead);
    return true;
}

// Every vault's roll-up. 0, or a negative code.
int rollUpVaults(EngineContext* ctx, uint64_t* blocksAged) {
    saveDbHandle(&ctx->fsDb);
    RollUpReads reads;
    if (!takeReadAhead(ctx, &reads)) readForRollUp(ctx, &reads);
    int first = reads.first;
    CatalogueView& view = reads.view;
    VaultLists& firstLists = reads.firstLists;
    if (view.rc != 0) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]; %s", view.rc, -7,
                   0, "reading the catalogue's inodes", databaseFailureText(&ctx->fsDb, view.rc).c_str());
        return -7;
    }
    forgetRecords(ctx, view.namedAgain);
    int status = 0;
    bool whole[SLOT_COUNT] = {};
    for (int slot = first; slot < SLOT_COUNT; slot++) {
        if (!maintainedVault(ctx, slot)) continue;
        VaultLists lists;
        if (slot != first) readVaultLists(&ctx->vaultDb[(size_t)slot], &lists);
        int rc = rollUpVault(ctx, slot, slot == first ? firstLists : lists, view, &status, blocksAged, &whole[slot]);
        if (slot == first) firstLists = VaultLists();
        if (rc != 0) return rc;
    }
    if (everyVaultRolledUp(ctx, whole)) forgetRecords(ctx, view.dropping);
    return status;
}

void saveVaultDatabases(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (maintainedVault(ctx, slot)) saveDbHandle(&ctx->vaultDb[(size_t)slot]);
}

}  // namespace

int applyRetention(EngineContext* ctx) {
    int result = retainVersions(ctx);
    reportStorageAfterRetention(ctx);
    return result;
}

void readAheadForRetention(EngineContext* ctx) {
    readAhead.reset();
    if (!ctx->fsDb.connection) return;
    RollUpReads reads;
    reads.first = firstMaintainedVault(ctx);
    DbChangeMark fsAfter, vaultAfter;
    if (!readRollUpMarks(ctx, reads.first, &reads.fsMark, &reads.vaultMark)) return;
    readForRollUp(ctx, &reads);
    if (reads.view.rc != 0 || reads.firstLists.rc != 0 || !readRollUpMarks(ctx, reads.first, &fsAfter, &vaultAfter) ||
        !(fsAfter == reads.fsMark) || !(vaultAfter == reads.vaultMark))
        return;
    readAhead.emplace(std::move(reads));
}

int retainVersions(EngineContext* ctx) {
    struct DropReadAhead {
        ~DropReadAhead() { readAhead.reset(); }
    } dropReadAhead;
    if (!ctx->fsDb.connection) return -1;
    saveDbHandle(&ctx->fsDb);
    saveVaultDatabases(ctx);
    FileTime now = localNowFileTime();
    int64_t cutoff = daysBefore(now, ctx->retention);
    logMessage(nullptr, LOG_DEBUG, "retentionDays: %d", ctx->retention);
    logMessage(nullptr, LOG_DEBUG, "RETENTION curDate: %llu start_date: %llu  diff: %llu  start_date: [%s]))", (ull)now,
               (ull)cutoff, (ull)(now - cutoff), formatCatalogueDate(cutoff).c_str());
    bool policies = ctx->retention > 0 || ctx->versions > 0;

    // What the self-healing check found held whole nowhere and the pass did
    // not store again is lost, and said so whether or not anything ages.
    std::vector<int64_t> lost;
    settleLostContents(ctx, &lost);

    int result = 0;
    uint64_t agedBlocks = 0;
    if (databaseRebuiltThisRun(ctx->fsDb.path)) {
        logMessage(nullptr, LOG_WARNING,
                   "Skipping retention: fs.db was rebuilt in this run and may lack versions, so it cannot tell which "
                   "blocks are still needed. The next run will apply it.");
        result = REFUSED;
    } else {
        result = ageCatalogue(ctx, cutoff, lost);
        if (result == 0) result = rollUpVaults(ctx, &agedBlocks);
    }
    if (result >= 0) logSummary(ctx, agedBlocks, policies);

    status_retention_stage(ctx);
    saveDbHandle(&ctx->fsDb);
    saveVaultDatabases(ctx);
    return result;
}

void reportStorageAfterRetention(EngineContext* ctx) {
    if (!ctx->fsDb.connection) return;
    logMessage(nullptr, LOG_DEBUG, "calculating storage");
    storageReport(ctx, 0, 1, 1, 1, 1, 0);
    logMessage(nullptr, LOG_DEBUG, "done_retention:");
}
