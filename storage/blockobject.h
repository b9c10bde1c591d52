// What a block object already in a vault is to an encryption key. A vault
// holds one key's objects: another installation of this computer (a new
// disk, a lost install folder) with another key that backs up into the
// same vault would otherwise write its objects over the first one's, under
// the same names, and no key chain could bring that history back. But one
// flipped bit in an object's first cipher block makes it fail the key just
// as another key's object does: a single object cannot tell the two apart.
// Whose vault it is is judged for the whole vault (vaults/keycheck.h). So
// an object found under the name about to be written is kept when it
// deciphers to its own name (it is the same block), replaced when it is
// damaged and the replacement is sound, and, when it does not decipher at
// all, replaced only in a vault this run judged to be this key's (there it
// is damage); elsewhere it is kept, as another key's. Whatever is replaced
// is kept aside first (foundation/keepaside.h): never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/keepaside.h"

struct CipherRecords;
struct LocalVault;
struct RunState;

enum BlockObjectState {
    BLOCK_OBJECT_SOUND,           // deciphers with the key to its own name
    BLOCK_OBJECT_DAMAGED,         // its header deciphers with the key, its content is not its name's
    BLOCK_OBJECT_CUT,             // not the length its header announces: damaged, whatever its key
    BLOCK_OBJECT_UNDECIPHERED,    // whole, and its header does not decipher with the key: another
                                  // key's, or damaged in its first cipher block
};

// The state of the encrypted object `object` (its bytes as stored) whose
// name is `digest`, under the records' key (the stored encryption key of
// the identity). Logs nothing.
BlockObjectState judgeBlockObject(const CipherRecords& keys, const void* object, size_t size,
                                  const uint8_t digest[32]);

// What a writer does about the object already stored under the name it
// is about to give `replacement`.
enum StoredObjectDecision {
    NO_STORED_OBJECT,              // nothing is stored under the name (decideOverLocalObject)
    KEEP_STORED_OBJECT,            // sound: the block is stored already
    REPLACE_STORED_OBJECT,         // damaged, and the replacement is sound: it is mended
    STORED_OBJECT_OF_ANOTHER_KEY,  // it does not decipher, in a vault not known to hold this key's
                                   // objects: it stays, and the block does not count as stored
    REPLACEMENT_NOT_SOUND,         // damaged, but the replacement is no better (or a file could not
                                   // be read): it stays, and the block does not count as stored
};

// Where an object stands: its path or name (for messages) and whether this
// run judged its vault to be this key's (RunState::keyConfirmedSlots),
// which makes one that does not decipher damage.
struct StoredObjectPlace {
    const char* path = nullptr;
    bool keyConfirmed = false;
    const char* vault = nullptr;  // a remote vault's name; null: the local vault
};

// The place of the local vault's object at `path` in the run (null: no
// run, which has confirmed nothing).
StoredObjectPlace localObjectPlace(const RunState* run, const char* path);

// The decision over `stored` when `replacement` would take its name
// `digest`. Logs the Error of an object of another key that stays; the
// writer keeps one it replaces aside first (keepAsideBeforeReplacing).
StoredObjectDecision decideOverStoredObject(const CipherRecords& keys, const std::vector<uint8_t>& stored,
                                            const std::vector<uint8_t>& replacement, const uint8_t digest[32],
                                            const StoredObjectPlace& place);

// The same for a write into the local vault of the local file
// `replacementPath` at `place.path` (below the vault's root, named by its
// digest in hex): NO_STORED_OBJECT when nothing is stored under the name;
// REPLACEMENT_NOT_SOUND too when either file cannot be read, or the name is
// no digest.
StoredObjectDecision decideOverLocalObject(const CipherRecords& keys, const LocalVault& vault,
                                           const StoredObjectPlace& place, const char* replacementPath);

// The whole file behind the descriptor (from its start), as a block object
// is read to be judged. false when it cannot be read or is larger than any
// block object.
bool readBlockObjectFile(int fd, std::vector<uint8_t>* bytes);

// ---- Keeping an object aside in the local vault -------------------------------

// What keeping one object aside came to.
struct KeptAside {
    bool kept = false;          // it was moved to `name`
    bool nothingThere = false;  // no object stood under the name: nothing to keep
    KeepAsideTurn turn = KEEP_ASIDE_GRANTED;  // not granted: the bound that refused it
    int error = 0;              // it could not be kept aside: the system's error number or storage result
    std::string cause;          // then why, in the messages' words
    std::string name;           // the name it was given in its folder
    int64_t bytes = 0;          // its size
    bool done() const { return kept || nothingThere; }
};

// Moves the local vault's object named `hex` in the open block folder to
// its kept-aside name beside it (never over an existing name, never
// through a link), with a turn of the run's account (slot 0), which notes
// it for the vault's record. Logs nothing, and counts no change of the
// block folder (storage/slots.h): the write that follows it does.
KeptAside keepLocalObjectAside(const RunState* run, int folderFd, const std::string& hex);
// The same for the object at `path` below the local vault's root.
KeptAside keepLocalObjectAsideAt(const LocalVault& vault, const RunState* run, const char* path);
// Why it was not kept aside, in the words of the Errors.
std::string keptAsideFailureText(const KeptAside& outcome);
// What lets a later run keep it aside, as the Errors say it (a clause that
// ", and the next ..." follows): where a bound refused it, moving away the
// kept copies not needed; where the system or the store refused it (a
// folder that cannot be written), mending that cause, which no removal of
// kept copies mends.
std::string keptAsideStepText(const KeptAside& outcome);

// A writer's step before a sound copy replaces the object `hex` at `path`
// (in the open folder): the object is kept aside, with a Warning that
// names where; when it cannot be, an Error says why and that it was not
// written over. 0, or the error number (EEXIST for a bound that refused).
int keepAsideBeforeReplacing(const RunState* run, int folderFd, const std::string& hex, const char* path);
// The same for the object at `path` below the local vault's root.
int keepAsideBeforeReplacingAt(const LocalVault& vault, const RunState* run, const char* path);
