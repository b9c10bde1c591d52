// The encrypted-file format of block files, archived key chains and the
// archived catalogue, optionally zlib-compressed before encryption.
//
// Layout (little-endian): 8 bytes the content size (after compression),
// 2 bytes the compression type (0 stored, else the zlib level), then
// AES-256-CBC of the 14-byte magic "KRELS3AES256v1" and the content,
// zero-padded to whole blocks. The chaining value restarts at zero after
// every block in which a rolling sum over the last 8,196 plain bytes has its
// low 12 bits clear, so equal runs of content tend to encrypt alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct EngineIdentity;
struct EngineSettings;
struct RunState;

constexpr size_t ENCRYPTED_HEADER_SIZE = 10;
constexpr size_t ENCRYPTED_MAGIC_SIZE = 14;
extern const char ENCRYPTED_MAGIC[15];

// Key modes of the format.
enum FileKeyMode {
    FILE_KEY_USER = 0,     // derived from the stored encryption key (block files)
    FILE_KEY_ACCOUNT = 2,  // account key material (archived key chain, catalogue)
};

// The results of the format's functions. 0 is success; a positive code not
// named here is the system error number of the failing call. The file and
// memory functions have negative codes of their own, and a value may carry
// one name per family of functions (-1, -4, -5, -6), as each function's
// comment below says. The values are those the callers print and keep.
enum EncFileResult {
    ENC_OK = 0,
    // The streams and the memory image.
    ENC_NO_BUFFER = 1,        // no working memory for the buffers
    ENC_NO_ROOM = 12,         // too little free space, or no memory (ENOMEM's value)
    ENC_NOT_ENCRYPTED = 22,   // bad magic (wrong key, not an encrypted file) or wrong size (EINVAL's value)
    ENC_STOPPED = -5,         // a decryption stopped by the run's stop
    // File to file, and the memory functions.
    ENC_NO_REQUEST = -1,      // no settings or identity, source or target given
    ENC_SOURCE_UNOPENED = -1,
    ENC_NO_MEMORY = -1,       // decryptFromMemory, writeEncryptedImage: no memory
    ENC_TARGET_UNMADE = -2,   // the source's size cannot be had or the target cannot be created
    ENC_TOO_LITTLE_SPACE = -3,
    ENC_OUTPUT_UNMADE = -3,   // a decryption's folder or output cannot be made
    ENC_NO_TEMPORARY = -4,    // an encryption's temporary file cannot be made
    ENC_UNDECIPHERABLE = -4,  // it does not decrypt (wrong key, not an encrypted file, wrong size)
    ENC_TEMPORARY_UNREAD = -5,  // a decryption's temporary file cannot be reread
    ENC_REREAD_FAILED = -6,   // an encryption's compressed file cannot be reread
    ENC_TARGET_UNWRITTEN = -6,  // a decryption's target cannot be written
    ENC_ENCRYPT_FAILED = -7,
    ENC_NOT_INFLATED = -12,   // the content does not inflate
    ENC_EMPTY_PATH = -1001,   // encryptDecryptTree given an empty path
};

// The records the format's functions read. The settings give the cache
// folder and the free space it keeps (keepfreemb), the engine name and
// portablekey of the key material, and debug, vss and compression for the
// file operations; the identity gives the account and the stored
// encryption key. The run's stop flags end a decryption of a file (the
// encryptions and the memory forms do not read them); a null run never
// stops it.
struct CipherRecords {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    const RunState* run = nullptr;
};

// Streams the input descriptor into the output as an encrypted file.
// 0; 1 no memory; 12 too little free space; else the errno of the failing
// read or write (EIO when the input did not hold the size it had at the
// start). Digests (null: not computed): of the plain stream (magic and
// content) and of all cipher text.
int aes_encrypt_file(const CipherRecords& records, int input, int output, uint8_t plainDigest[32],
                     uint8_t cipherDigest[32], uint16_t compressionType, int keyMode, int progress);

// How one file is encrypted or decrypted. The digests (32 bytes each, may
// be null) receive those of the plain stream and of the cipher text.
// displayName names the file in messages; level is the compression level
// of an encryption (0 none); secondVariant words the messages for the
// second form of the operation.
struct FileCryptOptions {
    uint8_t* plainDigest = nullptr;
    uint8_t* cipherDigest = nullptr;
    int keyMode = FILE_KEY_USER;
    int progress = 0;
    const char* displayName = nullptr;
    int level = 0;
    int secondVariant = 0;
    // The target is a working file, removed once it is copied: a crash
    // leaves nothing that needs it whole, so it is not flushed to disk.
    bool workingFile = false;
};

