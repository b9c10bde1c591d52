// SHA-256 through OpenSSL's EVP interface, with the digest fetched once per
// process (an implicit fetch per call costs more than hashing a small file).
#include "backup/blockhash_int.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

const EVP_MD* sha256Method() {
    static const EVP_MD* method = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md ? md : EVP_sha256();
    }();
    return method;
}

}  // namespace

struct BlockHasher {
    EVP_MD_CTX* md = nullptr;
};

void blockSha256(const void* bytes, size_t length, uint8_t digest[32]) {
    unsigned int size = 32;
    if (EVP_Digest(length ? bytes : "", length, digest, &size, sha256Method(), nullptr) != 1) {
        // Only a broken OpenSSL set-up gets here; a digest we cannot trust
        // must not be taken for a block's identity.
        abort();
    }
}

BlockHasher* newBlockHasher() {
    auto* hasher = new BlockHasher;
    hasher->md = EVP_MD_CTX_new();
    if (!hasher->md || EVP_DigestInit_ex(hasher->md, sha256Method(), nullptr) != 1) abort();
    return hasher;
}

void blockHasherUpdate(BlockHasher* hasher, const void* bytes, size_t length) {
    if (length && EVP_DigestUpdate(hasher->md, bytes, length) != 1) abort();
}

void blockHasherFinish(BlockHasher* hasher, uint8_t digest[32]) {
    unsigned int size = 32;
    if (EVP_DigestFinal_ex(hasher->md, digest, &size) != 1) abort();
    freeBlockHasher(hasher);
}

void freeBlockHasher(BlockHasher* hasher) {
    if (!hasher) return;
    EVP_MD_CTX_free(hasher->md);
    delete hasher;
}
