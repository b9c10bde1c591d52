// The per-method dispatch of storage operations, the slot predicates and
// the methods that move no data on this platform.
#include "storage/slots.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "foundation/encfile.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/winsvc.h"

namespace {

// The fallback slotLabel gives for slot 0 when the settings hold no name for it, so messages about
// the local vault still name something.
constexpr const char* LOCAL_LABEL = "Local";
constexpr size_t PROGRESS_STAMP_LENGTH = 16;  // date, hour and minute
// A server's words of a refusal are kept to this many bytes: they go into
// the engine's messages, and the server is not ours.
constexpr size_t SERVER_WORDS_LIMIT = 200;

// Slot numbers index per-slot arrays such as blockChanges, refusalSeen and the settings' rmethod.
// The number is signed, so both ends are checked: -1 is refused just as SLOT_COUNT is.
bool validSlot(int slot) {
    return slot >= 0 && slot < SLOT_COUNT;
}

// For arguments of a %s in a log line: handing printf-style formatting a null pointer is
// undefined, and names and labels may be null here.
const char* orEmpty(const char* text) {
    return text ? text : "";
}

// ---- Listing names ----

// Takes out of the list, from entry `from` on, every name that could not
// safely become part of a path; returns how many went.
uint64_t dropUnsafeNames(NameList* list, size_t from, int names) {
    // Compacts in place: i reads each entry and kept marks where the next good one goes. Entries
    // below from belong to earlier listings and stay as they are. With from 2, five entries and
    // entry 3 unusable, entry 4 moves to 3, the list ends with four entries and 1 is returned. The
    // values must run parallel to the names, as both are indexed alike.
    size_t kept = from;
    size_t total = list->names.size();
    for (size_t i = from; i < total; i++) {
        if (!isSafeListedName(list->names[i].c_str(), names)) continue;
        // Until the first name is dropped, kept equals i and nothing needs to move. The test also
        // keeps a string from being moved onto itself, which would leave its content unspecified.
        if (kept != i) {
            list->names[kept] = std::move(list->names[i]);
            list->values[kept] = list->values[i];
        }
        kept++;
    }
    // Names, values and count describe the same entries, so all three are cut together; otherwise
    // a reader going by count would run past the end of the vectors.
    list->names.resize(kept);
    list->values.resize(kept);
    list->count = kept;
    return total - kept;
}

// ---- Changes to block objects ----

constexpr size_t BLOCK_NAME_LENGTH = 64;  // hex digits of a SHA-256

// One counter a slot, raised by noteBlockObjectChange and read by blockObjectChanges. They are
// atomic because operations may be dispatched from several threads at once, and static storage
// starts them at zero.
std::atomic<uint64_t> blockChanges[SLOT_COUNT];

// What the run saw of each slot's store asked to refuse a taken name.
std::atomic<int> refusalSeen[SLOT_COUNT];

// The last component of a path or key.
const char* lastComponent(const char* name) {
    // For "a/b/c" this is "c", and a name without a slash is returned whole. A name that ends in a
    // slash gives an empty component, which isBlockObjectName refuses by its length. The name must
    // not be null, so callers test that first.
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// ---- The last minute in which listing progress was written ----

std::mutex progressMutex;
// The minute last reported, guarded by progressMutex. Empty means that none has been reported
// since the start or the last reset, so the next piece of a listing is reported at once.
std::string progressStamp;

std::string minuteStamp() {
    SystemTime now;
    GetLocalTime(&now);
    std::string stamp = strFormat("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                                  now.minute, now.second);
    // The first 16 characters of "2024-05-01 13:07:42" are "2024-05-01 13:07", so two stamps are
    // equal exactly when they fall in the same local minute.
    return stamp.substr(0, PROGRESS_STAMP_LENGTH);
}

}  // namespace

// ---- The rows of the table of storage methods ----

namespace {

// Method 0: a folder, below the local vault folder whatever the slot (the
// only folder a slot's objects may lie in). Slot 0 replaces an existing
// file with a complete copy (the archives are rewritten each run), but a
// block object only when it is damaged and the copy is sound: one that
// deciphers to its name is the block already, and one that does not
// decipher is another installation's history unless the run judged the
// vault to be this key's (then it is damage). What a block object held is
// kept aside before it is replaced. Other slots keep an existing object,
// which counts as stored.
LocalVault localVaultOf(const SlotCall& c) {
    return localVaultOf(c.ctx.settings, c.ctx.run);
}
int localUpload(const SlotCall& c, const char* localPath, const char* remoteName) {
    LocalVault vault = localVaultOf(c);
    // The null test has to come first, since lastComponent searches the string. Only slot 0 takes
    // this way, and only for a last component of 64 lower-case hex digits; an archive name falls
    // through to local_upload below.
    if (c.slot == 0 && remoteName && isBlockObjectName(lastComponent(remoteName))) {
        if (!localPath || !*localPath) return STORAGE_COPY_FAILED;
        // Named without replacing; what stands under the name is judged
        // only when the naming is refused (a link there is named a link).
        int rc = storeLocalBlockObject(vault, {.keys = {.settings = c.ctx.settings, .identity = c.ctx.identity},
                                               .run = c.ctx.run},
                                       {.path = remoteName, .localPath = localPath});
        // The caller gets the general STORAGE_COPY_FAILED, while passSystemError keeps the actual
        // number aside, so that endOperation can put it in the thread's status and the message can
        // name the cause.
        if (rc == 0) return STORAGE_OK;
        passSystemError(rc);
        return STORAGE_COPY_FAILED;
    }
    // The last argument is true for every slot but 0: those slots keep an object already standing
    // under the name, while slot 0 replaces it.
    return local_upload(vault, localPath, remoteName, c.slot != 0);
}
// A block object's write, into any slot's folder: never over a name taken.
int localSendBlock(const SlotCall& c, const char* localPath, const char* remoteName) {
    return local_send_block(localVaultOf(c), localPath, remoteName);
}
int localDownload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return local_download(localVaultOf(c), localPath, remoteName, c.slot != 0);
}
// A failed removal is the system's error number.
int localRemove(const SlotCall& c, const char* name) {
    // Only a positive result is taken for a system error number and noted as the cause. Zero and
    // negative results go back unchanged with no cause noted.
    int rc = local_delete(localVaultOf(c), name);
    return rc > 0 ? passSystemError(rc) : rc;
}
int localList(const SlotCall& c, NameList* list, const char* folder) {
    return local_query(localVaultOf(c), list, folder);
}
int noLogin(const SlotCall&) { return STORAGE_OK; }  // a folder has no login
int localListObjects(const SlotCall& c, NameList* list, const char* folder) {
    return local_query_files(localVaultOf(c), list, folder);
}
// Only the local vault's folder is measured.
int localBandwidth(const SlotCall& c, double* up, double* down) {
    // For another slot the result is success and both figures are left as the caller set them, so
    // the caller has to initialise them.
    return c.slot == 0 ? local_bandwidth(c.ctx.settings, c.ctx.run, up, down, c.slot) : STORAGE_OK;
}

// Method 1: S3.
int s3Upload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return s3_upload(c.ctx, c.thread, localPath, remoteName, c.slot, c.attempts);
}
int s3Download(const SlotCall& c, const char* localPath, const char* remoteName) {
    return s3_download(c.ctx, c.thread, localPath, remoteName, c.slot, c.attempts);
}
int s3Remove(const SlotCall& c, const char* name) {
    // The number of attempts is fixed here and not read from the call; vault_delete puts the same
    // constant into its call, so the two agree.
    return s3_delete(c.ctx, c.thread, name, c.slot, S3_TRANSFER_ATTEMPTS);
}
int s3List(const SlotCall& c, NameList* list, const char* folder) {
    return s3_query(c.ctx, c.thread, list, folder, c.slot, c.attempts);
}
int s3Login(const SlotCall& c) { return s3_credentials(c.ctx, 0, c.slot, c.attempts); }
int s3Bandwidth(const SlotCall& c, double* up, double* down) { return s3_bandwidth(c.ctx, up, down, c.slot); }
void s3LoginFailure(const SlotCall& c, int rc) { s3_log_login_failure(c.ctx, c.slot, rc); }
// An empty string means that S3 may be used; any other answer is the reason to show.
// slotTurnedOffBecause gives the same empty answer for methods without such a switch.
std::string s3TurnedOffBecause(const EngineSettings* settings) {
    if (settings->experimental != S3_EXPERIMENTAL_OFF) return std::string();
    return strFormat("S3 is turned off (experimental = %d)", S3_EXPERIMENTAL_OFF);
}
// The backup's block sends go straight to the client's retrying put, which
// counts its own changes; a failure of memory or an exception must not let
// a block pass for stored.
int s3SendBlock(const SlotCall& c, const char* localPath, const char* remoteName) {
    try {
        // S3_PUT_IF_ABSENT asks the store to refuse a name that is already taken, which fits the
        // takenName value of the S3 row: the refusal counts only where the store honours the
        // condition.
        return s3UploadWithRetry(c.ctx, c.thread, localPath, remoteName, c.slot, c.attempts, S3_PUT_IF_ABSENT);
    } catch (const std::bad_alloc&) {
        // Handlers are tried in order, so bad_alloc must stand before the catch of everything
        // else, or a lack of memory would be reported as STORAGE_EXCEPTION.
        return STORAGE_NO_MEMORY;
    } catch (...) {
        return STORAGE_EXCEPTION;
    }
}

// Method 2: FTP, which moves nothing here.
int ftpUpload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return ftp_upload(c.ctx, localPath, remoteName, c.label, c.slot);
}
int ftpDownload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return ftp_download(c.ctx, localPath, remoteName, c.label, c.slot);
}
int ftpRemove(const SlotCall& c, const char* name) { return ftp_delete(c.ctx, name, c.slot); }
int ftpList(const SlotCall& c, NameList* list, const char* folder) { return ftp_query(c.ctx, list, folder, c.slot); }
int ftpLogin(const SlotCall& c) { return ftp_credentials(c.ctx, c.slot); }
int ftpBandwidth(const SlotCall& c, double* up, double* down) { return ftp_bandwidth(c.ctx, up, down, c.slot); }

