// The encryption key checked against stored blocks before a run writes.
#include "vaults/keycheck.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "storage/blockobject.h"
#include "storage/slots.h"
#include "vaults/download.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"

namespace {

// Versions asked of the catalogue: the smallest of a sample of all is read
// first, the others serve when a vault lacks it or it does not decipher.
constexpr int SAMPLED_CONTENTS = 16;
// Contents of the newest versions: the blocks the current files share,
// which an old version's block says nothing about.
constexpr int NEWEST_CONTENTS = 4;
// Objects of a vault's listing read at most.
constexpr int LISTED_OBJECTS = 4;
// Reads tried at most for one group of blocks, so that a run whose vaults
// give nothing does not spend its start on them.
constexpr int READ_LIMIT = 8;
// Whole blocks that must fail to decipher before the key is called wrong
// (fewer when there are fewer to read).
constexpr int CONFIRMING_BLOCKS = 2;
// The cache file of a block read here carries this tag, apart from any a
// restore's files would carry.
constexpr uint64_t CHECK_TAG = 0;

enum BlockVerdict { BLOCK_DECIPHERS, BLOCK_UNDECIPHERED, BLOCK_UNREADABLE };

#define KEY_MISMATCH_TEXT                                                                                            \
    "The encryption key does not match the vault's contents: block [%s] stored in vault %s does not decipher with " \
    "the installed key, so the vault holds backups made with another key (the key was changed after those "         \
    "backups, or another installation of this computer made them). Nothing was written to the vaults: what this "  \
    "key stored there could never be restored with those backups, and could replace them. Put back the key chain " \
    "those backups were made with (-pwe with that key, or an earlier key chain, which the install folder keeps as " \
    "%sYYYYMMDD-HHMMSS.key), or give this installation a vault of its own."
#define KEY_UNCHECKED_TEXT                                                                                          \
    "The encryption key could not be checked against the vaults' contents: no stored block could be read from a " \
    "vault of this run. The backup goes on."
#define VAULT_UNJUDGED_TEXT                                                                                        \
    "Leaving vault %s out of this run: what it holds could not be listed or read to check the encryption key "   \
    "against, and nothing is written into a vault before the key is known to fit what it holds. The next run "   \
    "tries again."

// What one group of blocks came to: the first that deciphered, or the
// blocks that did not.
struct GroupResult {
    int verdict = BLOCK_UNREADABLE;
    std::string block;
    int slot = -1;
    int undeciphered = 0;
};

struct CheckState {
    EngineContext* ctx = nullptr;
    int reads = 0;  // of the group under way
    // Remote vaults that failed to give a block: one that refuses or loses
    // one object over the network is asked for no other (each failed
    // download is an Error of its own there), while a local object is read
    // where it lies, quietly.
    unsigned passedOver = 0;
};

// The vaults of the run that a block can be read from: the local vault
// first (a read where it lies), then the remote ones, best download figure
// first.
std::vector<int> vaultsToRead(const EngineContext* ctx, unsigned mask) {
    std::vector<int> slots;
    auto usable = [ctx, mask](int slot) {
        return (mask & (1u << slot)) != 0 && ctx->vaultDb[(size_t)slot].connection != nullptr;
    };
    if (localVaultNow(ctx) && usable(0)) slots.push_back(0);
    std::vector<int> remote;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if ((remoteSlotsNow(ctx) & (1u << (slot - 1))) && slotMovesData(ctx, slot) && usable(slot))
            remote.push_back(slot);
    std::stable_sort(remote.begin(), remote.end(),
                     [ctx](int a, int b) { return ctx->throughputDown[a] > ctx->throughputDown[b]; });
    slots.insert(slots.end(), remote.begin(), remote.end());
    return slots;
}

std::string blockFolder(const EngineContext* ctx, int slot) {
    std::string folder = vaultKindFolder(ctx, slot, LAYOUT_VAULT);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// The first block of the content as the slot's database lists it; false
// when the slot does not list the content whole.
bool firstBlockOf(EngineContext* ctx, int slot, int64_t inodeID, RestoreBlockRef* block) {
    int found = 0;
    if (isInodeInVDB(ctx, inodeID, &found, slot) != 0 || !found) return false;
    std::vector<int64_t> ids;
    int64_t count = 0;
    if (getInodeBlocksFromVDB(ctx, inodeID, &ids, &count, slot) != 0 || count < 1) return false;
    block->slot = slot;
    block->blockID = ids[0];
    block->index = 0;
    block->count = (uint64_t)count;
    if (getBlockIDSumFromVDB(ctx, block->digest, block->blockID, slot) != 0) return false;
    digestToHex(block->hex, block->digest);
    return true;
}

// Whether the object, read as it is stored, deciphers with the installed
// key. Only a whole object that fails the format's magic counts against
// the key: an object cut short or grown is damaged, whatever its key, and
// one whose magic deciphered was written with this key even when its
// content then fails to inflate or to match its name.
int judgeObject(EngineContext* ctx, const std::vector<uint8_t>& stored, const uint8_t digest[32]) {
    switch (judgeBlockObject({.settings = ctx, .identity = ctx}, stored.data(), stored.size(), digest)) {
    case BLOCK_OBJECT_SOUND:
    case BLOCK_OBJECT_DAMAGED:
        return BLOCK_DECIPHERS;
    case BLOCK_OBJECT_OF_ANOTHER_KEY:
        return BLOCK_UNDECIPHERED;
    default:
        return BLOCK_UNREADABLE;
    }
}

int readAndJudge(CheckState* state, RestoreBlockRef block) {
    EngineContext* ctx = state->ctx;
    std::string folder = blockFolder(ctx, block.slot);
    block.folder = &folder;
    std::vector<uint8_t> stored;
    uint64_t fetched = 0;
    StorageStatus cause;
    state->reads++;
    int rc;
    {
        // An object the vault lacks or gives damaged is no mismatch, and
        // the later checks of the run name it: the back ends' Errors of the
        // fetch are this check's Debug lines.
        ProbeLogging probe;
        rc = fetchRestoreBlock(ctx, 0, block, 0, CHECK_TAG, &stored, &fetched, &cause);
    }
    int verdict = rc == BLOCK_OK ? judgeObject(ctx, stored, block.digest) : BLOCK_UNREADABLE;
    if (rc != BLOCK_OK)
        logMessage(nullptr, LOG_DEBUG,
                   "Encryption key check: block [%s] could not be read from vault %s (%d%s); trying another",
                   block.hex, slotLabel(ctx, block.slot), rc,
                   cause.result != 0 ? (": " + storageStatusText(cause)).c_str() : "");
    else if (verdict == BLOCK_UNREADABLE)
        logMessage(nullptr, LOG_DEBUG,
                   "Encryption key check: block [%s] of vault %s is not a whole encrypted object (%llu bytes); trying "
                   "another",
                   block.hex, slotLabel(ctx, block.slot), (unsigned long long)stored.size());
    // A remote vault that cannot give one object is asked for no other.
    if (rc != BLOCK_OK && block.slot != 0) state->passedOver |= 1u << block.slot;
    return verdict;
}

// Judges candidates in their order until one deciphers or `confirming`
// whole ones do not. judgeOne(i, &block) reads candidate i (or says it
// could not) and names the block it read.
GroupResult judgeGroup(CheckState* state, size_t count, int confirming,
                       const std::function<int(size_t, RestoreBlockRef*)>& judgeOne) {
    GroupResult result;
    state->reads = 0;
    for (size_t i = 0; i < count; i++) {
        if (state->reads >= READ_LIMIT || stopRequested(state->ctx)) break;
        RestoreBlockRef block;
        int verdict = judgeOne(i, &block);
        if (verdict == BLOCK_UNREADABLE) continue;
        // The first block that did not decipher names the mismatch.
        if (verdict == BLOCK_DECIPHERS || result.undeciphered == 0) {
            result.block = block.hex;
            result.slot = block.slot;
        }
        if (verdict == BLOCK_DECIPHERS) {
            result.verdict = BLOCK_DECIPHERS;
            return result;
        }
        if (++result.undeciphered >= confirming) break;
    }
    if (result.undeciphered > 0) result.verdict = BLOCK_UNDECIPHERED;
    return result;
}

// One content from the first vault that gives its first block whole.
int judgeContent(CheckState* state, const std::vector<int>& slots, int64_t inodeID, bool* listed,
                 RestoreBlockRef* read) {
    for (int slot : slots) {
        if (state->reads >= READ_LIMIT || stopRequested(state->ctx)) break;
        if (state->passedOver & (1u << slot)) continue;
        RestoreBlockRef block;
        if (!firstBlockOf(state->ctx, slot, inodeID, &block)) continue;
        *listed = true;
        int verdict = readAndJudge(state, block);
        if (verdict == BLOCK_UNREADABLE) continue;
        *read = block;
        return verdict;
    }
    return BLOCK_UNREADABLE;
}

GroupResult judgeContents(CheckState* state, const std::vector<int>& slots,
                          const std::vector<StoredContentSample>& samples, bool* listed) {
    int confirming = std::min<int>(CONFIRMING_BLOCKS, (int)samples.size());
    return judgeGroup(state, samples.size(), confirming, [&](size_t i, RestoreBlockRef* block) {
        return judgeContent(state, slots, samples[i].inodeID, listed, block);
    });
}

// The listed objects read first: the smallest, which cost the least to
// fetch.
std::vector<ListedBlock> smallestListed(const VaultListing& listing) {
    std::vector<ListedBlock> objects = listing.blocks;
    size_t keep = std::min<size_t>(objects.size(), LISTED_OBJECTS);
    std::partial_sort(objects.begin(), objects.begin() + (ptrdiff_t)keep, objects.end(),
                      [](const ListedBlock& a, const ListedBlock& b) { return a.bytes < b.bytes; });
    objects.resize(keep);
    return objects;
}

// A vault whose database names no block: judged by the objects it lists.
// The listing is the run's (kept for its later checks of the vault).
GroupResult judgeListedObjects(CheckState* state, int slot, bool* unjudged) {
    EngineContext* ctx = state->ctx;
    // A first check with no rows keeps the early listing of the local
    // vault, which this check then takes.
    keepEarlyListingOfUncheckedVault(ctx, slot);
    std::shared_ptr<const VaultListing> listing;
    ListingSource source = LISTING_MADE;
    int rc = listBlockObjectsOnce(ctx, slot, 0, &listing, &source);
    if (rc != 0 || !listing) {
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s could not be listed (%d)", slotLabel(ctx, slot),
                   rc);
        *unjudged = true;
        return GroupResult();
    }
    std::vector<ListedBlock> objects = smallestListed(*listing);
    logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s lists %llu block objects its database does not name",
               slotLabel(ctx, slot), (unsigned long long)listing->blocks.size());
    if (objects.empty()) return GroupResult();
    std::string folder = blockFolder(ctx, slot);
    int confirming = std::min<int>(CONFIRMING_BLOCKS, (int)objects.size());
    GroupResult result = judgeGroup(state, objects.size(), confirming, [&](size_t i, RestoreBlockRef* block) {
        if (state->passedOver & (1u << slot)) return (int)BLOCK_UNREADABLE;
        block->slot = slot;
        memcpy(block->digest, objects[i].digest, sizeof block->digest);
        digestToHex(block->hex, block->digest);
        block->count = 1;
        return readAndJudge(state, *block);
    });
    *unjudged = result.verdict == BLOCK_UNREADABLE;
    return result;
}

