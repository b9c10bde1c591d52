// The encrypted-file reader, with inflate, in memory and from a file.
//
// Random bytes almost never decrypt to the format's magic, so most inputs
// are first made into a real encrypted file: the first byte chooses how.
//   bit 0  encrypt the rest (else the rest is taken as the file itself)
//   bit 1  the user key (else the account key)
//   bit 2  take the header's content size from the input's next 8 bytes
//          (else the true size stays)
//   bit 3  read it from a file (else from memory)
// When encrypting, the next 2 bytes are the compression type written into
// the header (0: stored, else the content is read as a zlib stream), and
// the rest is the content.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t CONTENT_LIMIT = 64u << 20;

EngineContext& fuzzContext() {
    static EngineContext* ctx = [] {
        auto* c = new EngineContext;
        c->account = "fuzz-account";
        c->brand = "krels3";
        c->keepfreemb = 0;
        c->cache = fuzzsupport::scratchFolder();
        setProtectedField(c, &c->EKey, "fuzz-encryption-key");
        return c;
    }();
    return *ctx;
}

// The content encrypted, stored, as a whole file; the header (which is not
// encrypted) then gets the type given, so that a nonzero type makes the
// reader inflate the content.
std::vector<uint8_t> encrypted(const EngineContext& ctx, const uint8_t* content, size_t size, uint16_t type,
                               int keyMode) {
    std::vector<uint8_t> file;
    if (encryptToMemory({.settings = &ctx, .identity = &ctx}, content, size, 0, keyMode, &file, nullptr, nullptr) != 0) abort();
    file[8] = static_cast<uint8_t>(type & 0xff);
    file[9] = static_cast<uint8_t>(type >> 8);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const EngineContext& ctx = fuzzContext();
    uint8_t how = data[0];
    data++, size--;
    int keyMode = (how & 2) ? FILE_KEY_USER : FILE_KEY_ACCOUNT;
    uint8_t sizeField[8];
    bool sizeGiven = (how & 4) && size >= 8;
    if (sizeGiven) {
        memcpy(sizeField, data, 8);
        data += 8, size -= 8;
    }

    std::vector<uint8_t> file;
    if (how & 1) {
        if (size < 2) return 0;
        uint16_t type = static_cast<uint16_t>(data[0] | (data[1] << 8));
        file = encrypted(ctx, data + 2, size - 2, type, keyMode);
    } else {
        file.assign(data, data + size);
    }
    if (sizeGiven && file.size() >= 8) memcpy(file.data(), sizeField, 8);

    if (!(how & 8)) {
        std::vector<uint8_t> content;
        decryptFromMemory({.settings = &ctx, .identity = &ctx}, file.data(), file.size(), keyMode, CONTENT_LIMIT, &content);
        return 0;
    }
    std::string source = fuzzsupport::inputFile(file.data(), file.size(), "input.enc");
    std::string target = fuzzsupport::scratchPath("plain");
    LocalDecryptFile({.settings = &ctx, .identity = &ctx, .run = &ctx}, source.c_str(), target.c_str(), nullptr, nullptr, keyMode, 0, 0, "fuzz");
    unlink(target.c_str());
    return 0;
}
