// Block objects already stored, judged against an encryption key.
#include "storage/blockobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/beneath.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"

namespace {

// A block's content is at most a megabyte, its object a little more: a
// file far beyond that is no block object, and is not read into memory.
constexpr size_t OBJECT_READ_LIMIT = 64u << 20;
// Anything that inflates beyond this has deciphered all the same.
constexpr size_t PLAIN_LIMIT = 64u << 20;

void logStoredObjectKept(const StoredObjectPlace& place) {
    std::string where = place.vault ? strFormat("of vault %s", place.vault) : std::string("in the local vault");
    logMessage(place.vault ? nullptr : place.path, LOG_ERROR,
               "Block object [%s] %s was not written over: the object stored under that name does "
               "not decipher with the installed encryption key, and this run did not judge the vault to be this "
               "key's (neither its archived key chain nor the objects read from it say so), so another key "
               "(another installation of this computer, or an earlier key chain) may have stored it. The file "
               "that needs this block is not backed up. If the vault holds that key's backups, put back the key "
               "chain they were made with, or give this installation a vault of its own.",
               place.path, where.c_str());
}

// The tries at a name that is taken again each time what stood there is
// moved aside: a writer that has met that this often stops.
constexpr int NAMING_TRIES = 4;

// A test's look at the moment before each naming
// (setBlockObjectNamingHookForTests).
std::atomic<void (*)(int, const char*)> namingHook{nullptr};

KeepAsideLedger* ledgerOf(const RunState* run) {
    return run ? run->keptAside.get() : nullptr;
}

}  // namespace

StoredObjectPlace localObjectPlace(const RunState* run, const char* path) {
    return {.path = path, .keyConfirmed = run && (run->keyConfirmedSlots & 1u) != 0};
}

BlockObjectState judgeBlockObject(const CipherRecords& keys, const void* object, size_t size,
                                  const uint8_t digest[32]) {
    if (!encryptedImageIsWhole(object, size)) return BLOCK_OBJECT_CUT;
    std::vector<uint8_t> plain;
    int rc = decryptFromMemory(keys, object, size, FILE_KEY_USER, PLAIN_LIMIT, &plain);
    if (rc == ENC_UNDECIPHERABLE) return BLOCK_OBJECT_UNDECIPHERED;
    if (rc != ENC_OK) return BLOCK_OBJECT_DAMAGED;
    uint8_t found[SHA256_DIGEST_SIZE];
    sha256Buffer(plain.data(), plain.size(), found);
    return memcmp(found, digest, SHA256_DIGEST_SIZE) == 0 ? BLOCK_OBJECT_SOUND : BLOCK_OBJECT_DAMAGED;
}

StoredObjectDecision decideOverStoredObject(const CipherRecords& keys, const std::vector<uint8_t>& stored,
                                            const std::vector<uint8_t>& replacement, const uint8_t digest[32],
                                            const StoredObjectPlace& place) {
    switch (judgeBlockObject(keys, stored.data(), stored.size(), digest)) {
    case BLOCK_OBJECT_SOUND:
        return KEEP_STORED_OBJECT;
    case BLOCK_OBJECT_UNDECIPHERED:
        if (!place.keyConfirmed) {
            logStoredObjectKept(place);
            return STORED_OBJECT_OF_ANOTHER_KEY;
        }
        break;
    case BLOCK_OBJECT_DAMAGED:
    case BLOCK_OBJECT_CUT:
        break;
    }
    // A damaged object goes only for one that is sound: never for one that
    // is no better.
    if (judgeBlockObject(keys, replacement.data(), replacement.size(), digest) != BLOCK_OBJECT_SOUND)
        return REPLACEMENT_NOT_SOUND;
    return REPLACE_STORED_OBJECT;
}

bool readBlockObjectFile(int fd, std::vector<uint8_t>* bytes) {
    bytes->clear();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (uint64_t)st.st_size > OBJECT_READ_LIMIT)
        return false;
    bytes->resize((size_t)st.st_size);
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = pread(fd, bytes->data() + done, bytes->size() - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank while it was read is read again by no one: it
        // is judged as it was found, cut.
        if (n <= 0) break;
        done += (size_t)n;
    }
    bytes->resize(done);
    return true;
}

