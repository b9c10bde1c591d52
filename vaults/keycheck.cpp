// The encryption key checked against stored blocks before a run writes.
#include "vaults/keycheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"
#include "storage/slots.h"
#include "vaults/archives_int.h"
#include "vaults/download.h"
#include "vaults/keepaside.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"

std::atomic<int> keyCheckReadTryMs{30000};

namespace {

// Contents of the newest versions, read every run: the blocks the current
// files share, which an old version's block says nothing about.
constexpr int NEWEST_CONTENTS = 4;
// Objects of a vault's listing read at most: the smallest.
constexpr size_t LISTED_OBJECTS = 20;
// Reads tried at most in one vault, so that a run whose vaults give
// nothing does not spend its start on them, and a healthy remote vault
// costs each run at most this many block objects.
constexpr int READ_LIMIT = 24;
// Stored contents whose first block each run reads beside the newest: the
// next share of all of them, in the order of their ids, from where the
// last run's share ended. Damage in a block no run reads is found by none,
// so the reading goes through every content the catalogue names in turn:
// with C contents, each first block is read within C / ROTATING_CONTENTS
// runs (rounded up), within the read limit. Read first, so that a vault
// that cannot be reached (and is then asked for nothing more) still moves
// on.
constexpr int ROTATING_CONTENTS = READ_LIMIT - NEWEST_CONTENTS;
// Objects in a row that a remote vault does not give before its reading
// ends for the run. Each costs the back end's retry (five seconds on S3),
// and a vault whose contents are gone would otherwise cost every read the
// limit allows on every run; an object missing here and there is passed
// over. The place in the share moves only past those tried, so later runs
// read on from there.
constexpr int NOT_GIVEN_IN_A_ROW = 3;
// Tries of one object from a remote store: a store that fails the read
// again on its first retry ends the vault's reading (storeNotReached), so
// further tries would only wait out the failure; the storage service, whose
// own download tries 120 times, is held to the same.
constexpr int READ_ATTEMPTS = 2;
// Whole objects that must fail to decipher, none deciphering, before a
// vault is taken for another key's, however few it offers.
constexpr size_t CONFIRMING_OBJECTS = 2;
// The cache file of a block read here carries this tag, apart from any a
// restore's files would carry.
constexpr uint64_t CHECK_TAG = 0;
// Objects a message names at most; the others are counted.
constexpr size_t NAMED_OBJECTS = 6;

// The Error of a vault left out for its owner begins with this; what was
// read follows, then what it means and what to do.
#define KEY_MISMATCH_START "The encryption key does not match the vault's contents: "
#define KEY_MISMATCH_NONE_DECIPHERS "no block object read whole from vault %s deciphers with the installed key (%d read: %s)"
#define KEY_MISMATCH_OBJECTS "of the block objects read whole from vault %s, %d decipher with the installed key (%s)"
#define KEY_MISMATCH_OBJECTS_NOT " and %d do not (%s)"
#define KEY_MISMATCH_OBJECTS_CUT ", and %d are cut short (%s)"
#define KEY_MISMATCH_ANOTHER_KEY                                                                                      \
    ". Either the vault holds backups made with another key (the key was changed after those backups, or another "  \
    "installation of this computer made them), or its objects were damaged or written over by someone else who can " \
    "write the vault. Nothing was written to that vault%s. If the backups are another key's, put back the key chain " \
    "they were made with (-pwe with that key, or an earlier key chain, which the install folder keeps as "           \
    "%sYYYYMMDD-HHMMSS.key), or give this installation a vault of its own. If the vault was damaged or written by "   \
    "someone else, check its disk or store and who may write there, and take its objects back from a copy you trust " \
    "(another vault, the auxiliary folder) or give this installation a vault of its own."
#define KEY_MISMATCH_ARCHIVE_OF_ANOTHER_KEY                                                                          \
    ". The vault holds backups made with another key: another installation of this computer (or this one, with an "  \
    "earlier key chain) archived its key chain there, and its objects are not written over, sent again or forgotten. " \
    "Nothing was written to that vault%s. Put back the key chain those backups were made with (-pwe with that key, "  \
    "or an earlier key chain, which the install folder keeps as %sYYYYMMDD-HHMMSS.key), or give this installation a " \
    "vault of its own (and each installation of this computer one of its own)."
#define KEY_MISMATCH_BOTH_KEYS                                                                                       \
    ". The vault holds objects of this key beside objects that do not decipher with it, and its archived key chain "  \
    "%s: another installation of this computer with a key of its own may back up into it too, or someone who can "   \
    "write the vault put objects there. Nothing there is written over, sent again or "                              \
    "forgotten. Nothing was written to that vault%s. If another installation of this computer backs up into it, give " \
    "each installation a vault of its own (%sYYYYMMDD-HHMMSS.key in the install folder are this one's earlier key "   \
    "chains). If the vault is this installation's alone, move the objects that do not decipher out of its block "    \
    "folder, or take them back from a copy you trust (another vault, the auxiliary folder), and run again."
#define KEY_MISMATCH_ARCHIVE_DISPUTED                                                                                \
    ". The vault's archived key chain holds this installation's key, but its objects do not decipher with it, so "   \
    "neither says whose vault it is, and nothing there is written over, sent again or forgotten. Nothing was "      \
    "written to that vault%s. If the vault holds another installation's backups (an older copy of this "           \
    "installation's settings folder put back over that installation's), remove %s or put back that "               \
    "installation's own, and give this installation a vault of its own (%sYYYYMMDD-HHMMSS.key in the install "     \
    "folder are its earlier key chains). If the backups there are this installation's, its objects were damaged " \
    "or written over by someone else who can write the vault: take them back from a copy you trust (another "      \
    "vault, the auxiliary folder)."
#define KEY_MISMATCH_ARCHIVE_SILENT "does not say whose vault it is"
#define KEY_MISMATCH_ARCHIVE_NOT_BORNE_OUT                                                                      \
    "is not this installation's, while most of the objects read decipher with the installed key, so it does not " \
    "say whose vault it is either"
#define KEY_MISMATCH_OWN_COPIES_KEPT                                                                                 \
    " Copies of this installation's own objects lie kept aside beside names whose objects do not decipher with its " \
    "key: %s (each deciphers with the installed key to the block its name says)%s. Another installation of this "   \
    "computer, or someone who can write the vault, kept them aside and put other objects under their names, so the " \
    "files that use them do not restore from that vault as it is. To have them back, put each under its name (what " \
    "comes before \".kept-\") once the vault is this installation's alone (the other installation's objects and "    \
    "archived key chain moved out), or copy the vault's objects into a vault of its own with them under their "     \
    "names. More may lie beside names this run did not read, named <block>.kept-<date>."
// A vault of its own starts empty, while this installation's database of
// the slot names the blocks of the vault left out: it would be left out
// in its turn as a vault that lost them.
#define KEY_MISMATCH_OWN_VAULT_STEP                                                                             \
    " Once this installation has a vault of its own (another vault folder or bucket in its settings), move [%s] " \
    "away: its next backup then %sstores every current file there."
#define KEY_MISMATCH_GOES_ON ", and the run goes on into the other vaults"
#define KEY_MISMATCH_ENDS ", nor to any other vault: no vault of the run is left"
#define KEY_UNCHECKED_TEXT                                                                                    \
    "The encryption key could not be checked against the vaults' contents of vault %s: %s. The run goes on; " \
    "an object there that does not decipher is not written over."
#define VAULT_UNJUDGED_TEXT                                                                                        \
    "Leaving vault %s out of this run: what it holds could not be listed or read to check the encryption key "   \
    "against (%s), and nothing is written into a vault before the key is known to fit what it holds. The next "  \
    "run tries again."
#define DAMAGED_OBJECT_TEXT                                                                                        \
    "Block object [%s] of vault %s is damaged: %s%s (a disk or transfer fault, or someone else who can write the " \
    "vault)."
#define DAMAGED_OBJECT_STORED_AGAIN                                                                                  \
    " Its block is stored again: the current version of each file that uses it is taken from another vault or "   \
    "backed up again."
#define DAMAGED_OBJECT_SERVED_BY_KEPT_COPY                                                                        \
    " Its block stays stored: this key's copy kept aside beside the name as [%s] holds it, and the files that use " \
    "it restore from there."
#define DAMAGED_OBJECT_KEPT_AS \
    " What the object held was kept aside as [%s]; only you remove it, once you have looked at it."
#define DAMAGED_OBJECT_LEFT                                                                                           \
    " It could not be kept aside (%s), so it is neither written over nor forgotten, and its block is not stored "  \
    "again: the files that use it do not restore from this vault. %s, and the next run keeps it aside and stores " \
    "its block again. Each run names it until then."
#define DAMAGED_OBJECT_UNCONFIRMED                                                                                   \
    "Block object [%s] of vault %s read as damaged: %s%s; but %s. That read may have changed on its way (a network, " \
    "a gateway, this computer's memory), so the object is left under its name as it is, nothing is kept aside and " \
    "its block stays stored there. It is recorded, and the next run reads it again."
#define UNHEALED_DAMAGE_TEXT                                                                                        \
    "Block object [%s] of vault %s was found damaged and is not healed yet: %s. The files that use it may not "     \
    "restore from this vault; each run names it until it is kept aside and its block stored again, or its block " \
    "is gone."

// One vault read for a check: where its block objects lie, and the key
// that judges them.
struct VaultReader {
    VaultAccess access;
    int slot = 0;
    std::string folder;
    CipherRecords keys;
    // Every candidate is read (within the limit), not only until one
    // deciphers: the catalogue's share is read for damage, not just to
    // know the key.
    bool readEvery = false;
    // Where the reading counts the candidates it tried to read (may be null).
    size_t* tried = nullptr;
};

std::string blockFolder(const EngineContext* ctx, int slot) {
    std::string folder = vaultKindFolder(ctx, slot, LAYOUT_VAULT);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// The object's path (local vault) or name (remote vault), as the Errors
// name it.
std::string objectName(const VaultReader& r, RestoreBlockRef block) {
    block.folder = &r.folder;
    return restoreBlockObject(block);
}

// A remote vault's object keeps the bytes read: they are what keeps it
// aside there.
JudgedObject judgedObject(const VaultReader& r, RestoreBlockRef block, BlockObjectState state,
                          const std::vector<uint8_t>& stored) {
    JudgedObject object;
    object.name = objectName(r, block);
    object.hex = block.hex;
    object.blockID = block.blockID;
    object.state = state;
    if (r.slot != 0) object.stored = stored;
    return object;
}

bool stopped(const VaultReader& r) {
    return r.access.run && stopRequested(r.access.run);
}

// A candidate of a listing: the object of the digest.
RestoreBlockRef listedBlock(int slot, const uint8_t digest[SHA256_DIGEST_SIZE]) {
    RestoreBlockRef block;
    block.slot = slot;
    memcpy(block.digest, digest, sizeof block.digest);
    digestToHex(block.hex, block.digest);
    block.blockID = digestToId(block.digest);
    block.count = 1;
    return block;
}

// The smallest of the listed block objects, smallest first.
std::vector<RestoreBlockRef> smallestListed(int slot, std::vector<ListedBlock> objects) {
    size_t keep = std::min(objects.size(), LISTED_OBJECTS);
    std::partial_sort(objects.begin(), objects.begin() + (ptrdiff_t)keep, objects.end(),
                      [](const ListedBlock& a, const ListedBlock& b) { return a.bytes < b.bytes; });
    std::vector<RestoreBlockRef> blocks;
    for (size_t i = 0; i < keep; i++) blocks.push_back(listedBlock(slot, objects[i].digest));
    return blocks;
}

// What one read of an object came to.
enum ObjectRead {
    OBJECT_READ,      // its bytes as stored, to be judged
    OBJECT_NOT_READ,  // the vault did not give it: the others are read on
    READING_ENDS,     // the run stops, or the store cannot be reached
};

// A remote store that gave no reply (after the back end's own retries),
// answered that it is failing, or refused this installation access says
// nothing of the object asked for, and would say the same of the next:
// each further read would cost the same and bring no bytes. Damage is
// found only in bytes read, so stopping there hides none: the objects not
// read are read by a later run (the place in the share moves only past
// those tried), and damage recorded before stays recorded and named. A
// store that answers for the object (it does not hold it) is read on,
// within the read limit.
bool storeNotReached(const StorageStatus& status) {
    return status.curlCode != 0 || status.httpStatus >= 500 || status.httpStatus == 401 ||
           status.httpStatus == 403;
}

// Reads the object as it is stored. An object the store refused because
// its bytes do not match its name is read all the same: it is judged
// here, as every store's objects are, never taken for a failed read.
// OBJECT_NOT_READ or READING_ENDS with *cause when the vault did not give
// it.
ObjectRead readObject(const VaultReader& r, RestoreBlockRef block, std::vector<uint8_t>* stored,
                      std::string* cause) {
    block.folder = &r.folder;
    uint64_t fetched = 0;
    StorageStatus status;
    int rc;
    {
        // An object the vault lacks or will not give is no verdict on the
        // key, and the later checks of the run name it: the back ends'
        // Errors of the fetch are this check's Debug lines.
        ProbeLogging probe;
        BoundedDownloads bounded(READ_ATTEMPTS, keyCheckReadTryMs.load());
        rc = fetchRestoreBlock(r.access, 0, block, 0, CHECK_TAG, stored, &fetched, &status);
    }
    if (rc == BLOCK_OK) return OBJECT_READ;
    std::string object = restoreBlockObject(block);
    if (rc == BLOCK_DAMAGED) {
        *stored = lastFetchedObject();
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: block object [%s]: %s; judged as read",
                   object.c_str(), storageStatusText(status).c_str());
        return OBJECT_READ;
    }
    *cause = rc == BLOCK_STOPPED ? "the run was stopped"
                                 : "block object [" + object + "] could not be read" +
                                       (status.result != 0 ? ": " + storageStatusText(status) : std::string());
    logMessage(nullptr, LOG_DEBUG, "Encryption key check: %s", cause->c_str());
    if (rc == BLOCK_STOPPED || (r.slot != 0 && storeNotReached(status))) return READING_ENDS;
    return OBJECT_NOT_READ;
}

// The objects by their paths (local vault) or names (remote vault).
std::string namedPaths(const std::vector<JudgedObject>& objects);

const char* stateWords(BlockObjectState state) {
    switch (state) {
    case BLOCK_OBJECT_SOUND:
        return "it deciphers with the key to the block its name says";
    case BLOCK_OBJECT_DAMAGED:
        return "it deciphers with the key, but not to the block its name says";
    case BLOCK_OBJECT_CUT:
        return "it is not the length its header announces";
    case BLOCK_OBJECT_UNDECIPHERED:
        return "it does not decipher with the key";
    }
    return "";
}

// The verdict of what was read. `offered`: the objects the vault offered
// to be read.
void decide(VaultKeyJudgement* j, bool deciphered, size_t offered, bool stopped, const std::string& lastCause) {
    j->verdict = objectsVerdict(deciphered, j->undeciphered.size(), offered);
    if (!deciphered && stopped) {
        j->verdict = VAULT_KEY_UNDECIDED;
        j->cause = "the run was stopped";
    } else if (j->verdict == VAULT_KEY_UNDECIDED) {
        if (!j->undeciphered.empty())
            j->cause = "only one block object read whole, [" + j->undeciphered[0].name +
                       "], and it does not decipher: one alone does not tell damage from another key";
        else if (!j->damaged.empty())
            j->cause = "no block object read was whole: " + namedPaths(j->damaged) +
                       (j->damaged.size() == 1 ? " is not the length its header announces"
                                               : " are not the lengths their headers announce");
        else if (!lastCause.empty())
            j->cause = lastCause;
        else
            j->cause = "no block object read was whole";
    }
}

// Reads the candidates in their order until one deciphers. A vault that
// shows a fault (an object that does not decipher, or is damaged) is read
// on through its other candidates, so that the damage among them is found;
// a sound one is settled by its first object. An object the vault does
// not give is no fault, and does not end the reading either: only a store
// that cannot be reached does (storeNotReached).
VaultKeyJudgement judgeCandidates(const VaultReader& r, const std::vector<RestoreBlockRef>& candidates) {
    VaultKeyJudgement j;
    j.slot = r.slot;
    bool deciphered = false, faultSeen = false;
    std::string lastCause;
    std::vector<uint8_t> stored;
    int tries = 0, notGiven = 0;
    for (const RestoreBlockRef& block : candidates) {
        if ((deciphered && !faultSeen && !r.readEvery) || tries >= READ_LIMIT || stopped(r)) break;
        tries++;
        ObjectRead read = readObject(r, block, &stored, &lastCause);
        if (read == READING_ENDS) break;
        if (read == OBJECT_NOT_READ && r.slot != 0 && ++notGiven >= NOT_GIVEN_IN_A_ROW) {
            logMessage(nullptr, LOG_DEBUG,
                       "Encryption key check: vault %s gave none of %d objects in a row; no more are read this run",
                       slotLabel(r.access.settings, r.slot), notGiven);
            break;
        }
        if (read == OBJECT_NOT_READ) continue;
        notGiven = 0;
        j.read++;
        BlockObjectState state = judgeBlockObject(r.keys, stored.data(), stored.size(), block.digest);
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: block object [%s] of vault %s (%llu bytes): %s",
                   block.hex, slotLabel(r.access.settings, r.slot), (unsigned long long)stored.size(),
                   stateWords(state));
        switch (state) {
        case BLOCK_OBJECT_SOUND:
            deciphered = true;
            break;
        case BLOCK_OBJECT_DAMAGED:  // its header deciphered with the key
            deciphered = true;
            faultSeen = true;
            j.damaged.push_back(judgedObject(r, block, state, stored));
            break;
        case BLOCK_OBJECT_CUT:
            faultSeen = true;
            j.damaged.push_back(judgedObject(r, block, state, stored));
            break;
        case BLOCK_OBJECT_UNDECIPHERED:
            faultSeen = true;
            j.undeciphered.push_back(judgedObject(r, block, state, stored));
            break;
        }
        if (deciphered && j.deciphered.empty()) j.deciphered = block.hex;
    }
    if (r.tried) *r.tried = (size_t)tries;
    decide(&j, deciphered, candidates.size(), stopped(r), lastCause);
    return j;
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

// The run's share of the stored contents for one vault, from where the
// reading stands in it.
std::vector<StoredContentSample> rotatingShare(EngineContext* ctx, int slot) {
    std::vector<StoredContentSample> share;
    ContentCursor cursor;
    if (readContentCursorFSDB(&ctx->fsDb, slot, &cursor) != 0 ||
        sampleStoredContentsFromFSDB(&ctx->fsDb, cursor, ROTATING_CONTENTS, &share) != 0)
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: the catalogue's share for vault %s could not be read",
                   slotLabel(ctx, slot));
    return share;
}

