// Block objects already stored, judged against an encryption key.
#include "storage/blockobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "storage/local.h"

namespace {

// A block's content is at most a megabyte, its object a little more: a
// file far beyond that is no block object, and is not read into memory.
constexpr size_t OBJECT_READ_LIMIT = 64u << 20;
// Anything that inflates beyond this has deciphered all the same.
constexpr size_t PLAIN_LIMIT = 64u << 20;

void logStoredObjectKept(const char* path) {
    logMessage(path, LOG_ERROR,
               "Block object [%s] in the local vault was not written over: the object stored under that name does "
               "not decipher with the installed encryption key, and this run found no object of the vault that "
               "does, so another key (another installation of this computer, or an earlier key chain) may have "
               "stored it. The file that needs this block is not backed up. If the vault holds that key's "
               "backups, put back the key chain they were made with, or give this installation a vault of its "
               "own.",
               path);
}

void logUndecipheredObjectReplaced(const char* path) {
    logMessage(path, LOG_WARNING,
               "Block object [%s] in the local vault did not decipher with the installed encryption key, which "
               "deciphers the vault's other objects: it was damaged, and is replaced with a sound copy.",
               path);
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
    bool undeciphered = false;
    switch (judgeBlockObject(keys, stored.data(), stored.size(), digest)) {
    case BLOCK_OBJECT_SOUND:
        return KEEP_STORED_OBJECT;
    case BLOCK_OBJECT_UNDECIPHERED:
        if (!place.keyConfirmed) {
            logStoredObjectKept(place.path);
            return STORED_OBJECT_OF_ANOTHER_KEY;
        }
        undeciphered = true;
        break;
    case BLOCK_OBJECT_DAMAGED:
    case BLOCK_OBJECT_CUT:
        break;
    }
    // A damaged object goes only for one that is sound: never for one that
    // is no better.
    if (judgeBlockObject(keys, replacement.data(), replacement.size(), digest) != BLOCK_OBJECT_SOUND)
        return REPLACEMENT_NOT_SOUND;
    if (undeciphered) logUndecipheredObjectReplaced(place.path);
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