// Methods 3 and 4: the legacy method and SFTP, which move nothing here.
int sftpUpload(const SlotCall& c, const char* localPath, const char* remoteName) {
    // The rows for the legacy method and for SFTP share these wrappers; what sets the two rows
    // apart is the registers flag.
    return sftp_upload(c.ctx, localPath, remoteName, c.label, c.slot);
}
int sftpDownload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return sftp_download(c.ctx, localPath, remoteName, c.label, c.slot);
}
int sftpRemove(const SlotCall& c, const char* name) { return sftp_delete(c.ctx, name, c.slot); }
int sftpList(const SlotCall& c, NameList* list, const char* folder) {
    return sftp_query(c.ctx, list, folder, c.slot);
}
int sftpLogin(const SlotCall& c) { return sftp_credentials(c.ctx, c.slot); }
int sftpBandwidth(const SlotCall& c, double* up, double* down) { return sftp_bandwidth(c.ctx, up, down, c.slot); }

// Method 5: the provider's storage service (winsvc.h).
int winsvcUpload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return winsvc_upload_retry(c.ctx, localPath, remoteName, c.label, c.slot);
}
int winsvcDownload(const SlotCall& c, const char* localPath, const char* remoteName) {
    return winsvc_download_retry(c.ctx, localPath, remoteName, c.label, c.slot);
}
int winsvcRemove(const SlotCall& c, const char* name) { return winsvc_delete_retry(c.ctx, name, c.slot); }
int winsvcList(const SlotCall& c, NameList* list, const char* folder) {
    return winsvc_query(c.ctx, list, folder, c.slot, 0);
}
int winsvcListWithProgress(const SlotCall& c, NameList* list, const char* folder, uint64_t step,
                           uint64_t expected) {
    // vaultListingProgress is handed over as the callback that counts the lines and bytes of the
    // listing and reports them. The step and the expected count come from vaultQueryBlockObjects.
    return winsvc_query_advanced(c.ctx, list, folder, c.slot, step, expected, vaultListingProgress);
}
int winsvcLogin(const SlotCall& c) { return winsvc_credentials(c.ctx, c.slot); }
int winsvcBandwidth(const SlotCall& c, double* up, double* down) {
    return KREL_winsvc_bandwidth(c.ctx, up, down, c.slot);
}

