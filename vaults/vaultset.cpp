// The vaults maintenance works on (and whether the self-healing check
// synchronises them first), the names of their block objects, their
// listings and the deletion guard that every maintenance step shares.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "vaults/layout.h"
#include "vaults/maintenance_int.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

bool hexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The value of a lower-case hex digit.
unsigned hexNibble(char c) {
    return c <= '9' ? (unsigned)(c - '0') : (unsigned)(c - 'a' + 10);
}

bool hexRun(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; i++)
        if (!hexDigit(text[i])) return false;
    return true;
}

bool digitsRun(const std::string& text, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

constexpr size_t HEX_NAME = 64;
constexpr size_t MKSTEMP_TAIL = 6;
// The prefixes of the temporary files of S3 and storage-service downloads.
constexpr const char* DOWNLOAD_TEMP_PREFIXES[] = {"s3get", "wsget"};

// A slot whose method the settings turn off (S3 while `experimental` says
// so) answers every request with success and does nothing: it neither
// stores nor lists nor deletes.
bool turnedOff(const EngineContext* ctx, int slot) {
    return !slotTurnedOffBecause(ctx, slot).empty();
}

// Files the listed names: block objects by digest, in digest order, a
// name listed twice once at its last size; every other name apart.
bool digestBefore(const ListedBlock& a, const ListedBlock& b) {
    return memcmp(a.digest, b.digest, SHA256_DIGEST_SIZE) < 0;
}

// Blocks in digest order: of a run of equal digests the last stays.
void keepLastOfEachDigest(std::vector<ListedBlock>* blocks) {
    size_t kept = 0;
    for (size_t i = 0; i < blocks->size(); i++) {
        if (kept > 0 && !digestBefore((*blocks)[kept - 1], (*blocks)[i]))
            (*blocks)[kept - 1] = (*blocks)[i];
        else
            (*blocks)[kept++] = (*blocks)[i];
    }
    blocks->resize(kept);
}

void sortListing(const NameList& list, VaultListing* listing) {
    // A vault folder holds block objects and next to nothing else: room for
    // every name is room for the objects, without counting them first.
    listing->blocks.reserve(list.names.size());
    for (size_t i = 0; i < list.names.size(); i++) {
        const std::string& name = list.names[i];
        if (!isBlockObjectName(name)) {
            listing->others.emplace_back(name, list.values[i]);
            continue;
        }
        ListedBlock b;
        for (size_t k = 0; k < SHA256_DIGEST_SIZE; k++)
            b.digest[k] = (uint8_t)(hexNibble(name[2 * k]) << 4 | hexNibble(name[2 * k + 1]));
        b.bytes = list.values[i];
        listing->blocks.push_back(b);
    }
    std::stable_sort(listing->blocks.begin(), listing->blocks.end(), digestBefore);
    // Of a run of equal digests the last listed stays (stable order).
    keepLastOfEachDigest(&listing->blocks);
}

// One slot's listing kept for the next check, with the slot's count of
// block-object changes taken before it began and what it lists, and the
// objects the run wrote into the slot since (noteWrittenBlockObject).
struct KeptListing {
    std::shared_ptr<const VaultListing> listing;
    uint64_t changes = 0;
    std::string folder;
    uint16_t method = 0;
    // A deque: it grows by a run's every write, without the spare room and
    // the copy of a doubling vector.
    std::deque<ListedBlock> written;
};

// True when the kept listing was made of the same folder by the same
// method.
bool keptListingOfFolder(const EngineContext* ctx, int slot, const KeptListing& kept, const std::string& folder) {
    return kept.listing && kept.folder == folder && kept.method == ctx->rmethod[(size_t)slot];
}

// True when the kept listing still tells what the slot's block folder
// holds: no block object of the slot written, replaced or deleted since it
// began.
bool keptListingHolds(const EngineContext* ctx, int slot, const KeptListing& kept, const std::string& folder) {
    return keptListingOfFolder(ctx, slot, kept, folder) && kept.changes == blockObjectChanges(slot);
}

// True when the objects the run noted as written are every change the slot
// counted since the listing began: the listing with them added tells what
// the folder holds. A change the run made otherwise (a deletion, a write
// that failed, a copy into the vault) is counted without a note, and the
// folder is then listed again.
bool keptListingCatchesUp(const EngineContext* ctx, int slot, const KeptListing& kept, const std::string& folder) {
    return keptListingOfFolder(ctx, slot, kept, folder) && !kept.written.empty() &&
           blockObjectChanges(slot) - kept.changes == kept.written.size();
}

// The kept listing with the objects written since: a digest listed and
// written at once is taken at its written size, and of a digest written
// twice the last write stands.
std::shared_ptr<VaultListing> listingWithWrites(const VaultListing& listed, std::deque<ListedBlock> written) {
    std::stable_sort(written.begin(), written.end(), digestBefore);
    auto made = std::make_shared<VaultListing>();
    made->others = listed.others;
    made->blocks.reserve(listed.blocks.size() + written.size());
    size_t w = 0;
    for (const ListedBlock& b : listed.blocks) {
        while (w < written.size() && digestBefore(written[w], b)) made->blocks.push_back(written[w++]);
        if (w < written.size() && !digestBefore(b, written[w])) continue;  // written again: taken below
        made->blocks.push_back(b);
    }
    while (w < written.size()) made->blocks.push_back(written[w++]);
    // Of a run of equal digests (written twice) the last stays.
    keepLastOfEachDigest(&made->blocks);
    return made;
}

}  // namespace

