// The encryption key checked against one stored block before a backup.
#include "vaults/keycheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "storage/slots.h"
#include "vaults/download.h"
#include "vaults/layout.h"

namespace {

// Versions asked of the catalogue: the smallest is read first, the others
// serve when a vault lacks it or it does not decipher.
constexpr int SAMPLED_CONTENTS = 16;
// Reads tried at most, so that a run whose vaults give nothing does not
// spend its start on them.
constexpr int READ_LIMIT = 8;
// Whole blocks that must fail to decipher before the key is called wrong
// (fewer when the catalogue names fewer contents).
constexpr int CONFIRMING_BLOCKS = 2;
// A block's content is at most a megabyte; anything that inflates beyond
// this has deciphered all the same.
constexpr size_t PLAIN_LIMIT = 64u << 20;
// The cache file of a block read here carries this tag, apart from any a
// restore's files would carry.
constexpr uint64_t CHECK_TAG = 0;

enum BlockVerdict { BLOCK_DECIPHERS, BLOCK_UNDECIPHERED, BLOCK_UNREADABLE };

struct CheckState {
    EngineContext* ctx = nullptr;
    KeyCheckOutcome outcome;
    int reads = 0;
    bool anyListed = false;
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
int judgeObject(EngineContext* ctx, const std::vector<uint8_t>& stored) {
    if (!encryptedImageIsWhole(stored.data(), stored.size())) return BLOCK_UNREADABLE;
    std::vector<uint8_t> plain;
    int rc = decryptFromMemory({.settings = ctx, .identity = ctx}, stored.data(), stored.size(), FILE_KEY_USER,
                               PLAIN_LIMIT, &plain);
    if (rc == ENC_OK || rc == ENC_NOT_INFLATED) return BLOCK_DECIPHERS;
    return rc == ENC_UNDECIPHERABLE ? BLOCK_UNDECIPHERED : BLOCK_UNREADABLE;
}

int readAndJudge(CheckState* state, RestoreBlockRef block) {
    EngineContext* ctx = state->ctx;
    std::string folder = blockFolder(ctx, block.slot);
    block.folder = &folder;
    std::vector<uint8_t> stored;
    uint64_t fetched = 0;
    StorageStatus cause;
    state->reads++;
    int rc = fetchRestoreBlock(ctx, 0, block, 0, CHECK_TAG, &stored, &fetched, &cause);
    if (rc != BLOCK_OK) {
        logMessage(nullptr, LOG_DEBUG,
                   "Encryption key check: block [%s] could not be read from vault %s (%d%s); trying another",
                   block.hex, slotLabel(ctx, block.slot), rc,
                   cause.result != 0 ? (": " + storageStatusText(cause)).c_str() : "");
        return BLOCK_UNREADABLE;
    }
    int verdict = judgeObject(ctx, stored);
    if (verdict == BLOCK_UNREADABLE)
        logMessage(nullptr, LOG_DEBUG,
                   "Encryption key check: block [%s] of vault %s is not a whole encrypted object (%llu bytes); trying "
                   "another",
                   block.hex, slotLabel(ctx, block.slot), (unsigned long long)stored.size());
    return verdict;
}

void noteDecidingBlock(CheckState* state, const RestoreBlockRef& block) {
    state->outcome.block = block.hex;
    state->outcome.slot = block.slot;
}

// One content from the first vault that gives its first block whole.
int judgeContent(CheckState* state, const std::vector<int>& slots, int64_t inodeID) {
    for (int slot : slots) {
        if (state->reads >= READ_LIMIT || stopRequested(state->ctx)) break;
        if (state->passedOver & (1u << slot)) continue;
        RestoreBlockRef block;
        if (!firstBlockOf(state->ctx, slot, inodeID, &block)) continue;
        state->anyListed = true;
        int verdict = readAndJudge(state, block);
        if (verdict == BLOCK_UNREADABLE) {
            if (slot != 0) state->passedOver |= 1u << slot;
            continue;
        }
        noteDecidingBlock(state, block);
        return verdict;
    }
    return BLOCK_UNREADABLE;
}

}  // namespace

KeyCheckOutcome checkEncryptionKeyAgainstVaults(EngineContext* ctx, unsigned mask) {
    CheckState state;
    state.ctx = ctx;
    std::vector<StoredContentSample> samples;
    if (sampleStoredContentsFSDB(&ctx->fsDb, SAMPLED_CONTENTS, &samples) != 0) {
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: the catalogue could not be read");
        state.outcome.verdict = KEY_CHECK_UNCHECKED;
        return state.outcome;
    }
    std::vector<int> slots = vaultsToRead(ctx, mask);
    int confirming = std::min<int>(CONFIRMING_BLOCKS, (int)samples.size());
    for (const StoredContentSample& sample : samples) {
        if (state.reads >= READ_LIMIT || stopRequested(ctx)) break;
        int verdict = judgeContent(&state, slots, sample.inodeID);
        if (verdict == BLOCK_DECIPHERS) {
            state.outcome.verdict = KEY_CHECK_MATCHES;
            return state.outcome;
        }
        if (verdict == BLOCK_UNDECIPHERED && ++state.outcome.undeciphered >= confirming) break;
    }
    if (state.outcome.undeciphered > 0)
        state.outcome.verdict = KEY_CHECK_MISMATCH;
    else
        state.outcome.verdict = state.anyListed ? KEY_CHECK_UNCHECKED : KEY_CHECK_NOTHING_STORED;
    return state.outcome;
}
