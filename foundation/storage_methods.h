// What every part of the system knows about a storage method without
// reaching its back end: one row per method, indexed by its number
// (StorageMethod). The words of -pwr,
// the name in the settings dump, the bit in the portals' set of back ends,
// whether a remote slot may use it, how the key chain stores a slot of it,
// how a slot of it registers and whether the sign-up does, what its server
// takes of the status database and what the portals' vault record carries
// of it are columns of its row; nothing else compares method numbers for
// these. The operations of a method (upload,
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

// How a slot of a method makes the computer known to its servers (-register).
enum StorageRegistration : uint8_t {
    // A form of hex values posted to the slot's registration server.
    REGISTRATION_FORM = 0,
    // Nothing is sent: a slot without an account of its own keeps the
    // run's.
    REGISTRATION_ACCOUNT_ONLY,
    // The storage service's: a direct registration (the -register command's)
    // is enciphered under the slot's transport key and sent to the slot's
    // registration server, and a new account is then registered with the
    // provider's server as well; any other goes as a form to the provider's
    // server.
    REGISTRATION_ENCIPHERED,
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
    // The kind under which the key chain stores a slot of this method where
    // the method's number, as a kind, would name another entry (0 names
    // the encryption key); 0: the method's number is its kind.
    int keyChainKind = 0;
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
    // The portals' vault record of a slot carries the store's bucket name.
    bool vaultRecordNamesBucket = false;
    // How a slot of the method registers.
    StorageRegistration registration = REGISTRATION_FORM;
    // The method's protocol as a registration names it ("FTP"); null: none
    // (an empty text). Where the slot's TLS flag (rflags 4) is set, the
    // TLS name when the row has one ("FTPS").
    const char* protocolText = nullptr;
    const char* tlsProtocolText = nullptr;
    // The method's server keeps a copy of the status database: every status
    // statement of a session is sent to a slot of it as well, and a session
    // with such a slot updates the portals.
    bool takesStatusStatements = false;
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
// The key chain kind of a slot of the method (setKeyChainValue's kind): its
// row's keyChainKind, else the number itself (a method with no row too,
// and a negative number as it is).
int keyChainSlotKind(int method);
// The method of a slot stored under the key chain kind: the method whose
// row names the kind, else the kind itself.
unsigned storageMethodOfKeyChainKind(int kind);
// How a slot of the method registers (REGISTRATION_FORM for a method with
// no row).
StorageRegistration storageMethodRegistration(unsigned method);
// The method's server takes the session's status statements.
bool takesStatusStatements(unsigned method);
// A test may give a method of a number below this a row of its own.
constexpr unsigned STORAGE_METHOD_CAPACITY = 16;