// Indexed by method number, beside the rows of facts
// (foundation/storage_methods.cpp). A flag or an operation a row leaves out
// is false or null.
constexpr StorageMethodOps methodRows[] = {
    // METHOD_LOCAL
    {.upload = localUpload,
     .download = localDownload,
     .remove = localRemove,
     .list = localList,
     .credentials = noLogin,
     .bandwidth = localBandwidth,
     .sendBlock = localSendBlock,
     .takenName = TAKEN_NAME_REFUSED,
     .downloadLine =
         "%s: %d = (LOCAL) vault_download( indx:%d, VDB_LOCAL, name: \"%s\", remote: \"%s\", local: \"%s\" )",
     .movesData = true,
     .listObjects = localListObjects},
    // METHOD_S3
    {.upload = s3Upload,
     .download = s3Download,
     .remove = s3Remove,
     .list = s3List,
     .credentials = s3Login,
     .bandwidth = s3Bandwidth,
     .sendBlock = s3SendBlock,
     .takenName = TAKEN_NAME_REFUSED_IF_HONOURED,
     .blockTag = "S3",
     .downloadLine =
         "%s: %d = (S3) vault_download( indx:%d, VDB_S3, name: \"%s\", remote: \"%s\", local: \"%s\" )",
     .deleteLine = "%d = vault_delete( VDB_S3, name: \"%s\", )",
     .movesData = true,
     .overNetwork = true,
     .countsOwnBlockChanges = true,
     .syncsAfterBackup = true,
     .turnedOffBecause = s3TurnedOffBecause,
     .logLoginFailure = s3LoginFailure,
     .defaultDataHost = S3_AMAZON_DEFAULT_HOST,
     .defaultDataPort = S3_AMAZON_DEFAULT_PORT},
    // METHOD_FTP
    {.upload = ftpUpload,
     .download = ftpDownload,
     .remove = ftpRemove,
     .list = ftpList,
     .credentials = ftpLogin,
     .bandwidth = ftpBandwidth,
     .deleteLine = "%d = vault_delete( VDB_FTP, name: \"%s\", )",
     .throughputNamesHost = true},
    // METHOD_LEGACY
    {.upload = sftpUpload,
     .download = sftpDownload,
     .remove = sftpRemove,
     .list = sftpList,
     .credentials = sftpLogin,
     .bandwidth = sftpBandwidth,
     .deleteLine = "%d = vault_delete( VDB_KREL, name: \"%s\", )",
     .registers = true,
     .throughputNamesHost = true},
    // METHOD_SFTP
    {.upload = sftpUpload,
     .download = sftpDownload,
     .remove = sftpRemove,
     .list = sftpList,
     .credentials = sftpLogin,
     .bandwidth = sftpBandwidth,
     .deleteLine = "%d = vault_delete( VDB_KREL, name: \"%s\", )",
     .throughputNamesHost = true},
    // METHOD_WINSVC
    {.upload = winsvcUpload,
     .download = winsvcDownload,
     .remove = winsvcRemove,
     .list = winsvcList,
     .listWithProgress = winsvcListWithProgress,
     .credentials = winsvcLogin,
     .bandwidth = winsvcBandwidth,
     // The service writes any send over what the name holds.
     .takenName = TAKEN_NAME_LOOKED_AT,
     .blockTag = "WINSVC",
     .downloadLine =
         "%s: %d = (KREL) vault_download( indx:%d, VDB_WINSVC, name: \"%s\", remote: \"%s\", local: \"%s\" )",
     .deleteLine = "%d = vault_delete( VDB_WINSVC, name: \"%s\", )",
     .movesData = true,
     .overNetwork = true,
     .registers = true,
     .poolsByThroughput = true,
     .foldersAreObjects = true,
     .resultSentence = winsvcResultSentence,
     .needsRegistrationHost = true,
     .throughputNamesHost = true},
};
// Taken from the array itself, so the bound that storageMethod checks follows the table when a row
// is added.
constexpr unsigned METHOD_ROWS = sizeof(methodRows) / sizeof(methodRows[0]);
// Beside each row of facts (foundation/storage_methods.cpp) a row here.
static_assert(METHOD_ROWS == STORAGE_METHOD_ROWS, "one row per storage method");

// A row that stores data says how a taken name is learnt, so that no block
// is ever written blind over what stands under its name.
constexpr bool everyRowSaysHowATakenNameIsLearnt() {
    // Runs while compiling, inside the static_assert below. A row passes only if what
    // takenNameCheckOf derives from it equals what the row itself declares, so a new row that is
    // inconsistent stops the build and not a backup.
    for (const StorageMethodOps& row : methodRows)
        if (takenNameCheckOf(row) != row.takenName) return false;
    return true;
}
static_assert(everyRowSaysHowATakenNameIsLearnt(),
              "a row that moves data sets takenName (and, where its write refuses a taken name, sendBlock)");

// A test's row in place of a method's own, or of a method the build does
// not have (null: the method's own, or none). Every row ever put in place
// stays allocated, so that a dispatch on another thread never holds a row
// freed under it; tests put a few per process.
std::atomic<const StorageMethodOps*> testRows[STORAGE_METHOD_CAPACITY];
// Serialises those who put rows in place. Readers in storageMethod do not take it; they only load
// the atomic pointer.
std::mutex testRowsMutex;
// A deque and not a vector, because adding at the end of a deque leaves the existing elements
// where they are. A vector would move them when it grows, and pointers already published in
// testRows would dangle.
std::deque<StorageMethodOps>& keptTestRows() {
    static std::deque<StorageMethodOps> kept;
    return kept;
}

}  // namespace

// Bundles the arguments so that the operations of every row share one signature whatever their
// back end needs. The label is null for deletes, listings, logins and measurements, and the
// pointers are only borrowed for the length of the call.
SlotCall slotCall(VaultAccess ctx, int thread, int slot, const char* label, int attempts) {
    SlotCall call;
    call.ctx = ctx;
    call.thread = thread;
    call.slot = slot;
    call.label = label;
    call.attempts = attempts;
    return call;
}

