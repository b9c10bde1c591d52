// The check of an encryption key against what the vaults hold. A backup
// shares every block it finds stored already: one made with a key that
// does not decipher those blocks records versions that can never be
// restored. And a vault holds one key's objects: another installation of
// this computer (a new disk, a lost install folder) with another key, or
// with none, would write its objects over the first one's under the same
// names, and no key chain could bring that history back. So before a run
// first writes into a vault it deciphers a few of the objects stored there.
//
// One object that does not decipher says little: a flipped bit in its
// first cipher block (bit rot, a bad sector read back), or a file someone
// who can write the vault put under its name, looks just like another
// key's object; among objects that decipher it is damage, never another
// key. And one that deciphers among others that do not says little more:
// another key's history may hold it (an object copied in, a vault put back
// beside another one's objects). So whose vault it is rests on the objects
// read and on the key chain the vault's archive holds (vaults/archives.h),
// weighed together by one function (vaultOwnerOf): neither alone is
// trusted where the other says otherwise, since whoever can write the
// vault can put back an older archive, or another's. A vault of another
// key, one that holds both keys' objects without an archive of this key,
// or one whose archive disputes what its objects say, is left out of the
// run: nothing is written, sent or forgotten there, and the Error names
// the copies of this installation's own objects that lie kept aside there
// beside names whose objects it cannot decipher, so that they can be put
// back. In this key's vault an object that does not decipher is damage: it
// is kept aside (foundation/keepaside.h), never destroyed, and its block
// is stored again. An archive that holds another key while every object
// read deciphers (or all but one), or that cannot be read, is kept as it
// is and named in an Error every run (vaults/archives_int.h), and the
// vault's backups go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/blockobject.h"

struct CipherRecords;
struct EngineContext;
struct VaultAccess;

// The milliseconds one try of the check's read of an object may take (30
// seconds; tests shorten it). The objects read are a vault's smallest: a
// store that has not handed one over by then holds the read, and the
// check reads no further there (the Warning names the time-out), where the
// read's own time-out would let it hold the run for hours.
extern std::atomic<int> keyCheckReadTryMs;

// What a vault's block objects, read whole, say of a key.
enum VaultKeyVerdict {
    VAULT_KEY_MATCHES,         // an object read whole deciphers with the key
    VAULT_KEY_OF_ANOTHER_KEY,  // objects were read whole (two at least), and none deciphers with
                               // the key
    VAULT_KEY_NOTHING_STORED,  // the vault holds no block object to judge the key by
    VAULT_KEY_UNDECIDED,       // objects are stored, but too few were read whole to tell: the
                               // folder could not be listed, the objects could not be read, or
                               // only one read whole did not decipher
};

// An object that was read and is no sound block.
struct JudgedObject {
    std::string name;  // its path (local vault) or name (remote vault)
    std::string hex;   // its 64 hex digits
    int64_t blockID = 0;
    BlockObjectState state = BLOCK_OBJECT_SOUND;
    // A remote vault's object as it was read: what keeps it aside (stored
    // again under its kept-aside name) before its block is stored anew.
    std::vector<uint8_t> stored;
};

// One vault's verdict, with what it rests on.
struct VaultKeyJudgement {
    int slot = -1;
    VaultKeyVerdict verdict = VAULT_KEY_NOTHING_STORED;
    std::string deciphered;  // MATCHES: the hex of an object that deciphered
    int read = 0;            // objects read (fetched whole from the vault)
    // Whole objects whose header does not decipher with the key, in the
    // order read: with MATCHES, damage; with OF_ANOTHER_KEY, the objects
    // the verdict rests on; with UNDECIDED, the one that was not enough.
    std::vector<JudgedObject> undeciphered;
    // Objects that deciphered to another content than their name's, or are
    // cut short: damage, whatever the key.
    std::vector<JudgedObject> damaged;
    // UNDECIDED: why (the listing's or the last read's cause, in the
    // storage messages' words).
    std::string cause;
};

