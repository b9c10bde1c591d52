// Destination slots and the per-method dispatch of storage operations.
//
// Slot 0 is the local vault folder, slots 1 to 7 remote vaults; the slot
// fields are the parallel arrays of the settings (rmethod, rflags, rname,
// ...). Each storage method is one row of a table of operations
// (StorageMethodOps), beside its row of facts (foundation/storage_methods.h):
// 0 local folder, 1 S3, 5 the provider's storage service move data; 2 FTP,
// 3 the legacy method and 4 SFTP are accepted and do nothing here; a method
// with no row is unknown and every dispatcher returns 0 for it. A new back
// end is a new row in each table, and nothing else.
//
// Every row answers alike where the rest of the engine relies on it (the
// suite tests/storage/test_every_method.cpp runs each row through these):
// - A folder nothing was ever stored in lists as empty: 0 and no entry,
//   never a failure. The checks list a vault before its first write, and a
//   vault whose listing fails is left out of the run, so a back end that
//   answers "not found" for a folder not made yet (a folder-based one, whose
//   folders appear only with their first object) leaves its vault out of
//   every run. Only a listing that really failed (a login refused, the
//   server's error, the network, a link on the way) fails.
// - A failure notes its cause beside its result (passSystemError,
//   passCurlCode, passHttpStatus), which the Errors name (vaultCauseText).
// - A block object is never written over an object stored under its name
//   before that object is read and judged (vaults/blockwrite.h, the one
//   way every path writes a block object into a vault). The row says how
//   the method learns that a name is taken (StorageMethodOps::takenName):
//   its block write refuses a taken name itself (STORAGE_NAME_TAKEN, with
//   nothing written), or the method says its store cannot refuse, and the
//   engine looks before it writes. A block write that replaces what stands
//   under the name, and says neither, writes over another key's history:
//   the table does not build with such a row (takenNameCheckOf), and a
//   row put in place at run time is looked at.
// - A fetch of a name never written fails as "nothing stored there"
//   (readFoundNothing), never as another failure: the engine's look takes
//   a name as free on that answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "foundation/deletion_grant.h"
#include "foundation/storage_methods.h"

struct EngineIdentity;
struct EngineSettings;
struct NameList;
struct RunState;

// What a storage operation reads of the run: the settings (the slots'
// configuration), the identity (the slots' hosts and credentials) and the
// run state (its stop flags and its decisions about the vaults); never the
// databases. A caller holding the whole run context passes it as it is:
// the conversion is made where the caller holds the complete context.
// Code holding the records names them; a null record (nullptr) is refused
// by every dispatcher.
struct VaultAccess {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    const RunState* run = nullptr;

    VaultAccess() = default;
    VaultAccess(std::nullptr_t) {}
    VaultAccess(const EngineSettings* s, const EngineIdentity* i, const RunState* r)
        : settings(s), identity(i), run(r) {}
    template <class Whole>
        requires(std::is_base_of_v<EngineSettings, Whole> && std::is_base_of_v<EngineIdentity, Whole> &&
                 std::is_base_of_v<RunState, Whole>)
    VaultAccess(const Whole* whole) : settings(whole), identity(whole), run(whole) {}

    // All three records are there.
    bool complete() const { return settings && identity && run; }
};

// How a storage method learns that a block object's name is taken before
// its write could replace what stands there (StorageMethodOps::takenName).
enum TakenNameCheck {
    TAKEN_NAME_NO_WRITES,      // the method stores nothing on this platform
    TAKEN_NAME_REFUSED,        // the write refuses a taken name itself (a
                               // folder's no-replace naming): no look, no request
    TAKEN_NAME_REFUSED_IF_HONOURED,  // the write asks the store to refuse (S3's
                               // If-None-Match: *); a store seen to ignore that
                               // is looked at as below, with a Warning
    TAKEN_NAME_LOOKED_AT,      // the store cannot refuse: the engine looks at
                               // the name before it writes (the run's listing
                               // of the folder, else the object itself)
};

