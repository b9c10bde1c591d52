// Stand-in for the text identity of foundation/sha256.h until the hashing
// lands there; same signature and result.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

int64_t hashTextToId(const char* text, uint8_t digest[32]) {
    const char* bytes = text ? text : "";
    unsigned int length = 0;
    EVP_Digest(bytes, strlen(bytes), digest, &length, EVP_sha256(), nullptr);
    uint64_t id = 0;
    for (int i = 24; i < 32; i++) id = (id << 8) | digest[i];
    return (int64_t)id;
}