const StorageMethodOps* storageMethod(unsigned method) {
    // The bound is the capacity and not the number of built-in rows, because a test may install a
    // row for a number the build has no method for. Such a number gives null as long as no test
    // row stands there.
    if (method >= STORAGE_METHOD_CAPACITY) return nullptr;
    // The acquire pairs with the release in setStorageMethodOpsForTests: a thread that sees the
    // new pointer also sees the row behind it completely written.
    const StorageMethodOps* row = testRows[method].load(std::memory_order_acquire);
    if (row) return row;
    return method < METHOD_ROWS ? &methodRows[method] : nullptr;
}

void setStorageMethodOpsForTests(unsigned method, const StorageMethodOps* row) {
    if (method >= STORAGE_METHOD_CAPACITY) return;
    // Null takes the test row out of use and brings the method's own row back, if there is one.
    // The row that was in place stays in the deque for dispatches that still hold it.
    if (!row) {
        testRows[method].store(nullptr, std::memory_order_release);
        return;
    }
    // The lock covers both the push and the reading of back(): with another setter in between,
    // back() would be that setter's row and would be published under the wrong method.
    std::lock_guard<std::mutex> lock(testRowsMutex);
    keptTestRows().push_back(*row);
    testRows[method].store(&keptTestRows().back(), std::memory_order_release);
}

void resetStorageMethodOpsForTests() {
    // Only the pointers are cleared. The rows themselves are kept, so an operation running on
    // another thread can finish with the one it loaded.
    for (auto& row : testRows) row.store(nullptr, std::memory_order_release);
}

// Null stands for missing settings, a slot out of range and a method number without a row alike.
// The predicates below read it as no, whereas the dispatchers first refuse a bad slot themselves
// and so meet null only for an unknown method.
const StorageMethodOps* slotMethod(const EngineSettings* settings, int slot) {
    if (!settings || !validSlot(slot)) return nullptr;
    return storageMethod(settings->rmethod[(size_t)slot]);
}

// A result without its text must not build: the switches below name every
// result and have no default.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

const char* storageResultText(int result) {
    // The value may be a number that is no StorageResult, for back ends also hand through system
    // and libcurl codes. One that matches no case leaves the switch and gets the general text
    // after it.
    switch (static_cast<StorageResult>(result)) {
    case STORAGE_OK: return "STORAGE_OK";
    case STORAGE_COPY_FAILED: return "STORAGE_COPY_FAILED";
    case STORAGE_NO_MEMORY: return "STORAGE_NO_MEMORY";
    case STORAGE_BAD_ARGUMENT: return "STORAGE_BAD_ARGUMENT";
    case STORAGE_S3_GAVE_UP: return "STORAGE_S3_GAVE_UP";
    case STORAGE_LOGIN_REFUSED: return "STORAGE_LOGIN_REFUSED";
    case STORAGE_WINSVC_BAD_LISTING: return "STORAGE_WINSVC_BAD_LISTING";
    case STORAGE_FAILED: return "STORAGE_FAILED";
    case STORAGE_SHORT_TEST_FILE: return "STORAGE_SHORT_TEST_FILE";
    case STORAGE_S3_REFUSED: return "STORAGE_S3_REFUSED";
    case STORAGE_LOCAL_WRITE_TEST: return "STORAGE_LOCAL_WRITE_TEST";
    case STORAGE_LOCAL_READ_TEST: return "STORAGE_LOCAL_READ_TEST";
    case STORAGE_WINSVC_NO_LISTING: return "STORAGE_WINSVC_NO_LISTING";
    case STORAGE_S3_EMPTY_PAGES: return "STORAGE_S3_EMPTY_PAGES";
    case STORAGE_S3_NO_TOKEN: return "STORAGE_S3_NO_TOKEN";
    case STORAGE_S3_ENDLESS_LISTING: return "STORAGE_S3_ENDLESS_LISTING";
    case STORAGE_NAME_TAKEN: return "STORAGE_NAME_TAKEN";
    case STORAGE_EXCEPTION: return "STORAGE_EXCEPTION";
    case STORAGE_WINSVC_UNDECIPHERABLE: return "STORAGE_WINSVC_UNDECIPHERABLE";
    case STORAGE_WINSVC_LOST: return "STORAGE_WINSVC_LOST";
    }
    return "STORAGE_OTHER";
}

const char* storageResultSentence(int result) {
    switch (static_cast<StorageResult>(result)) {
    case STORAGE_OK: return "success";
    case STORAGE_COPY_FAILED: return "the copy failed";
    case STORAGE_NO_MEMORY: return "out of memory";
    case STORAGE_BAD_ARGUMENT: return "the back end cannot make such a request";
    case STORAGE_S3_GAVE_UP: return "the S3 transfer gave up after its attempts";
    case STORAGE_LOGIN_REFUSED: return "the storage service refused the login";
    case STORAGE_WINSVC_BAD_LISTING: return "the storage service's listing is not its good reply";
    case STORAGE_FAILED: return "the operation failed";
    case STORAGE_SHORT_TEST_FILE: return "the test file was written short";
    case STORAGE_S3_REFUSED: return "the S3 store refused the upload for good";
    case STORAGE_LOCAL_WRITE_TEST: return "the test copy into the vault failed";
    case STORAGE_LOCAL_READ_TEST: return "the test copy back from the vault failed";
    case STORAGE_WINSVC_NO_LISTING: return "the storage service's listing is missing or empty";
    case STORAGE_S3_EMPTY_PAGES: return "the S3 listing met an empty page three times";
    case STORAGE_S3_NO_TOKEN: return "the S3 listing met a cut page without a continuation token";
    case STORAGE_S3_ENDLESS_LISTING: return "the S3 listing never ended";
    case STORAGE_NAME_TAKEN: return "an object is stored under the name already, and nothing was sent over it";
    case STORAGE_EXCEPTION: return "an exception was raised in the S3 operation";
    case STORAGE_WINSVC_UNDECIPHERABLE: return "the storage service could not decipher the request";
    case STORAGE_WINSVC_LOST: return "the storage service lost the request";
    }
    // Null tells the caller that there is no sentence for this number; storageStatusText then
    // writes the number itself, as in "error 77".
    return nullptr;
}

#pragma GCC diagnostic pop