// The first blocks that the slot's database lists of the share's contents,
// then of the newest versions' contents, each block once; and for each of
// the share's blocks, the place of its content in the share.
struct CatalogueCandidates {
    std::vector<RestoreBlockRef> blocks;
    std::vector<size_t> sharePlaces;
};

CatalogueCandidates catalogueCandidates(EngineContext* ctx, int slot, const std::vector<StoredContentSample>& share,
                                        const std::vector<StoredContentSample>& newest) {
    CatalogueCandidates c;
    std::unordered_set<int64_t> seen;
    auto take = [&](const StoredContentSample& content) {
        RestoreBlockRef block;
        bool taken = firstBlockOf(ctx, slot, content.inodeID, &block) && seen.insert(block.blockID).second;
        if (taken) c.blocks.push_back(block);
        return taken;
    };
    for (size_t i = 0; i < share.size(); i++)
        if (take(share[i])) c.sharePlaces.push_back(i);
    for (const StoredContentSample& content : newest) take(content);
    return c;
}

// Moves the vault's place past the share's contents whose first blocks
// the run tried to read (past the whole share when it tried every one, or
// the vault lists none of them), so that the next run reads on from
// there. A block that failed to come counts as tried: the next run moves
// on, and the next round tries it again.
void moveOnThroughShare(EngineContext* ctx, int slot, const std::vector<StoredContentSample>& share,
                        const CatalogueCandidates& c, size_t tried) {
    if (share.empty()) return;
    size_t triedOfShare = std::min(tried, c.sharePlaces.size());
    if (triedOfShare == 0 && !c.sharePlaces.empty()) return;
    size_t through = triedOfShare == c.sharePlaces.size() ? share.size() - 1 : c.sharePlaces[triedOfShare - 1];
    if (writeContentCursorFSDB(&ctx->fsDb, slot, share[through].inodeID) != 0)
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: the place reached in vault %s could not be kept",
                   slotLabel(ctx, slot));
}

