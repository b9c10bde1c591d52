// Block objects already stored, judged against the installed key.
#include "storage/blockobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "storage/local.h"

namespace {

// A block's content is at most a megabyte, its object a little more: a
// file far beyond that is no block object, and is not read into memory.
constexpr size_t OBJECT_READ_LIMIT = 64u << 20;
// Anything that inflates beyond this has deciphered all the same.
constexpr size_t PLAIN_LIMIT = 64u << 20;

}  // namespace

int judgeBlockObject(const CipherRecords& keys, const void* object, size_t size, const uint8_t digest[32]) {
    if (!encryptedImageIsWhole(object, size)) return BLOCK_OBJECT_CUT;
    std::vector<uint8_t> plain;
    int rc = decryptFromMemory(keys, object, size, FILE_KEY_USER, PLAIN_LIMIT, &plain);
    if (rc == ENC_UNDECIPHERABLE) return BLOCK_OBJECT_OF_ANOTHER_KEY;
    if (rc != ENC_OK) return BLOCK_OBJECT_DAMAGED;
    uint8_t found[SHA256_DIGEST_SIZE];
    sha256Buffer(plain.data(), plain.size(), found);
    return memcmp(found, digest, SHA256_DIGEST_SIZE) == 0 ? BLOCK_OBJECT_SOUND : BLOCK_OBJECT_DAMAGED;
}

int decideOverStoredObject(const CipherRecords& keys, const std::vector<uint8_t>& stored,
                           const std::vector<uint8_t>& replacement, const uint8_t digest[32]) {
    switch (judgeBlockObject(keys, stored.data(), stored.size(), digest)) {
    case BLOCK_OBJECT_SOUND:
        return KEEP_STORED_OBJECT;
    case BLOCK_OBJECT_OF_ANOTHER_KEY:
        return STORED_OBJECT_OF_ANOTHER_KEY;
    default:
        break;
    }
    // A damaged object goes only for one that is sound: never for one that
    // is no better.
    bool sound = judgeBlockObject(keys, replacement.data(), replacement.size(), digest) == BLOCK_OBJECT_SOUND;
    return sound ? REPLACE_STORED_OBJECT : REPLACEMENT_NOT_SOUND;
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

int decideOverLocalObject(const CipherRecords& keys, const LocalVault& vault, const char* objectPath,
                          const char* replacementPath) {
    LocalHeldFile held;
    int rc = local_hold_file(vault, objectPath, &held);
    if (rc == ENOENT) return NO_STORED_OBJECT;
    std::string name = objectPath;
    std::string digest = hexDecode(name.substr(name.rfind('/') + 1));
    std::vector<uint8_t> stored, replacement;
    FdHolder source{open(replacementPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (rc != 0 || digest.size() != SHA256_DIGEST_SIZE || !readBlockObjectFile(held.fd, &stored) ||
        !readBlockObjectFile(source.fd, &replacement))
        return REPLACEMENT_NOT_SOUND;
    int decided = decideOverStoredObject(keys, stored, replacement, (const uint8_t*)digest.data());
    if (decided == STORED_OBJECT_OF_ANOTHER_KEY) logStoredObjectKept(objectPath);
    return decided;
}

void logStoredObjectKept(const char* path) {
    logMessage(path, LOG_ERROR,
               "Block object [%s] in the local vault was not written over: the object stored under that name does "
               "not decipher with the installed encryption key, so another key (another installation of this "
               "computer, or an earlier key chain) stored it. The vault holds that key's backups; the file that "
               "needs this block is not backed up. Put back the key chain those backups were made with, or give "
               "this installation a vault of its own.",
               path);
}
