/*
 * Pins the cipher to a published vector first, because the later tests compare the library mostly
 * with itself. Those share a fixture with one engine name and one account: the context becomes a
 * 512-byte buffer of key material, that buffer locks short texts into fields, and a stored field
 * in turn feeds the master key check and the file key. The filler and the master key character are
 * set without a context, so the fixture puts both back after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Stops when the terminator stands where a pair of digits should start, so the text must hold an
// even number of digits. out needs half as many bytes as the text has digits.
void fromHex(const char* text, unsigned char* out) {
    for (size_t i = 0; text[2 * i]; i++) sscanf(text + 2 * i, "%2hhx", &out[i]);
}

// FIPS-197 appendix C.3: AES-256 of one block. With a zero chaining value
// the first CBC block is exactly that.
TEST(Aes, Fips197VectorAndCbcChaining) {
    unsigned char key[KEY_MATERIAL_SIZE] = {};
    for (int i = 0; i < 32; i++) key[i] = static_cast<unsigned char>(i);
    for (int i = 32; i < 512; i++) key[i] = 0xa5;  // only the first 32 bytes are the key

    unsigned char block[32];
    fromHex("00112233445566778899aabbccddeeff", block);
    fromHex("00112233445566778899aabbccddeeff", block + 16);
    aes_encrypt_cbc(key, block, 32);
    EXPECT_EQ(hex(block, 16), "8ea2b7ca516745bfeafc49904b496089");

    // The second block is chained: E(P2 xor C1).
    unsigned char second[16];
    // block now starts with the first ciphertext block, since encryption works in place. A call on
    // a single block starts from a zero chaining value, so doing the xor by hand must give the
    // second block.
    fromHex("00112233445566778899aabbccddeeff", second);
    for (int i = 0; i < 16; i++) second[i] ^= block[i];
    aes_encrypt_cbc(key, second, 16);
    EXPECT_EQ(hex(block + 16, 16), hex(second, 16));

    aes_decrypt_cbc(key, block, 32);
    EXPECT_EQ(hex(block, 32), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

TEST(AesDeathTest, PartialBlockStopsTheProgram) {
    unsigned char key[KEY_MATERIAL_SIZE] = {};
    unsigned char buf[32] = {};
    // A length of 15 leaves 15 & 15 = 15 and trips the check, where 16 would give 0. The pattern
    // is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(aes_encrypt_cbc(key, buf, 15), "\\(len & 15\\) == 0");
}

class KeyMaterialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.brand = "krels3";
        ctx.account = "acme";
    }
    void TearDown() override {
        setKeyMaterialFiller(DEFAULT_KEY_MATERIAL_FILLER);
        setDefaultMasterKeyChar(DEFAULT_MASTER_KEY_CHAR);
    }
    EngineContext ctx;
};

TEST_F(KeyMaterialTest, ContextTextOverTheFiller) {
    ASSERT_EQ(strlen(DEFAULT_KEY_MATERIAL_FILLER), 97u);
    const std::string filler = DEFAULT_KEY_MATERIAL_FILLER;
    struct Case {
        int mode;
        const char* text;
        std::string context;
    };
    const Case cases[] = {
        {KEY_ACCOUNT, nullptr, "acme"},
        {KEY_ENGINE, nullptr, "krels3"},
        {KEY_ENGINE_ACCOUNT, nullptr, "krels3acme"},
        {KEY_GIVEN_TEXT, "given text", "given text"},
    };
    for (const Case& c : cases) {
        unsigned char m[KEY_MATERIAL_SIZE];
        // Old content that would show if buildKeyMaterial left part of the buffer unwritten.
        memset(m, 0x77, sizeof m);
        buildKeyMaterial(&ctx, &ctx, m, c.mode, c.text);
        // For the account this gives acme in bytes 0 to 3, a zero in byte 4, the filler's own
        // characters 5 to 96 in their places and zeros from 97 on: the text covers the filler and
        // does not push it along.
        std::string expected(KEY_MATERIAL_SIZE, '\0');
        expected.replace(0, filler.size(), filler);
        expected.replace(0, c.context.size(), c.context);
        expected[c.context.size()] = '\0';  // the text's terminator
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m), sizeof m), expected) << "mode " << c.mode;
    }

    // A text of 512 bytes or more fills the buffer; the last byte stays 0.
    std::string longText(600, 'z');
    unsigned char m[KEY_MATERIAL_SIZE];
    buildKeyMaterial(&ctx, &ctx, m, KEY_GIVEN_TEXT, longText.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 511), std::string(511, 'z'));
    EXPECT_EQ(m[511], 0);

    // The installation's filler replaces the default in every build.
    setKeyMaterialFiller(std::string(97, 'Q'));
    buildKeyMaterial(&ctx, &ctx, m, KEY_ENGINE, nullptr);
    // krels3 takes bytes 0 to 5 and its terminator byte 6, so the filler shows from byte 7 to its
    // end at 96.
    EXPECT_EQ(m[6], 0);
    EXPECT_EQ(m[7], 'Q');
    EXPECT_EQ(m[96], 'Q');
    EXPECT_EQ(m[97], 0);
}

TEST_F(KeyMaterialTest, ProtectedFieldsRoundTripUpTo255Bytes) {
    for (size_t n : {size_t(0), size_t(1), size_t(200), size_t(255)}) {
        std::string text(n, 'p');
        for (size_t i = 0; i < n; i++) text[i] = static_cast<char>('A' + i % 26);
        ProtectedField field;
        ASSERT_EQ(setProtectedField(&ctx, &field, text.c_str()), 0) << n;
        EXPECT_EQ(field.length, n);
        // An empty text is found at position 0 of any string, so the check would fail for n = 0.
        if (n) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(field.data), n).find(text), std::string::npos);
        }
        char out[512];
        // Decryption must clear the whole 512 bytes, not just end the text; the pattern makes any
        // byte it skips visible.
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(DecryptProtectedField(&ctx, &field, out), 0);
        EXPECT_EQ(std::string(out), text);
        EXPECT_EQ(DecryptProtectedField(&ctx, &field), text);
        for (size_t i = n; i < sizeof out; i++) ASSERT_EQ(out[i], 0) << "byte " << i;  // nothing stray after it
    }

    // 256 bytes do not fit the length byte: refused, the field unchanged.
    ProtectedField field;
    ASSERT_EQ(setProtectedField(&ctx, &field, "kept"), 0);
    ProtectedField before = field;
    std::string tooLong(256, 'x');
    EXPECT_EQ(setProtectedField(&ctx, &field, tooLong.c_str()), -1);
    EXPECT_EQ(memcmp(&before, &field, sizeof field), 0);
    EXPECT_EQ(DecryptProtectedField(&ctx, &field), "kept");

    // Key material of mode 1: another engine name does not read it.
    EngineContext other = ctx;
    other.brand = "other";
    EXPECT_NE(DecryptProtectedField(&other, &field), "kept");
}

TEST_F(KeyMaterialTest, WriterEncryptsOnlyTheText) {
    TempDir dir;
    std::string path = dir.file("field");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    unsigned char key[KEY_MATERIAL_SIZE];
    buildKeyMaterial(&ctx, &ctx, key, KEY_ENGINE, nullptr);

    // Stray bytes after the text's terminator must not reach the file.
    unsigned char buffer[600];
    memset(buffer, 'S', sizeof buffer);
    memcpy(buffer, "secret", 7);
    EXPECT_EQ(writeProtectedField(fd, key, buffer, 1), 0);
    unsigned char tooLong[600];
    memset(tooLong, 'L', sizeof tooLong);
    // Makes a text of 256 bytes, one more than fits. The size check further down also shows that
    // the refused call wrote nothing.
    tooLong[256] = 0;
    EXPECT_EQ(writeProtectedField(fd, key, tooLong, 1), -1);
    close(fd);

    std::string written = readFile(path);
    ASSERT_EQ(written.size(), sizeof(ProtectedField));
    ProtectedField field;
    memcpy(&field, written.data(), sizeof field);
    EXPECT_EQ(field.length, 6);
    EXPECT_EQ(memcmp(buffer, written.data(), sizeof field), 0);  // turned into the field in place
    char out[512];
    ctx.portablekey = 0;
    // Builds its key from ctx on its own, so reading the text back shows that it uses the same
    // KEY_ENGINE material as the writer.
    DecryptProtectedField(&ctx, &field, out);
    EXPECT_STREQ(out, "secret");
    for (size_t i = 6; i < sizeof out; i++) ASSERT_EQ(out[i], 0) << "byte " << i;
}

TEST_F(KeyMaterialTest, MasterKeyCheck) {
    // No stored master key: the engine name and the installation's character.
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, "KRELS3#"), 1);
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, "krels3"), 0);
    setDefaultMasterKeyChar('!');
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, "krels3!"), 1);
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, "krels3#"), 0);

    // Once a key is stored it replaces the default one: krels3! was accepted just above and is
    // refused in the table. Case is ignored, but a key one character shorter or longer fails.
    ASSERT_EQ(setProtectedField(&ctx, &ctx.keypass, "Open-Sesame9"), 0);
    struct Case {
        const char* given;
        int result;
    };
    const Case cases[] = {
        {"Open-Sesame9", 1}, {"open-sesame9", 1}, {"OPEN-SESAME9", 1},
        {"Open-Sesame", 0},  {"Open-Sesame99", 0}, {"Open-Sesame8", 0},
        {"", 0},             {"krels3!", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(checkMasterKey(&ctx, &ctx, c.given), c.result) << c.given;
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, nullptr), 0);
    std::string huge(2000, 'o');
    EXPECT_EQ(checkMasterKey(&ctx, &ctx, huge.c_str()), 0);
}

TEST_F(KeyMaterialTest, FileKeyFollowsTheAccountAndTheFlip) {
    ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "short-ekey"), 0);  // under 32 bytes
    unsigned char a[512], b[512], c[512], material[512];
    getFileEncryptionKey(&ctx, &ctx, a, 0, 0);
    // The copy carries the locked EKey along and keeps the brand that unlocks it, so only the
    // account can make the keys differ.
    EngineContext moved = ctx;
    moved.account = "other";
    getFileEncryptionKey(&moved, &moved, b, 0, 0);
    EXPECT_NE(hex(a, 32), hex(b, 32));  // same EKey, another account

    // The two forms differ in the bytes after the key's length.
    getFileEncryptionKey(&ctx, &ctx, c, 0, 1);
    // The ten characters of the key and the zero in byte 10 are common to both forms. The next 21
    // bytes reach the end of the 32-byte AES key; they are zero in the flipped form and not in the
    // other.
    EXPECT_EQ(hex(a, 10), hex(c, 10));
    EXPECT_EQ(a[10], 0);
    EXPECT_NE(hex(a + 11, 21), hex(c + 11, 21));
    EXPECT_EQ(hex(c + 11, 21), std::string(42, '0'));
    ctx.portablekey = 1;  // portable keys swap which form comes first
    getFileEncryptionKey(&ctx, &ctx, b, 0, 0);
    EXPECT_EQ(hex(b, 512), hex(c, 512));

    // Kind 2 does not use EKey: it is plain engine and account material in all 512 bytes.
    getFileEncryptionKey(&ctx, &ctx, a, 2, 0);
    buildKeyMaterial(&ctx, &ctx, material, KEY_ENGINE_ACCOUNT, nullptr);
    EXPECT_EQ(hex(a, 512), hex(material, 512));
}

}  // namespace