namespace {

// The cause a back end noted in the operation under way on this thread, and
// the status of this thread's last dispatched operation.
thread_local StorageStatus passedOn;
// Filled when an operation ends, while passedOn changes during it. Being thread-local, it has to
// be read on the thread that made the call, and before that thread dispatches another operation.
thread_local StorageStatus lastStatus;

// Without this, an operation that fails and notes no cause would be reported with the cause of an
// earlier one on the same thread.
void beginOperation() {
    passedOn = StorageStatus{};
}

// method: the number of the slot's method, -1 when no slot was reached.
int endOperation(int result, int method, StorageOperation operation) {
    // Success drops the noted cause: a transfer that failed once and then got through on a retry
    // must not carry the error of its first attempt.
    lastStatus = result == STORAGE_OK ? StorageStatus{} : passedOn;
    // These fields are set after the assignment above because it replaces the whole status; the
    // functions that note a cause leave result, method and operation at their defaults.
    lastStatus.result = result;
    lastStatus.method = method;
    lastStatus.operation = operation;
    return result;
}

// The unknown method is -1 and not 0, because 0 is the number of the local folder method and
// messages would then be worded for the wrong back end.
int methodOf(VaultAccess ctx, int slot) {
    return ctx.settings && validSlot(slot) ? (int)ctx.settings->rmethod[(size_t)slot] : -1;
}

}  // namespace

// Like the other pass functions, this starts from a fresh status, so the cause noted last replaces
// any earlier one and two causes never mix. It returns its argument, so that a back end can note
// and return an error in one statement.
int passSystemError(int error) {
    passedOn = StorageStatus{};
    passedOn.systemError = error;
    return error;
}

int passCurlCode(int code) {
    passedOn = StorageStatus{};
    passedOn.curlCode = code;
    return code;
}

int passHttpStatus(int status) {
    passedOn = StorageStatus{};
    passedOn.httpStatus = status;
    return status;
}

int passServerRefusal(int status, const std::string& words) {
    passedOn = StorageStatus{};
    // Some refusals arrive in a reply whose status is below 300. The status is then left out, so
    // the message shows only the server's words and does not claim that, say, HTTP status 200 was
    // the error.
    passedOn.httpStatus = status >= 300 ? status : 0;
    // Line breaks go first, so that words from outside cannot split one message of the engine into
    // several lines; then the text is quoted and held to the limit.
    passedOn.serverWords = quotedInput(withoutLineBreaks(words), SERVER_WORDS_LIMIT);
    return status;
}

// Notes that the store found the bytes not matching the object's name. The result is returned
// unchanged, so the caller still chooses which failure to report.
int passDamagedObject(int result) {
    passedOn = StorageStatus{};
    passedOn.damaged = true;
    return result;
}

StorageStatus lastStorageStatus() {
    return lastStatus;
}

// For a message written while an operation is still running: it reads passedOn, which endOperation
// has not yet copied to lastStatus. It must therefore be called on the operation's own thread,
// after the cause was noted and before another operation begins.
std::string vaultCauseNowText(const EngineSettings* settings, int slot, int result, StorageOperation operation) {
    StorageStatus status = result == STORAGE_OK ? StorageStatus{} : passedOn;
    status.result = result;
    status.method = settings && validSlot(slot) ? (int)settings->rmethod[(size_t)slot] : -1;
    status.operation = operation;
    return vaultCauseText(settings, slot, status);
}

void clearStorageStatus() {
    passedOn = StorageStatus{};
    lastStatus = StorageStatus{};
}

namespace {

// The result in the words of the method that answered, else in the shared
// ones.
const char* resultSentenceOf(const StorageStatus& status) {
    // The method is -1 when no slot was reached, so the sign is tested before the number is made
    // unsigned. A row with its own wording decides alone: a null from it does not lead back to the
    // shared sentences.
    const StorageMethodOps* m = status.method >= 0 ? storageMethod((unsigned)status.method) : nullptr;
    if (m && m->resultSentence) return m->resultSentence(status.operation, status.result);
    return storageResultSentence(status.result);
}

}  // namespace

std::string storageStatusText(const StorageStatus& status) {
    std::string cause;
    // The first cause found wins, from the system error down to the damage mark. Zero means not
    // set, which is why a fresh status yields an empty cause.
    if (status.systemError != 0)
        cause = systemErrorText(status.systemError);
    else if (status.curlCode != 0)
        cause = strFormat("libcurl error %d (%s)", status.curlCode, curl_easy_strerror((CURLcode)status.curlCode));
    else if (status.httpStatus != 0)
        cause = strFormat("HTTP status %d", status.httpStatus);
    else if (status.damaged)
        cause = "the store refused the object: its bytes do not match its name";
    // The words follow the cause in brackets, as in HTTP status 403 [Access Denied]. With no other
    // cause they stand alone, without a leading space.
    if (!status.serverWords.empty())
        cause += (cause.empty() ? "" : " ") + std::string("[") + status.serverWords + "]";
    // When the result is itself the system or libcurl code, the cause already says all of it, and
    // a sentence in front would only repeat the number.
    bool passedThrough = status.result == status.systemError || status.result == status.curlCode;
    if (!cause.empty() && passedThrough) return cause;
    const char* sentence = resultSentenceOf(status);
    std::string text = sentence ? sentence : strFormat("error %d", status.result);
    // For a back end without wording of its own, STORAGE_COPY_FAILED with HTTP status 503 reads
    // "the copy failed: HTTP status 503"; without a cause the sentence stands alone.
    return cause.empty() ? text : text + ": " + cause;
}

std::string vaultCauseText(const EngineSettings* settings, int slot, const StorageStatus& status) {
    return strFormat("vault %s: %s", slotLabel(settings, slot), storageStatusText(status).c_str());
}

// Builds a status for an error met outside a dispatched operation. It touches neither passedOn nor
// lastStatus, so the thread's record of its last operation stays as it was.
StorageStatus systemErrorStatus(const EngineSettings* settings, int slot, int error, StorageOperation operation) {
    StorageStatus status;
    status.result = error;
    // Only a positive number is a system error. For zero or a negative value the text comes from
    // the result's sentence alone.
    status.systemError = error > 0 ? error : 0;
    status.method = settings && validSlot(slot) ? (int)settings->rmethod[(size_t)slot] : -1;
    status.operation = operation;
    return status;
}

