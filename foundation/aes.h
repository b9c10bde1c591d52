// AES-256-CBC, key material and protected fields.
//
// Every stored credential is a ProtectedField: a length byte and 512 bytes
// of AES-256-CBC (zero chaining value) under the key material of mode 1.
// Key material is a 512-byte buffer built from a context text laid over a
// fixed filler; the AES key is its first 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
struct EngineIdentity;
struct EngineSettings;
struct ProtectedField;

constexpr size_t KEY_MATERIAL_SIZE = 512;
constexpr size_t PROTECTED_TEXT_MAX = 255;  // what the length byte can say

// Key-material modes.
enum KeyMaterialMode {
    KEY_ACCOUNT = 0,        // the account
    KEY_ENGINE = 1,         // the engine name (protected fields)
    KEY_ENGINE_ACCOUNT = 2, // the engine name followed by the account
    KEY_GIVEN_TEXT = 3,     // a text the caller gives
};

// Installation settings: the 97-character filler under the context text,
// and the character that follows the engine name in the default master key.
// The settings load sets them; every key-material build reads them.
extern const char* const DEFAULT_KEY_MATERIAL_FILLER;
constexpr char DEFAULT_MASTER_KEY_CHAR = '#';
void setKeyMaterialFiller(const std::string& filler);
void setDefaultMasterKeyChar(char c);
std::string getKeyMaterialFiller();
char getDefaultMasterKeyChar();

// An AES-256 key schedule: cipher contexts for one key, built once per
// stream. Building it also clears the chaining value.
struct AesSchedule {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    AesSchedule() = default;
    ~AesSchedule();
    AesSchedule(const AesSchedule&) = delete;
    AesSchedule& operator=(const AesSchedule&) = delete;
};
// Builds the schedule from the first 32 bytes of the key material.
void aes_set_key(AesSchedule* schedule, const unsigned char* keyMaterial);
// Restarts the chaining value of both directions at the all-zero block.
void aes_reset_chain(AesSchedule* schedule);

// Encrypt or decrypt in place, CBC with a zero chaining value. The length
// must be a multiple of 16; anything else stops the program.
void aes_encrypt_cbc(const unsigned char* keyMaterial, unsigned char* buffer, size_t length);
void aes_decrypt_cbc(const unsigned char* keyMaterial, unsigned char* buffer, size_t length);

// Key material of a mode: the settings give the engine name, the identity
// the account (either may be null: no text); `text` serves mode 3.
void buildKeyMaterial(const EngineSettings* settings, const EngineIdentity* identity, unsigned char out[512],
                      int mode, const char* text);

// Writes a 513-byte protected field to the descriptor: 0, or -1 when it was
// not written whole or the text is refused. With `encrypt` the buffer
// (at least 513 bytes) holds a plain text and is turned into the protected
// field in place first; a text longer than 255 bytes is refused.
int writeProtectedField(int fd, const unsigned char* keyMaterial, unsigned char* buffer, int encrypt);

// Stores a text in a protected field: 0, or -1 when the text is longer
// than 255 bytes (the field is then left as it was). Only the settings
// decide the key material (the brand).
int setProtectedField(const EngineSettings* ctx, ProtectedField* field, const char* text);

// The plain text of a field, NUL-terminated (all zeros for an empty field).
// Returns 0. Callers clear the buffer after use.
// Only the settings decide it (the brand, and portablekey for the bytes
// after the text).
int DecryptProtectedField(const EngineSettings* ctx, const ProtectedField* field, char out[512]);
std::string DecryptProtectedField(const EngineSettings* ctx, const ProtectedField* field);

// The key of the encrypted-file format for a key mode: mode 0 derives it
// from the stored encryption key under the account, other modes are the
// key material of that mode. `flip` selects the other of the two key forms.
// The settings give the engine name and portablekey, the identity the
// account and the stored key.
void getFileEncryptionKey(const EngineSettings* settings, const EngineIdentity* identity, unsigned char out[512],
                          int mode, int flip);

// 1 when the given key is the master key of the identity (letter case
// ignored), else 0; the settings give the key material and the default.
int checkMasterKey(const EngineSettings* settings, const EngineIdentity* identity, const char* given);
