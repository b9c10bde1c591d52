// The facts of each storage method.
#include "foundation/storage_methods.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <strings.h>

#include "foundation/keychain.h"
#include "foundation/testseam.h"

namespace {

// Indexed by method number.
const StorageMethodFacts factRows[] = {
    // METHOD_LOCAL
    {.word = "", .dumpName = nullptr, .portalBit = PORTAL_BIT_NONE, .folder = true, .accountKeepsCase = false,
     .keyChainKind = KEYCHAIN_SLOT_METHOD0, .passwordRules = false, .shortKeys = false, .signUpRegisters = false,
     .backslashPaths = false, .vaultRecordNamesBucket = false, .registration = REGISTRATION_FORM,
     .protocolText = nullptr, .tlsProtocolText = nullptr, .takesStatusStatements = false},
    // METHOD_S3
    {.word = "s3", .dumpName = "s3", .portalBit = PORTAL_BIT_BY_STORE, .folder = false, .accountKeepsCase = true,
     .keyChainKind = 0, .passwordRules = false, .shortKeys = false, .signUpRegisters = true,
     .backslashPaths = false, .vaultRecordNamesBucket = true, .registration = REGISTRATION_FORM,
     .protocolText = nullptr, .tlsProtocolText = nullptr, .takesStatusStatements = false},
    // METHOD_FTP
    {.word = "ftp", .dumpName = "ftp", .portalBit = 1, .folder = false, .accountKeepsCase = false,
     .keyChainKind = 0, .passwordRules = true, .shortKeys = false, .signUpRegisters = false,
     .backslashPaths = false, .vaultRecordNamesBucket = false, .registration = REGISTRATION_FORM,
     .protocolText = "FTP", .tlsProtocolText = "FTPS", .takesStatusStatements = false},
    // METHOD_LEGACY
    {.word = "krel", .dumpName = "linux_krel", .portalBit = 2, .folder = false, .accountKeepsCase = false,
     .keyChainKind = 0, .passwordRules = true, .shortKeys = true, .signUpRegisters = true,
     .backslashPaths = false, .vaultRecordNamesBucket = false, .registration = REGISTRATION_ACCOUNT_ONLY,
     .protocolText = nullptr, .tlsProtocolText = nullptr, .takesStatusStatements = false},
    // METHOD_SFTP
    {.word = "sftp", .dumpName = "sftp", .portalBit = 3, .folder = false, .accountKeepsCase = false,
     .keyChainKind = 0, .passwordRules = true, .shortKeys = false, .signUpRegisters = false,
     .backslashPaths = false, .vaultRecordNamesBucket = false, .registration = REGISTRATION_FORM,
     .protocolText = nullptr, .tlsProtocolText = nullptr, .takesStatusStatements = false},
    // METHOD_WINSVC
    {.word = "win", .dumpName = "windows_krel", .portalBit = 4, .folder = false, .accountKeepsCase = false,
     .keyChainKind = 0, .passwordRules = true, .shortKeys = false, .signUpRegisters = true,
     .backslashPaths = true, .vaultRecordNamesBucket = false, .registration = REGISTRATION_ENCIPHERED,
     .protocolText = "Windows KREL", .tlsProtocolText = nullptr, .takesStatusStatements = true},
};
// Rows are found by index alone, so a missing row would let storageMethodFacts read past the
// table.
static_assert(sizeof(factRows) / sizeof(factRows[0]) == STORAGE_METHOD_ROWS, "one row per storage method");
// storageMethodFacts refuses numbers from the capacity up, so a built-in row beyond it could not
// be reached.
static_assert(STORAGE_METHOD_ROWS <= STORAGE_METHOD_CAPACITY);

// A test's row for a method (null: the method's own, or none). Every row
// ever put in stays allocated, so that a reader on another thread never
// holds a row freed under it; tests put a few per process.
std::atomic<const StorageMethodFacts*> testRows[STORAGE_METHOD_CAPACITY];
// Guards the deque below; readers do not take it, since they go through the atomic pointers.
std::mutex testRowsMutex;
// A deque, because push_back leaves the existing elements where they are; a vector could move them
// and break the pointers in testRows.
std::deque<StorageMethodFacts>& keptTestRows() {
    static std::deque<StorageMethodFacts> kept;
    return kept;
}

}  // namespace

