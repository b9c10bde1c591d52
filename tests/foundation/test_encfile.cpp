/*
 * Checks the encrypted file format against a slow second implementation and through round trips
 * between the descriptor, file, memory and tree forms of the library. Content gets a 14-byte magic
 * in front, is padded to whole blocks and encrypted in a chain that restarts where the content
 * itself says so, behind a plain 10-byte header with size and type. The calls take their keys from
 * one context shared by pointer, so a test changes the key by changing that context between two
 * calls. Wrong keys, cut input and data that does not inflate must give an error code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr size_t MiB = 1u << 20;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Random data broken by zero runs and text, so the chain restarts often and
// compression has something to find.
std::string mixedContent(size_t n, unsigned seed) {
    std::string s = randomBytes(n, seed);
    // A run of 9000 zeros is longer than the 8196-byte window, so the window's sum reaches 0 and
    // stays there for about the last 804 bytes, and each block in that stretch restarts the chain.
    // Content of 10000 bytes or less gets no run at all.
    for (size_t at = 1000; at + 9000 < n; at += 70000) memset(&s[at], 0, 9000);
    for (size_t at = 40000; at + 3000 < n; at += 150000)
        for (size_t i = 0; i < 3000; i++) s[at + i] = "the same words again "[i % 21];
    return s;
}

// The format as defined, block by block: the reference the stream code must
// match byte for byte.
std::string referenceEncrypt(const EngineContext* ctx, const std::string& content, uint16_t type,
                             size_t* resets) {
    unsigned char key[512];
    getFileEncryptionKey(ctx, ctx, key, 0, 0);
    std::string plain = std::string(ENCRYPTED_MAGIC, 14) + content;
    // The magic is encrypted and padded together with the content: 2 bytes of content make 16 and
    // fill one block, 3 make 17 and need two. Empty content still makes one block.
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    std::string out(10, '\0');
    uint64_t size = content.size();
    // Size first, then type, lowest byte first: 300 is 0x12c, so byte 0 holds 0x2c and byte 1
    // holds 1. This is the content size without magic or padding, so a reader can tell where the
    // padding starts.
    for (int i = 0; i < 8; i++) out[i] = static_cast<char>(size >> (8 * i));
    out[8] = static_cast<char>(type);
    out[9] = static_cast<char>(type >> 8);
    std::vector<uint8_t> window(8196, 0);
    size_t pos = 0;
    uint64_t sum = 0;
    unsigned char chain[16] = {};
    for (size_t off = 0; off < plain.size(); off += 16) {
        bool marked = false;
        unsigned char block[16];
        for (int i = 0; i < 16; i++) {
            uint8_t b = static_cast<uint8_t>(plain[off + i]);
            // Keeps the sum of the last 8196 plaintext bytes, magic and padding included. The byte
            // that leaves the window is already part of the sum, so the subtraction cannot wrap
            // below zero; it has to come before the next line overwrites that byte.
            sum = sum - window[pos] + b;
            window[pos] = b;
            pos = (pos + 1) % 8196;
            // One hit anywhere in the 16 bytes marks the block, even if later bytes move the sum
            // off a multiple of 4096 again.
            if ((sum & 0xfff) == 0) marked = true;
            block[i] = b ^ chain[i];
        }
        aes_encrypt_cbc(key, block, 16);  // one block, zero chaining value: plain AES
        out.append(reinterpret_cast<char*>(block), 16);
        if (marked) ++*resets;
        // The marked block itself is still chained to the one before; only the next one starts
        // from zeros. The mark depends on plaintext alone, so a reader can work it out again after
        // decrypting each block.
        if (marked) memset(chain, 0, 16);
        else memcpy(chain, block, 16);
    }
    return out;
}

std::string lastLogLines;

class EncFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.brand = "krels3";
        ctx.account = "acme";
        ctx.cache = dir.file("cache");
        mkdir(ctx.cache.c_str(), 0700);
        // The field is locked with material made from the brand, so the brand has to be set first.
        // The account can change afterwards without making the field unreadable.
        ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "a-stored-encryption-key"), 0);
        resetLogger();
        logPath = dir.file("run.html");
        setLogPath(logPath);
    }
    void TearDown() override { resetLogger(); }

    std::string log() { return readFile(logPath); }

    // type is only written into the header; the bytes are encrypted as they come. That lets a test
    // label content as compressed when it is not.
    int encryptFd(const std::string& source, const std::string& target, uint16_t type = 0) {
        int in = open(source.c_str(), O_RDONLY);
        int out = open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        int r = aes_encrypt_file(records, in, out, nullptr, nullptr, type, 0, 0);
        close(in);
        close(out);
        return r;
    }
    // flip picks one of the two key forms and the other is not tried, unlike in the file-level
    // calls. The target is truncated and written directly, so a failure can leave partial content
    // in it.
    int decryptFd(const std::string& source, const std::string& target, int flip, uint16_t* type = nullptr) {
        int in = open(source.c_str(), O_RDONLY);
        int out = open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        int r = aes_decrypt_file(records, in, out, {.displayName = "shown"}, type, flip);
        close(in);
        close(out);
        return r;
    }

    TempDir dir;
    EngineContext ctx;
    // Points to ctx instead of copying it, so a change to the account, brand or portablekey in the
    // middle of a test counts from the next call on.
    const CipherRecords records{.settings = &ctx, .identity = &ctx, .run = &ctx};
    std::string logPath;
};

TEST_F(EncFileTest, StreamMatchesTheFormatByteForByte) {
    // Over one chunk, so the window and the chain carry across chunks.
    std::string content = mixedContent(4 * MiB + 70000, 1);
    writeFile(dir.file("plain"), content);
    uint8_t plainDigest[32], cipherDigest[32];
    int in = open(dir.file("plain").c_str(), O_RDONLY);
    int out = open(dir.file("enc").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(aes_encrypt_file(records, in, out, plainDigest, cipherDigest, 0, 0, 0), 0);
    close(in);
    close(out);

    std::string file = readFile(dir.file("enc"));
    size_t resets = 0;
    std::string reference = referenceEncrypt(&ctx, content, 0, &resets);
    EXPECT_GT(resets, 1000u);  // the content does restart the chain
    ASSERT_EQ(file.size(), reference.size());
    EXPECT_TRUE(file == reference);

    uint8_t d[32];
    // The plain digest covers the magic and the content but not the padding; the cipher digest
    // covers everything after the 10-byte header, padding included.
    std::string stream = std::string(ENCRYPTED_MAGIC, 14) + content;
    sha256Buffer(stream.data(), stream.size(), d);
    EXPECT_EQ(digestToHex(plainDigest), digestToHex(d));
    sha256Buffer(file.data() + 10, file.size() - 10, d);
    EXPECT_EQ(digestToHex(cipherDigest), digestToHex(d));

    // The in-memory form writes the same file.
    std::vector<uint8_t> image;
    ASSERT_EQ(encryptToMemory(records, content.data(), content.size(), 0, 0, &image, nullptr, nullptr), 0);
    EXPECT_TRUE(std::string(image.begin(), image.end()) == reference);

    // Starts at a value the file does not hold, so a 0 afterwards must have come from the header.
    uint16_t type = 9;
    ASSERT_EQ(decryptFd(dir.file("enc"), dir.file("back"), 0, &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(readFile(dir.file("back")) == content);
}

TEST_F(EncFileTest, SizesAtTheEdges) {
    struct Case {
        size_t size;
        size_t fileSize;
    };
    // The file size is 10 for the header plus the content and 14 magic bytes rounded up to a
    // multiple of 16: size 0 gives 14, then 16, then 26. At 4 MiB - 13 a single byte spills over
    // and costs a whole block.
    const Case cases[] = {
        {0, 26},                    // the magic alone, padded
        {2, 26},
        {4 * MiB - 14, 10 + 4 * MiB},  // exactly one chunk, no padding
        {4 * MiB - 13, 10 + 4 * MiB + 16},
    };
    for (const Case& c : cases) {
        std::string content = randomBytes(c.size, 2);
        writeFile(dir.file("plain"), content);
        ASSERT_EQ(
            LocalEncryptFile(records, dir.file("plain").c_str(), dir.file("sub/enc").c_str(), {.displayName = "label"}),
            0);
        EXPECT_EQ(std::filesystem::file_size(dir.file("sub/enc")), c.fileSize) << c.size;
        ASSERT_EQ(LocalDecryptFile(records, dir.file("sub/enc").c_str(), dir.file("out/back").c_str(), nullptr, nullptr, 0, 0, 0, "label"), 0);
        EXPECT_TRUE(readFile(dir.file("out/back")) == content) << c.size;
        struct stat st;
        stat(dir.file("out/back").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "decrypted content is the owner's only";
    }
}

TEST_F(EncFileTest, CompressionOnlyWhenItHelps) {
    struct Case {
        std::string content;
        int level;
        uint16_t type;
    };
    // The type in the header is the level when compression was used and 0 when the content was
    // stored as it is, which tells the reader whether to inflate.
    const Case cases[] = {
        {std::string(300, 'a'), 6, 6},  // 300 bytes that shrink: stored compressed
        {std::string(200, 'a'), 6, 0},  // 256 bytes or less: never compressed
        {randomBytes(5000, 3), 6, 0},   // does not shrink
        {std::string(300, 'a'), 0, 0},  // level 0
        {mixedContent(9 * MiB, 4), 3, 3},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("plain"), c.content);
        ASSERT_EQ(LocalEncryptFile(records, dir.file("plain").c_str(), dir.file("enc").c_str(), {.level = c.level}), 0);
        std::string file = readFile(dir.file("enc"));
        ASSERT_GE(file.size(), 26u);
        EXPECT_EQ(file[8] | (file[9] << 8), c.type) << c.content.size();
        if (c.type) {
            EXPECT_LT(file.size(), c.content.size());
        }
        ASSERT_EQ(LocalDecryptFile(records, dir.file("enc").c_str(), dir.file("back").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), 0);
        EXPECT_TRUE(readFile(dir.file("back")) == c.content) << c.content.size();
        EXPECT_EQ(std::filesystem::status(dir.file("back")).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << "inflated content is the owner's only";
    }
    // No temporary file is left in the cache.
    EXPECT_TRUE(std::filesystem::is_empty(ctx.cache));
}

// A block below 64 KiB is judged by its bytes before it is deflated: what
// cannot shrink is stored as it is, and everything deflate could shrink,
// by its uneven bytes or by its repeats, is still compressed at the level
// asked for. Each comes back whole.
TEST_F(EncFileTest, TheMemoryFormStoresWhatCannotShrinkAndCompressesTheRest) {
    std::string text;
    while (text.size() < 3000) text += "words of a line of text, line " + std::to_string(text.size()) + "\n";
    std::string cycle;
    for (int i = 0; i < 4096; i++) cycle += static_cast<char>(i % 256);  // every value as often, all repeats
    std::string sixtyFour = randomBytes(4000, 6);
    // Leaves 64 values, 6 bits of information in each 8-bit byte, so about a quarter can be saved
    // by coding alone, without repeats.
    for (auto& c : sixtyFour) c = static_cast<char>(static_cast<uint8_t>(c) % 64);  // uneven, few repeats
    struct Case {
        const char* what;
        std::string content;
        uint16_t type;
    };
    // The two calls with seed 4 return the same 2048 bytes. Neither half would shrink alone, but
    // deflate looks back up to 32 KiB and finds the first half when it reaches the second.
    const Case cases[] = {
        {"random, 2 KiB", randomBytes(2048, 1), 0},
        {"random, 40 KiB", randomBytes(40000, 2), 0},
        {"random, below the judged size", randomBytes(1000, 3), 0},
        {"text", text.substr(0, 3000), 7},
        {"even bytes that repeat", cycle, 7},
        {"random half twice", randomBytes(2048, 4) + randomBytes(2048, 4), 7},
        {"sixty-four values", sixtyFour, 7},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file;
        ASSERT_EQ(encryptToMemory(records, c.content.data(), c.content.size(), 7, FILE_KEY_USER, &file, nullptr, nullptr), 0);
        EXPECT_EQ(file[8] | (file[9] << 8), c.type) << c.what;
        if (c.type) {
            EXPECT_LT(file.size(), c.content.size()) << c.what;
        }
        std::vector<uint8_t> back;
        ASSERT_EQ(decryptFromMemory(records, file.data(), file.size(), FILE_KEY_USER, MiB, &back), 0) << c.what;
        EXPECT_TRUE(std::string(back.begin(), back.end()) == c.content) << c.what;
    }
}

TEST_F(EncFileTest, FileCutBy16BytesFails) {
    std::string content = randomBytes(100000, 5);
    writeFile(dir.file("plain"), content);
    ASSERT_EQ(encryptFd(dir.file("plain"), dir.file("enc")), 0);
    std::string file = readFile(dir.file("enc"));
    // 100000 bytes plus 14 make 100014, padded to 100016, and the header brings the file to
    // 100026; the cut leaves 100010. The log counts without padding, so it expects 100000 + 14 +
    // 10 = 100024. Of the 100000 cipher bytes left, 14 are magic, hence the 99986 written.
    writeFile(dir.file("cut"), file.substr(0, file.size() - 16));

    EXPECT_EQ(decryptFd(dir.file("cut"), dir.file("back"), 0), 22);
    std::string text = log();
    EXPECT_NE(text.find("AES256 decryption error, expecting 100024+ bytes but file contains " + std::to_string(file.size() - 16) + " bytes.  Will try to recover file regardless."), std::string::npos);
    EXPECT_NE(text.find("Truncated or corrupted input data! Decrypted resultant file size is not correct (orig size=100000, size written=99986), type 0"), std::string::npos);

    // The file-level call leaves no partial target, and keeps an old one.
    writeFile(dir.file("target"), "old content");
    EXPECT_EQ(LocalDecryptFile(records, dir.file("cut").c_str(), dir.file("target").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), -4);
    EXPECT_EQ(readFile(dir.file("target")), "old content");
    EXPECT_EQ(LocalDecryptFile(records, dir.file("cut").c_str(), dir.file("none").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), -4);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(EncFileTest, AnotherAccountsKeyFails) {
    writeFile(dir.file("plain"), randomBytes(3000, 6));
    ASSERT_EQ(encryptFileWithUserKey(records, dir.file("plain").c_str(), dir.file("enc").c_str(), nullptr, nullptr, 0, "blk", 5, 0), 0);
    // Decryption must fail in both key forms, so the error comes from the account and not from the
    // choice of form. With the old account back, the same file decrypts.
    ctx.account = "someone-else";
    EXPECT_EQ(decryptFd(dir.file("enc"), dir.file("back"), 0), 22);
    EXPECT_EQ(decryptFd(dir.file("enc"), dir.file("back"), 1), 22);
    EXPECT_EQ(decryptFileWithUserKey(records, dir.file("enc").c_str(), dir.file("back2").c_str(), nullptr, nullptr, 0, 0, "blk"), -4);
    EXPECT_FALSE(std::filesystem::exists(dir.file("back2")));
    ctx.account = "acme";
    EXPECT_EQ(decryptFileWithUserKey(records, dir.file("enc").c_str(), dir.file("back2").c_str(), nullptr, nullptr, 0, 0, "blk"), 0);

    // Account key files: the engine name and the account make the key.
    ASSERT_EQ(encryptFileWithAccountKey(records, dir.file("plain").c_str(), dir.file("rkey").c_str(), 5), 0);
    EXPECT_EQ(decryptFileWithAccountKey(records, dir.file("rkey").c_str(), dir.file("key").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("key")), readFile(dir.file("plain")));
    ctx.brand = "other";
    EXPECT_EQ(decryptFileWithAccountKey(records, dir.file("rkey").c_str(), dir.file("key2").c_str()), -4);
}

TEST_F(EncFileTest, TheOtherKeyFormIsTriedAndRemembered) {
    // An encryption key shorter than 32 bytes: the two forms differ.
    ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "short"), 0);
    writeFile(dir.file("plain"), randomBytes(70000, 7));
    ctx.portablekey = 1;  // written under the other form
    ASSERT_EQ(encryptFd(dir.file("plain"), dir.file("enc")), 0);
    ctx.portablekey = 0;
    // The descriptor call uses just the form asked for, so flip 0 fails and flip 1 succeeds. The
    // file-level call is given 0 as well, but tries the second form on its own before it gives up.
    EXPECT_EQ(decryptFd(dir.file("enc"), dir.file("x"), 0), 22);
    EXPECT_EQ(decryptFd(dir.file("enc"), dir.file("x"), 1), 0);
    EXPECT_EQ(decryptFileWithUserKey(records, dir.file("enc").c_str(), dir.file("back").c_str(), nullptr, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(readFile(dir.file("back")), readFile(dir.file("plain")));
}

TEST_F(EncFileTest, ContentThatDoesNotInflateIsAnError) {
    // Marked as compressed, but not a zlib stream.
    writeFile(dir.file("plain"), randomBytes(200, 8));
    ASSERT_EQ(encryptFd(dir.file("plain"), dir.file("enc"), 6), 0);
    // The key is right and the sizes agree, so decryption succeeds and the failure comes from
    // inflating. It has its own code, -12, apart from the -4 of a wrong key or a cut file.
    EXPECT_EQ(LocalDecryptFile(records, dir.file("enc").c_str(), dir.file("back").c_str(), nullptr, nullptr, 0, 0, 0, "blk"), -12);
    EXPECT_FALSE(std::filesystem::exists(dir.file("back")));
    EXPECT_NE(log().find("decompressor encountered incomplete deflate data while processing file blk"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(ctx.cache));
    std::vector<uint8_t> content;
    std::string file = readFile(dir.file("enc"));
    EXPECT_EQ(decryptFromMemory(records, file.data(), file.size(), 0, 1 << 20, &content), -12);
}

TEST_F(EncFileTest, InputThatDoesNotHoldItsSizeFails) {
    // A pipe reports size 0 but delivers bytes: never stored as whole.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "more than nothing", 17), 17);
    // With the writing end closed the reader gets the 17 bytes and then end of file; left open, a
    // further read would wait for ever.
    close(fds[1]);
    int out = open(dir.file("enc").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_EQ(aes_encrypt_file(records, fds[0], out, nullptr, nullptr, 0, 0, 0), EIO);
    close(fds[0]);
    close(out);
}

TEST_F(EncFileTest, StopFlagEndsDecryptionWithoutRetry) {
    writeFile(dir.file("plain"), "content");
    ASSERT_EQ(encryptFd(dir.file("plain"), dir.file("enc")), 0);
    // Set after the file is encrypted, so only decryption meets it. The descriptor call has its
    // own code for a stop, -5, which the file-level call reports as the general -4.
    ctx.interruptedFlag = 1;
    EXPECT_EQ(decryptFd(dir.file("enc"), dir.file("x"), 0), -5);
    EXPECT_EQ(LocalDecryptFile(records, dir.file("enc").c_str(), dir.file("back").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), -4);
    EXPECT_FALSE(std::filesystem::exists(dir.file("back")));
}

TEST_F(EncFileTest, NotAnEncryptedFile) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // These are fewer bytes than the header needs, a header that announces size 0 without the
    // block that holds the magic, and text whose first 8 characters read as an enormous size. The
    // checks ask for failure, not for a certain code.
    const Case cases[] = {
        {"short", "abc"},
        {"header only", std::string(10, '\0')},
        {"plain text", "this is not an encrypted file, only some text of its own"},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("in"), c.bytes);
        EXPECT_NE(LocalDecryptFile(records, dir.file("in").c_str(), dir.file("out").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << c.name;
        std::vector<uint8_t> content;
        EXPECT_NE(decryptFromMemory(records, c.bytes.data(), c.bytes.size(), 0, 1 << 20, &content), 0) << c.name;
    }
}

TEST_F(EncFileTest, MemoryAndFileFormsReadEachOther) {
    std::string content = mixedContent(3 * MiB, 9);
    uint8_t plainDigest[32], cipherDigest[32];
    // Written from memory and read back as a file; further down it is the other way round. A
    // mistake shared by one form's writer and reader would pass its own round trip, but not this
    // crossing.
    ASSERT_EQ(encryptBufferToFile(records, content.data(), content.size(), dir.file("v/blk").c_str(), plainDigest, cipherDigest, 0, 6, "blk"), 0);
    std::string file = readFile(dir.file("v/blk"));
    EXPECT_EQ(file[8], 6);
    uint8_t d[32];
    sha256Buffer(file.data() + 10, file.size() - 10, d);
    EXPECT_EQ(digestToHex(cipherDigest), digestToHex(d));
    ASSERT_EQ(LocalDecryptFile(records, dir.file("v/blk").c_str(), dir.file("back").c_str(), nullptr, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_TRUE(readFile(dir.file("back")) == content);

    writeFile(dir.file("plain"), content);
    ASSERT_EQ(LocalEncryptFile(records, dir.file("plain").c_str(), dir.file("enc").c_str(), {.level = 6}), 0);
    std::string streamed = readFile(dir.file("enc"));
    std::vector<uint8_t> back;
    ASSERT_EQ(decryptFromMemory(records, streamed.data(), streamed.size(), 0, 16 * MiB, &back), 0);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == content);
    // The content is 3 MiB, so a limit of 1 MiB must refuse it and not cut it to fit.
    EXPECT_EQ(decryptFromMemory(records, streamed.data(), streamed.size(), 0, MiB, &back), -1);  // over the limit
}

TEST_F(EncFileTest, TreeRoundTrip) {
    std::filesystem::create_directories(dir.file("src/sub/deeper"));
    writeFile(dir.file("src/a.txt"), "alpha");
    writeFile(dir.file("src/sub/b.bin"), randomBytes(5000, 10));
    writeFile(dir.file("src/sub/deeper/c"), std::string(1000, 'c'));
    writeFile(dir.file("src/skipped."), "names ending in a dot are left alone");
    ctx.compression = 5;

    uint64_t count = 0;
    // Direction 0 encrypts and 1 decrypts. The source ends in a slash here and not in the next
    // call, and the relative paths under the target must come out the same.
    EXPECT_EQ(encryptDecryptTree(records, dir.file("src/").c_str(), dir.file("enc").c_str(), 0, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("enc/skipped.")));
    EXPECT_NE(readFile(dir.file("enc/a.txt")), "alpha");
    count = 0;
    EXPECT_EQ(encryptDecryptTree(records, dir.file("enc").c_str(), dir.file("dec").c_str(), 1, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    for (const char* name : {"a.txt", "sub/b.bin", "sub/deeper/c"})
        EXPECT_EQ(readFile(dir.file(std::string("dec/") + name)), readFile(dir.file(std::string("src/") + name))) << name;

    // A plain file gives its own code; a file that is not encrypted fails.
    count = 0;
    uint64_t failed = 0;
    EXPECT_EQ(encryptDecryptTree(records, dir.file("src/sub/b.bin").c_str(), dir.file("one").c_str(), 1, &count, &failed),
              -4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(encryptDecryptTree(records, "", dir.file("x").c_str(), 0, &count, nullptr), -1001);
    failed = 0;
    // None of the source files is encrypted. All three are counted as failed, so the walk goes on
    // after the first failure, and the name ending in a dot is not counted.
    EXPECT_EQ(encryptDecryptTree(records, dir.file("src").c_str(), dir.file("dec2").c_str(), 1, &count, &failed),
              TREE_FILES_FAILED);
    EXPECT_EQ(failed, 3u);
}

// Whole images are told apart from cut or grown ones by their header
// alone, whatever key wrote them: a whole one that does not decrypt was
// written with another key.
TEST_F(EncFileTest, AWholeImageIsTheLengthItsHeaderAnnounces) {
    struct Case {
        const char* what;
        size_t contentSize;
    };
    // The sizes lead to images of 26, 26, 42 and 70026 bytes. Cutting a block from either of the
    // first two leaves just the header.
    const Case cases[] = {{"empty", 0}, {"magic and content fill a block", 2}, {"one byte more", 3}, {"larger", 70000}};
    for (const Case& c : cases) {
        std::string content = randomBytes(c.contentSize, 9);
        std::vector<uint8_t> image;
        ASSERT_EQ(encryptToMemory(records, content.data(), content.size(), 0, FILE_KEY_USER, &image, nullptr, nullptr), 0);
        EXPECT_TRUE(encryptedImageIsWhole(image.data(), image.size())) << c.what;
        EXPECT_FALSE(encryptedImageIsWhole(image.data(), image.size() - 16)) << c.what << ": cut by a block";
        std::vector<uint8_t> grown = image;
        grown.resize(image.size() + 16);
        EXPECT_FALSE(encryptedImageIsWhole(grown.data(), grown.size())) << c.what << ": grown by a block";

        // The check for wholeness takes no key, so it cannot see this swap; only decryption does,
        // and reports ENC_UNDECIPHERABLE. The old field is put back at the end of the round, so
        // the next image is again written with another key than it is read with.
        ProtectedField installed = ctx.EKey;
        ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "another-key-9"), 0);
        std::vector<uint8_t> back;
        EXPECT_EQ(decryptFromMemory(records, image.data(), image.size(), FILE_KEY_USER, MiB, &back), ENC_UNDECIPHERABLE)
            << c.what;
        ctx.EKey = installed;
    }
    EXPECT_FALSE(encryptedImageIsWhole("abc", 3));
    // A size of 0 still calls for 16 bytes after the header, because the magic is there even for
    // empty content.
    EXPECT_FALSE(encryptedImageIsWhole(std::string(10, '\0').data(), 10));
}

}  // namespace
