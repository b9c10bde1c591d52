// SHA-256 through OpenSSL's EVP interface. The digests are those of
// FIPS 180-4; only the implementation is the library's.
#include "foundation/sha256.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/platform.h"

namespace {

// 4u << 20 is 4194304 bytes, so a 10 MiB body is hashed in three reads.
constexpr size_t FILE_CHUNK = 4u << 20;
constexpr size_t SKIPPED_HEADER = 8;

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on
// every init, which shows when millions of blocks are hashed.
const EVP_MD* sha256Method() {
    // The static's initializer runs once even when several threads arrive together. The fetched
    // method is kept for the life of the process, and EVP_sha256() stands in when the fetch gives
    // null.
    static const EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
    }();
    return md;
}

// One reusable context per thread for the one-call forms.
EVP_MD_CTX* threadContext() {
    // The destructor frees the context when its thread ends. Since the one-call forms and
    // sha256FileBody share it, none of them may run on a thread while another is between its init
    // and its final there.
    struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

// A zero length skips the update, so `bytes` may then be null; the result is the digest of empty
// input, not zeros.
void digestWith(EVP_MD_CTX* md, const void* bytes, uint64_t length, uint8_t digest[32]) {
    unsigned int size = 0;
    EVP_DigestInit_ex(md, sha256Method(), nullptr);
    if (length) EVP_DigestUpdate(md, bytes, length);
    EVP_DigestFinal_ex(md, digest, &size);
}

}  // namespace

Sha256Context::~Sha256Context() {
    EVP_MD_CTX_free(md);
}

// The EVP context is allocated on first use and reused afterwards, so one Sha256Context can hash
// many inputs in turn. Init must come before the first update and again after each final.
void sha256Init(Sha256Context* ctx) {
    if (!ctx->md) ctx->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx->md, sha256Method(), nullptr);
}

void sha256Update(Sha256Context* ctx, const void* bytes, uint32_t length) {
    if (length) EVP_DigestUpdate(ctx->md, bytes, length);
}

void sha256Final(Sha256Context* ctx, uint8_t digest[32]) {
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx->md, digest, &size);
}

void sha256Block(const void* bytes, uint32_t length, uint8_t digest[32]) {
    digestWith(threadContext(), bytes, length, digest);
}

void sha256Buffer(const void* bytes, uint64_t length, uint8_t digest[32]) {
    digestWith(threadContext(), bytes, length, digest);
}

int sha256FileBody(const char* path, uint8_t digest[32]) {
    memset(digest, 0, SHA256_DIGEST_SIZE);
    struct stat st;
    // The digest was zeroed above, so this early return leaves it all zero.
    if (!path || lstat(path, &st) != 0 || st.st_size == 0) return 0;

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    FdHolder holder(fd);
    // Wait for a writer that holds the file exclusively.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }

    std::vector<uint8_t> buffer(FILE_CHUNK);
    // These bytes are read only to move the file position and never reach the hash. A 5-byte file
    // passes here with got = 5, the loop then reads 0, and the result is the digest of empty
    // input.
    ssize_t got = readFull(fd, buffer.data(), SKIPPED_HEADER);
    if (got < 0) return -1;
    // The file had a size at the lstat but gave no bytes now, for instance because it was
    // truncated in between.
    if (got == 0) return 254;

    EVP_MD_CTX* md = threadContext();
    EVP_DigestInit_ex(md, sha256Method(), nullptr);
    for (;;) {
        got = readFull(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A read error part-way must not pass for the file's digest.
            memset(digest, 0, SHA256_DIGEST_SIZE);
            return -1;
        }
        if (got == 0) break;
        EVP_DigestUpdate(md, buffer.data(), static_cast<size_t>(got));
        // A short chunk is taken as the end of the file, which saves one more read.
        if (static_cast<size_t>(got) < buffer.size()) break;
    }
    unsigned int size = 0;
    EVP_DigestFinal_ex(md, digest, &size);
    return 0;
}

void digestToHex(char* out, const uint8_t digest[32]) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
        // The high half of the byte comes first: 0xAF gives 'a', then 'f'.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[64] = '\0';
}

std::string digestToHex(const uint8_t digest[32]) {
    char text[SHA256_HEX_SIZE];
    digestToHex(text, digest);
    return text;
}

int64_t digestToId(const uint8_t digest[32]) {
    uint64_t id = 0;
    // Each step shifts the older bytes up by 8 bits, so the first 24 fall out of the 64-bit value.
    // A digest ending in six zero bytes, 01 and 02 gives 258; one ending in eight FF bytes gives
    // -1. The sum is unsigned because overflow of a signed value would be undefined.
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++) id = (id << 8) + digest[i];
    return static_cast<int64_t>(id);
}

int64_t hashTextToId(const char* text, uint8_t digest[32]) {
    // A null text is hashed as an empty one, so both get the same identity.
    const char* bytes = text ? text : "";
    sha256Buffer(bytes, strlen(bytes), digest);
    return digestToId(digest);
}