// What the run has seen of a slot's store asked to refuse a taken name
// (TAKEN_NAME_REFUSED_IF_HONOURED): tested once per vault and run.
enum StoreRefusal {
    STORE_REFUSAL_UNTESTED,
    STORE_REFUSAL_HONOURED,
    STORE_REFUSAL_IGNORED,  // it wrote over a name it was asked to leave,
                            // does not take the condition at all, or its
                            // test failed: it is looked at for the run
};
StoreRefusal storeRefusal(int slot);
void noteStoreRefusal(int slot, StoreRefusal seen);
// Back to untested for every slot (a new run in the same process).
void forgetStoreRefusals();

// Progress of a storage-service listing (vaultListingProgress): called for
// every piece of listing text and once more at the end with none. 0: the
// listing goes on.
using ListingProgressFn = int (*)(VaultAccess ctx, int slot, const char* piece, size_t length,
                                  uint64_t expected, uint64_t* lines, uint64_t* bytes, int final);

// The storage methods under the names the storage code uses.
constexpr uint16_t VDB_LOCAL = METHOD_LOCAL;
constexpr uint16_t VDB_S3 = METHOD_S3;
constexpr uint16_t VDB_FTP = METHOD_FTP;
constexpr uint16_t VDB_KREL = METHOD_LEGACY;
constexpr uint16_t VDB_SFTP = METHOD_SFTP;
constexpr uint16_t VDB_WINSVC = METHOD_WINSVC;

// Storage results shared by every back end; 0 is always success, and other
// values may be system error numbers, libcurl codes or storage-service codes
// (passed through as they come; their values are printed and exited with).
// Every int is a value of the type, so that a code passed through converts
// to it. The switches over it name every result and have no default: a new
// result does not build without its text (storage/slots.cpp makes a missing
// one an error).
enum StorageResult : int {
    STORAGE_OK = 0,
    STORAGE_COPY_FAILED = 1,         // a failed download, or a failed local copy
    STORAGE_NO_MEMORY = 12,
    STORAGE_BAD_ARGUMENT = 22,       // a request the back end cannot make (EINVAL)
    STORAGE_S3_GAVE_UP = 33,
    STORAGE_LOGIN_REFUSED = 67,
    STORAGE_WINSVC_BAD_LISTING = 500,  // a listing that is not the service's good reply
    STORAGE_FAILED = -1,
    STORAGE_SHORT_TEST_FILE = -2,
    STORAGE_S3_REFUSED = -3,
    STORAGE_LOCAL_WRITE_TEST = -7,
    STORAGE_LOCAL_READ_TEST = -8,
    STORAGE_WINSVC_NO_LISTING = -44,   // a listing file that is empty or missing
    STORAGE_S3_EMPTY_PAGES = -303,
    STORAGE_S3_NO_TOKEN = -304,
    STORAGE_S3_ENDLESS_LISTING = -305,  // a listing that never ended
    STORAGE_NAME_TAKEN = -412,          // a block send found an object stored under its name: nothing sent
    STORAGE_EXCEPTION = -707,
    STORAGE_WINSVC_UNDECIPHERABLE = -77077,
    STORAGE_WINSVC_LOST = -77577,
};

// A short text naming a storage result ("STORAGE_NO_MEMORY"); for a value
// that is none of the names (a system error number or a libcurl code passed
// through) "STORAGE_OTHER".
const char* storageResultText(int result);
// The sentence of a storage result for the engine's messages ("out of
// memory"); null for a value that is none of the names.
const char* storageResultSentence(int result);

// The kind of a storage operation, which a method whose results mean one
// thing for one operation and another for the next needs to name them.
enum StorageOperation {
    STORAGE_OP_NONE = 0,
    STORAGE_OP_SEND,        // an upload, or the backup's send of a block
    STORAGE_OP_FETCH,       // a download
    STORAGE_OP_DELETE,
    STORAGE_OP_LIST,
    STORAGE_OP_LOGIN,
    STORAGE_OP_THROUGHPUT,
};