// ---- Slots ------------------------------------------------------------------

const char* slotLabel(const EngineSettings* settings, int slot) {
    if (!settings || !validSlot(slot)) return "";
    if (slot == 0 && settings->rname[0].empty()) return LOCAL_LABEL;
    // The pointer leads into the settings' own string, so it holds only while the settings live
    // and this name is not changed. A caller that keeps the label longer has to copy it.
    return settings->rname[slot].c_str();
}

bool slotIsEnabled(const EngineSettings* settings, const RunState* run, int slot) {
    if (!settings || !run || !validSlot(slot)) return false;
    // The local vault has its own switch and takes no part in the mask of remote slots, where bit
    // 0 belongs to slot 1.
    if (slot == 0) return localVaultNow(settings, run) != 0;
    // A remote slot needs both its bit in the run's mask and the lowest bit of its own flags. Slot
    // 3 is tested with 1 << 2, which is 4; slot 0 has returned above, so the shift is never
    // negative.
    return (remoteSlotsNow(settings, run) & (1u << (slot - 1))) != 0 && (settings->rflags[slot] & 1u) != 0;
}

bool slotIsOverNetwork(const EngineSettings* settings, int slot) {
    // Slot 0 is answered with no before its method is looked at, because it is a local folder
    // whatever the settings say; hence the range starts at 1 here and not at 0.
    if (!settings || slot < 1 || slot >= SLOT_COUNT) return false;
    const StorageMethodOps* m = storageMethod(settings->rmethod[(size_t)slot]);
    return m && m->overNetwork;
}

bool methodMovesData(unsigned method) {
    const StorageMethodOps* m = storageMethod(method);
    return m && m->movesData;
}

bool slotMovesData(const EngineSettings* settings, int slot) {
    if (!settings || !validSlot(slot)) return false;
    return methodMovesData(settings->rmethod[slot]);
}

bool slotMethodRegisters(const EngineSettings* settings, int slot) {
    // As in the predicates after it, a slot without a usable method counts as not having the
    // trait, so callers need no check of their own for null settings or a bad slot.
    const StorageMethodOps* m = slotMethod(settings, slot);
    return m && m->registers;
}

bool slotSyncsAfterBackup(const EngineSettings* settings, int slot) {
    const StorageMethodOps* m = slotMethod(settings, slot);
    return m && m->syncsAfterBackup;
}

bool slotPoolsByThroughput(const EngineSettings* settings, int slot) {
    const StorageMethodOps* m = slotMethod(settings, slot);
    return m && m->poolsByThroughput;
}

bool slotFoldersAreObjects(const EngineSettings* settings, int slot) {
    const StorageMethodOps* m = slotMethod(settings, slot);
    return m && m->foldersAreObjects;
}

std::string slotTurnedOffBecause(const EngineSettings* settings, int slot) {
    const StorageMethodOps* m = slotMethod(settings, slot);
    return m && m->turnedOffBecause ? m->turnedOffBecause(settings) : std::string();
}

// ---- Dispatchers ------------------------------------------------------------

int vaultUpload(VaultAccess ctx, int thread, int slot, const char* localPath, const char* remoteName,
                const char* label, double* seconds, int attempts) {
    beginOperation();
    int method = methodOf(ctx, slot);
    // Set before the first return, so the caller never reads an old time after a refused call or
    // for a method without a row.
    if (seconds) *seconds = 0;
    if (!ctx.complete() || !validSlot(slot)) return endOperation(STORAGE_FAILED, method, STORAGE_OP_SEND);
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    // An unknown method ends as success although nothing was sent. Success alone therefore does
    // not prove that data moved; slotMovesData answers no for such a slot.
    if (!m) return endOperation(STORAGE_OK, method, STORAGE_OP_SEND);

    double start = getMicroseconds();
    int rc = m->upload(slotCall(ctx, thread, slot, label, attempts), localPath, remoteName);
    // Counted whatever the result was, since a send that failed may still have left something in
    // the store. Rows that count for themselves are skipped, or one change would count twice.
    if (!m->countsOwnBlockChanges) noteBlockObjectChange(slot, remoteName);
    if (seconds) *seconds = elapsedSeconds(start, getMicroseconds());
    return endOperation(rc, method, STORAGE_OP_SEND);
}

int vaultSendBlock(VaultAccess ctx, int thread, int slot, const char* localPath, const char* remoteName,
                   const char* label, int attempts) {
    const StorageMethodOps* m = ctx.complete() ? slotMethod(ctx.settings, slot) : nullptr;
    // The fallback comes before beginOperation because vaultUpload begins and ends the operation
    // itself. It also takes the incomplete context and the bad slot, which arrive here as a null
    // method, and reports them as failures.
    if (!m || !m->sendBlock) return vaultUpload(ctx, thread, slot, localPath, remoteName, label, nullptr, attempts);
    beginOperation();
    int rc = m->sendBlock(slotCall(ctx, thread, slot, label, attempts), localPath, remoteName);
    if (!m->countsOwnBlockChanges) noteBlockObjectChange(slot, remoteName);
    return endOperation(rc, methodOf(ctx, slot), STORAGE_OP_SEND);
}

namespace {

// Set by a BoundedDownloads object for its own thread only; other threads go on downloading with
// their full number of attempts. Zero means no bound.
thread_local int downloadBound = 0;
thread_local int downloadTryMs = 0;

}  // namespace

// Keeps the bounds it finds, so that objects can be nested: with 3 outside and 1 inside, the inner
// scope has 1 and the outer gets its 3 back. The inner value replaces the outer one even when it
// is larger. The object must end on the thread that made it, because the bounds are thread-local.
BoundedDownloads::BoundedDownloads(int attempts, int tryMs)
    : attemptsBefore_(downloadBound), tryMsBefore_(downloadTryMs) {
    downloadBound = attempts;
    downloadTryMs = tryMs;
}

BoundedDownloads::~BoundedDownloads() {
    downloadBound = attemptsBefore_;
    downloadTryMs = tryMsBefore_;
}

int downloadAttemptsBound() {
    return downloadBound;
}