// The vault's smallest listed objects, from the run's listing of it (kept
// for its later checks). false with *cause when it could not be listed.
bool listedCandidates(EngineContext* ctx, int slot, std::vector<RestoreBlockRef>* blocks, std::string* cause) {
    // A first check with no rows keeps the early listing of the local
    // vault, which this check then takes.
    keepEarlyListingOfUncheckedVault(ctx, slot);
    std::shared_ptr<const VaultListing> listing;
    ListingSource source = LISTING_MADE;
    int rc = listBlockObjectsOnce(ctx, slot, 0, &listing, &source);
    if (rc != 0 || !listing) {
        StorageStatus status = lastStorageStatus();
        *cause = status.result != 0 ? "its block folder could not be listed: " + storageStatusText(status)
                                    : strFormat("its block folder could not be listed (%d)", rc);
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s: %s", slotLabel(ctx, slot), cause->c_str());
        return false;
    }
    logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s lists %llu block objects", slotLabel(ctx, slot),
               (unsigned long long)listing->blocks.size());
    *blocks = smallestListed(slot, listing->blocks);
    return true;
}

// The vaults of the run that the check reads: the local vault first, then
// the remote ones, best download figure first.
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

bool vaultNamesNothing(EngineContext* ctx, int slot) {
    bool any = true;
    return vaultNamesAnyBlock(&ctx->vaultDb[(size_t)slot], &any) == 0 && !any;
}

