// The take-back of a set-aside vault database, and the steps the user is
// told for a vault found without its contents.
#include "vaults/setaside.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "catalogue/setaside.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "storage/slots.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"

namespace {

using ull = unsigned long long;

// What the listing holds of the set-aside file's blocks: each block whose
// object is listed at the size its row gives.
struct PresentBlocks {
    const VaultListing* listing = nullptr;
    std::vector<int64_t> blockIDs;
};

int notePresent(void* arg, int64_t blockID, const uint8_t digest[32], int64_t bytes) {
    auto* present = static_cast<PresentBlocks*>(arg);
    const ListedBlock* found = present->listing->find(digest);
    if (found && (int64_t)found->bytes == bytes) present->blockIDs.push_back(blockID);
    return 0;
}

// "<set-aside>.taken-YYYYMMDD-HHMMSS" with the run's local time; a name
// taken already gets a number after it.
std::string takenName(const std::string& setAside) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &t);
    std::string name = setAside + ".taken-" + stamp;
    struct stat st;
    for (int n = 1; lstat(name.c_str(), &st) == 0 && n < 1000; n++)
        name = setAside + ".taken-" + stamp + "-" + std::to_string(n);
    return name;
}

// Every row of the file is in the current database again: it has nothing
// left to give, and is kept under a dated name.
void retireSetAside(const std::string& database, const std::string& setAside) {
    std::string taken = takenName(setAside);
    if (rename(setAside.c_str(), taken.c_str()) == 0) {
        logMessage(nullptr, LOG_INFO, "Every row of [%s] is back in [%s]; the file is kept as [%s]", setAside.c_str(),
                   database.c_str(), taken.c_str());
        return;
    }
    logMessage(nullptr, LOG_WARNING, "[%s] could not be renamed to [%s] (%s); it is read again at the next run",
               setAside.c_str(), taken.c_str(), systemErrorText(errno).c_str());
}

void sayWhatCameBack(const EngineContext* ctx, int slot, const std::string& setAside, const SetAsideTakeBack& back) {
    if (back.blocks == 0 && back.contents == 0) return;
    logMessage(nullptr, LOG_WARNING,
               "%s holds again objects that the set-aside database [%s] names: %llu blocks and %llu file contents "
               "taken back, so that the versions they hold restore again (%llu blocks and %llu contents not yet)",
               slotLabel(ctx, slot), setAside.c_str(), (ull)back.blocks, (ull)back.contents, (ull)back.blocksLeft,
               (ull)back.contentsLeft);
}

void takeBackSlot(EngineContext* ctx, int slot) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::string database = vaultDatabaseFileOf(ctx, slot);
    std::string setAside = setAsideVaultDatabasePath(database);
    if (!setAsideDatabaseExists(setAside)) return;
    VaultListing listing;
    int rc = listBlockObjects(ctx, slot, 0, &listing);
    if (rc != 0) {
        logMessage(nullptr, LOG_WARNING,
                   "%s could not be listed (%d): the rows of the set-aside database [%s] are sought there at a later "
                   "run",
                   slotLabel(ctx, slot), rc, setAside.c_str());
        return;
    }
    PresentBlocks present;
    present.listing = &listing;
    SetAsideTakeBack back;
    rc = forEachSetAsideBlock(setAside, notePresent, &present);
    if (rc == 0) rc = takeBackSetAsideRows(db, setAside, present.blockIDs, &back);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "The rows of the set-aside database [%s] could not be taken back into [%s]: %s",
                   setAside.c_str(), database.c_str(), databaseFailureText(db, rc).c_str());
        return;
    }
    saveDbHandle(db);
    sayWhatCameBack(ctx, slot, setAside, back);
    if (back.blocksLeft == 0 && back.contentsLeft == 0) retireSetAside(database, setAside);
}

}  // namespace

void takeBackSetAsideVaults(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT && !stopRequested(ctx); slot++) {
        if (!maintainedVault(ctx, slot) || (ctx->usableSlots & (1u << slot)) == 0) continue;
        takeBackSlot(ctx, slot);
    }
}

std::string emptyVaultStepsText(const EngineContext* ctx, int slot, bool syncTried) {
    std::string database = vaultDatabaseFileOf(ctx, slot);
    std::string setAside = setAsideVaultDatabasePath(database);
    // What is only away comes first: the step below would start the vault
    // afresh. Nothing is lost by it (the file set aside stays where the
    // engine reads it, and a run takes its rows back once the vault is
    // seen again), but a disk that is only unmounted needs none of it.
    std::string away = slot == 0 ? "A disk that is only away (not mounted) needs no step: run again once it is back"
                                 : "A store that is only away (not reachable) needs no step: run again once it is back";
    if (!syncTried)
        away += strFormat("; -sync fills it again only from another vault%s that holds its blocks",
                          slot == 0 ? " or the auxiliary mirror" : "");
    // The backup after the step finds every current file's content held
    // nowhere and has it stored again; the versions only the lost objects
    // held are named after the pass.
    std::string afresh = strFormat(
        "If its contents are gone for good, rename [%s] to [%s]: the next backup %sstores every current file in it "
        "again and names as lost each older version that no other vault holds; should the vault come back after "
        "all, a run takes their rows back from [%s].",
        database.c_str(), setAside.c_str(), slot == 0 ? "makes its folders, " : "", setAside.c_str());
    return std::string(syncTried ? "" : "Nothing is deleted on its word. ") + away + ". " + afresh;
}