// What one storage operation came to: its result, which is printed, exited
// with and stored as it always was, and beside it the system's, libcurl's or
// the server's code that caused it, each keeping its own meaning (22 from
// the system is "Invalid argument", from libcurl "HTTP response code said
// error", and STORAGE_BAD_ARGUMENT a request the back end cannot make).
// The method and the operation tell which back end's words name the
// result.
struct StorageStatus {
    int result = STORAGE_OK;
    int systemError = 0;  // errno of the system call that failed; 0 none
    int curlCode = 0;     // libcurl's code of the transfer that failed; 0 none
    int httpStatus = 0;   // the server's HTTP status of a refusal; 0 none
    int method = -1;      // the storage method that answered; -1 none
    StorageOperation operation = STORAGE_OP_NONE;
    // A download the store refused because the object's bytes do not match
    // its name (a store that checks what it hands out). The download leaves
    // those bytes at its local path all the same: what a vault holds under
    // a block's name is judged by the engine, on every store alike, so a
    // refusal of this kind is damage found, never a read that failed.
    bool damaged = false;
    std::string serverWords{};  // the server's own text of a refusal, one line, bounded; empty none
};
// A sentence for the engine's messages: the result's own ("the copy
// failed"), in the words of the method that answered, then the code beside
// it with its source ("system error 2 (No such file or directory)",
// "libcurl error 7 (Couldn't connect to server)", "HTTP status 404"), and
// the server's own words after it ("HTTP status 403 [Forbidden]"); a
// result that only passes such a code on is named by it alone.
std::string storageStatusText(const StorageStatus& status);
// The vault and the cause, as the engine's messages name a failure of one
// slot: "vault <label>: <storageStatusText>".
std::string vaultCauseText(const EngineSettings* settings, int slot, const StorageStatus& status);
// The status of an operation on the slot's objects that the engine made
// itself, past the dispatchers (a write into the local vault's folder, a
// read of its object), and that failed with the system's error number.
StorageStatus systemErrorStatus(const EngineSettings* settings, int slot, int error, StorageOperation operation);
// The status of the last operation this thread made through a dispatcher
// (vaultUpload, vaultSendBlock, vault_download, vault_delete, vaultQuery,
// vaultQueryBlockObjects, vaultCredentials, vaultBandwidth).
StorageStatus lastStorageStatus();
// The vault and the cause (as vaultCauseText) of a step of the operation
// under way on this thread (inside a dispatcher) that failed with `result`,
// with the cause its back end noted: for the back end's own line about the
// step, written before the dispatcher ends the operation. `operation` names
// the step (the upload of a throughput test is a send).
std::string vaultCauseNowText(const EngineSettings* settings, int slot, int result, StorageOperation operation);
// Forgets this thread's last status, so that a step that may make no
// request (a read that failed before it reached the store) names no
// earlier request's cause.
void clearStorageStatus();
// For a back end whose operation failed on a system call, a transfer or a
// server's refusal: notes the code as the cause of the operation under way
// on this thread (in place of one noted before: the last failure is the
// cause), and returns it, so that a back end that passes the code on as its
// result returns it at once.
int passSystemError(int error);
int passCurlCode(int code);
int passHttpStatus(int status);
// For a back end whose server refused a request in its own words: notes
// the words (one line, bounded: they are the peer's) and the HTTP status,
// where it is one of a refusal (300 and over; a service that refuses with
// 200 has none), as the cause; returns the status.
int passServerRefusal(int status, const std::string& words);
// For a back end whose download refused an object because its bytes do not
// match its name, and that left those bytes at the local path: notes that
// (StorageStatus::damaged) and returns the result.
int passDamagedObject(int result);

// Attempts every S3 transfer of the dispatch is given.
constexpr int S3_TRANSFER_ATTEMPTS = 60;

// The requests a synchronisation, a clean-up or a restore keeps in flight
// to or from one remote vault. Each waits on the network, not on a
// processor, and a store answers each after a round trip whatever its
// size: one object per block makes the count in flight, not the processors
// or the bandwidth, decide how long a copy of many blocks takes.
constexpr int REMOTE_REQUESTS_IN_FLIGHT = 64;
// True for a remote slot whose method reaches its store over the network
// (S3, the storage service).
bool slotIsOverNetwork(const EngineSettings* settings, int slot);

