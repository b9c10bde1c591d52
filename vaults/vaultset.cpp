// The vaults maintenance works on, the names of their block objects, their
// listings and the deletion guard that every maintenance step shares.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "catalogue/sqldb.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "vaults/layout.h"
#include "vaults/maintenance_int.h"
#include "storage/local.h"
#include "storage/s3.h"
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

// An S3 slot while `experimental` turns S3 off answers every request with
// success and does nothing: it neither stores nor lists nor deletes.
bool s3TurnedOff(const EngineContext* ctx, int slot) {
    return ctx->rmethod[(size_t)slot] == METHOD_S3 && ctx->experimental == S3_EXPERIMENTAL_OFF;
}

// Files the listed names: block objects by digest, in digest order, a
// name listed twice once at its last size; every other name apart.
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
    auto before = [](const ListedBlock& a, const ListedBlock& b) {
        return memcmp(a.digest, b.digest, SHA256_DIGEST_SIZE) < 0;
    };
    std::stable_sort(listing->blocks.begin(), listing->blocks.end(), before);
    // Of a run of equal digests the last listed stays (stable order).
    size_t kept = 0;
    for (size_t i = 0; i < listing->blocks.size(); i++) {
        if (kept > 0 && !before(listing->blocks[kept - 1], listing->blocks[i]))
            listing->blocks[kept - 1] = listing->blocks[i];
        else
            listing->blocks[kept++] = listing->blocks[i];
    }
    listing->blocks.resize(kept);
}

// One slot's listing kept for the next check, with the slot's count of
// block-object changes taken before it began and what it lists.
struct KeptListing {
    std::shared_ptr<const VaultListing> listing;
    uint64_t changes = 0;
    std::string folder;
    uint16_t method = 0;
};

// True when the kept listing still tells what the slot's block folder
// holds: made, of the same folder by the same method, and no block object
// of the slot written, replaced or deleted since it began.
bool keptListingHolds(const EngineContext* ctx, int slot, const KeptListing& kept, const std::string& folder) {
    return kept.listing && kept.folder == folder && kept.method == ctx->rmethod[(size_t)slot] &&
           kept.changes == blockObjectChanges(slot);
}

}  // namespace

struct KeptVaultListings {
    KeptListing slots[SLOT_COUNT];
};

bool maintainedVault(const EngineContext* ctx, int slot) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return false;
    if (ctx->vaultDb[(size_t)slot].connection == nullptr) return false;
    if (slot == 0) return localVaultNow(ctx) != 0 && !ctx->vault.empty() && ctx->rmethod[0] == METHOD_LOCAL;
    if (!slotIsEnabled(ctx, slot) || !slotMovesData(ctx, slot)) return false;
    // A remote slot cannot be a folder: its object names would be relative.
    if (ctx->rmethod[(size_t)slot] == METHOD_LOCAL) return false;
    return !s3TurnedOff(ctx, slot);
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

int listBlockObjects(EngineContext* ctx, int slot, uint64_t expected, VaultListing* listing) {
    listing->blocks.clear();
    listing->others.clear();
    if (s3TurnedOff(ctx, slot)) {
        logMessage(nullptr, LOG_ERROR, "%s: the vault cannot be listed while S3 is turned off (experimental = %d)",
                   slotLabel(ctx, slot), S3_EXPERIMENTAL_OFF);
        return LISTING_NOT_MADE;
    }
    std::string folder = blockObjectFolder(ctx, slot);
    // A local block folder that is not there holds no object: the vault's
    // disk is not mounted, say, or the folder was removed. That is an
    // empty vault, not a listing that failed.
    struct stat st;
    if (slot == 0 && lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return 0;
    NameList list;
    int rc;
    const StorageMethodOps* method = slotMethod(ctx, slot);
    if (method && method->listWithProgress) {
        SlotCall call;
        call.ctx = ctx;
        call.slot = slot;
        call.attempts = S3_TRANSFER_ATTEMPTS;
        rc = method->listWithProgress(call, &list, folder.c_str(), expected / 100, expected);
    } else if (ctx->rmethod[(size_t)slot] == METHOD_LOCAL)
        // A folder entry that is no regular file is no object: left out
        // here, so that a check may take each object's size and kind from
        // the listing's one status read.
        rc = local_query_files(&list, folder.c_str());
    else
        rc = vaultQuery(ctx, 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS);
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
}

int listBlockObjectsOnce(EngineContext* ctx, int slot, uint64_t expected, std::shared_ptr<const VaultListing>* listing,
                         bool* reused) {
    *reused = false;
    listing->reset();
    KeptListing* kept = ctx->keptListings ? &ctx->keptListings->slots[(size_t)slot] : nullptr;
    std::string folder = blockObjectFolder(ctx, slot);
    if (kept && keptListingHolds(ctx, slot, *kept, folder)) {
        *listing = kept->listing;
        *reused = true;
        return 0;
    }
    // A listing gone stale goes before the new one is made: never both.
    if (kept) *kept = KeptListing{};
    uint64_t changes = blockObjectChanges(slot);
    auto made = std::make_shared<VaultListing>();
    int rc = listBlockObjects(ctx, slot, expected, made.get());
    if (rc != 0) return rc;
    // An empty listing is not taken again: it costs nothing to make anew,
    // and a store that answered nothing once may answer in full next time.
    if (kept && !made->blocks.empty()) {
        kept->listing = made;
        kept->changes = changes;
        kept->folder = folder;
        kept->method = ctx->rmethod[(size_t)slot];
    }
    *listing = std::move(made);
    return 0;
}

int maxDeletePercent(const EngineContext* ctx) {
    int p = ctx ? ctx->maxdeletepercent : 0;
    return p >= 1 && p <= 100 ? p : DEFAULT_MAX_DELETE_PERCENT;
}

bool withinDeletionLimit(const EngineContext* ctx, uint64_t deleting, uint64_t total) {
    if (deleting <= GUARD_FLOOR) return true;
    if (total == 0) return false;
    // deleting / total <= percent / 100, without rounding.
    return (unsigned __int128)deleting * 100 <= (unsigned __int128)total * (unsigned)maxDeletePercent(ctx);
}

void logDeletionRefused(const EngineContext* ctx, const char* what, const char* where, uint64_t deleting,
                        uint64_t total) {
    logMessage(nullptr, LOG_ERROR,
               "Refusing to delete %llu of %llu %s in %s: more than %d%% in one run (setting maxdeletepercent) points "
               "to a lost or damaged catalogue rather than to old data. Nothing was deleted; check the databases, "
               "and raise maxdeletepercent for one run if this is really wanted.",
               (unsigned long long)deleting, (unsigned long long)total, what, where, maxDeletePercent(ctx));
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