// The names, at most NAMED_OBJECTS of them: "[a], [b] and 3 more".
std::string namedList(const std::vector<std::string>& names) {
    std::string text;
    size_t named = std::min(names.size(), NAMED_OBJECTS);
    for (size_t i = 0; i < named; i++) {
        if (i > 0) text += i + 1 == named && named == names.size() ? " and " : ", ";
        text += "[" + names[i] + "]";
    }
    if (names.size() > named) text += strFormat(" and %llu more", (unsigned long long)(names.size() - named));
    return text;
}

std::string namedPaths(const std::vector<JudgedObject>& objects) {
    std::vector<std::string> names;
    for (const JudgedObject& object : objects) names.push_back(object.name);
    return namedList(names);
}

// The objects by their hex names.
std::string namedObjects(const std::vector<JudgedObject>& objects) {
    std::vector<std::string> hexes;
    for (const JudgedObject& object : objects) hexes.push_back(object.hex);
    return namedList(hexes);
}

size_t cutObjects(const VaultKeyJudgement& j) {
    size_t cut = 0;
    for (const JudgedObject& object : j.damaged) cut += object.state == BLOCK_OBJECT_CUT;
    return cut;
}

std::vector<JudgedObject> cutOnly(const VaultKeyJudgement& j) {
    std::vector<JudgedObject> cut;
    for (const JudgedObject& object : j.damaged)
        if (object.state == BLOCK_OBJECT_CUT) cut.push_back(object);
    return cut;
}

// What was read of each kind, for the Error of a vault left out: the
// objects that deciphered, those that did not, those cut short, and what
// the archived key chain says where it was read.
std::string whatWasRead(const EngineContext* ctx, const VaultKeyJudgement& j, const VaultOwnership& o) {
    size_t cut = cutObjects(j);
    int deciphered = j.read - (int)j.undeciphered.size() - (int)cut;
    std::string text;
    if (deciphered <= 0) {
        text = strFormat(KEY_MISMATCH_NONE_DECIPHERS, slotLabel(ctx, j.slot), (int)j.undeciphered.size(),
                         namedObjects(j.undeciphered).c_str());
    } else {
        std::string which = "[" + j.deciphered + "]" + (deciphered > 1 ? strFormat(" and %d more", deciphered - 1) : "");
        text = strFormat(KEY_MISMATCH_OBJECTS, slotLabel(ctx, j.slot), deciphered, which.c_str());
        if (!j.undeciphered.empty())
            text += strFormat(KEY_MISMATCH_OBJECTS_NOT, (int)j.undeciphered.size(), namedObjects(j.undeciphered).c_str());
    }
    if (cut > 0) text += strFormat(KEY_MISMATCH_OBJECTS_CUT, (int)cut, namedObjects(cutOnly(j)).c_str());
    if (o.archiveRead) text += "; " + o.archive;
    return text;
}