// ---- The table of storage methods -----------------------------------------

// One operation's caller and slot. ctx: the records the operation reads;
// thread: the caller's worker number (selects its S3 client); label: a
// short text naming the object in messages; attempts: for S3.
struct SlotCall {
    VaultAccess ctx;
    int thread = 0;
    int slot = 0;
    const char* label = nullptr;
    int attempts = 0;
};
// The record of one operation's call, filled in one place.
SlotCall slotCall(VaultAccess ctx, int thread, int slot, const char* label, int attempts);

// What a storage method does and what the rest of the system may ask about
// it. Every operation is set in every row (a method that moves nothing here
// answers 0 at once); listWithProgress is null where the method has no
// listing that reports progress.
struct StorageMethodOps {
    int (*upload)(const SlotCall& call, const char* localPath, const char* remoteName) = nullptr;
    int (*download)(const SlotCall& call, const char* localPath, const char* remoteName) = nullptr;
    int (*remove)(const SlotCall& call, const char* name) = nullptr;
    // Appends the folder's objects (name, size). A folder never written is
    // empty (0), a listing that failed notes its cause (the file's top).
    int (*list)(const SlotCall& call, NameList* list, const char* folder) = nullptr;
    // A listing that reports progress through vaultListingProgress every
    // `step` lines of the `expected`; a folder never written is empty, as
    // for `list`.
    int (*listWithProgress)(const SlotCall& call, NameList* list, const char* folder, uint64_t step,
                            uint64_t expected) = nullptr;
    int (*credentials)(const SlotCall& call) = nullptr;
    int (*bandwidth)(const SlotCall& call, double* up, double* down) = nullptr;
    // The write of one block object, where the method has a path of its
    // own past the dispatch (null: through `upload`). Where the row's
    // takenName says the write refuses a taken name, it writes nothing over
    // an object stored under the name and answers STORAGE_NAME_TAKEN (also,
    // with nothing sent, where the store would not say, once it has noted
    // the slot's store as one that cannot refuse: noteStoreRefusal; the
    // caller then looks at the name).
    int (*sendBlock)(const SlotCall& call, const char* localPath, const char* remoteName) = nullptr;
    // How the method learns that a block object's name is taken. A method
    // that moves data and whose store cannot refuse says so
    // (TAKEN_NAME_LOOKED_AT): the engine then looks before each new block.
    // The build refuses a row of the table that moves data and says
    // nothing, or says its write refuses without a sendBlock of its own
    // (takenNameCheckOf); a row put in place otherwise is looked at.
    TakenNameCheck takenName = TAKEN_NAME_NO_WRITES;
    // The method's name in the backup's debug lines of a block send (null:
    // no line).
    const char* blockTag = nullptr;
    // Debug lines of a download and a deletion (null: none); the download
    // line takes label, result, slot, name, remote, local; the deletion line
    // result and name.
    const char* downloadLine = nullptr;
    const char* deleteLine = nullptr;
    // The method stores data on this platform; a run leaves the others out,
    // so that no database claims blocks never stored.
    bool movesData = false;
    // A remote slot of the method reaches its store over the network.
    bool overNetwork = false;
    // The back end counts its own changes to block objects (the dispatch
    // counts them for every other method).
    bool countsOwnBlockChanges = false;
    // The method's servers know the computer by a registration.
    bool registers = false;
    // A slot of the method in the run makes the backup pass end with a
    // synchronisation (unless rigorous synchronisation is turned off).
    bool syncsAfterBackup = false;
    // The slot's measured upload throughput sizes the pools of workers
    // that reach it.
    bool poolsByThroughput = false;
    // A folder is an object of its own, which stays when its last object
    // goes and must be deleted after it.
    bool foldersAreObjects = false;
    // The listing a check of a vault takes where the method has one of its
    // own: the objects alone, each with its size, from one read of each
    // (a folder's regular files); a folder never written is empty, as for
    // `list`. Null: the check lists through listWithProgress or the
    // dispatch.
    int (*listObjects)(const SlotCall& call, NameList* list, const char* folder) = nullptr;
    // Why the settings turn the method off, as the end of a sentence ("S3
    // is turned off (experimental = 391)"); empty while they do not. A slot
    // of a method turned off answers every request with success and does
    // nothing: no check may list it or trust what it says. Null: never.
    std::string (*turnedOffBecause)(const EngineSettings* settings) = nullptr;
    // The Error line of a failed login test (result rc) where the method
    // tells more than the usual line (null: "Cannot access <label>, invalid
    // account/password provided (<rc>)...").
    void (*logLoginFailure)(const SlotCall& call, int rc) = nullptr;
    // The sentence of a result of the method's own operation, where its
    // results mean other things than the shared ones (null: the shared
    // sentences, storageResultSentence); null for a result it has none for.
    const char* (*resultSentence)(StorageOperation operation, int result) = nullptr;
    // A slot of the method can do nothing without a registration host (the
    // storage service takes every parameter under a key from it).
    bool needsRegistrationHost = false;
    // The throughput line of the run's tests names the slot's data host.
    bool throughputNamesHost = false;
    // The data host and port a slot of the method reaches while its own
    // data host is empty (the firewall test probes them); null: none, the
    // slot's empty host and its port are probed as they are.
    const char* defaultDataHost = nullptr;
    uint16_t defaultDataPort = 0;
};

