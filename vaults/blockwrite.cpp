// Block objects written into a remote vault without replacing what stands
// under their names unjudged (vaults/blockwrite.h).
#include "vaults/blockwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/encfile.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "storage/blockobject.h"
#include "vaults/keepaside.h"
#include "vaults/workfiles.h"

namespace {

// The object of the engine's own that tests whether a store leaves what
// stands under a name when asked to: sent twice, the second send must be
// refused. It lies in the block folder itself, where a gateway's rules
// for the blocks apply, under a name no block can have (no 64 hex digits,
// no kept-aside name): no listing, check, clean-up or copy takes it for a
// block. Overwriting it costs nothing.
constexpr const char* PROBE_NAME = "noreplace.probe";
constexpr const char* PROBE_TEXT = "krels3: a send asked to leave what stands under its name\n";
// The test's sends are retried this often, not as a block's: a store that
// keeps failing them costs a few seconds once a run.
constexpr int PROBE_ATTEMPTS = 3;

// A file of the cache folder, removed when the holder goes.
struct CacheFile {
    std::string path;
    ~CacheFile() {
        removeWorkFile(path);
    }
};

// The probe's text in a fresh file of the cache folder. false when it
// cannot be written.
bool writeProbeFile(const EngineSettings* settings, CacheFile* out) {
    if (GetTempInCache(cacheFolderNow(settings).c_str(), &out->path, "probe") != 0) {
        out->path.clear();
        return false;
    }
    FdHolder fd{open(out->path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
    return fd.fd >= 0 && writeFull(fd.fd, PROBE_TEXT, strlen(PROBE_TEXT)) && close(fd.release()) == 0;
}

// One test at a time per slot: the others wait for its finding.
std::mutex probeMutex[SLOT_COUNT];

// The store's name in the Warning: the vault and its host.
std::string storeNamed(const BlockObjectWrite& w) {
    std::string host = DecryptProtectedField(w.access.settings, &w.access.identity->rhostfqdn[(size_t)w.slot]);
    return strFormat("vault %s (%s)", slotLabel(w.access.settings, w.slot), host.empty() ? "its default host" : host.c_str());
}

std::string folderOf(const char* remoteName) {
    std::string name = remoteName;
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// What the test found, said once for the run in a Warning that names the
// store and its answer; the store is looked at from now on.
StoreRefusal noteNotHonoured(const BlockObjectWrite& w, const char* finding, const std::string& answer) {
    noteStoreRefusal(w.slot, STORE_REFUSAL_IGNORED);
    logMessage(nullptr, LOG_WARNING, "The store of %s %s (%s): this run looks at the name of each block before it "
               "sends it there, so that nothing stored there is written over",
               storeNamed(w).c_str(), finding, answer.c_str());
    return STORE_REFUSAL_IGNORED;
}

constexpr const char* NOT_TESTED =
    "could not be tested for whether it leaves an object stored under its name alone when a send asks it to";

// Sends the probe twice into the block folder: what the store did with
// the second send is its verdict. Under the slot's probe mutex.
StoreRefusal sendProbeTwice(const BlockObjectWrite& w) {
    CacheFile probe;
    if (!writeProbeFile(w.access.settings, &probe))
        return noteNotHonoured(w, NOT_TESTED, "its test object could not be written into the cache folder");
    std::string name = folderOf(w.remoteName) + "/" + PROBE_NAME;
    for (int send = 0; send < 2; send++) {
        int rc;
        StorageStatus status;
        {
            // The test's failures are its verdict, said below: no Error
            // of a send names the cache file.
            ProbeLogging quiet;
            rc = vaultSendBlock(w.access, w.thread, w.slot, probe.path.c_str(), name.c_str(), PROBE_NAME,
                                std::min(w.attempts, PROBE_ATTEMPTS));
            status = lastStorageStatus();
        }
        // A store that does not take the condition at all was noted so by
        // its back end, which sends without it from now on.
        if (rc == STORAGE_NAME_TAKEN && storeRefusal(w.slot) == STORE_REFUSAL_IGNORED)
            return noteNotHonoured(w, "does not take a send that leaves an object already stored under its name alone",
                                   strFormat("HTTP status %d", status.httpStatus));
        if (rc == STORAGE_NAME_TAKEN) {
            noteStoreRefusal(w.slot, STORE_REFUSAL_HONOURED);
            return storeRefusal(w.slot);
        }
        // A stop is no verdict: the next run tests again.
        if (rc != 0 && stopRequested(w.access.run)) return STORE_REFUSAL_UNTESTED;
        if (rc != 0) return noteNotHonoured(w, NOT_TESTED, storageStatusText(status));
    }
    return noteNotHonoured(w,
                           "wrote an object over the one stored under its name although the send asked it to leave "
                           "that one alone",
                           "If-None-Match");
}

// Whether the slot's store leaves an object stored under a name when a
// send asks it to: found once per vault and run, where the blocks go.
StoreRefusal testStoreRefusal(const BlockObjectWrite& w) {
    // The common path: the verdict is in, and costs no lock.
    if (StoreRefusal seen = storeRefusal(w.slot); seen != STORE_REFUSAL_UNTESTED) return seen;
    std::lock_guard<std::mutex> lock(probeMutex[w.slot]);
    if (StoreRefusal seen = storeRefusal(w.slot); seen != STORE_REFUSAL_UNTESTED) return seen;
    return sendProbeTwice(w);
}

// True when the engine must learn whether the name is taken before it
// writes: the store cannot refuse, or was not seen to.
bool looksBeforeWriting(const BlockObjectWrite& w) {
    switch (slotTakenNameCheck(w.access.settings, w.slot)) {
    case TAKEN_NAME_NO_WRITES:
    case TAKEN_NAME_REFUSED:
        return false;
    case TAKEN_NAME_REFUSED_IF_HONOURED:
        return testStoreRefusal(w) != STORE_REFUSAL_HONOURED;
    case TAKEN_NAME_LOOKED_AT:
        return true;
    }
    return true;
}

// ---- The names the caller's work listed in a block folder ----------------------

const char* leafOf(const char* remoteName) {
    const char* slash = strrchr(remoteName, '/');
    return slash ? slash + 1 : remoteName;
}

// The caller's listing of the folder, begun anew for another folder.
// Under its mutex.
ListedBlockNames::Folder& listedFolderOf(const BlockObjectWrite& w, const std::string& folder) {
    ListedBlockNames::Folder& f = w.listed->slots[(size_t)w.slot];
    if (f.folder != folder) {
        f.folder = folder;
        f.listed = false;
        f.failed = false;
        f.names.clear();
    }
    return f;
}

enum NameLook {
    NAME_FREE,       // the run's listing does not hold it
    NAME_LISTED,     // it does: what stands there is read first
    NAME_NOT_KNOWN,  // the folder could not be listed: read first
};

// Looks the block's name up in the names the caller listed, listing the
// folder once when it has not.
NameLook lookUpName(const BlockObjectWrite& w) {
    if (!w.listed) return NAME_NOT_KNOWN;
    std::string folder = folderOf(w.remoteName);
    std::lock_guard<std::mutex> lock(w.listed->slots[(size_t)w.slot].mutex);
    ListedBlockNames::Folder& f = listedFolderOf(w, folder);
    if (f.failed) return NAME_NOT_KNOWN;
    if (!f.listed) {
        // The listing a check of the folder takes: the objects alone.
        NameList list;
        // On the caller's own client: another worker may be sending on
        // any other.
        if (vaultQueryBlockObjects(w.access, w.thread, w.slot, &list, folder.c_str(), 0) != 0) {
            f.failed = true;
            return NAME_NOT_KNOWN;
        }
        f.names.insert(list.names.begin(), list.names.end());
        f.listed = true;
    }
    return f.names.count(leafOf(w.remoteName)) ? NAME_LISTED : NAME_FREE;
}

// The work wrote the name: its listing says so from now on.
void noteNameWritten(const BlockObjectWrite& w) {
    if (!w.listed) return;
    std::string folder = folderOf(w.remoteName);
    std::lock_guard<std::mutex> lock(w.listed->slots[(size_t)w.slot].mutex);
    ListedBlockNames::Folder& f = listedFolderOf(w, folder);
    if (f.listed) f.names.insert(leafOf(w.remoteName));
}

// ---- Judging what stands under the name ----------------------------------------

// The bytes of the block object about to be written.
bool readOwnObject(const char* path, std::vector<uint8_t>* bytes) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    bool read = readBlockObjectFile(fd, bytes);
    if (fd >= 0) close(fd);
    return read;
}

// The cause of a read that failed, in the Error's words: its own status,
// never an earlier request's.
std::string readFailureText(const StorageStatus& read) {
    if (read.result != STORAGE_OK) return storageStatusText(read);
    return "it could not be copied into the cache folder";
}

void logNotJudged(const BlockObjectWrite& w, const std::string& cause) {
    logMessage(nullptr, LOG_ERROR,
               "Block object [%s] of vault %s was not written over: an object the vault's database does not "
               "name is stored under that name, and it could not be read to be judged (%s). The file that "
               "needs this block is not backed up in that vault this time.",
               w.remoteName, slotLabel(w.access.settings, w.slot), cause.c_str());
}

// The write itself, once the name is known free or what stood there may go.
int sendNow(const BlockObjectWrite& w) {
    int rc = vaultSendBlock(w.access, w.thread, w.slot, w.localPath, w.remoteName, w.hexName, w.attempts);
    if (rc == 0) noteNameWritten(w);
    return rc;
}

// An object stands under the name that the vault's database did not name
// (the store refused the write, or the run's listing or a read found it).
// It is looked at before anything takes the name, as the local vault's
// writes look at theirs: the same block (a try whose reply was lost, an
// object this installation stored before its database forgot it) counts
// as written; damage in a vault of this key is kept aside, then the block
// is written where it stood; anything else stays, and the block is not
// stored there. A read that finds nothing frees the name. 0, or
// STORAGE_NAME_TAKEN with an Error that says why, or the write's code.
int settleTakenName(const BlockObjectWrite& w) {
    const char* vault = slotLabel(w.access.settings, w.slot);
    std::string digest = hexDecode(w.hexName);
    std::vector<uint8_t> stored, own;
    clearStorageStatus();
    bool read = false;
    {
        // A name found free is no failure: the read's Errors are its own.
        ProbeLogging quiet;
        read = digest.size() == SHA256_DIGEST_SIZE &&
               readRemoteObject(w.access, w.thread, w.slot, w.remoteName, w.hexName, &stored);
    }
    StorageStatus readStatus = lastStorageStatus();
    if (!read && digest.size() == SHA256_DIGEST_SIZE && readFoundNothing(readStatus)) {
        int rc = sendNow(w);
        if (rc == STORAGE_NAME_TAKEN) logNotJudged(w, "it was stored while this run looked at the name");
        return rc;
    }
    if (!read) {
        logNotJudged(w, digest.size() != SHA256_DIGEST_SIZE ? "its name is no block's" : readFailureText(readStatus));
        return STORAGE_NAME_TAKEN;
    }
    if (!readOwnObject(w.localPath, &own)) {
        logNotJudged(w, "this run's copy of the block could not be read: " +
                            storageStatusText(systemErrorStatus(w.access.settings, w.slot, errno ? errno : EIO,
                                                                STORAGE_OP_FETCH)));
        return STORAGE_NAME_TAKEN;
    }
    CipherRecords keys = {.settings = w.access.settings, .identity = w.access.identity};
    StoredObjectPlace place = {.path = w.remoteName,
                               .keyConfirmed = ((w.access.run->keyConfirmedSlots >> w.slot) & 1u) != 0,
                               .vault = vault};
    switch (decideOverStoredObject(keys, stored, own, (const uint8_t*)digest.data(), place)) {
    case KEEP_STORED_OBJECT:
        logMessage(nullptr, LOG_DEBUG, "%s: [%s] holds this block already: taken as sent", vault, w.remoteName);
        noteNameWritten(w);
        return 0;
    case REPLACE_STORED_OBJECT:
        break;
    case NO_STORED_OBJECT:
    case STORED_OBJECT_OF_ANOTHER_KEY:  // its Error is logged
        return STORAGE_NAME_TAKEN;
    case REPLACEMENT_NOT_SOUND:
        logMessage(nullptr, LOG_ERROR,
                   "Block object [%s] of vault %s was not written over: it is damaged, and the copy this run "
                   "made of the block is no better. The file that needs this block is not backed up in that "
                   "vault this time.",
                   w.remoteName, vault);
        return STORAGE_NAME_TAKEN;
    }
    KeptAside kept = keepRemoteObjectAside(w.access, w.thread, w.slot, w.hexName, stored);
    // The original stays under its name: nothing is sent over it.
    if (kept.unconfirmed) {
        logMessage(nullptr, LOG_ERROR,
                   "Block object [%s] of vault %s was not written over: one read of it found it damaged, or not "
                   "deciphering with the installed encryption key, but %s. That read may have changed on its way "
                   "(a network, a gateway, this computer's memory), so the object is left as it is. The file that "
                   "needs this block is not backed up in that vault this time; the next backup looks at it again.",
                   w.remoteName, vault, kept.cause.c_str());
        return STORAGE_NAME_TAKEN;
    }
    if (!kept.kept) {
        logMessage(nullptr, LOG_ERROR,
                   "Block object [%s] of vault %s was not written over: it is damaged, or does not decipher with "
                   "the installed encryption key, and it could not be kept aside (%s). The file that needs this "
                   "block is not backed up in that vault. %s, and the next backup stores the block.",
                   w.remoteName, vault, keptAsideFailureText(kept).c_str(), keptAsideStepText(kept).c_str());
        return STORAGE_NAME_TAKEN;
    }
    std::string where = folderOf(w.remoteName) + "/" + kept.name;
    logMessage(nullptr, LOG_WARNING,
               "Block object [%s] of vault %s was damaged, or did not decipher with the installed encryption key "
               "in a vault of this key: it was kept aside as [%s] (only you remove it, once you have looked at "
               "it), and is replaced with a sound copy.",
               w.remoteName, vault, where.c_str());
    int rc = sendNow(w);
    // Its name could not be freed (keepRemoteObjectAside): the store
    // refused the sound copy over it.
    if (rc == STORAGE_NAME_TAKEN)
        logMessage(nullptr, LOG_ERROR,
                   "Block object [%s] of vault %s, kept aside as [%s], still stands under its name, and the sound "
                   "copy was not written over it. The file that needs this block is not backed up in that vault "
                   "this time.",
                   w.remoteName, vault, where.c_str());
    return rc;
}

}  // namespace

void takeListedNames(ListedBlockNames* listed, int slot, const std::string& folder,
                     std::unordered_set<std::string> names) {
    if (!listed || slot < 0 || slot >= SLOT_COUNT) return;
    ListedBlockNames::Folder& f = listed->slots[(size_t)slot];
    std::lock_guard<std::mutex> lock(f.mutex);
    f.folder = folder;
    f.names = std::move(names);
    f.listed = true;
    f.failed = false;
}

int writeBlockObjectIntoVault(const BlockObjectWrite& w) {
    if (!w.access.complete() || w.slot <= 0 || w.slot >= SLOT_COUNT || !w.remoteName || !w.hexName)
        return STORAGE_FAILED;
    if (looksBeforeWriting(w) && lookUpName(w) != NAME_FREE) return settleTakenName(w);
    int rc = sendNow(w);
    if (rc != STORAGE_NAME_TAKEN || stopRequested(w.access.run)) return rc;
    return settleTakenName(w);
}
