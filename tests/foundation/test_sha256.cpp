/*
 * Checks SHA-256 digests against known values whichever way the bytes arrive: as one buffer, in
 * uneven updates, as a text or from a file. Raw digests are turned into hex before most
 * comparisons, so a mismatch prints as readable text. The file cases write into a temporary folder
 * and expect the first eight bytes of a file to stay out of its digest. Output buffers are
 * prefilled where leftover bytes could otherwise pass for a result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string hexOf(const uint8_t d[32]) {
    return digestToHex(d);
}

const char* const EMPTY_HEX = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const ABC_HEX = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct Vector {
    std::string input;
    const char* hex;
};

std::vector<Vector> fipsVectors() {
    return {
        {"", EMPTY_HEX},
        {"abc", ABC_HEX},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, FipsVectorsThroughEveryForm) {
    for (const Vector& v : fipsVectors()) {
        uint8_t d[32];
        sha256Buffer(v.input.data(), v.input.size(), d);
        EXPECT_EQ(hexOf(d), v.hex) << "buffer, length " << v.input.size();
        sha256Block(v.input.data(), static_cast<uint32_t>(v.input.size()), d);
        EXPECT_EQ(hexOf(d), v.hex) << "block";

        // Uneven pieces across the 64-byte block boundaries.
        Sha256Context ctx;
        sha256Init(&ctx);
        // The steps grow as 1, 4, 13, 40, 121, so in the million-byte input the fifth piece runs
        // from offset 58 to 179 and crosses the boundaries at 64 and 128. The empty input skips
        // the loop and goes straight from init to final.
        size_t pos = 0, step = 1;
        while (pos < v.input.size()) {
            size_t n = std::min(step, v.input.size() - pos);
            sha256Update(&ctx, v.input.data() + pos, static_cast<uint32_t>(n));
            pos += n;
            step = step * 3 + 1;
        }
        sha256Final(&ctx, d);
        EXPECT_EQ(hexOf(d), v.hex) << "incremental";
    }
}

TEST(Sha256, HexIsLowerCaseAndTerminated) {
    uint8_t d[32];
    sha256Buffer("abc", 3, d);
    char text[SHA256_HEX_SIZE];
    // Without this fill, a zero already in the buffer could hide a missing terminator.
    memset(text, 'x', sizeof text);
    digestToHex(text, d);
    EXPECT_STREQ(text, ABC_HEX);
}

TEST(Sha256, IdentityIsTheLastEightBytesBigEndian) {
    uint8_t d[32] = {};
    d[31] = 1;
    EXPECT_EQ(digestToId(d), 1);
    // Byte 24 is the most significant of the eight, so 0x80 there sets the sign bit and the signed
    // id turns negative.
    d[24] = 0x80;
    EXPECT_LT(digestToId(d), 0);
    EXPECT_EQ(static_cast<uint64_t>(digestToId(d)), 0x8000000000000001ull);
    for (int i = 0; i < 24; i++) d[i] = 0xff;  // earlier bytes do not count
    EXPECT_EQ(static_cast<uint64_t>(digestToId(d)), 0x8000000000000001ull);

    uint8_t text[32], empty[32];
    EXPECT_EQ(static_cast<uint64_t>(hashTextToId("abc", text)), 0xb410ff61f20015adull);
    EXPECT_EQ(hexOf(text), ABC_HEX);
    sha256Buffer("", 0, empty);
    EXPECT_EQ(hashTextToId("", text), digestToId(empty));
}

TEST(Sha256, FileBodySkipsTheFirstEightBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;  // null-free; "-" means the file is absent
        int result;
        const char* hex;      // null: all zeros
    };
    // A missing and an empty file both give zeros, but four or eight bytes leave an empty body,
    // whose digest is EMPTY_HEX.
    const Case cases[] = {
        {"missing", "-", 0, nullptr},
        {"empty", "", 0, nullptr},
        {"short", "1234", 0, EMPTY_HEX},
        {"eight", "12345678", 0, EMPTY_HEX},
        {"abc", "12345678abc", 0, ABC_HEX},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (c.content != "-") writeFile(path, c.content);
        uint8_t d[32];
        // The fill shows that an all-zero digest was really written by the call.
        memset(d, 0xee, sizeof d);
        EXPECT_EQ(sha256FileBody(path.c_str(), d), c.result) << c.name;
        EXPECT_EQ(hexOf(d), c.hex ? c.hex : std::string(64, '0')) << c.name;
    }

    // Larger than one 4 MiB read.
    std::string big(8 + (4u << 20) + 100, '\0');
    // The shifted term changes the pattern every 8 KiB, so the data is not one 256-byte run
    // repeated throughout.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + (i >> 13));
    writeFile(dir.file("big"), big);
    uint8_t fromFile[32], expected[32];
    EXPECT_EQ(sha256FileBody(dir.file("big").c_str(), fromFile), 0);
    sha256Buffer(big.data() + 8, big.size() - 8, expected);
    EXPECT_EQ(hexOf(fromFile), hexOf(expected));

    // A folder opens but cannot be read: a failure, never a digest.
    uint8_t d[32];
    EXPECT_EQ(sha256FileBody(dir.path().c_str(), d), -1);
    EXPECT_EQ(hexOf(d), std::string(64, '0'));
}

}  // namespace
