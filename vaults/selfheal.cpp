// The self-healing check before a backup. Each vault's block lists are
// surveyed: a content whose list has holes or names a block the vault does
// not list is damaged there, and one the catalogue names but a vault lacks
// is missing there. Where any vault database holds the content whole, the
// synchronisation copies it (with its blocks) into the vaults that need
// it. Where none does, the current version of each file that uses the
// content is marked for a new backup, and every list stays as it is: the
// pass stores a missing block again from any file that holds it now, and
// each list that names it is whole again then (older versions of the file,
// and the versions of a deleted file that shared the block). Dropping the
// lists would lose those versions for good, and with them the blocks only
// they named at the same run's retention.
//
// After the pass, settleLostContents judges the contents the check found
// held whole by no vault: those still held whole nowhere are lost, each of
// their versions is named in a Warning, and retention does not count them
// among the versions it keeps. It is asked every run, from the lists as
// they stand, so a content stored whole again later is no longer lost.
#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/vaultdb.h"
#include "catalogue/datetexts.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/parallel.h"
#include "foundation/text.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;

// Where a content is held whole and where damaged: bit n for slot n.
struct Holding {
    uint16_t whole = 0;
    uint16_t damaged = 0;
};

uint16_t bit(int slot) {
    return (uint16_t)(1u << slot);
}

// What the check knows of one content: where it is held, and whether the
// catalogue names it.
struct Content {
    int64_t inodeID = 0;
    Holding h;
    bool named = false;
};
// One entry per content in ascending inodeID order: lists of this kind are
// merged in one walk each, where a map of one node per content cost more
// than the SQL that reads them.
using Contents = std::vector<Content>;

// Sorts the entries and makes one of each content's, with their holdings
// and names together (a database's walk gives each content once and in
// order, but nothing here may rest on that).
void normalise(Contents* contents) {
    auto before = [](const Content& a, const Content& b) { return a.inodeID < b.inodeID; };
    if (!std::is_sorted(contents->begin(), contents->end(), before))
        std::stable_sort(contents->begin(), contents->end(), before);
    size_t kept = 0;
    for (size_t i = 0; i < contents->size(); i++) {
        const Content& c = (*contents)[i];
        if (kept > 0 && (*contents)[kept - 1].inodeID == c.inodeID) {
            Content& into = (*contents)[kept - 1];
            into.h.whole |= c.h.whole;
            into.h.damaged |= c.h.damaged;
            into.named = into.named || c.named;
        } else {
            (*contents)[kept++] = c;
        }
    }
    contents->resize(kept);
}

// Adds `more` into `into`, both normalised.
void mergeContents(Contents* into, const Contents& more) {
    Contents merged;
    merged.reserve(into->size() + more.size());
    auto a = into->begin();
    auto b = more.begin();
    while (a != into->end() || b != more.end()) {
        if (b == more.end() || (a != into->end() && a->inodeID < b->inodeID)) {
            merged.push_back(*a++);
        } else if (a == into->end() || b->inodeID < a->inodeID) {
            merged.push_back(*b++);
        } else {
            Content c = *a++;
            c.h.whole |= b->h.whole;
            c.h.damaged |= b->h.damaged;
            c.named = c.named || b->named;
            merged.push_back(c);
            b++;
        }
    }
    into->swap(merged);
}

// The synchronisation of the check: every vault level with the others,
// without the auxiliary mirror.
void synchronizeForCheck(EngineContext* ctx) {
    int8_t auxiliary = ctx->auxiliaryOverride;
    ctx->auxiliaryOverride = 0;
    uint8_t flag = 0;
    (void)syncVaults(ctx, 1, 0, &flag, 0);
    ctx->auxiliaryOverride = auxiliary;
}

