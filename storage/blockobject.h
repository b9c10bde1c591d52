// What a block object already in a vault is to the installed encryption
// key. A vault holds one key's objects: another installation of this
// computer (a new disk, a lost install folder) with another key that
// backs up into the same vault would otherwise write its objects over the
// first one's, under the same names, and no key chain could bring that
// history back. So an object found under the name about to be written is
// kept when it deciphers to its own name (it is the same block), replaced
// only when it is damaged and the replacement is sound, and never when
// another key wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct CipherRecords;
struct LocalVault;

enum BlockObjectState {
    BLOCK_OBJECT_SOUND,           // deciphers with the key to its own name
    BLOCK_OBJECT_DAMAGED,         // its header deciphers with the key, its content is not its name's
    BLOCK_OBJECT_CUT,             // not the length its header announces: damaged, whatever its key
    BLOCK_OBJECT_OF_ANOTHER_KEY,  // whole, and its header does not decipher with the key
};

// The state of the encrypted object `object` (its bytes as stored) whose
// name is `digest`, under the records' key (the stored encryption key of
// the identity). Logs nothing.
int judgeBlockObject(const CipherRecords& keys, const void* object, size_t size, const uint8_t digest[32]);

// What a writer does about the object already stored under the name it
// is about to give `replacement`.
enum StoredObjectDecision {
    KEEP_STORED_OBJECT,           // sound: the block is stored already
    REPLACE_STORED_OBJECT,        // damaged, and the replacement is sound: it is mended
    STORED_OBJECT_OF_ANOTHER_KEY,  // it stays, and the block does not count as stored
    REPLACEMENT_NOT_SOUND,        // damaged, but the replacement is no better: it stays, and the
                                  // block does not count as stored
};
int decideOverStoredObject(const CipherRecords& keys, const std::vector<uint8_t>& stored,
                           const std::vector<uint8_t>& replacement, const uint8_t digest[32]);

// What a write into the local vault does about the object already at
// `objectPath` (below the vault's root, named by its digest in hex) when the local
// file `replacementPath` is what it would store there: NO_STORED_OBJECT
// when nothing is stored under the name, else a StoredObjectDecision
// (REPLACEMENT_NOT_SOUND too when either file cannot be read, or the
// name is no digest). The Error of an object of another key is written
// here.
constexpr int NO_STORED_OBJECT = -1;
int decideOverLocalObject(const CipherRecords& keys, const LocalVault& vault, const char* objectPath,
                          const char* replacementPath);

// The whole file behind the descriptor (from its start), as a block object
// is read to be judged. false when it cannot be read or is larger than any
// block object.
bool readBlockObjectFile(int fd, std::vector<uint8_t>* bytes);

// The Error of an object of another key found in the local vault where a
// block was to be stored: the object at `path` stays as it is.
void logStoredObjectKept(const char* path);
