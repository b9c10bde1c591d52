// AES-256-CBC through OpenSSL's EVP interface, the key material built from
// the installation's texts, and the protected fields that hold every stored
// credential.
#include "foundation/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

const char* const DEFAULT_KEY_MATERIAL_FILLER =
    "htMd5XUl105q3hEnCbZ1Q3puSSUgdkXoZnFIkxhsif6klWqZwUiMs52lQRo1GpOsC0fuAO98aUuxzCcHVnEQ7pu9pbXMA8nPN";

namespace {

constexpr size_t AES_KEY_SIZE = 32;
constexpr size_t AES_BLOCK = 16;

std::mutex settingsMutex;
std::string keyFiller = DEFAULT_KEY_MATERIAL_FILLER;
char masterKeyChar = DEFAULT_MASTER_KEY_CHAR;

const EVP_CIPHER* cbcCipher() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return fetched ? static_cast<const EVP_CIPHER*>(fetched) : EVP_aes_256_cbc();
    }();
    return cipher;
}

// A length that is not whole blocks is a fault in the caller, never data.
void requireWholeBlocks(size_t len) {
    if ((len & 15) == 0) return;
    fprintf(stderr, "krels3_aes:%d: %s: Assertion `(len & 15) == 0' failed.\n", __LINE__,
            "aes_cbc");
    abort();
}

void cipherInPlace(const unsigned char* keyMaterial, unsigned char* buffer, size_t length,
                   int encrypt) {
    requireWholeBlocks(length);
    static const unsigned char zeroIv[AES_BLOCK] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) abort();
    EVP_CipherInit_ex(ctx, cbcCipher(), nullptr, keyMaterial, zeroIv, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outLength = 0;
    // EVP takes int lengths; callers pass 512 bytes or whole 4 MiB chunks.
    while (length > 0) {
        int step = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        EVP_CipherUpdate(ctx, buffer, &outLength, buffer, step);
        buffer += step;
        length -= static_cast<size_t>(step);
    }
    EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
}

const std::string& contextText(const EngineSettings* settings, const EngineIdentity* identity, int mode,
                               const char* text, std::string* scratch) {
    static const std::string none;
    const std::string& brand = settings ? settings->brand : none;
    const std::string& account = identity ? identity->account : none;
    scratch->clear();
    if (mode == KEY_ACCOUNT) *scratch = account;
    else if (mode == KEY_ENGINE) *scratch = brand;
    else if (mode == KEY_ENGINE_ACCOUNT) *scratch = brand + account;
    if (mode == KEY_GIVEN_TEXT && text) *scratch = text;
    return *scratch;
}

// Plain text of a field's payload under the key material, byte n set to 0.
void decryptPayload(const unsigned char* keyMaterial, const ProtectedField* field,
                    unsigned char out[512]) {
    memcpy(out, field->data, sizeof field->data);
    aes_decrypt_cbc(keyMaterial, out, sizeof field->data);
    out[field->length] = 0;
}

// Lower-case copy into a zero-filled buffer of fixed size, so the
// comparison below takes the same time whatever the texts hold.
size_t foldInto(unsigned char out[512], const char* text) {
    memset(out, 0, KEY_MATERIAL_SIZE);
    size_t n = 0;
    if (text) {
        for (; text[n] && n < KEY_MATERIAL_SIZE - 1; n++)
            out[n] = static_cast<unsigned char>(tolower(static_cast<unsigned char>(text[n])));
        if (text[n]) n = KEY_MATERIAL_SIZE;  // longer than any stored key
    }
    return n;
}

}  // namespace

void setKeyMaterialFiller(const std::string& filler) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    keyFiller = filler.substr(0, KEY_MATERIAL_SIZE - 1);
}

void setDefaultMasterKeyChar(char c) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    masterKeyChar = c;
}

std::string getKeyMaterialFiller() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return keyFiller;
}

char getDefaultMasterKeyChar() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return masterKeyChar;
}

AesSchedule::~AesSchedule() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
}