// One vault database's contents, whole or damaged there. false when it
// could not be read.
bool surveyVault(EngineContext* ctx, int slot, Contents* held) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<int64_t> listed;
    int rc = readVaultBlockIds(db, &listed);
    if (rc == 0)
        rc = forEachVaultInode(db, [&](const InodeRows& inode) {
            status_session_touch();
            Content c;
            c.inodeID = inode.inodeID;
            if (inodeRowsComplete(inode, listed)) {
                c.h.whole = bit(slot);
                held->push_back(c);
                return true;
            }
            c.h.damaged = bit(slot);
            held->push_back(c);
            uint64_t bad = 0;
            for (size_t i = 0; i < inode.rows.size(); i++)
                if (inode.rows[i].first != (int64_t)i || inode.rows[i].second == 0 ||
                    !std::binary_search(listed.begin(), listed.end(), inode.rows[i].second))
                    bad++;
            logMessage(nullptr, LOG_DEBUG, "%llu block(s) are missing for InodeID=%lld in DB {%d}", (ull)bad,
                       (long long)inode.inodeID, slot);
            return true;
        });
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d msdn %ld) encountered, reason [%s]; %s", rc, 0L,
                   "reading the block lists of a vault",
                   databaseFailureText(&ctx->vaultDb[(size_t)slot], rc).c_str());
        return false;
    }
    normalise(held);
    return true;
}

// Surveys every open vault database into *contents. false when one could
// not be read.
bool survey(EngineContext* ctx, Contents* contents) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!ctx->vaultDb[(size_t)slot].connection) continue;
        if (maintainedVault(ctx, slot))
            logMessage(nullptr, LOG_DEBUG, "Checking for missing blocks in [%s]", slotLabel(ctx, slot));
        Contents held;
        if (!surveyVault(ctx, slot, &held)) return false;
        mergeContents(contents, held);
    }
    return true;
}

// Marks the current version of every file whose newest row uses one of the
// contents (ascending). The number marked.
uint64_t markCurrentVersions(EngineContext* ctx, const std::vector<int64_t>& contents) {
    std::vector<int64_t> rows;
    forEachNewestVersion(&ctx->fsDb, [&](const CatalogueVersion& v) {
        if (v.shareBytes >= 0 || !std::binary_search(contents.begin(), contents.end(), v.inodeID)) return true;
        std::string path;
        if (getFileFullPathFSDB(ctx, &path, v.dirID, v.fileID) != 0 || path.empty()) return true;
        logMessage(path.c_str(), LOG_INFO,
                   "Triggering (a) re-backup of file [%s] for next run to attempt recovery of missing or suspect "
                   "block(s).",
                   loggedName(path).c_str());
        rows.push_back(v.rowid);
        return true;
    });
    int rc = markVersionsForBackup(&ctx->fsDb, rows);
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d msdn %ld) encountered, reason [%s]; %s", rc, 0L,
                   "marking files for a new backup", databaseFailureText(&ctx->fsDb, rc).c_str());
        return 0;
    }
    return rows.size();
}

// Whether a vault with an open database (of this run or left out of it)
// maps the content whole. A lookup that failed (its line is written) does
// not count as whole.
bool mappedWholeAnywhere(EngineContext* ctx, int64_t inodeID) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        int mapped = 0;
        if (ctx->vaultDb[(size_t)slot].connection && isInodeMappedInVDB(ctx, inodeID, &mapped, slot) == 0 && mapped)
            return true;
    }
    return false;
}

// The Warning that names each version of a lost content.
void nameLostVersions(EngineContext* ctx, int64_t inodeID) {
    std::vector<CatalogueVersion> versions;
    int rc = versionsOfInode(&ctx->fsDb, inodeID, &versions);
    if (rc != 0)
        logMessage(nullptr, LOG_WARNING,
                   "The versions of content [%lld] are lost: no vault holds all of its blocks and this backup could "
                   "not store them again (their files could not be read from fs.db; %s)",
                   (long long)inodeID, databaseFailureText(&ctx->fsDb, rc).c_str());
    for (const CatalogueVersion& v : versions) {
        if (v.shareBytes >= 0) continue;  // no backed-up version
        std::string path, named;
        if (getFileFullPathFSDB(ctx, &path, v.dirID, v.fileID) == 0 && !path.empty())
            named = loggedName(path);
        else
            named = strFormat("fileID %lld", (long long)v.fileID);
        logMessage(path.empty() ? nullptr : path.c_str(), LOG_WARNING,
                   "The version of [%s] backed up [%s] (modified [%s]) is lost: no vault holds all of its blocks "
                   "and this backup could not store them again; it stays listed, a restore of it says so, and it "
                   "does not count towards the versions kept",
                   named.c_str(), formatVersionDate(v.backupDate, v.btime).c_str(),
                   formatVersionDate(v.date, v.mtime).c_str());
    }
}

