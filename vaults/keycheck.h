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
// key's object. A vault is another key's only when none of the objects read
// whole from it deciphers; one that does not in a vault where others do is
// damage, and its block is stored again.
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

// The objects of the judgement that are damage, to be stored again: the
// damaged ones, and with MATCHES the undeciphered ones too.
std::vector<JudgedObject> damagedObjectsOf(const VaultKeyJudgement& judgement);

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
// not checked yet: the check above with the installed key. A vault of
// another key is left out of the run with an Error that names the objects
// read and says what to do, and the run goes on into the others; when no
// vault is left, the line is the Fatal Error that ends the run: false.
// Damaged objects are Errors that name each object and its vault, and the
// vault's database forgets their blocks, so that the self-healing check
// takes them from another vault or backs the files that use them up again
// (the local vault replaces such an object with a sound copy once it meets
// it, ctx->keyConfirmedSlots). A vault whose database names nothing and
// whose contents could not be judged is left out with an Error naming the
// cause; any other undecided vault is a Warning. True when the run may go
// on.
bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots);
