// Block objects already stored, judged against an encryption key.
#include "storage/blockobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/beneath.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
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

// An object that stood there; unlinking the name it left, or renaming onto
// a name that exists, never happens: the kept name is new, or the move
// fails.
int moveWithoutReplacing(int folderFd, const char* from, const char* to) {
    if (renameat2(folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno ? errno : EIO;
    // A file system that cannot refuse a rename over a name: a second link,
    // then the first one goes.
    if (linkat(folderFd, from, folderFd, to, 0) != 0) return errno ? errno : EIO;
    return unlinkat(folderFd, from, 0) == 0 ? 0 : (errno ? errno : EIO);
}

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

StoredObjectDecision decideOverLocalObject(const CipherRecords& keys, const LocalVault& vault,
                                           const StoredObjectPlace& place, const char* replacementPath) {
    LocalHeldFile held;
    int rc = local_hold_file(vault, place.path, &held);
    if (rc == ENOENT) return NO_STORED_OBJECT;
    std::string name = place.path;
    std::string digest = hexDecode(name.substr(name.rfind('/') + 1));
    std::vector<uint8_t> stored, replacement;
    FdHolder source{open(replacementPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (rc != 0 || digest.size() != SHA256_DIGEST_SIZE || !readBlockObjectFile(held.fd, &stored) ||
        !readBlockObjectFile(source.fd, &replacement))
        return REPLACEMENT_NOT_SOUND;
    return decideOverStoredObject(keys, stored, replacement, (const uint8_t*)digest.data(), place);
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
    outcome.error = outcome.name.empty() ? EAGAIN : moveWithoutReplacing(folderFd, hex.c_str(), outcome.name.c_str());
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

int keepAsideBeforeReplacingAt(const LocalVault& vault, const RunState* run, const char* path) {
    BeneathFolder folder;
    std::string leaf;
    int rc = local_open_folder_of(vault, path, &folder, &leaf);
    if (rc != 0) return rc;
    return keepAsideBeforeReplacing(run, folder.fd, leaf, path);
}