// Streams an encrypted file into its content (still compressed when the type
// says so; *compressionType, may be null, gets the type). flip picks the
// other form of the user key. 0; 12 too little free space or no memory; 22
// bad magic (wrong key, not an encrypted file) or wrong size; -5 stopped;
// else errno.
int aes_decrypt_file(const CipherRecords& records, int input, int output, const FileCryptOptions& options,
                     uint16_t* compressionType, int flip);

// File to file, compressing first at `level` when that makes the content
// smaller. The target is written under a temporary name and renamed, so a
// failure leaves no partial target. 0, or the negative codes of the format:
// -1 the source cannot be opened; -2 its size cannot be had or the target
// cannot be created; -3 too little free space; -4 no temporary file;
// -6 the compressed file cannot be reread; -7 the encryption failed.
int LocalEncryptFile(const CipherRecords& records, const char* source, const char* target, const FileCryptOptions& options);

// Why this thread's last encryption or decryption of a file (LocalEncryptFile,
// LocalDecryptFile, encryptBufferToFile and the functions built on them)
// failed, as its Error said: the system's error number (ENOSPC for too
// little free space; 0 when no call of the system failed) and the cause in
// words, with the file, or, for a disk without room, the room left. Empty
// when the last one did not fail, or failed before it could say why (no
// request given, no memory).
struct CipherFailure {
    int systemError = 0;
    std::string cause;
};
CipherFailure lastCipherFailure();

// 0; -1 the source cannot be opened; errno when its header cannot be read;
// -3 too little free space or the output cannot be made; -4 decryption
// failed; -5 the temporary file cannot be reread; -6 the target cannot be
// written; -12 the content does not inflate. Nothing is left at the target
// on failure.
int LocalDecryptFile(const CipherRecords& records, const char* source, const char* target,
                     uint8_t cipherDigest[32], uint8_t plainDigest[32], int keyMode, int progress,
                     int secondVariant, const char* displayName);

int encryptFileWithUserKey(const CipherRecords& records, const char* source, const char* target,
                           uint8_t plainDigest[32], uint8_t cipherDigest[32], int progress,
                           const char* displayName, int level, int secondVariant);
int decryptFileWithUserKey(const CipherRecords& records, const char* source, const char* target,
                           uint8_t cipherDigest[32], uint8_t plainDigest[32], int progress,
                           int secondVariant, const char* displayName);
int encryptFileWithAccountKey(const CipherRecords& records, const char* source, const char* target,
                              int level, bool workingFile = false);
int decryptFileWithAccountKey(const CipherRecords& records, const char* source, const char* target);

// Encrypts (or decrypts) a file or a whole folder tree with the user key
// and the `compression` setting. *fileCount counts the files tried,
// *failedCount (may be null) those that failed (a folder that cannot be
// opened counts as one). 0; -1001 for an empty path; a file gives its own
// code; a folder gives TREE_FILES_FAILED when any file in it failed.
constexpr int TREE_FILES_FAILED = 1;
int encryptDecryptTree(const CipherRecords& records, const char* source, const char* target, int decrypt,
                       uint64_t* fileCount, uint64_t* failedCount);

// In memory: the whole encrypted file built from a buffer (compressed with
// libdeflate at `level` when that makes it smaller; a content of 64 KiB or
// more of which not one evenly spread sample shrinks is stored without
// trying). The digests are computed only when asked for (null: not).
// 0, or 1 no memory.
int encryptToMemory(const CipherRecords& records, const void* content, size_t size, int level,
                    int keyMode, std::vector<uint8_t>* file, uint8_t plainDigest[32],
                    uint8_t cipherDigest[32]);
// The content of an encrypted file held in memory, inflated when it was
// compressed (at most `limit` bytes). 0; -1 no memory; -4 it does not
// decrypt (wrong key, not an encrypted file, wrong size); -12 it does not
// inflate.
int decryptFromMemory(const CipherRecords& records, const void* file, size_t size, int keyMode,
                      size_t limit, std::vector<uint8_t>* content);
// Whether an encrypted file held in memory has the length its header
// announces (the header, then the magic and the content padded to whole
// blocks). One that does not was cut or damaged, whatever key it was
// written with; one that does and still does not decrypt was written with
// another key.
bool encryptedImageIsWhole(const void* file, size_t size);
// encryptToMemory written once to the target (temporary name, renamed).
// The codes of LocalEncryptFile.
int encryptBufferToFile(const CipherRecords& records, const void* content, size_t size,
                        const char* target, uint8_t plainDigest[32], uint8_t cipherDigest[32],
                        int keyMode, int level, const char* displayName);