// What the key chain archived in a vault's settings folder (<brand>.rkey,
// the copy in today's day folder and the one at the top: vaults/archives.h)
// says of a key. Only an installation with the key can write one that
// deciphers with this installation's key material and holds that key; but
// whoever can write the vault can put back an older copy, or another's.
enum ArchivedKeyEvidence {
    ARCHIVE_SAYS_THIS_KEY,     // every copy there holds the key
    ARCHIVE_SAYS_ANOTHER_KEY,  // every copy there deciphers and holds another key
    ARCHIVE_SAYS_NOTHING,      // none there, or not read
    ARCHIVE_UNUSABLE,          // one there could not be read or deciphered, or the copies disagree
};

// Whose vault a slot is.
enum VaultOwner {
    VAULT_OF_THIS_KEY,      // the objects read say this key, and the archive does not say otherwise with them
    VAULT_OF_ANOTHER_KEY,   // the objects, or the archive with them, say another key
    VAULT_OF_BOTH_KEYS,     // objects that decipher beside two or more that do not, the archive silent (or
                            // of another key, while those that decipher are more)
    VAULT_OWNER_DISPUTED,   // the archive says this key, the objects read another (at most one of them deciphers)
    VAULT_OWNER_UNKNOWN,    // too little read to tell (nothing stored, or UNDECIDED)
};

// What whose vault it is rests on: the objects read, counted by kind, and
// the archived key chain.
struct OwnerEvidence {
    VaultKeyVerdict objects = VAULT_KEY_NOTHING_STORED;
    int deciphered = 0;    // read whole, their header deciphers with the key
    int undeciphered = 0;  // read whole, their header does not
    int cut = 0;           // not the length their header announces: damage whatever the key
    ArchivedKeyEvidence archive = ARCHIVE_SAYS_NOTHING;
};
// The one place that maps evidence to an owner. Evidence that disagrees
// with the objects is no owner: an archive that says this key while the
// objects read say another (at least two do not decipher and at most one
// does) disputes them, and the
// vault is left out; one that says another key while every object read
// deciphers, or all but one, is overruled by them (the vault is this
// key's; the archive is kept as it is and named every run). One object
// that does not decipher among objects that do is damage, whatever the
// archive says: another key, or both keys, takes at least two, as it does
// where none deciphers; and while those that decipher are more than those
// that do not, the vault is not called another key's (an archive of
// another key makes it both keys'). An archive that says nothing, or
// cannot be read, leaves the objects to decide: this key's when every one
// read deciphers (or all but one), another key's when none does, both
// keys' when some do and two or more do not. Cut objects say nothing of
// the key; with no object read at all, the archive alone says nothing of
// the owner either.
VaultOwner vaultOwnerOf(const OwnerEvidence& evidence);
OwnerEvidence ownerEvidenceOf(const VaultKeyJudgement& objects, ArchivedKeyEvidence archive);
// The objects' verdict by what deciphered: another key's only when at
// least two whole objects did not decipher and none did. One alone, even
// the only one the vault offers, does not tell damage (a garbage file in a
// new vault) from another key.
VaultKeyVerdict objectsVerdict(bool deciphered, size_t undeciphered, size_t offered);

// What the key chain archived in the slot says of `key` (read now).
struct ProtectedField;
ArchivedKeyEvidence archivedKeyEvidence(EngineContext* ctx, int slot, const ProtectedField& key);

// The objects of the judgement that are damage to the key judged, on the
// evidence given (the archive as the caller read it): the damaged ones,
// and the undeciphered ones too where vaultOwnerOf says the key's vault.
std::vector<JudgedObject> damagedObjectsOf(const VaultKeyJudgement& judgement, ArchivedKeyEvidence archive);

struct VaultOwnership {
    VaultOwner owner = VAULT_OWNER_UNKNOWN;
    bool archiveRead = false;
    ArchivedKeyEvidence archiveSays = ARCHIVE_SAYS_NOTHING;
    std::string archive;      // what the archive says, when read ("the key chain archived there [...] ...")
    std::string archiveCopies;  // the copies the messages name for removing or putting back: "[...] and [...]"
};
// Whose vault a slot is, by what was read of its objects and by its
// archived key chain (read now, with the installed key material), where
// the vault holds objects and they are not all sound. The owner is
// vaultOwnerOf's.
VaultOwnership judgeVaultOwner(EngineContext* ctx, const VaultKeyJudgement& objects);