// How the engine learns that a block object's name is taken in a store of
// the row's method: what the row says, unless the row would let a block
// be written blind. A row that moves data and says nothing, or says its
// write refuses a taken name while it has no write of its own (sendBlock:
// a plain upload may replace what stands there), is looked at. The table
// of methods is checked against it when it is built.
constexpr TakenNameCheck takenNameCheckOf(const StorageMethodOps& row) {
    if (!row.movesData) return row.takenName;
    switch (row.takenName) {
    case TAKEN_NAME_NO_WRITES:
        return TAKEN_NAME_LOOKED_AT;
    case TAKEN_NAME_REFUSED:
    case TAKEN_NAME_REFUSED_IF_HONOURED:
        return row.sendBlock ? row.takenName : TAKEN_NAME_LOOKED_AT;
    case TAKEN_NAME_LOOKED_AT:
        return TAKEN_NAME_LOOKED_AT;
    }
    return TAKEN_NAME_LOOKED_AT;
}

// The flags of the slot's method; false for a slot outside 0-7 or a method
// with no row.
bool slotMethodRegisters(const EngineSettings* settings, int slot);
bool slotSyncsAfterBackup(const EngineSettings* settings, int slot);
bool slotPoolsByThroughput(const EngineSettings* settings, int slot);
bool slotFoldersAreObjects(const EngineSettings* settings, int slot);

// Why the settings turn the slot's method off; empty while they do not
// (StorageMethodOps::turnedOffBecause).
std::string slotTurnedOffBecause(const EngineSettings* settings, int slot);

// The row of a storage method; null for a method with no row. A test may
// have put its own row in place (foundation/testseam.h).
const StorageMethodOps* storageMethod(unsigned method);
// The row of the slot's method; null for a slot outside 0-7 or a method
// with no row.
const StorageMethodOps* slotMethod(const EngineSettings* settings, int slot);

// ---- Slots ------------------------------------------------------------------

// The slot's label, which starts every message about it ("Local" for an
// unnamed slot 0).
const char* slotLabel(const EngineSettings* settings, int slot);
// Slot 0: the local vault in this run (localVaultNow). Slots 1-7: in this
// run's remote slots (remoteSlotsNow) and rflags bit 0 set.
bool slotIsEnabled(const EngineSettings* settings, const RunState* run, int slot);
inline bool slotIsEnabled(VaultAccess ctx, int slot) {
    return slotIsEnabled(ctx.settings, ctx.run, slot);
}
// True for the methods that store data on this platform (0, 1 and 5). A run
// leaves the others out, so that no database claims blocks never stored.
bool slotMovesData(const EngineSettings* settings, int slot);
// The same question of a method (StorageMethodOps::movesData).
bool methodMovesData(unsigned method);