// vault_download applies only the bound on attempts; the time limit of a single try has to be
// fetched here by the code that makes the try.
int downloadTryMsBound() {
    return downloadTryMs;
}

int vault_download(VaultAccess ctx, int thread, int slot, const char* localPath, const char* remoteName,
                   const char* label, int attempts) {
    // The bound can only lower the number: 5 attempts under a bound of 2 become 2, while 1 stays
    // 1. A bound of zero or below changes nothing.
    if (downloadBound > 0) attempts = std::min(attempts, downloadBound);
    beginOperation();
    int method = methodOf(ctx, slot);
    if (!ctx.complete() || !validSlot(slot)) return endOperation(STORAGE_COPY_FAILED, method, STORAGE_OP_FETCH);
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    if (!m) return endOperation(STORAGE_OK, method, STORAGE_OP_FETCH);
    int rc = m->download(slotCall(ctx, thread, slot, label, attempts), localPath, remoteName);
    // Every failure becomes the same result, so callers need to know only one. The particular
    // cause is not lost: the back end noted it, and lastStorageStatus gives it.
    rc = rc == 0 ? STORAGE_OK : STORAGE_COPY_FAILED;
    // The format comes from the row, so a row's downloadLine has to take exactly these arguments
    // in this order: vault label, result, slot, label, remote name, local path.
    if (m->downloadLine)
        logMessage(nullptr, LOG_DEBUG, m->downloadLine, slotLabel(ctx.settings, slot), rc, slot, orEmpty(label),
                   orEmpty(remoteName), orEmpty(localPath));
    return endOperation(rc, method, STORAGE_OP_FETCH);
}

int vault_delete(VaultAccess ctx, int slot, const char* name, const DeletionGrant& grant, int thread) {
    beginOperation();
    int method = methodOf(ctx, slot);
    if (!ctx.complete() || !validSlot(slot)) return endOperation(STORAGE_FAILED, method, STORAGE_OP_DELETE);
    // The permission has to exist and be for this very slot: one granted for slot 2 deletes
    // nothing in slot 3. The test comes before the method is looked up, so no back end is reached
    // without it.
    if (!grant || grant.slot() != slot) {
        // A caller that deletes without asking, or on another vault's
        // answer: a fault of the program, never a delete.
        logMessage(nullptr, LOG_ERROR, "%s: [%s] was not deleted: %s", slotLabel(ctx.settings, slot), orEmpty(name),
                   grant ? "the permission given was for another vault" : "nothing shows that it may go");
        // Noted before endOperation, which copies the cause into the thread's status; the caller
        // then sees a refused permission and not a bare failure.
        passSystemError(EPERM);
        return endOperation(STORAGE_FAILED, method, STORAGE_OP_DELETE);
    }
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    if (!m) return endOperation(STORAGE_OK, method, STORAGE_OP_DELETE);
    int rc = m->remove(slotCall(ctx, thread, slot, nullptr, S3_TRANSFER_ATTEMPTS), name);
    // Counted after a failed removal too, as the store may have removed the object although the
    // answer was an error.
    if (!m->countsOwnBlockChanges) noteBlockObjectChange(slot, name);
    if (ctx.settings->debug && m->deleteLine) logMessage(nullptr, LOG_DEBUG, m->deleteLine, rc, orEmpty(name));
    return endOperation(rc, method, STORAGE_OP_DELETE);
}

TakenNameCheck slotTakenNameCheck(const EngineSettings* settings, int slot) {
    const StorageMethodOps* m = slotMethod(settings, slot);
    // A slot without a method has nothing written to it by the dispatchers, which is its own
    // answer and not one of the ways to learn of a taken name.
    return m ? takenNameCheckOf(*m) : TAKEN_NAME_NO_WRITES;
}

bool readFoundNothing(const StorageStatus& read) {
    // HTTP stores say 404 and folders ENOENT. Any other failure, such as a timeout or a denied
    // access, leaves open whether the object exists and must not be read as absence.
    return read.httpStatus == 404 || read.systemError == ENOENT;
}

StoreRefusal storeRefusal(int slot) {
    return validSlot(slot) ? (StoreRefusal)refusalSeen[slot].load() : STORE_REFUSAL_UNTESTED;
}

void noteStoreRefusal(int slot, StoreRefusal seen) {
    // Once seen to ignore the condition, a store stays so for the run.
    if (!validSlot(slot) || refusalSeen[slot].load() == STORE_REFUSAL_IGNORED) return;
    refusalSeen[slot].store(seen);
}

void forgetStoreRefusals() {
    for (auto& seen : refusalSeen) seen.store(STORE_REFUSAL_UNTESTED);
}

bool isSafeListedName(const char* name, int names) {
    if (!name) return false;
    // With LIST_RELATIVE_PATHS the entry is judged as a path, with any other value as a single
    // name. A null name is refused before this.
    return isSafePathText(name, names == LIST_RELATIVE_PATHS ? PATH_OUTSIDE : NAME_OUTSIDE);
}

int vaultQuery(VaultAccess ctx, int thread, int slot, NameList* list, const char* folder, int attempts,
               int names) {
    beginOperation();
    int method = methodOf(ctx, slot);
    if (!ctx.complete() || !validSlot(slot) || !list) return endOperation(STORAGE_FAILED, method, STORAGE_OP_LIST);
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    if (!m) return endOperation(STORAGE_OK, method, STORAGE_OP_LIST);
    // The caller may hand in a list that already has entries; remembering its length limits the
    // check below to what this listing adds.
    size_t before = list->names.size();
    int rc = m->list(slotCall(ctx, thread, slot, nullptr, attempts), list, folder);
    // Done whatever the result was, because a listing that broke off midway may have added names
    // that the caller still sees.
    uint64_t dropped = dropUnsafeNames(list, before, names);
    if (dropped)
        logMessage(nullptr, LOG_DEBUG, "%s: %llu listed names under [%s] left out as unusable in a path",
                   slotLabel(ctx.settings, slot), (unsigned long long)dropped, orEmpty(folder));
    return endOperation(rc, method, STORAGE_OP_LIST);
}