struct KeptVaultListings {
    KeptListing slots[SLOT_COUNT];
    // Guards `written` of every slot: the pass's threads note their writes
    // while the main thread may read the listings.
    std::mutex mutex;
};

bool maintainedVault(const EngineContext* ctx, int slot) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return false;
    if (ctx->vaultDb[(size_t)slot].connection == nullptr) return false;
    if (slot == 0) return localVaultNow(ctx) != 0 && !ctx->vault.empty() && isFolderStorageMethod(ctx->rmethod[0]);
    if (!slotIsEnabled(ctx, slot) || !slotMovesData(ctx, slot)) return false;
    // A remote slot cannot be a folder: its object names would be relative.
    if (isFolderStorageMethod(ctx->rmethod[(size_t)slot])) return false;
    return !turnedOff(ctx, slot);
}

void leaveVaultOut(EngineContext* ctx, int slot, bool failed) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return;
    uint8_t bit = (uint8_t)(1u << slot);
    ctx->usableSlots &= (uint8_t)~bit;
    if (failed) ctx->leftOutSlots |= bit;
    ctx->throughputUp[(size_t)slot] = 0;
    ctx->throughputDown[(size_t)slot] = 0;
    if (slot == 0) {
        ctx->localVaultOverride = 0;
        ctx->rigorousSyncOverride = 0;
        verifyDatabases = 0;
    } else {
        ctx->remoteSlotsLeftOut |= (uint16_t)(1u << (slot - 1));
    }
}

int maintainedVaultCount(const EngineContext* ctx) {
    int n = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (maintainedVault(ctx, slot)) n++;
    return n;
}

std::string blockObjectFolder(const EngineContext* ctx, int slot) {
    return vaultKindFolder(ctx, slot, LAYOUT_VAULT);
}

std::string blockObjectPath(const EngineContext* ctx, int slot, const std::string& hex) {
    return blockObjectFolder(ctx, slot) + "/" + hex;
}

int64_t blockIdOfName(const std::string& name) {
    std::string bytes = hexDecode(name);
    if (bytes.size() != SHA256_DIGEST_SIZE) return 0;
    return digestToId(reinterpret_cast<const uint8_t*>(bytes.data()));
}

namespace {

// A download's "<prefix>_<counter in hex>_<seconds>.tmp" (GetTempInCache),
// made beside its target: in the local vault's block folder when a
// synchronisation downloads straight into it.
bool isDownloadTempName(const std::string& name) {
    for (const char* prefix : DOWNLOAD_TEMP_PREFIXES) {
        size_t at = strlen(prefix);
        if (name.compare(0, at, prefix) != 0 || name.size() < at + 6 || name[at] != '_') continue;
        if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
        size_t end = name.size() - 4;
        size_t second = name.find('_', at + 1);
        if (second == std::string::npos || second >= end) return false;
        return second > at + 1 && hexRun(name, at + 1, second - at - 1) && digitsRun(name, second + 1, end);
    }
    return false;
}

}  // namespace