void saveDatabases(EngineContext* ctx) {
    saveDbHandle(&ctx->fsDb);
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (maintainedVault(ctx, slot)) saveDbHandle(&ctx->vaultDb[(size_t)slot]);
}

}  // namespace

int selfHealingCheck(EngineContext* ctx) {
    logMessage(nullptr, LOG_DEBUG, "Performing self-healing checks");
    ctx->contentsHeldWholeNowhere.clear();
    saveDatabases(ctx);
    int vaults = maintainedVaultCount(ctx);
    if (vaults == 0 || !ctx->fsDb.connection) return 0;
    if (selfHealingSynchronises(ctx)) {
        logMessage(nullptr, LOG_DEBUG, "Performing self-healing sync");
        synchronizeForCheck(ctx);
    }
    if (stopRequested(ctx)) return 0;

    uint16_t maintained = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (maintainedVault(ctx, slot)) maintained |= bit(slot);
    Contents contents;
    // The vaults' block lists and the catalogue's contents are read from
    // different files, each a walk of a large table: side by side. The
    // second thread fills one sorted list, not a set of small nodes that
    // its own heap would keep after the check.
    std::vector<int64_t> named;
    bool surveyed = false;
    int namedRead = 0;
    runSideBySide([&] { surveyed = survey(ctx, &contents); },
                  [&] { namedRead = catalogueInodeIdList(&ctx->fsDb, &named); });
    if (!surveyed || namedRead != 0) return -1;

    // A content the catalogue names but no vault lists at all comes in too.
    {
        Contents catalogued(named.size());
        for (size_t i = 0; i < named.size(); i++) {
            catalogued[i].inodeID = named[i];
            catalogued[i].named = true;
        }
        normalise(&catalogued);
        mergeContents(&contents, catalogued);
    }
    uint64_t healable = 0;
    // Contents the catalogue names that no vault holds whole, ascending. A
    // damaged list no version names is left as it is too: it may be the
    // history of an archived catalogue, and a block stored again mends it.
    std::vector<int64_t> heldNowhere;
    for (const Content& c : contents) {
        const Holding& h = c.h;
        uint16_t lacking = (uint16_t)(h.damaged & maintained);
        if (c.named) lacking |= (uint16_t)(maintained & ~(h.whole | h.damaged));
        if (lacking == 0) continue;
        if (h.whole & maintained)
            healable++;  // the synchronisation copies it from there
        else if (h.whole == 0 && c.named)
            heldNowhere.push_back(c.inodeID);
        // Held whole only by a vault left out of this run: a later run heals it.
    }
    logMessage(nullptr, LOG_DEBUG,
               "Checking for files to re-backup: %llu contents to heal from another vault, %llu held whole by none",
               (ull)healable, (ull)heldNowhere.size());
    uint64_t flagged = 0;
    if (!heldNowhere.empty()) flagged = markCurrentVersions(ctx, heldNowhere);
    ctx->contentsHeldWholeNowhere = std::move(heldNowhere);
    logMessage(nullptr, LOG_DEBUG, "proceeding after validation");
    if (flagged > 0)
        logMessage(nullptr, LOG_WARNING,
                   "Flagged %llu files (listed in log) across %llu vaults to backup again as part of self-healing check.",
                   (ull)flagged, (ull)vaults);
    status_retention_stage(ctx);
    saveDatabases(ctx);
    if (vaults >= 2 && (healable > 0 || flagged > 0) && !stopRequested(ctx)) {
        logMessage(nullptr, LOG_DEBUG, "Performing vault sync");
        synchronizeForCheck(ctx);
    }
    logMessage(nullptr, LOG_DEBUG, "Self-healing checks completed");
    return 0;
}

void settleLostContents(EngineContext* ctx, std::vector<int64_t>* lost) {
    lost->clear();
    for (int64_t inodeID : ctx->contentsHeldWholeNowhere)
        if (!mappedWholeAnywhere(ctx, inodeID)) lost->push_back(inodeID);
    for (int64_t inodeID : *lost) nameLostVersions(ctx, inodeID);
}