int vaultQueryBlockObjects(VaultAccess ctx, int thread, int slot, NameList* list, const char* folder,
                           uint64_t expected) {
    const StorageMethodOps* m = ctx.complete() && list ? slotMethod(ctx.settings, slot) : nullptr;
    // Without a special listing the ordinary one does the work. A null list or an incomplete
    // context also lands here as a null method, and vaultQuery reports it as failed.
    if (!m || (!m->listWithProgress && !m->listObjects))
        return vaultQuery(ctx, thread, slot, list, folder, S3_TRANSFER_ATTEMPTS);
    beginOperation();
    SlotCall call = slotCall(ctx, thread, slot, nullptr, S3_TRANSFER_ATTEMPTS);
    // Listing with progress is preferred where a row has both. The step is a hundredth of the
    // expected count: 25000 objects give a step of 250, fewer than 100 give 0.
    int rc = m->listWithProgress ? m->listWithProgress(call, list, folder, expected / 100, expected)
                                 : m->listObjects(call, list, folder);
    return endOperation(rc, methodOf(ctx, slot), STORAGE_OP_LIST);
}

int vaultCredentials(VaultAccess ctx, int slot, int attempts) {
    beginOperation();
    int method = methodOf(ctx, slot);
    if (!ctx.complete() || !validSlot(slot)) return endOperation(STORAGE_FAILED, method, STORAGE_OP_LOGIN);
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    // The operation is called without a test for null, so every row, a test's row included, has to
    // set credentials; the same holds for bandwidth below. A slot without a method counts as
    // logged in.
    return endOperation(m ? m->credentials(slotCall(ctx, 0, slot, nullptr, attempts)) : STORAGE_OK, method,
                        STORAGE_OP_LOGIN);
}

int vaultBandwidth(VaultAccess ctx, int slot, double* up, double* down) {
    beginOperation();
    int method = methodOf(ctx, slot);
    if (!ctx.complete() || !validSlot(slot)) return endOperation(STORAGE_FAILED, method, STORAGE_OP_THROUGHPUT);
    const StorageMethodOps* m = slotMethod(ctx.settings, slot);
    // Success does not mean that the figures were set: without a method, and with some back ends,
    // both stay as the caller left them.
    return endOperation(m ? m->bandwidth(slotCall(ctx, 0, slot, nullptr, 0), up, down) : STORAGE_OK, method,
                        STORAGE_OP_THROUGHPUT);
}

int vaultListingProgress(VaultAccess ctx, int, const char* piece, size_t length, uint64_t,
                         uint64_t* lines, uint64_t* bytes, int) {
    // Counts line feeds and not lines, because a piece may end in the middle of one: "a\nb\nc"
    // adds 2 lines and 5 bytes, and the rest of the last line is counted with the piece that
    // brings its line feed.
    if (piece && lines) {
        uint64_t feeds = 0;
        for (size_t i = 0; i < length; i++)
            if (piece[i] == '\n') feeds++;
        *lines += feeds;
    }
    if (bytes) *bytes += length;
    std::string stamp = minuteStamp();
    {
        // Comparing and setting the stamp under one lock lets a single thread through for each new
        // minute, however many listings run at once. The block ends before the report is written,
        // so others need not wait for that.
        std::lock_guard<std::mutex> lock(progressMutex);
        if (stamp == progressStamp) return 0;
        progressStamp = stamp;
    }
    // Reports the caller's running totals and not just this piece, so skipping the other pieces of
    // the same minute loses nothing.
    runServices().status.syncProgress(ctx.run, lines ? *lines : 0, bytes ? *bytes : 0);
    return 0;
}

// Exactly 64 characters, digits and lower-case a to f only. The same digest in upper case is not
// accepted, nor is a name with an extension.
bool isBlockObjectName(const std::string& name) {
    if (name.size() != BLOCK_NAME_LENGTH) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void noteBlockObjectChange(int slot, const char* name) {
    // The name may be a whole path or key; only its last component is judged. Changes to archives
    // and other objects are not counted.
    if (!validSlot(slot) || !name || !isBlockObjectName(lastComponent(name))) return;
    blockChanges[slot].fetch_add(1);
}

uint64_t blockObjectChanges(int slot) {
    // The number only grows while the process runs, so a caller learns whether something changed
    // by comparing two readings. A slot out of range always reads 0.
    return validSlot(slot) ? blockChanges[slot].load() : 0;
}

void resetVaultListingProgress() {
    std::lock_guard<std::mutex> lock(progressMutex);
    // With the stamp empty, the next piece of a listing is reported even if the previous report
    // fell in the same minute.
    progressStamp.clear();
}

// ---- Methods that move no data on this platform ---------------------------

int ftp_upload(VaultAccess, const char*, const char*, const char*, int) { return STORAGE_OK; }
// These functions answer success so that a run with such a slot goes on, but no file is written
// and no listing is filled. The rows of the table leave movesData unset, and methodMovesData is
// how to tell.
int ftp_download(VaultAccess, const char*, const char*, const char*, int) { return STORAGE_OK; }
int ftp_delete(VaultAccess, const char*, int) { return STORAGE_OK; }
int ftp_query(VaultAccess, NameList*, const char*, int) { return STORAGE_OK; }
int ftp_credentials(VaultAccess, int) { return STORAGE_OK; }
int ftp_bandwidth(VaultAccess, double* up, double* down, int) {
    // Only when no test size is set do the figures get a value, 1.0 each way; otherwise they stay
    // as the caller set them. A null pointer for either figure is allowed.
    if (throughputTestMB == 0) {
        if (up) *up = 1.0;
        if (down) *down = 1.0;
    }
    return STORAGE_OK;
}

int sftp_upload(VaultAccess, const char*, const char*, const char*, int) { return STORAGE_OK; }
int sftp_download(VaultAccess, const char*, const char*, const char*, int) { return STORAGE_OK; }
int sftp_delete(VaultAccess, const char*, int) { return STORAGE_OK; }
int sftp_query(VaultAccess, NameList*, const char*, int) { return STORAGE_OK; }
int sftp_credentials(VaultAccess, int) { return STORAGE_OK; }
// Unlike ftp_bandwidth, this sets neither figure in any case, so the caller's initial values
// stand.
int sftp_bandwidth(VaultAccess, double*, double*, int) { return STORAGE_OK; }
void sftp_shutdown() {}