bool isEngineTempName(const std::string& name) {
    if (isDownloadTempName(name)) return true;
    // The backup's "<hex>.<pid>-<n>.tmp".
    if (hexRun(name, 0, HEX_NAME) && name.size() > HEX_NAME + 5 && name[HEX_NAME] == '.' &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
        size_t dash = name.find('-', HEX_NAME + 1);
        return dash != std::string::npos && digitsRun(name, HEX_NAME + 1, dash) &&
               digitsRun(name, dash + 1, name.size() - 4);
    }
    // A copy's ".<hex>.XXXXXX".
    if (name.size() == 1 + HEX_NAME + 1 + MKSTEMP_TAIL && name[0] == '.' && hexRun(name, 1, HEX_NAME) &&
        name[1 + HEX_NAME] == '.') {
        for (size_t i = HEX_NAME + 2; i < name.size(); i++)
            if (!isalnum((unsigned char)name[i])) return false;
        return true;
    }
    return false;
}

const ListedBlock* VaultListing::find(const uint8_t digest[SHA256_DIGEST_SIZE]) const {
    auto at = std::lower_bound(blocks.begin(), blocks.end(), digest, [](const ListedBlock& b, const uint8_t* d) {
        return memcmp(b.digest, d, SHA256_DIGEST_SIZE) < 0;
    });
    if (at == blocks.end() || memcmp(at->digest, digest, SHA256_DIGEST_SIZE) != 0) return nullptr;
    return &*at;
}

namespace {

// A check lists the slot's objects as the files of a folder: its method has
// that listing and none with progress rows.
bool listedAsLocalFolder(const EngineContext* ctx, int slot) {
    const StorageMethodOps* method = slotMethod(ctx, slot);
    return method && !method->listWithProgress && method->listObjects;
}

// The local vault's block folder listed ahead of the backup's first check,
// on a thread of its own, with the slot's count of block-object changes
// taken before it began. Joined before it is taken or dropped, and at exit:
// the thread writes into the record.
struct EarlyListing {
    LocalVault vault;
    std::string folder;
    uint64_t changes = 0;
    VaultListing listing;
    LocalListingLines lines;
    int code = LISTING_NOT_MADE;
    std::thread worker;
    EarlyListing() = default;
    EarlyListing(const EarlyListing&) = delete;
    EarlyListing& operator=(const EarlyListing&) = delete;
    ~EarlyListing() {
        if (worker.joinable()) worker.join();
    }
};
std::optional<EarlyListing> earlyListing;

void dropEarlyListing() {
    earlyListing.reset();
}

// The early listing of the local vault's folder when no block object of
// the vault changed since it began: true, *listing filled and the listing's
// Debug lines written, as a listing made now would. The early listing goes
// either way: a later listing is made afresh.
bool takeEarlyListing(int slot, const std::string& folder, VaultListing* listing, bool logLines = true) {
    if (slot != 0 || !earlyListing) return false;
    if (earlyListing->worker.joinable()) earlyListing->worker.join();
    bool current = earlyListing->code == 0 && earlyListing->folder == folder &&
                   earlyListing->changes == blockObjectChanges(slot);
    if (current) {
        if (logLines) local_query_log_lines(folder.c_str(), earlyListing->lines);
        *listing = std::move(earlyListing->listing);
    }
    dropEarlyListing();
    return current;
}

}  // namespace

// The same conditions under which the backup pass synchronises at its end.
bool selfHealingSynchronises(const EngineContext* ctx) {
    if (ctx->forcerigorous != -1 && ctx->doremote)
        for (int slot = 1; slot < SLOT_COUNT; slot++)
            if ((remoteSlotsNow(ctx) & (1u << (slot - 1))) && slotSyncsAfterBackup(ctx, slot)) return true;
    if (rigorousSyncNow(ctx)) return true;
    return localVaultNow(ctx) && localFirstNow(ctx) && remoteSlotsNow(ctx) != 0;
}