// What became of the damage found in a vault of this key.
struct DamageHealing {
    std::vector<std::string> keptAs;  // the names the objects were kept aside as
    size_t left = 0;                  // objects that could not be kept aside: neither written over nor forgotten
    size_t unconfirmed = 0;           // objects a second read did not find as the first: left as they are
};
// Each object is kept aside (within the bounds of foundation/keepaside.h),
// named in an Error with where it went (or why it stayed), and the vault's
// database forgets the blocks of those kept aside (or gone meanwhile), so
// that they are stored again, but for a block this key's copy kept aside
// beside the name holds (keptCopyKeepsBlockRow, as the validation asks):
// its row stays, as an older version may have no other copy; what was
// kept aside is recorded. The damage
// is recorded in the vault's database (UnhealedDamage) before the first
// object is kept aside, and forgotten only for those kept aside whose
// blocks are forgotten: a run that ends between the two leaves the record
// for the next run's key check. An object that a second read does not
// find as the first read did (keepVaultObjectAside) stays under its name
// with its block, named in a Warning that blames the read, not the vault,
// and recorded, so that the next run reads it again. `owner`
// says why an undeciphered one is damage; `level` is the lines' (an Error
// of the key check's run; a Warning of a restore, whose files that failed
// are its Errors already, and whose files another vault gave are no
// failure).
DamageHealing healDamagedObjects(EngineContext* ctx, int slot, const std::vector<JudgedObject>& objects,
                                 const VaultOwnership& owner, int level);

// Judges the block objects in `folder` of the slot with the records' key
// (any key, the installed one or one fetched from elsewhere): the folder
// is listed through `access` (for slot 0 the path below the local vault
// folder, for a remote slot the name of the folder in the store; any
// computer's block folder, e.g. vaultKindFolder or computerKindFolder of
// vaults/layout.h), and its smallest objects are read, fetched as they are
// stored, one after the other until one deciphers. Once one does not, the
// others listed are read too (within a limit of reads), so the damage
// among them is named. An object the store refuses because its bytes do
// not match its name is read and judged like any other; one the vault does
// not give is passed over, and only a remote store that cannot be reached
// (no reply, a server failing, access refused) is asked for nothing more.
// Logs nothing above Debug: the caller says what the verdict means.
VaultKeyJudgement judgeVaultBlockFolder(VaultAccess access, int slot, const std::string& folder,
                                        const CipherRecords& keys);

// The same for each vault of the run among `slots` (bit n for slot n; of
// those, the vaults of this run whose database is open), reading the
// vault's own block folder: the first block of contents the catalogue
// names as stored block by block, as the vault's database lists it (the
// vault's share of this run: the next 20 of all stored contents, in the
// order of their ids, going on from where the last share ended, kept in
// fs.db for each vault; then those of the 4 newest versions, which the
// current files share), every one of them read, so that damage among them
// is found and every content's first block is read in turn; or, where the
// database lists none of them (a new installation, a new vault), the
// smallest objects the vault lists, until one deciphers (the listing that
// the run's later checks take again, vaults/maintenance.h). The judgements
// in slot order. Logs nothing above Debug.
std::vector<VaultKeyJudgement> checkEncryptionKeyAgainstVaults(EngineContext* ctx, const CipherRecords& keys,
                                                               unsigned slots);

// Before a run's first write into the vaults of `slots` that this run has
// not checked yet: the check above with the installed key, and whose vault
// each is (judgeVaultOwner). A vault of another key, or of both keys, is
// left out of the run with an Error that names what was read of each kind
// (objects that deciphered, objects that did not, the archived key chain)
// and says what to do, with the copies of this installation's own objects
// kept aside beside names whose objects did not decipher (read then, within
// the read limit), and the run goes on into the others; when no vault
// is left, the line is the Fatal Error that ends the run: false. In a
// vault of this key (ctx->keyConfirmedSlots) damaged and undeciphered
// objects are healed (healDamagedObjects): the self-healing check then
// takes their blocks from another vault or backs the files that use them
// up again. A vault whose database names nothing and whose contents could
// not be judged is left out with an Error naming the cause; any other
// undecided vault is a Warning, and only its cut or damaged objects are
// healed. Where the run archives into a vault that holds objects, its
// archived key chain is read here too, and what the archives do with it is
// settled with the owner (settleArchivedKeyChain of vaults/archives_int.h).
// True when the run may go on.
bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots);