void aes_set_key(AesSchedule* schedule, const unsigned char* keyMaterial) {
    static const unsigned char zeroIv[AES_BLOCK] = {};
    if (!schedule->encrypt) schedule->encrypt = EVP_CIPHER_CTX_new();
    if (!schedule->decrypt) schedule->decrypt = EVP_CIPHER_CTX_new();
    if (!schedule->encrypt || !schedule->decrypt) abort();
    EVP_EncryptInit_ex(schedule->encrypt, cbcCipher(), nullptr, keyMaterial, zeroIv);
    EVP_DecryptInit_ex(schedule->decrypt, cbcCipher(), nullptr, keyMaterial, zeroIv);
    EVP_CIPHER_CTX_set_padding(schedule->encrypt, 0);
    EVP_CIPHER_CTX_set_padding(schedule->decrypt, 0);
}

void aes_reset_chain(AesSchedule* schedule) {
    static const unsigned char zeroIv[AES_BLOCK] = {};
    // A null key keeps the schedule and only sets the chaining value.
    EVP_EncryptInit_ex(schedule->encrypt, nullptr, nullptr, nullptr, zeroIv);
    EVP_DecryptInit_ex(schedule->decrypt, nullptr, nullptr, nullptr, zeroIv);
}

void aes_encrypt_cbc(const unsigned char* keyMaterial, unsigned char* buffer, size_t length) {
    cipherInPlace(keyMaterial, buffer, length, 1);
}

void aes_decrypt_cbc(const unsigned char* keyMaterial, unsigned char* buffer, size_t length) {
    cipherInPlace(keyMaterial, buffer, length, 0);
}

namespace {

// The key material over the filler of the text a mode takes.
void keyMaterialOf(const std::string& context, unsigned char out[512]) {
    memset(out, 0, KEY_MATERIAL_SIZE);
    std::string filler = getKeyMaterialFiller();
    memcpy(out, filler.data(), filler.size());
    // The text goes in with its terminator, so that "ab" and "abM" over a
    // filler starting "...M" cannot give the same key.
    size_t n = context.size() < KEY_MATERIAL_SIZE ? context.size() : KEY_MATERIAL_SIZE;
    memcpy(out, context.data(), n);
    if (n < KEY_MATERIAL_SIZE) out[n] = 0;
    out[KEY_MATERIAL_SIZE - 1] = 0;
}

// The key material of mode 1 (KEY_ENGINE), which the protected fields are
// stored under: the settings' brand alone decides it.
void engineKeyMaterial(const EngineSettings* settings, unsigned char out[512]) {
    static const std::string none;
    keyMaterialOf(settings ? settings->brand : none, out);
}

}  // namespace

void buildKeyMaterial(const EngineSettings* settings, const EngineIdentity* identity, unsigned char out[512],
                      int mode, const char* text) {
    std::string scratch;
    keyMaterialOf(contextText(settings, identity, mode, text, &scratch), out);
    OPENSSL_cleanse(scratch.data(), scratch.size());
}

int writeProtectedField(int fd, const unsigned char* keyMaterial, unsigned char* buffer,
                        int encrypt) {
    if (encrypt) {
        size_t n = strnlen(reinterpret_cast<const char*>(buffer), KEY_MATERIAL_SIZE);
        if (n > PROTECTED_TEXT_MAX) {
            logMessage(nullptr, LOG_ERROR,
                       "A protected value may hold at most %zu bytes; this one holds %zu and was "
                       "not stored.",
                       PROTECTED_TEXT_MAX, n);
            return -1;
        }
        // Encrypt a private zero-filled copy: what lies after the text in the
        // caller's buffer never reaches the file.
        unsigned char work[KEY_MATERIAL_SIZE] = {};
        memcpy(work, buffer, n);
        aes_encrypt_cbc(keyMaterial, work, sizeof work);
        buffer[0] = static_cast<unsigned char>(n);
        if (n) memcpy(buffer + 1, work, sizeof work);
        else memset(buffer + 1, 0, sizeof work);
        OPENSSL_cleanse(work, sizeof work);
    }
    return writeFull(fd, buffer, sizeof(ProtectedField)) ? 0 : -1;
}

