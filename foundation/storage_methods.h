// What every part of the system knows about a storage method without
// reaching its back end: one row per method, indexed by its number
// (StorageMethod). The words of -pwr,
// the name in the settings dump, the bit in the portals' set of back ends,
// whether a remote slot may use it, how the key chain stores a slot of it
// and whether the sign-up registers it are columns of its row; nothing else
// compares method numbers for these. The operations of a method (upload,
// download, listing, ...) and the questions a run asks of them are the row
// of the same number in the table of storage/slots.h.
//
// A method with no row is unknown: every question here answers as for one.
#pragma once

#include <cstdint>

// Storage methods of a destination slot.
enum StorageMethod : uint16_t {
    METHOD_LOCAL = 0,
    METHOD_S3 = 1,
    METHOD_FTP = 2,
    METHOD_LEGACY = 3,
    METHOD_SFTP = 4,
    METHOD_WINSVC = 5,
};
// The methods this build has rows for: one past the last number above.
constexpr unsigned STORAGE_METHOD_ROWS = METHOD_WINSVC + 1;

// The portal bit of a method whose bit is not a constant.
enum StoragePortalBit : int {
    PORTAL_BIT_NONE = -1,      // the slot is not a back end of the set (a folder)
    PORTAL_BIT_BY_STORE = -2,  // the store's provider gives it (S3: the provider code less one)
};

struct StorageMethodFacts {
    // The method word of -pwr, compared without regard to case; the empty
    // word names the folder. Null: -pwr has no word for it.
    const char* word = nullptr;
    // The method's name in the settings dump; null: the dump shows the
    // number as unknown.
    const char* dumpName = nullptr;
    // Its bit in the portals' set of back ends in use (0-63), or one of
    // StoragePortalBit.
    int portalBit = PORTAL_BIT_NONE;
    // A folder: only the local vault (slot 0) may be one; a remote slot of
    // this method is illegal.
    bool folder = false;
    // The key chain keeps a slot's account as given (an S3 access key ID);
    // every other account is stored in lower case.
    bool accountKeepsCase = false;
    // The key chain holds a slot's password to the password rules.
    bool passwordRules = false;
    // A slot of this method lowers the minimum length of every stored key
    // (encryption key, slot passwords) to 5.
    bool shortKeys = false;
    // The GUI's sign-up registers an enabled slot of this method that has
    // a registration host and port.
    bool signUpRegisters = false;
    // The store's paths in the portals' vault records separate folders with
    // backslashes (every other method's with "/").
    bool backslashPaths = false;
};

// The row of the method; null for a method with no row. A test may have
// put in a row of its own (foundation/testseam.h).
const StorageMethodFacts* storageMethodFacts(unsigned method);
// The method whose -pwr word this is; -1 for a word no row has.
int storageMethodOfWord(const char* word);
// A method that may serve a remote slot: it has a row and is no folder.
bool isRemoteStorageMethod(unsigned method);
// The method is a folder (only a method with a row can be one).
bool isFolderStorageMethod(unsigned method);
// The method's name in the settings dump; null for none.
const char* storageMethodDumpName(unsigned method);
// A test may give a method of a number below this a row of its own.
constexpr unsigned STORAGE_METHOD_CAPACITY = 16;