void startEarlyLocalListing(EngineContext* ctx) {
    dropEarlyListing();
    if (!ctx || localVaultNow(ctx) == 0 || ctx->vault.empty() || !listedAsLocalFolder(ctx, 0) ||
        !selfHealingSynchronises(ctx))
        return;
    EarlyListing& early = earlyListing.emplace();
    early.vault = localVaultOf(ctx, ctx);
    early.folder = blockObjectFolder(ctx, 0);
    early.changes = blockObjectChanges(0);
    try {
        early.worker = std::thread([&early] {
            NameList list;
            early.code = local_query_files_unlogged(early.vault, &list, early.folder.c_str(), &early.lines);
            if (early.code == 0) sortListing(list, &early.listing);
        });
    } catch (const std::system_error&) {
        dropEarlyListing();
    }
}

void keepEarlyListingOfUncheckedVault(EngineContext* ctx, int slot) {
    KeptVaultListings* all = ctx ? ctx->keptListings.get() : nullptr;
    if (!all || slot != 0 || !listedAsLocalFolder(ctx, slot)) return;
    std::string folder = blockObjectFolder(ctx, slot);
    // Read before the take: the take holds only while nothing changed since
    // the listing began, so this is the count the listing began at.
    uint64_t changes = blockObjectChanges(slot);
    auto made = std::make_shared<VaultListing>();
    if (!takeEarlyListing(slot, folder, made.get(), false)) return;
    std::lock_guard<std::mutex> lock(all->mutex);
    KeptListing& kept = all->slots[(size_t)slot];
    kept = KeptListing{};
    kept.listing = std::move(made);
    kept.changes = changes;
    kept.folder = folder;
    kept.method = ctx->rmethod[(size_t)slot];
}

void awaitEarlyLocalListingForTests() {
    if (earlyListing && earlyListing->worker.joinable()) earlyListing->worker.join();
}

int listBlockObjects(EngineContext* ctx, int slot, uint64_t expected, VaultListing* listing) {
    listing->blocks.clear();
    listing->others.clear();
    std::string off = slotTurnedOffBecause(ctx, slot);
    if (!off.empty()) {
        logMessage(nullptr, LOG_ERROR, "%s: the vault cannot be listed while %s", slotLabel(ctx, slot), off.c_str());
        return LISTING_NOT_MADE;
    }
    std::string folder = blockObjectFolder(ctx, slot);
    // A local block folder that is not there holds no object: the vault's
    // disk is not mounted, say, or the folder was removed. That is an
    // empty vault, not a listing that failed.
    struct stat st;
    if (slot == 0 && local_stat(localVaultOf(ctx, ctx), folder.c_str(), &st) == ENOENT) return 0;
    if (listedAsLocalFolder(ctx, slot) && takeEarlyListing(slot, folder, listing)) {
        if (!stopRequested(ctx)) return 0;
        listing->blocks.clear();
        listing->others.clear();
        return LISTING_NOT_MADE;
    }
    // A folder's listing of its objects leaves out every entry that is no
    // regular file, so that a check may take each object's size and kind
    // from the listing's one status read.
    NameList list;
    int rc = vaultQueryBlockObjects(ctx, 0, slot, &list, folder.c_str(), expected);
    // A listing that a stop cut short is no listing of the whole folder.
    if (rc == 0 && stopRequested(ctx)) rc = LISTING_NOT_MADE;
    if (rc != 0) return rc;
    sortListing(list, listing);
    return 0;
}

void beginKeepingVaultListings(EngineContext* ctx) {
    ctx->keptListings = std::make_shared<KeptVaultListings>();
}

void endKeepingVaultListings(EngineContext* ctx) {
    ctx->keptListings.reset();
    dropEarlyListing();
}

void noteWrittenBlockObject(const RunState* run, int slot, const uint8_t digest[SHA256_DIGEST_SIZE], uint64_t bytes) {
    if (!run || !run->keptListings || slot < 0 || slot >= SLOT_COUNT) return;
    KeptVaultListings& all = *run->keptListings;
    std::lock_guard<std::mutex> lock(all.mutex);
    KeptListing& kept = all.slots[(size_t)slot];
    // Only writes after the listing began can be what its count misses.
    if (!kept.listing) return;
    ListedBlock b;
    memcpy(b.digest, digest, SHA256_DIGEST_SIZE);
    b.bytes = bytes;
    kept.written.push_back(b);
}