bool vaultNamesNothing(EngineContext* ctx, int slot) {
    bool any = true;
    return vaultNamesAnyBlock(&ctx->vaultDb[(size_t)slot], &any) == 0 && !any;
}

// Folds a group's result into the outcome: a mismatch stands whatever
// else deciphered.
void takeGroup(KeyCheckOutcome* outcome, const GroupResult& group) {
    outcome->undeciphered += group.undeciphered;
    if (group.verdict == BLOCK_UNREADABLE || outcome->verdict == KEY_CHECK_MISMATCH) return;
    if (group.verdict == BLOCK_UNDECIPHERED || outcome->verdict != KEY_CHECK_MATCHES) {
        outcome->block = group.block;
        outcome->slot = group.slot;
    }
    outcome->verdict = group.verdict == BLOCK_DECIPHERS ? KEY_CHECK_MATCHES : KEY_CHECK_MISMATCH;
}

void leaveOutUnjudged(EngineContext* ctx, unsigned unjudged) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!(unjudged & (1u << slot))) continue;
        logMessage(nullptr, LOG_ERROR, VAULT_UNJUDGED_TEXT, slotLabel(ctx, slot));
        leaveVaultOut(ctx, slot, true);
    }
}

}  // namespace

KeyCheckOutcome checkEncryptionKeyAgainstVaults(EngineContext* ctx, unsigned mask) {
    CheckState state;
    state.ctx = ctx;
    KeyCheckOutcome outcome;
    std::vector<int> slots = vaultsToRead(ctx, mask);
    std::vector<StoredContentSample> newest, sample;
    if (sampleNewestStoredContentsFSDB(&ctx->fsDb, NEWEST_CONTENTS, &newest) != 0 ||
        sampleStoredContentsFSDB(&ctx->fsDb, SAMPLED_CONTENTS, &sample) != 0) {
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: the catalogue could not be read");
        outcome.verdict = KEY_CHECK_UNCHECKED;
        return outcome;
    }
    bool listed = false;
    takeGroup(&outcome, judgeContents(&state, slots, newest, &listed));
    if (outcome.verdict != KEY_CHECK_MISMATCH) takeGroup(&outcome, judgeContents(&state, slots, sample, &listed));
    for (int slot : slots) {
        if (outcome.verdict == KEY_CHECK_MISMATCH || stopRequested(ctx)) break;
        if (!vaultNamesNothing(ctx, slot)) continue;
        bool unjudged = false;
        GroupResult group = judgeListedObjects(&state, slot, &unjudged);
        if (unjudged) outcome.unjudged |= 1u << slot;
        takeGroup(&outcome, group);
    }
    if (outcome.verdict == KEY_CHECK_NOTHING_STORED && listed) outcome.verdict = KEY_CHECK_UNCHECKED;
    return outcome;
}

bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots) {
    unsigned unchecked = slots & ctx->usableSlots & ~(unsigned)ctx->keyCheckedSlots;
    if (unchecked == 0) return true;
    KeyCheckOutcome check = checkEncryptionKeyAgainstVaults(ctx, unchecked);
    switch (check.verdict) {
    case KEY_CHECK_MATCHES:
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: block [%s] of vault %s deciphers with the installed key",
                   check.block.c_str(), slotLabel(ctx, check.slot));
        break;
    case KEY_CHECK_NOTHING_STORED:
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: nothing stored yet to check the key against");
        break;
    case KEY_CHECK_UNCHECKED:
        logMessage(nullptr, LOG_WARNING, KEY_UNCHECKED_TEXT);
        break;
    default: {
        // A Fatal Error line is shown on the standard output as well. Not
        // even the logs or status.db go to a vault after it: the vault's
        // copies are those of the installation whose backups it holds.
        logMessage(nullptr, LOG_FATAL, KEY_MISMATCH_TEXT, check.block.c_str(), slotLabel(ctx, check.slot),
                   ctx->brand.c_str());
        for (int slot = 0; slot < SLOT_COUNT; slot++)
            if (ctx->usableSlots & (1u << slot)) leaveVaultOut(ctx, slot, true);
        return false;
    }
    }
    leaveOutUnjudged(ctx, check.unjudged);
    ctx->keyCheckedSlots |= (uint8_t)(unchecked & ~check.unjudged);
    return true;
}