// A test's row hides the built-in one. Numbers from STORAGE_METHOD_ROWS up to the capacity have a
// row only while a test supplies it, so callers must expect null. The acquire load pairs with the
// release store of the setter, so a reader that sees the pointer also sees the filled row.
const StorageMethodFacts* storageMethodFacts(unsigned method) {
    if (method >= STORAGE_METHOD_CAPACITY) return nullptr;
    const StorageMethodFacts* row = testRows[method].load(std::memory_order_acquire);
    if (row) return row;
    return method < STORAGE_METHOD_ROWS ? &factRows[method] : nullptr;
}

// Case is ignored, so "SFTP" gives 4. The scan covers test rows too, and the lowest method number
// wins when two rows share a word.
int storageMethodOfWord(const char* word) {
    if (!word) return -1;
    for (unsigned method = 0; method < STORAGE_METHOD_CAPACITY; method++) {
        const StorageMethodFacts* row = storageMethodFacts(method);
        if (row && row->word && strcasecmp(word, row->word) == 0) return (int)method;
    }
    return -1;
}

bool isRemoteStorageMethod(unsigned method) {
    const StorageMethodFacts* row = storageMethodFacts(method);
    return row && !row->folder;
}

// Not the opposite of isRemoteStorageMethod: for a method without a row both are false.
bool isFolderStorageMethod(unsigned method) {
    const StorageMethodFacts* row = storageMethodFacts(method);
    return row && row->folder;
}

const char* storageMethodDumpName(unsigned method) {
    const StorageMethodFacts* row = storageMethodFacts(method);
    return row ? row->dumpName : nullptr;
}

// A keyChainKind of 0 in a row means that the method number itself is the kind, as for method 2,
// which gives 2. Method 0 gives KEYCHAIN_SLOT_METHOD0. A negative or unknown number comes back
// unchanged.
int keyChainSlotKind(int method) {
    const StorageMethodFacts* row = method >= 0 ? storageMethodFacts((unsigned)method) : nullptr;
    return row && row->keyChainKind != 0 ? row->keyChainKind : method;
}

// The reverse of keyChainSlotKind: a row that names this kind wins, otherwise the kind is the
// method number. The result may have no row; -1, for example, turns into the largest unsigned
// value, for which storageMethodFacts gives null.
unsigned storageMethodOfKeyChainKind(int kind) {
    for (unsigned method = 0; method < STORAGE_METHOD_CAPACITY; method++) {
        const StorageMethodFacts* row = storageMethodFacts(method);
        // Without the test for 0, kind 0 would match the first row that leaves its kind at 0, and
        // give method 1 instead of 0.
        if (row && row->keyChainKind != 0 && row->keyChainKind == kind) return method;
    }
    return (unsigned)kind;
}

StorageRegistration storageMethodRegistration(unsigned method) {
    const StorageMethodFacts* row = storageMethodFacts(method);
    // A method without a row is treated like those that register by form.
    return row ? row->registration : REGISTRATION_FORM;
}

bool takesStatusStatements(unsigned method) {
    const StorageMethodFacts* row = storageMethodFacts(method);
    return row && row->takesStatusStatements;
}

// Null brings back the method's own row, and a number beyond the capacity is ignored. The row is
// copied, but only its pointers to texts, so the texts must outlive every use of the row.
void setStorageMethodFactsForTests(unsigned method, const StorageMethodFacts* row) {
    if (method >= STORAGE_METHOD_CAPACITY) return;
    if (!row) {
        testRows[method].store(nullptr, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lock(testRowsMutex);
    keptTestRows().push_back(*row);
    // Published only after the copy is complete in the deque, so a reader never meets a
    // half-filled row. A replaced row stays in the deque for readers still holding it.
    testRows[method].store(&keptTestRows().back(), std::memory_order_release);
}

void resetStorageMethodFactsForTests() {
    // Only the pointers are cleared; the rows in the deque stay allocated.
    for (auto& row : testRows) row.store(nullptr, std::memory_order_release);
}
