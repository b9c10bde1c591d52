// Stand-in for the text identity of foundation/sha256, which is being built
// beside this code; removed when that lands.
#include <openssl/evp.h>

#include <cstring>

#include "catalogue/scan_int.h"

int64_t hashTextToId(const char* text, uint8_t digest[32]) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char* t = text ? text : "";
    EVP_Digest(t, strlen(t), d, &length, EVP_sha256(), nullptr);
    if (digest) memcpy(digest, d, 32);
    uint64_t id = 0;
    for (unsigned i = 24; i < 32; i++) id = (id << 8) | d[i];
    return (int64_t)id;
}
