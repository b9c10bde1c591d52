// Pieces of the vault databases shared inside catalogue/.
#pragma once

#include <cstdint>

// The digest as the four signed words stored in i1..i4: bytes 0-7, 8-15,
// 16-23 and 24-31, each read little-endian.
int64_t digestWord(const uint8_t* digest, int word);
void putDigestWord(uint8_t* digest, int word, int64_t value);