// Copies of this installation's own objects that lie kept aside beside
// the names of the objects read that do not decipher with its key: they
// decipher with it to the block their name says, so another installation
// (or whoever can write the vault) kept them aside and put its own under
// their names. Read only for a vault left out, within the read limit;
// *unread counts those beyond it.
std::vector<std::string> ownCopiesKeptAside(EngineContext* ctx, const VaultKeyJudgement& j, size_t* unread) {
    *unread = 0;
    std::vector<std::string> own;
    if (j.undeciphered.empty()) return own;
    std::unordered_set<std::string> undeciphered;
    for (const JudgedObject& object : j.undeciphered) undeciphered.insert(object.hex);
    ProbeLogging probe;
    BoundedDownloads bounded(READ_ATTEMPTS, keyCheckReadTryMs.load());
    std::shared_ptr<const VaultListing> listing;
    ListingSource source = LISTING_MADE;
    if (listBlockObjectsOnce(ctx, j.slot, 0, &listing, &source) != 0 || !listing) {
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s could not be listed for the copies kept aside",
                   slotLabel(ctx, j.slot));
        return own;
    }
    std::string folder = blockFolder(ctx, j.slot);
    CipherRecords keys{.settings = ctx, .identity = ctx};
    int reads = 0;
    bool gives = true;
    for (const auto& entry : listing->others) {
        const std::string& name = entry.first;
        std::string hex = name.substr(0, 2 * SHA256_DIGEST_SIZE);
        if (!isKeptAsideName(name) || !undeciphered.count(hex)) continue;
        if (reads >= READ_LIMIT || !gives) {
            (*unread)++;
            continue;
        }
        reads++;
        // Through the vault's own download, the local vault's too: a kept
        // copy is read as any object is taken from a vault.
        std::string path = folder + "/" + name, digest = hexDecode(hex);
        std::vector<uint8_t> held;
        if (!readRemoteObject(VaultAccess(ctx), 0, j.slot, path.c_str(), name.c_str(), &held)) {
            // A remote vault that cannot give one object is asked for no
            // other.
            gives = j.slot == 0;
            continue;
        }
        if (judgeBlockObject(keys, held.data(), held.size(), (const uint8_t*)digest.data()) == BLOCK_OBJECT_SOUND)
            own.push_back(path);
    }
    std::sort(own.begin(), own.end());
    return own;
}

// What the Error of a vault left out adds about the installation's own
// objects kept aside there, "" when none was found.
std::string ownCopiesText(EngineContext* ctx, const VaultKeyJudgement& j) {
    size_t unread = 0;
    std::vector<std::string> own = ownCopiesKeptAside(ctx, j, &unread);
    if (own.empty()) return "";
    std::string notRead =
        unread > 0 ? strFormat("; %llu more kept beside those names were not read", (unsigned long long)unread) : "";
    return strFormat(KEY_MISMATCH_OWN_COPIES_KEPT, namedList(own).c_str(), notRead.c_str());
}

void leaveOutForItsOwner(EngineContext* ctx, const VaultKeyJudgement& j, const VaultOwnership& o, bool othersRemain) {
    const char* goesOn = othersRemain ? KEY_MISMATCH_GOES_ON : KEY_MISMATCH_ENDS;
    std::string meaning;
    switch (o.owner) {
    case VAULT_OWNER_DISPUTED:
        meaning = strFormat(KEY_MISMATCH_ARCHIVE_DISPUTED, goesOn, o.archiveCopies.c_str(), ctx->brand.c_str());
        break;
    case VAULT_OF_BOTH_KEYS:
        meaning = strFormat(KEY_MISMATCH_BOTH_KEYS,
                            o.archiveSays == ARCHIVE_SAYS_ANOTHER_KEY ? KEY_MISMATCH_ARCHIVE_NOT_BORNE_OUT
                                                                       : KEY_MISMATCH_ARCHIVE_SILENT,
                            goesOn, ctx->brand.c_str());
        break;
    case VAULT_OF_ANOTHER_KEY:
    case VAULT_OF_THIS_KEY:
    case VAULT_OWNER_UNKNOWN:
        meaning = strFormat(o.archiveSays == ARCHIVE_SAYS_ANOTHER_KEY ? KEY_MISMATCH_ARCHIVE_OF_ANOTHER_KEY
                                                                      : KEY_MISMATCH_ANOTHER_KEY,
                            goesOn, ctx->brand.c_str());
        break;
    }
    std::string text = KEY_MISMATCH_START + whatWasRead(ctx, j, o) + meaning + ownCopiesText(ctx, j) +
                       strFormat(KEY_MISMATCH_OWN_VAULT_STEP, vaultDatabaseFileOf(ctx, j.slot).c_str(),
                                 j.slot == 0 ? "makes the vault's folders and " : "");
    logMessage(nullptr, othersRemain ? LOG_ERROR : LOG_FATAL, "%s", text.c_str());
    leaveVaultOut(ctx, j.slot, true);
}

// Why an undeciphered object of a vault of this key is damage.
std::string whyDamage(const VaultOwnership& o) {
    return o.archiveSays == ARCHIVE_SAYS_THIS_KEY
               ? ", in a vault whose archived key chain holds this installation's key"
               : ", while the vault's other objects do";
}

bool holdsFaults(const VaultKeyJudgement& j) {
    return !j.undeciphered.empty() || !j.damaged.empty();
}

// The owner on the objects and, when read, the archive.
VaultOwnership ownershipOn(const VaultKeyJudgement& j, const ArchivedKeyReading* archive) {
    VaultOwnership o;
    if (archive) {
        o.archiveRead = true;
        o.archiveSays = archive->evidence;
        o.archive = archive->text;
        o.archiveCopies = namedArchiveCopies(*archive);
    }
    o.owner = vaultOwnerOf(ownerEvidenceOf(j, o.archiveSays));
    return o;
}

// What the objects read said, for the Error of an archive they overrule.
std::string objectsSaidText(const EngineContext* ctx, const VaultKeyJudgement& j) {
    size_t cut = cutObjects(j);
    int deciphered = j.read - (int)j.undeciphered.size() - (int)cut;
    std::string text = strFormat("%d of the %d block objects read from vault %s decipher with the installed key",
                                 deciphered, j.read, slotLabel(ctx, j.slot));
    if (cut > 0) text += strFormat(", and %d are cut short", (int)cut);
    return text;
}

// The vault's record of damage not healed: the objects healed now
// forgotten, those left recorded (a record kept on its first date), and
// the database saved. Only where damage was found.
void noteDamageRecord(EngineContext* ctx, int slot, const std::vector<std::string>& healed,
                      const std::vector<std::string>& unhealed) {
    if (healed.empty() && unhealed.empty()) return;
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    int rc = forgetUnhealedDamage(db, healed);
    if (rc == 0) rc = recordUnhealedDamage(db, unhealed, localNowFileTime());
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Internal error (SQL %d) encountered when vault %s was to record the damage found there that is "
                   "not healed; %s",
                   rc, slotLabel(ctx, slot), databaseFailureText(db, rc).c_str());
        return;
    }
    saveDbHandle(db);
}

// The block object of a recorded hex name, to be read again; false when
// the name is no digest.
bool recordedBlock(int slot, const std::string& hex, RestoreBlockRef* block) {
    std::string digest = hexDecode(hex);
    if (digest.size() != SHA256_DIGEST_SIZE) return false;
    *block = listedBlock(slot, (const uint8_t*)digest.data());
    return true;
}