// ---- Dispatchers ------------------------------------------------------------
// thread: the caller's worker number 0 .. S3_THREAD_COUNT-1 (selects its S3
// client); the main thread uses 0. label: a short text naming the object in messages. A slot
// outside 0-7 is refused (-1; 1 for a download).

// Stores a local file as the remote object. Method 0 copies into the folder
// (slot 0 replaces an existing object with a complete copy; other slots keep
// an existing one, which counts as stored). The seconds the transfer took go
// to *elapsedSeconds when given. attempts: for S3.
int vaultUpload(VaultAccess ctx, int thread, int slot, const char* localPath,
                const char* remoteName, const char* label, double* elapsedSeconds = nullptr,
                int attempts = S3_TRANSFER_ATTEMPTS);
// Fetches the remote object into the local path: 0, or 1 for any failure
// (the back end has logged why). attempts: for S3.
int vault_download(VaultAccess ctx, int thread, int slot, const char* localPath,
                   const char* remoteName, const char* label, int attempts = S3_TRANSFER_ATTEMPTS);
// While one lives, each download its thread makes (vault_download, on
// every method) tries the store at most `attempts` times, and each try
// ends within `tryMs` milliseconds (0: the method's own time-out). A check
// that reads objects only to judge them, and reads no further from a
// store that fails (the key check), so costs one retry a store, not the
// minutes a transfer waits out a failing network (60 tries on S3, 120 on
// the storage service), nor the hours a store that holds a read open may
// keep it (a try's own time-out allows a whole transfer on the slowest
// link: 8 hours on S3).
class BoundedDownloads {
public:
    explicit BoundedDownloads(int attempts, int tryMs = 0);
    ~BoundedDownloads();
    BoundedDownloads(const BoundedDownloads&) = delete;
    BoundedDownloads& operator=(const BoundedDownloads&) = delete;

private:
    int attemptsBefore_;
    int tryMsBefore_;
};
// The calling thread's bounds now; 0 when none.
int downloadAttemptsBound();
int downloadTryMsBound();
// Deletes the remote object, on the grant mayDeleteFromVault
// (vaults/deletion.h) gave for the slot: a refused grant, or one for
// another slot, deletes nothing (STORAGE_FAILED, system error EPERM, and
// an Error). Method 0: 0 when it is gone, else the system error number.
// thread: as for the other dispatchers.
int vault_delete(VaultAccess ctx, int slot, const char* name, const DeletionGrant& grant, int thread = 0);
// The write of one block object: the method's own send where it has one
// (StorageMethodOps::sendBlock), else vaultUpload. Where the method refuses
// a taken name (local folders, S3 by its condition), STORAGE_NAME_TAKEN,
// with nothing sent, where the name holds an object already (another
// key's, damage, or this block sent by a try whose reply was lost), which
// the caller judges before anything takes its name. Only
// vaults/blockwrite.h calls it: a path that wrote a block object
// otherwise would skip that judgement.
int vaultSendBlock(VaultAccess ctx, int thread, int slot, const char* localPath, const char* remoteName,
                   const char* label, int attempts = S3_TRANSFER_ATTEMPTS);
// How the slot's method learns that a name is taken (takenNameCheckOf);
// TAKEN_NAME_NO_WRITES for a slot with no row.
TakenNameCheck slotTakenNameCheck(const EngineSettings* settings, int slot);
// True when a read of a name (vault_download's status) found nothing
// stored under it: the store said so, not a failure on the way. A write
// that looks at a name before it sends takes the name as free on this
// answer alone, so every method's fetch of a name never written answers
// so (tests/storage/test_every_method.cpp).
bool readFoundNothing(const StorageStatus& read);

