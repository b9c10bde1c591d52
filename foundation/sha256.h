// SHA-256 digests and the 64-bit identities folded from them.
//
// Blocks, file versions, paths, folders, sessions and the computer are
// identified by the SHA-256 of their bytes and by the last eight bytes of
// that digest read as a signed big-endian number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_HEX_SIZE = 66;  // 64 hex digits, terminator, one spare

// An incremental hash. Owned by its caller; not shared between threads.
struct Sha256Context {
    EVP_MD_CTX* md = nullptr;
    Sha256Context() = default;
    ~Sha256Context();
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;
};

void sha256Init(Sha256Context* ctx);
// One call takes fewer than 2^32 bytes.
void sha256Update(Sha256Context* ctx, const void* bytes, uint32_t length);
void sha256Final(Sha256Context* ctx, uint8_t digest[32]);

// Digest of one buffer: a block (32-bit length) or any buffer.
void sha256Block(const void* bytes, uint32_t length, uint8_t digest[32]);
void sha256Buffer(const void* bytes, uint64_t length, uint8_t digest[32]);

// Digest of a file's content after its first 8 bytes. 0 (an empty or
// missing file gives the all-zero digest), -1 when the file cannot be
// opened or read, 254 when nothing could be read.
int sha256FileBody(const char* path, uint8_t digest[32]);

// 64 lower-case hex digits and a terminator; `out` holds at least 65 bytes.
void digestToHex(char* out, const uint8_t digest[32]);
std::string digestToHex(const uint8_t digest[32]);

// The identity of a digest: bytes 24 to 31 as a big-endian signed number.
int64_t digestToId(const uint8_t digest[32]);

// Digest of a text's bytes (without terminator) and its identity.
int64_t hashTextToId(const char* text, uint8_t digest[32]);
