// SHA-256 of blocks and the 64-bit block identity folded from a digest,
// shared by the rolling-checksum table and the block differencing.
#pragma once

#include <cstddef>
#include <cstdint>

// Digest of one buffer (of any length, 0 included).
void blockSha256(const void* bytes, size_t length, uint8_t digest[32]);

// The identity of a digest: its last eight bytes read as a signed big-endian
// number (the same fold the catalogue uses for every identity).
inline int64_t foldDigest(const uint8_t digest[32]) {
    uint64_t id = 0;
    for (int i = 24; i < 32; i++) id = (id << 8) | digest[i];
    return static_cast<int64_t>(id);
}

// An incremental SHA-256 (the whole-file digest).
struct BlockHasher;
BlockHasher* newBlockHasher();
void blockHasherUpdate(BlockHasher* hasher, const void* bytes, size_t length);
// Writes the digest and frees the hasher.
void blockHasherFinish(BlockHasher* hasher, uint8_t digest[32]);
void freeBlockHasher(BlockHasher* hasher);