KeptAside keepLocalObjectAside(const RunState* run, int folderFd, const std::string& hex) {
    KeptAside outcome;
    struct stat st;
    if (fstatat(folderFd, hex.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        outcome.nothingThere = errno == ENOENT;
        outcome.error = outcome.nothingThere ? 0 : (errno ? errno : EIO);
        return outcome;
    }
    // A link or a folder at a block's name is no object: the writers refuse
    // it as they meet it, and it is not moved.
    if (!S_ISREG(st.st_mode)) {
        outcome.error = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return outcome;
    }
    std::string digest = hexDecode(hex);
    if (digest.size() != SHA256_DIGEST_SIZE) {
        outcome.error = EINVAL;
        return outcome;
    }
    int64_t blockID = digestToId((const uint8_t*)digest.data());
    outcome.turn = takeKeepAsideTurn(ledgerOf(run), 0);
    if (outcome.turn != KEEP_ASIDE_GRANTED) return outcome;
    outcome.name = keptAsideName(hex);
    outcome.bytes = (int64_t)st.st_size;
    outcome.error =
        outcome.name.empty() ? EAGAIN : renameWithoutReplacing(folderFd, hex.c_str(), folderFd, outcome.name.c_str());
    if (outcome.error != 0) {
        returnKeepAsideTurn(ledgerOf(run), 0);
        return outcome;
    }
    // The move reaches the disk before a new object takes the name.
    fsync(folderFd);
    outcome.kept = true;
    noteKeptAside(ledgerOf(run), 0,
                  {.blockID = blockID, .name = outcome.name, .kept = localNowFileTime(), .bytes = outcome.bytes});
    return outcome;
}

KeptAside keepLocalObjectAsideAt(const LocalVault& vault, const RunState* run, const char* path) {
    BeneathFolder folder;
    std::string leaf;
    KeptAside outcome;
    outcome.error = local_open_folder_of(vault, path, &folder, &leaf);
    if (outcome.error != 0) return outcome;
    return keepLocalObjectAside(run, folder.fd, leaf);
}

std::string keptAsideFailureText(const KeptAside& outcome) {
    if (outcome.turn != KEEP_ASIDE_GRANTED) return keepAsideRefusalText(outcome.turn);
    if (!outcome.cause.empty()) return outcome.cause;
    return strFormat("it could not be moved: system error %d (%s)", outcome.error, strerror(outcome.error));
}

std::string keptAsideStepText(const KeptAside& outcome) {
    if (outcome.turn != KEEP_ASIDE_GRANTED)
        return "Look at the objects kept aside in its block folder (named <block>.kept-<date>), move away those you "
               "do not need";
    // No write permission mends a store that changes what it is sent.
    if (outcome.copyAltered)
        return "Check the store and whatever lies between it and this computer (a proxy, a gateway): it gave back "
               "other bytes than it was sent";
    return "Mend what kept it from being kept aside (in brackets), so that this installation can write in its block "
           "folder";
}

int keepAsideBeforeReplacing(const RunState* run, int folderFd, const std::string& hex, const char* path) {
    KeptAside outcome = keepLocalObjectAside(run, folderFd, hex);
    if (outcome.kept)
        logMessage(path, LOG_WARNING,
                   "Block object [%s] in the local vault was damaged, or did not decipher with the installed "
                   "encryption key in a vault of this key: it was kept aside as [%s] (only you remove it, once "
                   "you have looked at it), and is replaced with a sound copy.",
                   path, (folderOf(path) + "/" + outcome.name).c_str());
    if (outcome.done()) return 0;
    logMessage(path, LOG_ERROR,
               "Block object [%s] in the local vault was not written over: it is damaged, or does not decipher "
               "with the installed encryption key, and it could not be kept aside (%s). The file that needs this "
               "block is not backed up. %s, and the next backup stores the block.",
               path, keptAsideFailureText(outcome).c_str(), keptAsideStepText(outcome).c_str());
    return outcome.error != 0 ? outcome.error : EEXIST;
}

int nameBlockObject(const BlockObjectNaming& naming) {
    for (int attempt = 0; attempt < NAMING_TRIES; attempt++) {
        if (auto hook = namingHook.load(std::memory_order_relaxed)) hook(naming.folder->fd, naming.name);
        int rc = naming.tryName();
        if (rc != EEXIST) return rc;
        TakenNameJudgement judged = naming.judgeTaken();
        switch (judged.taken) {
        case TAKEN_BY_THE_BLOCK:
            return 0;
        case TAKEN_NAME_KEPT:
            return judged.error != 0 ? judged.error : EEXIST;
        case TAKEN_NAME_FREED:
            break;
        }
    }
    std::string path = naming.folder->path + "/" + naming.name;
    logMessage(path.c_str(), LOG_ERROR,
               "Block object [%s] was not stored: its name was taken again each time what stood there was moved "
               "aside (%d times). The file that needs this block is not backed up there this time.",
               path.c_str(), NAMING_TRIES);
    return EEXIST;
}

namespace {

// What stands under the name, read to be judged: 0, or why it cannot be
// (a link named in an Error, a folder, another kind of entry, a file that
// cannot be read).
int readStandingObject(const BeneathFolder& folder, const char* name, std::vector<uint8_t>* found) {
    FdHolder stored{openFileBeneath(folder, name)};
    if (stored.fd < 0) return errno ? errno : EIO;
    return readBlockObjectFile(stored.fd, found) ? 0 : EIO;
}

}  // namespace

TakenNameJudgement judgeTakenLocalName(const BeneathFolder& folder, const char* name, const LocalObjectJudging& j) {
    std::string path = folder.path + "/" + name;
    std::string digest = hexDecode(name);
    std::vector<uint8_t> found, own;
    if (digest.size() != SHA256_DIGEST_SIZE) return {.taken = TAKEN_NAME_KEPT, .error = EINVAL};
    int rc = readStandingObject(folder, name, &found);
    if (rc == ENOENT) return {.taken = TAKEN_NAME_FREED};  // gone meanwhile: the name is free again
    if (rc != 0) return {.taken = TAKEN_NAME_KEPT, .error = rc};
    if (!j.bytes && !readBlockObjectFile(j.fd, &own)) return {.taken = TAKEN_NAME_KEPT, .error = EIO};
    switch (decideOverStoredObject(j.keys, found, j.bytes ? *j.bytes : own, (const uint8_t*)digest.data(),
                                   localObjectPlace(j.run, path.c_str()))) {
    case KEEP_STORED_OBJECT:
        if (j.storedBytes) *j.storedBytes = found.size();
        return {.taken = TAKEN_BY_THE_BLOCK};
    case REPLACE_STORED_OBJECT:
        // What it held is kept aside first; when it cannot be, it stays.
        rc = keepAsideBeforeReplacing(j.run, folder.fd, name, path.c_str());
        if (rc != 0) return {.taken = TAKEN_NAME_KEPT, .error = rc};
        return {.taken = TAKEN_NAME_FREED};
    case STORED_OBJECT_OF_ANOTHER_KEY:  // its Error is logged
    case NO_STORED_OBJECT:
        return {.taken = TAKEN_NAME_KEPT, .error = EEXIST};
    case REPLACEMENT_NOT_SOUND:
        return {.taken = TAKEN_NAME_KEPT, .error = EIO};
    }
    return {.taken = TAKEN_NAME_KEPT, .error = EIO};
}

namespace {

// A new object on its way to its name in the block folder: the engine's
// own file moved in from where it lies (while `moveFrom` is set), or a copy
// of it made beside the name.
struct ObjectOnItsWay {
    const BeneathFolder& folder;
    const std::string& name;
    const char* moveFrom;     // the file to move in; null once a copy is made (or none is moved)
    int source;               // the file, open
    const BeneathStore& how;  // the copy's mode and times
    std::string copy;         // the copy beside the name, until it is named

    int copyBeside() {
        moveFrom = nullptr;
        return copyToTemporaryIn(folder, name, source, how, &copy);
    }
    // One try at the name, never replacing: 0, EEXIST, or an error number.
    int tryName() {
        if (moveFrom) {
            int moved = renameWithoutReplacing(AT_FDCWD, moveFrom, folder.fd, name.c_str());
            // Another file system: a copy beside the name is named instead.
            if (moved != EXDEV) return moved;
            if (int copied = copyBeside(); copied != 0) return copied;
        }
        int named = renameWithoutReplacing(folder.fd, copy.c_str(), folder.fd, name.c_str());
        if (named == 0) copy.clear();
        return named;
    }
    // The copy that got no name goes.
    ~ObjectOnItsWay() {
        if (!copy.empty()) unlinkat(folder.fd, copy.c_str(), 0);
    }
};

}  // namespace

int storeBlockObjectCopy(const BeneathFolder& folder, const std::string& name, int sourceFd, const BeneathStore& how,
                         const std::function<TakenNameJudgement()>& judgeTaken) {
    ObjectOnItsWay object{
        .folder = folder, .name = name, .moveFrom = nullptr, .source = sourceFd, .how = how, .copy = {}};
    if (int copied = object.copyBeside(); copied != 0) return copied;
    return nameBlockObject(
        {.folder = &folder, .name = name.c_str(), .tryName = [&] { return object.tryName(); }, .judgeTaken = judgeTaken});
}

int storeLocalBlockObject(const LocalVault& vault, const LocalObjectJudging& judging, const LocalObjectCopy& copy) {
    BeneathFolder folder;
    std::string name;
    int rc = local_open_folder_of(vault, copy.path, &folder, &name);
    if (rc != 0) return rc;
    FdHolder opened;
    int source = copy.fd;
    bool moving = copy.moveLocalFile && source < 0;
    if (source < 0) {
        if (!copy.localPath) return EINVAL;
        // A file moved in is moved as it is: never a link in its place.
        opened.reset(open(copy.localPath, O_RDONLY | O_CLOEXEC | (moving ? O_NOFOLLOW : 0)));
        if (opened.fd < 0) return errno ? errno : EIO;
        source = opened.fd;
    }
    struct stat st;
    if (fstat(source, &st) != 0) return errno ? errno : EIO;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    LocalObjectJudging judge = judging;
    if (!judge.bytes) judge.fd = source;
    auto judgeTaken = [&] { return judgeTakenLocalName(folder, name.c_str(), judge); };
    BeneathStore how;
    if (!moving) {
        if (lseek(source, 0, SEEK_SET) < 0) return errno ? errno : EIO;
        return storeBlockObjectCopy(folder, name, source, how, judgeTaken);
    }
    if (fchmod(source, how.mode) != 0) return errno ? errno : EIO;
    ObjectOnItsWay object{
        .folder = folder, .name = name, .moveFrom = copy.localPath, .source = source, .how = how, .copy = {}};
    return nameBlockObject(
        {.folder = &folder, .name = name.c_str(), .tryName = [&] { return object.tryName(); }, .judgeTaken = judgeTaken});
}

void setBlockObjectNamingHookForTests(void (*hook)(int folderFd, const char* name)) {
    namingHook.store(hook);
}
