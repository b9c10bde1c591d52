// SHA-256 of blocks and the 64-bit block identity folded from a digest,
// shared by the rolling-checksum table and the block differencing: thin
// names over the foundation's SHA-256 (foundation/sha256.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/sha256.h"

// Digest of one buffer (of any length, 0 included).
inline void blockSha256(const void* bytes, size_t length, uint8_t digest[32]) {
    sha256Buffer(bytes, length, digest);
}

// The identity of a digest: its last eight bytes read as a signed big-endian
// number (the same fold the catalogue uses for every identity).
inline int64_t foldDigest(const uint8_t digest[32]) { return digestToId(digest); }

// An incremental SHA-256 (the whole-file digest).
struct BlockHasher {
    Sha256Context sha;
};

inline BlockHasher* newBlockHasher() {
    auto* hasher = new BlockHasher;
    sha256Init(&hasher->sha);
    return hasher;
}

inline void blockHasherUpdate(BlockHasher* hasher, const void* bytes, size_t length) {
    // One update takes fewer than 2^32 bytes.
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        uint32_t part = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
        sha256Update(&hasher->sha, p, part);
        p += part;
        length -= part;
    }
}

inline void freeBlockHasher(BlockHasher* hasher) { delete hasher; }

// Writes the digest and frees the hasher.
inline void blockHasherFinish(BlockHasher* hasher, uint8_t digest[32]) {
    sha256Final(&hasher->sha, digest);
    freeBlockHasher(hasher);
}