namespace {

// The kept listing that still tells what the slot holds, brought up to
// date with the run's own writes where they are every change since: true
// and *listing set, or false after the stale listing was dropped. Under
// the listings' mutex.
bool takeKeptListing(EngineContext* ctx, int slot, KeptListing* kept, const std::string& folder,
                     std::shared_ptr<const VaultListing>* listing, ListingSource* source) {
    if (keptListingHolds(ctx, slot, *kept, folder)) {
        // A note is made after its write was counted: with no change since
        // the listing began, every note is of a write the listing saw.
        kept->written.clear();
        *listing = kept->listing;
        *source = LISTING_TAKEN_AGAIN;
        return true;
    }
    if (keptListingCatchesUp(ctx, slot, *kept, folder)) {
        uint64_t writes = kept->written.size();
        std::shared_ptr<const VaultListing> caughtUp = listingWithWrites(*kept->listing, std::move(kept->written));
        kept->written.clear();
        kept->changes += writes;
        kept->listing = caughtUp;
        *listing = std::move(caughtUp);
        *source = LISTING_CAUGHT_UP;
        return true;
    }
    // A listing gone stale goes before the new one is made: never both.
    *kept = KeptListing{};
    return false;
}

}  // namespace

int listBlockObjectsOnce(EngineContext* ctx, int slot, uint64_t expected, std::shared_ptr<const VaultListing>* listing,
                         ListingSource* source) {
    *source = LISTING_MADE;
    listing->reset();
    KeptVaultListings* all = ctx->keptListings.get();
    KeptListing* kept = all ? &all->slots[(size_t)slot] : nullptr;
    std::string folder = blockObjectFolder(ctx, slot);
    if (kept) {
        std::lock_guard<std::mutex> lock(all->mutex);
        if (takeKeptListing(ctx, slot, kept, folder, listing, source)) return 0;
    }
    uint64_t changes = blockObjectChanges(slot);
    auto made = std::make_shared<VaultListing>();
    int rc = listBlockObjects(ctx, slot, expected, made.get());
    if (rc != 0) return rc;
    // An empty listing is not taken again: it costs nothing to make anew,
    // and a store that answered nothing once may answer in full next time.
    if (kept && !made->blocks.empty()) {
        std::lock_guard<std::mutex> lock(all->mutex);
        kept->written.clear();
        kept->listing = made;
        kept->changes = changes;
        kept->folder = folder;
        kept->method = ctx->rmethod[(size_t)slot];
    }
    *listing = std::move(made);
    return 0;
}

int maxDeletePercent(const EngineSettings* settings) {
    int p = settings ? settings->maxdeletepercent : 0;
    return p >= 1 && p <= 100 ? p : DEFAULT_MAX_DELETE_PERCENT;
}

bool withinDeletionLimit(const EngineSettings* settings, uint64_t deleting, uint64_t total) {
    if (deleting <= GUARD_FLOOR) return true;
    if (total == 0) return false;
    // deleting / total <= percent / 100, without rounding.
    return (unsigned __int128)deleting * 100 <= (unsigned __int128)total * (unsigned)maxDeletePercent(settings);
}

void logDeletionRefused(const EngineSettings* settings, const char* what, const char* where, uint64_t deleting,
                        uint64_t total) {
    logMessage(nullptr, LOG_ERROR,
               "Refusing to delete %llu of %llu %s in %s: more than %d%% in one run (setting maxdeletepercent) points "
               "to a lost or damaged catalogue rather than to old data. Nothing was deleted; check the databases, "
               "and raise maxdeletepercent for one run if this is really wanted.",
               (unsigned long long)deleting, (unsigned long long)total, what, where, maxDeletePercent(settings));
}

bool vaultDbTrusted(const EngineContext* ctx, int slot, const char* step) {
    const DbHandle& db = ctx->vaultDb[(size_t)slot];
    if (!databaseRebuiltThisRun(db.path)) return true;
    logMessage(nullptr, LOG_WARNING,
               "Skipping %s of vault %s: its database [%s] was rebuilt in this run and may lack rows, so it cannot "
               "tell which objects are still needed. The next run will do it.",
               step, slotLabel(ctx, slot), db.path.c_str());
    return false;
}