// Damage earlier runs found in the vault and could not heal (the vault's
// database records it), read again whatever this run's share of contents
// is: an object that reads sound now, or whose block the vault no longer
// lists, is forgotten; one still damaged is healed (or named again, with
// why not); one that is not read again is named in an Error. So each run
// says so, and fails, until it is healed. `healed`: the objects this run's
// check healed (or named) already; `undecipheredIsDamage`: the vault is
// this key's. Costs one query where nothing is recorded.
void reviewRecordedDamage(EngineContext* ctx, int slot, const std::vector<JudgedObject>& healed,
                          const VaultOwnership& o, bool undecipheredIsDamage) {
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    std::vector<UnhealedDamageRow> rows;
    if (readUnhealedDamage(db, &rows) != 0 || rows.empty()) return;
    std::unordered_set<std::string> judged;
    for (const JudgedObject& object : healed) judged.insert(object.hex);
    VaultReader r{.access = VaultAccess(ctx), .slot = slot, .folder = blockFolder(ctx, slot),
                  .keys = {.settings = ctx, .identity = ctx}};
    std::vector<std::string> gone;
    std::vector<JudgedObject> damage;
    std::vector<std::pair<std::string, std::string>> unread;  // the object, why it stays unhealed
    std::string unreachable;
    int reads = 0;
    for (const UnhealedDamageRow& row : rows) {
        if (judged.count(row.object)) continue;
        RestoreBlockRef block;
        int listed = 0;
        if (!recordedBlock(slot, row.object, &block) ||
            (isBlockInVDB(ctx, block.blockID, &listed, slot) == 0 && !listed)) {
            gone.push_back(row.object);
            continue;
        }
        std::vector<uint8_t> stored;
        if (reads >= READ_LIMIT || stopped(r) || !unreachable.empty()) {
            std::string why = unreachable.empty() ? "it was not read again in this run" : unreachable;
            unread.push_back({objectName(r, block), why});
            continue;
        }
        reads++;
        std::string cause;
        ObjectRead read = readObject(r, block, &stored, &cause);
        if (read != OBJECT_READ) {
            unread.push_back({objectName(r, block), cause});
            if (read == READING_ENDS) unreachable = cause;
            continue;
        }
        BlockObjectState state = judgeBlockObject(r.keys, stored.data(), stored.size(), block.digest);
        if (state == BLOCK_OBJECT_SOUND) {
            gone.push_back(row.object);
        } else if (state == BLOCK_OBJECT_UNDECIPHERED && !undecipheredIsDamage) {
            unread.push_back({objectName(r, block), std::string(stateWords(state)) +
                                              ", and whose vault it is was not settled in this run"});
        } else {
            damage.push_back(judgedObject(r, block, state, stored));
        }
    }
    noteDamageRecord(ctx, slot, gone, {});
    healDamagedObjects(ctx, slot, damage, o, LOG_ERROR);
    for (const auto& [object, why] : unread)
        logMessage(nullptr, LOG_ERROR, UNHEALED_DAMAGE_TEXT, object.c_str(), slotLabel(ctx, slot), why.c_str());
}

// What the judgement of one vault means for the run. False when the vault
// is another key's, or both keys', by *o (left out by the caller).
bool takeJudgement(EngineContext* ctx, const VaultKeyJudgement& j, VaultOwnership* o) {
    unsigned bit = 1u << j.slot;
    // The archive is read where the objects are not all sound, and where
    // the run archives into the vault (the archives then take this
    // reading): read once a run, and judged with the objects.
    ArchivedKeyReading archive;
    bool readArchive =
        j.verdict != VAULT_KEY_NOTHING_STORED && (holdsFaults(j) || archiveVisitsSlot(ctx, ctx, j.slot));
    if (readArchive) archive = readArchivedKeyEvidence(ctx, j.slot, ctx->EKey);
    *o = ownershipOn(j, readArchive ? &archive : nullptr);
    bool keptInRun = o->owner == VAULT_OF_THIS_KEY || o->owner == VAULT_OWNER_UNKNOWN;
    if (readArchive && keptInRun)
        settleArchivedKeyChain(ctx, j.slot, archive, o->owner, objectsSaidText(ctx, j));
    switch (o->owner) {
    case VAULT_OF_THIS_KEY:
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s is this key's: %s", slotLabel(ctx, j.slot),
                   o->archiveRead ? o->archive.c_str() : ("block [" + j.deciphered + "] deciphers").c_str());
        ctx->keyCheckedSlots |= (uint8_t)bit;
        ctx->keyConfirmedSlots |= (uint8_t)bit;
        {
            std::vector<JudgedObject> damage = j.damaged;
            damage.insert(damage.end(), j.undeciphered.begin(), j.undeciphered.end());
            healDamagedObjects(ctx, j.slot, damage, *o, LOG_ERROR);
            reviewRecordedDamage(ctx, j.slot, damage, *o, true);
        }
        return true;
    case VAULT_OF_ANOTHER_KEY:
    case VAULT_OF_BOTH_KEYS:
    case VAULT_OWNER_DISPUTED:
        return false;
    case VAULT_OWNER_UNKNOWN:
        break;
    }
    if (j.verdict == VAULT_KEY_NOTHING_STORED) {
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: vault %s holds nothing yet to check the key against",
                   slotLabel(ctx, j.slot));
        ctx->keyCheckedSlots |= (uint8_t)bit;
        return true;
    }
    // Only a vault that gave nothing to read is unknown: objects read that
    // are too few to judge by (one that does not decipher, others cut) are
    // damage or another key's, and are named, healed where cut, and left
    // where they do not decipher, as in a vault that names blocks.
    if (j.read == 0 && vaultNamesNothing(ctx, j.slot)) {
        logMessage(nullptr, LOG_ERROR, VAULT_UNJUDGED_TEXT, slotLabel(ctx, j.slot), j.cause.c_str());
        leaveVaultOut(ctx, j.slot, true);
        return true;
    }
    logMessage(nullptr, LOG_WARNING, KEY_UNCHECKED_TEXT, slotLabel(ctx, j.slot), j.cause.c_str());
    ctx->keyCheckedSlots |= (uint8_t)bit;
    // Damaged whatever the key: cut short, or deciphering to another block.
    healDamagedObjects(ctx, j.slot, j.damaged, *o, LOG_ERROR);
    reviewRecordedDamage(ctx, j.slot, j.damaged, *o, false);
    return true;
}

}  // namespace