int setProtectedField(const EngineSettings* ctx, ProtectedField* field, const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > PROTECTED_TEXT_MAX) {
        logMessage(nullptr, LOG_ERROR,
                   "A protected value may hold at most %zu bytes; this one holds %zu and was not "
                   "stored.",
                   PROTECTED_TEXT_MAX, n);
        return -1;
    }
    if (n == 0) {
        field->length = 0;
        memset(field->data, 0, sizeof field->data);
        return 0;
    }
    unsigned char key[KEY_MATERIAL_SIZE];
    unsigned char work[KEY_MATERIAL_SIZE] = {};
    engineKeyMaterial(ctx, key);
    memcpy(work, text, n);
    aes_encrypt_cbc(key, work, sizeof work);
    field->length = static_cast<uint8_t>(n);
    memcpy(field->data, work, sizeof work);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(work, sizeof work);
    return 0;
}

int DecryptProtectedField(const EngineSettings* ctx, const ProtectedField* field, char out[512]) {
    memset(out, 0, KEY_MATERIAL_SIZE);
    if (!field || field->length == 0) return 0;
    unsigned char key[KEY_MATERIAL_SIZE];
    unsigned char work[KEY_MATERIAL_SIZE];
    engineKeyMaterial(ctx, key);
    decryptPayload(key, field, work);
    if (ctx && ctx->portablekey) memset(work + field->length, 0, sizeof work - field->length);
    memcpy(out, work, sizeof work);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(work, sizeof work);
    return 0;
}

std::string DecryptProtectedField(const EngineSettings* ctx, const ProtectedField* field) {
    char plain[KEY_MATERIAL_SIZE];
    DecryptProtectedField(ctx, field, plain);
    // Noise from a field written under other key material may hold no NUL.
    std::string text(plain, strnlen(plain, sizeof plain));
    OPENSSL_cleanse(plain, sizeof plain);
    return text;
}

void getFileEncryptionKey(const EngineSettings* settings, const EngineIdentity* identity, unsigned char out[512],
                          int mode, int flip) {
    if (mode != KEY_ACCOUNT) {
        buildKeyMaterial(settings, identity, out, mode, nullptr);
        return;
    }
    // Stored backups depend on this derivation as it stands: the payload of
    // EKey (encrypted under mode 1) is decrypted under the account's key
    // material, which is what makes the key change with the account.
    unsigned char account[KEY_MATERIAL_SIZE];
    buildKeyMaterial(settings, identity, account, KEY_ACCOUNT, nullptr);
    decryptPayload(account, &identity->EKey, out);
    bool clearTail = (settings->portablekey != 0) != (flip != 0);
    if (clearTail) memset(out + identity->EKey.length, 0, KEY_MATERIAL_SIZE - identity->EKey.length);
    OPENSSL_cleanse(account, sizeof account);
}

int checkMasterKey(const EngineSettings* settings, const EngineIdentity* identity, const char* given) {
    if (!settings || !identity || !given) return 0;
    char stored[KEY_MATERIAL_SIZE];
    if (identity->keypass.length != 0) {
        DecryptProtectedField(settings, &identity->keypass, stored);
    } else {
        memset(stored, 0, sizeof stored);
        std::string fallback = settings->brand + getDefaultMasterKeyChar();
        snprintf(stored, sizeof stored, "%s", fallback.c_str());
        OPENSSL_cleanse(fallback.data(), fallback.size());
    }
    unsigned char a[KEY_MATERIAL_SIZE], b[KEY_MATERIAL_SIZE];
    size_t givenLength = foldInto(a, given);
    size_t storedLength = foldInto(b, stored);
    int differ = CRYPTO_memcmp(a, b, sizeof a);
    int match = (givenLength == storedLength) & (differ == 0);
    OPENSSL_cleanse(stored, sizeof stored);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return match ? 1 : 0;
}
