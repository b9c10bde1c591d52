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
// key's object. And one that deciphers among others that do not says
// little more: another key's history may hold it (an object copied in, a
// vault put back beside another one's objects). Whose vault it is rests on
// what another key's history cannot give: the key chain the vault's
// archive holds (vaults/archives.h), which only this key's installation
// can write so that it deciphers with this installation's key material
// and holds its key. Where that archive says nothing (none there, not
// read, not deciphered, copies that disagree) the objects decide: the
// vault is this key's when every object read whole deciphers, another
// key's when none does. A vault of another key, or one that holds both
// keys' objects without that evidence, is left out of the run: nothing is
// written, sent or forgotten there. In this key's vault an object that
// does not decipher is damage: it is kept aside (foundation/keepaside.h),
// never destroyed, and its block is stored again. The archive is read only
// where the objects read are not all sound, so a healthy run costs no
// download more.
//
// Every object read whole deciphers, but the archive holds another key
// (read here when some object was damaged or cut, else by the archives'
// own look later in the run): the vault is taken for one that holds both
// keys' histories, since another installation archived its key chain
// there. The check leaves it out; the archives' look keeps its archive and
// takes back the run's judgement that it is this key's (nothing that does
// not decipher is replaced there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/blockobject.h"

struct CipherRecords;
struct EngineContext;
struct VaultAccess;

// What a vault's block objects, read whole, say of a key.
enum VaultKeyVerdict {
    VAULT_KEY_MATCHES,         // an object read whole deciphers with the key
    VAULT_KEY_OF_ANOTHER_KEY,  // objects were read whole (two, or the only one the vault offers),
                               // and none deciphers with the key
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

// The objects of the judgement that are damage to the key judged: the
// damaged ones, and with MATCHES the undeciphered ones too. (Whether they
// are stored again depends on whose vault it is: judgeVaultOwner.)
std::vector<JudgedObject> damagedObjectsOf(const VaultKeyJudgement& judgement);

// Whose vault a slot is, by what was read of its objects and, where they
// are not all sound, by its archived key chain (read now, with the
// installed key material).
enum VaultOwner {
    VAULT_OF_THIS_KEY,     // its archive holds this key, or (archive silent) every object read deciphers
    VAULT_OF_ANOTHER_KEY,  // its archive holds another key, or (archive silent) none read deciphers
    VAULT_OF_BOTH_KEYS,    // objects that decipher beside others that do not, the archive silent
    VAULT_OWNER_UNKNOWN,   // too little read to tell (nothing stored, or UNDECIDED)
};
struct VaultOwnership {
    VaultOwner owner = VAULT_OWNER_UNKNOWN;
    bool archiveRead = false;
    bool archiveSaysThisKey = false;
    bool archiveSaysAnotherKey = false;
    std::string archive;  // what the archive says, when read ("the key chain archived there [...] ...")
};
VaultOwnership judgeVaultOwner(EngineContext* ctx, const VaultKeyJudgement& objects);

// What became of the damage found in a vault of this key.
struct DamageHealing {
    std::vector<std::string> keptAs;  // the names the objects were kept aside as
    size_t left = 0;                  // objects that could not be kept aside: neither written over nor forgotten
};
// Each object is kept aside (within the bounds of foundation/keepaside.h),
// named in an Error with where it went (or why it stayed), and the vault's
// database forgets the blocks of those kept aside (or gone meanwhile), so
// that they are stored again; what was kept aside is recorded. `owner`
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
// among them is named. A remote vault that cannot give one object is asked
// for no other. Logs nothing above Debug: the caller says what the verdict
// means.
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
// and says what to do, and the run goes on into the others; when no vault
// is left, the line is the Fatal Error that ends the run: false. In a
// vault of this key (ctx->keyConfirmedSlots) damaged and undeciphered
// objects are healed (healDamagedObjects): the self-healing check then
// takes their blocks from another vault or backs the files that use them
// up again. A vault whose database names nothing and whose contents could
// not be judged is left out with an Error naming the cause; any other
// undecided vault is a Warning, and only its cut or damaged objects are
// healed. True when the run may go on.
bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots);