VaultKeyVerdict objectsVerdict(bool deciphered, size_t undeciphered, size_t offered) {
    if (deciphered) return VAULT_KEY_MATCHES;
    // A vault that offers a single object is no exception: one object
    // that does not decipher is damage as readily as another key's (a
    // garbage file dropped into a new vault's block folder).
    if (undeciphered >= CONFIRMING_OBJECTS) return VAULT_KEY_OF_ANOTHER_KEY;
    if (offered == 0) return VAULT_KEY_NOTHING_STORED;
    return VAULT_KEY_UNDECIDED;
}

OwnerEvidence ownerEvidenceOf(const VaultKeyJudgement& j, ArchivedKeyEvidence archive) {
    OwnerEvidence e;
    e.objects = j.verdict;
    e.undeciphered = (int)j.undeciphered.size();
    e.cut = (int)cutObjects(j);
    e.deciphered = std::max(0, j.read - e.undeciphered - e.cut);
    e.archive = archive;
    return e;
}

VaultOwner vaultOwnerOf(const OwnerEvidence& e) {
    // An archive alone, no object read, is no owner: the objects are what
    // a write would share or replace.
    if (e.objects == VAULT_KEY_NOTHING_STORED || e.deciphered + e.undeciphered + e.cut == 0)
        return VAULT_OWNER_UNKNOWN;
    const int confirming = (int)CONFIRMING_OBJECTS;
    // Among objects that decipher, one that does not says no more of a key
    // than a flipped bit in its first cipher block would: it is damage,
    // whatever the archive says, as it takes two undeciphered objects
    // where none deciphers.
    bool deciphersButForOne = e.deciphered > 0 && e.undeciphered < confirming;
    // The objects say another key when enough of them do not decipher and
    // too few do: one deciphering object among undeciphered ones says no
    // more than none, since another key's history may hold it.
    bool objectsSayAnotherKey = e.objects == VAULT_KEY_OF_ANOTHER_KEY ||
                                (e.deciphered < confirming && e.undeciphered >= confirming);
    switch (e.archive) {
    case ARCHIVE_SAYS_THIS_KEY:
        return objectsSayAnotherKey ? VAULT_OWNER_DISPUTED : VAULT_OF_THIS_KEY;
    case ARCHIVE_SAYS_ANOTHER_KEY:
        if (deciphersButForOne) return VAULT_OF_THIS_KEY;
        // Another key's archive beside objects most of which decipher is
        // not borne out by them: both keys' objects lie there.
        return e.deciphered > e.undeciphered ? VAULT_OF_BOTH_KEYS : VAULT_OF_ANOTHER_KEY;
    case ARCHIVE_SAYS_NOTHING:
    case ARCHIVE_UNUSABLE:
        break;
    }
    if (deciphersButForOne) return VAULT_OF_THIS_KEY;
    if (e.deciphered > 0) return VAULT_OF_BOTH_KEYS;
    if (e.objects == VAULT_KEY_OF_ANOTHER_KEY) return VAULT_OF_ANOTHER_KEY;
    return VAULT_OWNER_UNKNOWN;
}

std::vector<JudgedObject> damagedObjectsOf(const VaultKeyJudgement& judgement, ArchivedKeyEvidence archive) {
    std::vector<JudgedObject> objects = judgement.damaged;
    if (vaultOwnerOf(ownerEvidenceOf(judgement, archive)) == VAULT_OF_THIS_KEY)
        objects.insert(objects.end(), judgement.undeciphered.begin(), judgement.undeciphered.end());
    return objects;
}

VaultKeyJudgement judgeVaultBlockFolder(VaultAccess access, int slot, const std::string& folder,
                                        const CipherRecords& keys) {
    VaultReader r{.access = access, .slot = slot, .folder = folder, .keys = keys};
    std::replace(r.folder.begin(), r.folder.end(), '\\', '/');
    VaultKeyJudgement none;
    none.slot = slot;
    // A local block folder that is not there holds nothing.
    struct stat st;
    if (slot == 0 && local_stat(localVaultOf(access.settings, access.run), r.folder.c_str(), &st) == ENOENT)
        return none;
    std::string off = slotTurnedOffBecause(access.settings, slot);
    NameList names;
    int rc = -1;
    if (off.empty()) {
        ProbeLogging probe;
        rc = vaultQueryBlockObjects(access, 0, slot, &names, r.folder.c_str(), 0);
    }
    if (rc != 0) {
        StorageStatus status = lastStorageStatus();
        none.verdict = VAULT_KEY_UNDECIDED;
        none.cause = !off.empty()          ? "it cannot be listed while " + off
                     : status.result != 0 ? "its block folder could not be listed: " + storageStatusText(status)
                                          : strFormat("its block folder could not be listed (%d)", rc);
        return none;
    }
    std::vector<ListedBlock> objects;
    for (size_t i = 0; i < names.names.size(); i++) {
        std::string digest = isBlockObjectName(names.names[i]) ? hexDecode(names.names[i]) : std::string();
        if (digest.size() != SHA256_DIGEST_SIZE) continue;
        ListedBlock b;
        memcpy(b.digest, digest.data(), SHA256_DIGEST_SIZE);
        b.bytes = names.values[i];
        objects.push_back(b);
    }
    return judgeCandidates(r, smallestListed(slot, std::move(objects)));
}

std::vector<VaultKeyJudgement> checkEncryptionKeyAgainstVaults(EngineContext* ctx, const CipherRecords& keys,
                                                               unsigned mask) {
    std::vector<VaultKeyJudgement> judged;
    std::vector<StoredContentSample> newest;
    if (sampleNewestStoredContentsFSDB(&ctx->fsDb, NEWEST_CONTENTS, &newest) != 0)
        logMessage(nullptr, LOG_DEBUG, "Encryption key check: the catalogue could not be read");
    std::vector<int> slots = vaultsToRead(ctx, mask);
    std::sort(slots.begin(), slots.end());
    for (int slot : slots) {
        VaultReader r{.access = VaultAccess(ctx), .slot = slot, .folder = blockFolder(ctx, slot), .keys = keys};
        std::vector<StoredContentSample> share = rotatingShare(ctx, slot);
        CatalogueCandidates fromCatalogue = catalogueCandidates(ctx, slot, share, newest);
        size_t tried = 0;
        r.readEvery = !fromCatalogue.blocks.empty();
        r.tried = &tried;
        std::vector<RestoreBlockRef> candidates = fromCatalogue.blocks;
        if (candidates.empty()) {
            moveOnThroughShare(ctx, slot, share, fromCatalogue, 0);
            std::string cause;
            if (!listedCandidates(ctx, slot, &candidates, &cause)) {
                VaultKeyJudgement unlisted;
                unlisted.slot = slot;
                unlisted.verdict = VAULT_KEY_UNDECIDED;
                unlisted.cause = cause;
                judged.push_back(unlisted);
                continue;
            }
        }
        judged.push_back(judgeCandidates(r, candidates));
        if (r.readEvery) moveOnThroughShare(ctx, slot, share, fromCatalogue, tried);
    }
    return judged;
}

bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots) {
    unsigned unchecked = slots & ctx->usableSlots & ~(unsigned)ctx->keyCheckedSlots;
    if (unchecked == 0) return true;
    std::vector<VaultKeyJudgement> judged =
        checkEncryptionKeyAgainstVaults(ctx, {.settings = ctx, .identity = ctx}, unchecked);
    std::vector<std::pair<const VaultKeyJudgement*, VaultOwnership>> leftOut;
    unsigned mismatched = 0, read = 0;
    for (const VaultKeyJudgement& j : judged) {
        read |= 1u << j.slot;
        VaultOwnership o;
        if (!takeJudgement(ctx, j, &o)) {
            leftOut.push_back({&j, o});
            mismatched |= 1u << j.slot;
        } else {
            // The run's writers keep objects aside there within the
            // vault's own bounds from here on.
            prepareKeepingAside(ctx, j.slot);
        }
    }
    // A slot the check does not read (no database open, a method that
    // stores nothing here) has nothing a write could share or replace.
    ctx->keyCheckedSlots |= (uint8_t)(unchecked & ~read);
    if (leftOut.empty()) return true;
    // A vault of another key, or of both, is left out alone. Only when no
    // vault is left does the run end, and then not even its logs or
    // status.db go to a vault: the vaults' copies are those of the
    // installation whose backups they hold.
    bool othersRemain = (ctx->usableSlots & ~mismatched) != 0;
    for (const auto& [j, o] : leftOut) leaveOutForItsOwner(ctx, *j, o, othersRemain);
    return othersRemain;
}

ArchivedKeyEvidence archivedKeyEvidence(EngineContext* ctx, int slot, const ProtectedField& key) {
    return readArchivedKeyEvidence(ctx, slot, key).evidence;
}

VaultOwnership judgeVaultOwner(EngineContext* ctx, const VaultKeyJudgement& j) {
    if (j.verdict == VAULT_KEY_NOTHING_STORED || !holdsFaults(j)) return ownershipOn(j, nullptr);
    ArchivedKeyReading archive = readArchivedKeyEvidence(ctx, j.slot, ctx->EKey);
    return ownershipOn(j, &archive);
}

namespace {

// True when, the object under its name gone or kept aside, this key's
// copy kept aside beside the name still holds the block: its row stays
// (another key taking its turn in the vault kept this key's object aside
// there, and an older version may have no other copy). *where: that
// copy, named as the object is.
bool keptCopyServes(EngineContext* ctx, int slot, const JudgedObject& object, std::string* where) {
    std::string digest = hexDecode(object.hex);
    std::string from;
    if (digest.size() != SHA256_DIGEST_SIZE ||
        !keptCopyKeepsBlockRow(ctx, slot, (const uint8_t*)digest.data(), &from))
        return false;
    *where = object.name.substr(0, object.name.rfind('/') + 1) + from;
    return true;
}

}  // namespace

DamageHealing healDamagedObjects(EngineContext* ctx, int slot, const std::vector<JudgedObject>& objects,
                                 const VaultOwnership& owner, int level) {
    DamageHealing healing;
    std::string why = whyDamage(owner);
    std::vector<int64_t> blockIDs;
    std::vector<std::string> healed, unhealed;
    // Recorded before anything is kept aside, and forgotten only once the
    // object is kept aside and its block forgotten: a run that ends in
    // between (killed while the original is deleted) leaves the record, and
    // the next run's key check reads the object again and heals it.
    std::vector<std::string> found;
    for (const JudgedObject& object : objects) found.push_back(object.hex);
    noteDamageRecord(ctx, slot, {}, found);
    for (const JudgedObject& object : objects) {
        KeptAside kept = keepVaultObjectAside(ctx, slot, object.hex, object.stored);
        if (kept.unconfirmed) {
            healing.unconfirmed++;
            unhealed.push_back(object.hex);
            logMessage(nullptr, LOG_WARNING, DAMAGED_OBJECT_UNCONFIRMED, object.name.c_str(), slotLabel(ctx, slot),
                       stateWords(object.state), object.state == BLOCK_OBJECT_UNDECIPHERED ? why.c_str() : "",
                       kept.cause.c_str());
            continue;
        }
        std::string text = strFormat(DAMAGED_OBJECT_TEXT, object.name.c_str(), slotLabel(ctx, slot),
                                     stateWords(object.state),
                                     object.state == BLOCK_OBJECT_UNDECIPHERED ? why.c_str() : "");
        if (!kept.done()) {
            healing.left++;
            unhealed.push_back(object.hex);
            text += strFormat(DAMAGED_OBJECT_LEFT, keptAsideFailureText(kept).c_str(), keptAsideStepText(kept).c_str());
        } else {
            healed.push_back(object.hex);
            std::string served;
            if (keptCopyServes(ctx, slot, object, &served)) {
                text += strFormat(DAMAGED_OBJECT_SERVED_BY_KEPT_COPY, served.c_str());
            } else {
                blockIDs.push_back(object.blockID);
                text += DAMAGED_OBJECT_STORED_AGAIN;
            }
            if (kept.kept) {
                std::string where = object.name.substr(0, object.name.rfind('/') + 1) + kept.name;
                healing.keptAs.push_back(where);
                text += strFormat(DAMAGED_OBJECT_KEPT_AS, where.c_str());
            }
        }
        logMessage(nullptr, level, "%s", text.c_str());
    }
    DbHandle* db = &ctx->vaultDb[(size_t)slot];
    int rc = removeVaultRows(db, {}, blockIDs);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Internal error (SQL %d) encountered when vault %s was to forget its damaged block objects; %s", rc,
                   slotLabel(ctx, slot), databaseFailureText(db, rc).c_str());
        // Not forgotten: not healed either.
        unhealed.insert(unhealed.end(), healed.begin(), healed.end());
        healed.clear();
    }
    noteDamageRecord(ctx, slot, healed, unhealed);
    return healing;
}