// What a listing may hand on as a name.
enum ListedNames {
    LIST_SINGLE_NAMES = 0,    // plain names: no "/" at all
    LIST_RELATIVE_PATHS = 1,  // keys below the folder: "/"-separated components
};
// True when a listed name may become part of a path: not empty, no control
// character, no "." or ".." component and, for single names, no "/"; for
// relative paths no empty component (no leading, trailing or double "/").
bool isSafeListedName(const char* name, int names);

// Appends the folder's objects (name, size) to the list by the slot's
// method; entries whose names fail isSafeListedName are left out. attempts:
// for S3 (60 as a rule). Entries already in the list are kept. A folder
// never written lists as empty on every method (0).
int vaultQuery(VaultAccess ctx, int thread, int slot, NameList* list, const char* folder,
               int attempts, int names = LIST_SINGLE_NAMES);
// The listing a check of the slot's block folder takes: the listing with
// progress where the method has one (a progress row every expected / 100
// lines), else the method's listing of the objects alone, else vaultQuery.
// thread: as for the other dispatchers, a client number the caller holds.
int vaultQueryBlockObjects(VaultAccess ctx, int thread, int slot, NameList* list, const char* folder,
                           uint64_t expected);
// The slot's login test (none for a folder). attempts: for S3.
int vaultCredentials(VaultAccess ctx, int slot, int attempts);
// The slot's throughput test into *up and *down (Mbit/s); method 0 is
// measured for slot 0 only.
int vaultBandwidth(VaultAccess ctx, int slot, double* up, double* down);

// Progress of a storage-service listing, called for every piece of listing
// text and once more at the end with none: counts line feeds and bytes and
// writes the synchronisation progress row at most once per clock minute
// (always on the first call). Returns 0: the listing goes on.
int vaultListingProgress(VaultAccess ctx, int slot, const char* piece, size_t length,
                         uint64_t expected, uint64_t* lines, uint64_t* bytes, int final);
// Forgets the minute of the last progress row (a new process's state).
void resetVaultListingProgress();

// ---- Methods that move no data on this platform ---------------------------
// Each returns 0 at once and leaves its outputs and lists untouched;
// ftp_bandwidth alone sets both figures to 1.0 when no throughput test is
// asked for (throughputTestMB 0). Methods 3 and 4 share the sftp set.
int ftp_upload(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label, int slot);
int ftp_download(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label, int slot);
int ftp_delete(VaultAccess ctx, const char* name, int slot);
int ftp_query(VaultAccess ctx, NameList* list, const char* folder, int slot);
int ftp_credentials(VaultAccess ctx, int slot);
int ftp_bandwidth(VaultAccess ctx, double* up, double* down, int slot);
int sftp_upload(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label, int slot);
int sftp_download(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label, int slot);
int sftp_delete(VaultAccess ctx, const char* name, int slot);
int sftp_query(VaultAccess ctx, NameList* list, const char* folder, int slot);
int sftp_credentials(VaultAccess ctx, int slot);
int sftp_bandwidth(VaultAccess ctx, double* up, double* down, int slot);
// The first step of the engine's tear-down; nothing to release here.
void sftp_shutdown();

// ---- Changes to block objects ---------------------------------------------
// A listing of a slot's block objects stays true for as long as nothing
// writes, replaces or deletes one of them. Each operation of the engine that
// may do so counts itself here once it has ended, whether it worked or not
// (a request that failed may still have reached the store): the dispatchers
// for every method but S3, the S3 back end for its own puts and deletions
// (the backup's sends reach it directly), and the two writers that put
// objects into the local vault's folder without the dispatch, the backup's
// block writes and a synchronisation's downloads into the local vault.

// Exactly 64 lower-case hex digits: the name of a block object.
bool isBlockObjectName(const std::string& name);
// Counts an operation on the slot's object `name` (a path or a key). Only
// a name whose last component is a block object's name counts: no other
// object can appear in, or go from, a listing of block objects.
void noteBlockObjectChange(int slot, const char* name);
// The slot's count of such operations in this process; it only grows.
uint64_t blockObjectChanges(int slot);
