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
//
// Every write of a block object into a folder gives it its name through
// one function, nameBlockObject (below): the local vault's on each of its
// paths (the backup's write, the synchronisation's copy, the take-back
// from the auxiliary mirror, an upload into slot 0) and the auxiliary
// mirror's copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/encfile.h"
#include "foundation/keepaside.h"

struct BeneathFolder;
struct BeneathStore;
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
    NO_STORED_OBJECT,              // nothing is stored under the name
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

// The whole file behind the descriptor (from its start), as a block object
// is read to be judged. false when it cannot be read or is larger than any
// block object.
bool readBlockObjectFile(int fd, std::vector<uint8_t>* bytes);

// ---- Keeping an object aside in the local vault -------------------------------

// What keeping one object aside came to.
struct KeptAside {
    bool kept = false;          // it was moved to `name`
    bool nothingThere = false;  // no object stood under the name: nothing to keep
    // A second read of the object, on a request of its own, did not give
    // the bytes the first one judged: the first may have changed on its way
    // (a network, a gateway, this computer's memory), so nothing was kept
    // aside and the object stays under its name, as it is.
    bool unconfirmed = false;
    KeepAsideTurn turn = KEEP_ASIDE_GRANTED;  // not granted: the bound that refused it
    int error = 0;              // it could not be kept aside: the system's error number or storage result
    std::string cause;          // then why, in the messages' words
    bool copyAltered = false;   // the store gave back other bytes than its copy was sent
    std::string name;           // the name it was given in its folder
    int64_t bytes = 0;          // its size
    bool done() const { return kept || nothingThere; }
};

// Moves the local vault's object named `hex` in the open block folder to
// its kept-aside name beside it (never over an existing name: by
// renameWithoutReplacing; never through a link), with a turn of the run's account (slot 0), which notes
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

// ---- Giving a new block object its name ----------------------------------------
//
// The new object gets its name by a naming that refuses a taken name
// (renameWithoutReplacing, foundation/beneath.h, with its one fallback; or
// the link of an unnamed file, which refuses the same way): where the name
// is free nothing is looked at first. Only a refusal makes the writer read
// and judge what stands there, and what it moves aside it moves before the
// name is tried again, never by the naming. A name taken again meanwhile
// is judged again, a bounded number of times.

// What stands under a taken name came to.
enum TakenName {
    TAKEN_BY_THE_BLOCK,  // the block itself stands there: the write is done
    TAKEN_NAME_FREED,    // what stood there was moved aside (or went): the name is tried again
    TAKEN_NAME_KEPT,     // it stays, and the write fails with the judgement's error
};
struct TakenNameJudgement {
    TakenName taken = TAKEN_NAME_KEPT;
    int error = 0;  // with TAKEN_NAME_KEPT: why, as an error number (EEXIST for another's object)
};

// A new block object to name in an open folder.
struct BlockObjectNaming {
    const BeneathFolder* folder = nullptr;  // the folder it goes in, held open
    const char* name = nullptr;             // its name there: the block's 64 hex digits
    // Gives the new object the name, never replacing: 0, EEXIST when the
    // name is taken, or an error number.
    std::function<int()> tryName;
    // Judges what stands under the name, after a refusal.
    std::function<TakenNameJudgement()> judgeTaken;
};
// Names the new object. 0 when the block stands under the name (the new
// object, or the block found there); the judgement's error; EEXIST, after
// an Error, when the name was taken again each time it was freed; or the
// naming's error.
int nameBlockObject(const BlockObjectNaming& naming);

// The open file (read from its current offset) copied beside the name in
// the open folder, with the mode and times `how` gives, and named there
// through nameBlockObject, what stands there judged by `judgeTaken` (the
// auxiliary mirror's copy). 0, or the error number; the copy that got no
// name is removed.
int storeBlockObjectCopy(const BeneathFolder& folder, const std::string& name, int sourceFd, const BeneathStore& how,
                         const std::function<TakenNameJudgement()>& judgeTaken);

// How the local vault judges a taken name: the key, and the run, which
// may have judged the vault this key's (then what does not decipher is
// damage) and keeps the account of what is kept aside. The new object's
// bytes judge whether it may mend a damaged one.
struct LocalObjectJudging {
    CipherRecords keys;
    const RunState* run = nullptr;
    const std::vector<uint8_t>* bytes = nullptr;  // the new object's bytes; null: read from `fd`
    int fd = -1;                                  // the new object's file
    uint64_t* storedBytes = nullptr;  // when the block is found there: the size of the object found
};
// What stands under the taken name `name` of the open folder of the local
// vault: the block itself (TAKEN_BY_THE_BLOCK); damage that a sound new
// object mends, kept aside first (TAKEN_NAME_FREED; an object that
// went meanwhile frees the name as well); else it stays (TAKEN_NAME_KEPT):
// another key's object (EEXIST, after its Error), damage the new object
// does not mend (EIO), one that cannot be kept aside (its error, after an
// Error), a link (ELOOP, after an Error), a folder (EISDIR) or another kind
// of entry (EINVAL).
TakenNameJudgement judgeTakenLocalName(const BeneathFolder& folder, const char* name, const LocalObjectJudging& j);

// A new block object for the local vault, from a file of the engine's own.
struct LocalObjectCopy {
    const char* path = nullptr;       // its path: <block folder below the vault's root>/<64 hex digits>
    const char* localPath = nullptr;  // the file (unless `fd` is given)
    int fd = -1;                      // or the file open, copied from its start
    // The file at localPath is moved in, where it lies on the vault's file
    // system, rather than copied (it is then gone from localPath).
    bool moveLocalFile = false;
};
// Stores it under its name through nameBlockObject, judged as
// judgeTakenLocalName says: the copy is made beside the name in the block
// folder (below the vault's root, never through a link) and given the name
// from there. 0 when the block stands under the name; else the error
// number.
int storeLocalBlockObject(const LocalVault& vault, const LocalObjectJudging& judging, const LocalObjectCopy& copy);
