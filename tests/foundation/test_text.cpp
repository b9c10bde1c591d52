#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

TEST(Format, WideStyleIsRewrittenEvenAfterAPercent) {
    char buf[64];
    const char* format = "%ls=%d %%ls";  // the code base's wide spelling
    EXPECT_EQ(formatText(buf, sizeof buf, format, "key", 7), 8);
    EXPECT_STREQ(buf, "key=7 %s");
    EXPECT_EQ(formatTextNarrow(buf, 4, format, "key", 7), 8);
    EXPECT_STREQ(buf, "key");
}

TEST(TextCopies, StayWithinTheirBuffers) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    copyTextBounded(buf, 4, "abcd");  // exactly size bytes: no terminator
    EXPECT_EQ(std::string(buf, 5), "abcdx");
    copyTextBounded(buf, 4, "ab");
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));

    EXPECT_EQ(copyText(buf, 4, "abcdef"), 6u);
    EXPECT_STREQ(buf, "abc");
    copyTextN(buf, sizeof buf, "abcdef", 2);
    EXPECT_STREQ(buf, "ab");
    copyTextN(buf, 3, "abcdef", 5);
    EXPECT_STREQ(buf, "ab");
    appendText(buf, sizeof buf, "cdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    memset(buf, 'x', sizeof buf);  // unterminated: append must not run on
    appendText(buf, sizeof buf, "y");
    EXPECT_EQ(buf[7], '\0');

    unsigned char small[4] = {1, 2, 3, 4};
    const unsigned char big[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_NE(copyMemory(small, sizeof small, big, sizeof big), 0);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(copyMemory(small, sizeof small, big, 4), 0);
    EXPECT_EQ(small[3], 9);

    EXPECT_EQ(compareTextNoCase("HeLLo", "hello world", 5), 0);
    EXPECT_NE(compareTextNoCase("hellp", "hello", 5), 0);
}

TEST(Percent, EncodeAndDecode) {
    EXPECT_EQ(percentEncode("a b/c~d"), "a%20b/c~d");
    EXPECT_EQ(percentEncode(""), "");
    EXPECT_EQ(percentEncode("!()*-._&=+\xC3\xA9"), "!()*-._%26%3D%2B%C3%A9");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%4a", "J"},      {"%4A%4b", "JK"}, {"a%4", "a%4"}, {"%", "%"},
        {"%zz1", "%zz1"},  {"100%25", "100%"}, {"a+b", "a+b"}, {"%%41", "%A"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndOffsetOfFirstBadSequence) {
    struct Case {
        const char* text;
        bool valid;
        int64_t offset;
    } cases[] = {
        {"plain", true, -1},
        {"a\xC3\xA9z\xF0\x9F\x98\x80", true, -1},  // é and an emoji
        {"ab\xED\xA0\x80", false, 2},              // encoded UTF-16 surrogate
        {"\xED\x9F\xBF", true, -1},                // U+D7FF, just below them
        {"\xC3", false, 0},                        // cut short by the end
        {"ok\xE2\x82", false, 2},
        {"\xC0\x80", true, -1},                    // overlong, accepted
        {"x\x80", false, 1},                       // stray continuation
        {"\xF8\x88\x80\x80\x80", false, 0},
        {"\xC3(", false, 0},
    };
    for (const auto& c : cases) {
        int64_t offset = 99;
        EXPECT_EQ(isValidUTF8(c.text, &offset), c.valid) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
    }
    int64_t offset = 99;
    EXPECT_TRUE(isValidUTF8((const char*)nullptr, &offset));
    EXPECT_EQ(offset, -1);
}

TEST(Hex, EncodeDecode) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    EXPECT_EQ(hexEncode(bytes, sizeof bytes), "00AB7FFF");
    EXPECT_EQ(hexDecode("00ab7FfF"), std::string("\x00\xAB\x7F\xFF", 4));
    EXPECT_EQ(hexDecode("414"), std::string("A@"));  // odd: last digit is a high half
    EXPECT_EQ(hexDecode("zz4g"), std::string("\x00\x40", 2));
    EXPECT_EQ(hexDecode(""), "");
}

TEST(RandomHex, ThirtyTwoUpperHexDigitsThatDiffer) {
    char buf[33];
    ASSERT_EQ(randomHex32(buf, sizeof buf), 1);
    std::string a = buf, b = randomHex32();
    for (const std::string& s : {a, b}) {
        ASSERT_EQ(s.size(), 32u);
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
    }
    EXPECT_NE(a, b);  // two calls in the same second differ
    char tooSmall[32];
    EXPECT_EQ(randomHex32(tooSmall, sizeof tooSmall), 0);
    EXPECT_STREQ(tooSmall, "");
}

// Base64 with "\r\n" after every 72 characters and after the last line.
std::string referenceBase64(const std::string& data) {
    std::string lines;
    for (size_t at = 0; at < data.size(); at += 54) {
        std::string piece = data.substr(at, 54);
        unsigned char out[80];
        int n = EVP_EncodeBlock(out, (const unsigned char*)piece.data(), (int)piece.size());
        lines.append((const char*)out, (size_t)n);
        lines += "\r\n";
    }
    return lines;
}

TEST(Base64File, LineLengthsAndPadding) {
    TempDir dir;
    std::string src = dir.file("in"), dst = dir.file("out");
    struct Case {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"A", "QQ==\r\n"},
        {"Ma", "TWE=\r\n"},
        {"Man", "TWFu\r\n"},
    };
    for (const auto& c : cases) {
        writeFile(src, c.data);
        ASSERT_EQ(base64EncodeFile(src.c_str(), dst.c_str()), 0);
        EXPECT_EQ(readFile(dst), c.expected) << c.data;
    }

    std::string data;
    for (int i = 0; i < 54 * 1024 * 2 + 55; i++) data += (char)(i * 7 + i / 13);
    for (size_t size : {size_t(54), size_t(55), size_t(54 * 1024), data.size()}) {
        writeFile(src, data.substr(0, size));
        ASSERT_EQ(base64EncodeFile(src.c_str(), dst.c_str()), 0);
        std::string out = readFile(dst);
        EXPECT_EQ(out, referenceBase64(data.substr(0, size))) << size;
        if (size == 54) {
            EXPECT_EQ(out.size(), 74u);
        }
    }

    EXPECT_EQ(base64EncodeFile(dir.file("missing").c_str(), dst.c_str()), -1);
    EXPECT_EQ(base64EncodeFile(src.c_str(), dir.file("no/such/folder").c_str()), -2);
}

TEST(Utf16, BothByteOrderMarksAndSurrogatePairs) {
    // "A", U+1F600 (a surrogate pair), "é"
    const unsigned char le[] = {0xFF, 0xFE, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00};
    const unsigned char be[] = {0xFE, 0xFF, 0, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0xE9};
    const std::string expected = "A\xF0\x9F\x98\x80\xC3\xA9";
    EXPECT_EQ(utf16ToUTF8(le, sizeof le), expected);
    EXPECT_EQ(utf16ToUTF8(be, sizeof be), expected);
    EXPECT_EQ(utf16ToUTF8(le + 2, sizeof le - 2), expected);  // no mark: little-endian, nothing dropped

    const unsigned char stops[] = {0xFF, 0xFE, 'a', 0, 0, 0, 'b', 0};
    EXPECT_EQ(utf16ToUTF8(stops, sizeof stops), "a");
    const unsigned char lone[] = {0xFF, 0xFE, 0x3D, 0xD8, 'x', 0, 0x00, 0xDE, 'y'};  // odd tail byte ignored
    EXPECT_EQ(utf16ToUTF8(lone, sizeof lone), "?x?");
    const unsigned char markOnly[] = {0xFF, 0xFE};
    EXPECT_EQ(utf16ToUTF8(markOnly, sizeof markOnly), "");

    EXPECT_EQ(utf8ToUTF16LE(expected, true), std::string((const char*)le, sizeof le));
    EXPECT_EQ(utf8ToUTF16LE("a\xC3", false), std::string("a\0?\0", 4));
    EXPECT_EQ(wideToMultiByte(L"a\U0001F600"), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(wideToMultiByte(std::wstring{L'a', (wchar_t)0xD800, (wchar_t)0x110000}), "a??");
}

TEST(NameListOps, SkipsDotNamesAndKeepsValuesParallel) {
    NameList list;
    initNameList(&list);
    for (const char* skipped : {".", "..", ""}) EXPECT_EQ(addToNameList(&list, skipped, 1), 0);
    EXPECT_EQ(addToNameList(&list, nullptr, 1), 0);
    EXPECT_EQ(list.count, 0u);

    EXPECT_EQ(addToNameList(&list, "a", 10), 0);
    EXPECT_EQ(reserveNameList(&list, 2), 0);
    EXPECT_EQ(appendToNameList(&list, "b", 20), 0);
    EXPECT_EQ(appendToNameList(&list, "..", 99), 0);
    EXPECT_EQ(appendToNameList(&list, "c", 30), 0);
    EXPECT_EQ(appendToNameList(&list, "beyond the reserve", 40), 0);
    ASSERT_EQ(list.count, 4u);
    EXPECT_EQ(list.names[1], "b");
    EXPECT_EQ(list.values[3], 40u);
    EXPECT_EQ(list.names.size(), list.values.size());

    freeNameList(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(list.names.empty());
}

TEST(FormBodyOps, PairsRawHexAndCut) {
    FormBody body;
    EXPECT_EQ(appendFormText(&body, 256, "a", "", 0), 1);
    EXPECT_EQ(body.text, "a= ");
    appendFormText(&body, 256, "b", "hi&x", 1);
    EXPECT_EQ(body.text, "a= &b=68692678");
    appendFormText(&body, 256, "n", nullptr, 1);
    appendFormInt(&body, 256, "i", -42, 0);
    appendFormDouble(&body, 256, "d", 1.5, 0);
    appendFormUInt64(&body, 256, "u", 18446744073709551615ULL, 0);
    appendFormWideText(&body, 256, "w", "x y", 0);
    EXPECT_EQ(body.text, "a= &b=68692678&n=20&i=-42&d=1.5000&u=18446744073709551615&w=x y");

    FormBody small;
    EXPECT_EQ(appendFormText(&small, 8, "name", "value", 0), 0);
    EXPECT_EQ(small.text, "name=va");  // capacity counts the terminator
    EXPECT_EQ(appendFormInt(&small, 8, "x", 1, 0), 0);
    EXPECT_EQ(small.text, "name=va");
}

TEST(Allocation, ZeroFilledAndOverflowRefusedAsFatal) {
    TempDir dir;
    resetLogger();
    setLogPath(dir.file("run.html"));
    EngineContext ctx;
    setLogFatalFlag(&ctx);
    unsigned char* p = static_cast<unsigned char*>(allocArray(4, 8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], 0);
    p[0] = 7;
    p = static_cast<unsigned char*>(globalRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 7);
    globalFree(p);
    globalFree(nullptr);
    EXPECT_EQ(ctx.fatalFlag, 0);

    testing::internal::CaptureStdout();  // Fatal Error lines are echoed there
    EXPECT_EQ(allocArray(SIZE_MAX / 2, 3), nullptr);
    testing::internal::GetCapturedStdout();
    std::string log = readFile(dir.file("run.html"));
    EXPECT_NE(log.find("Fatal Error: Global memory allocation failed for"), std::string::npos) << log;
    EXPECT_EQ(ctx.fatalFlag, 1);
    resetLogger();
}

TEST(Converters, PlainCopies) {
    std::string out = "old";
    EXPECT_EQ(UnicodeToUTF8("caf\xC3\xA9", &out), 0);
    EXPECT_EQ(out, "caf\xC3\xA9");
    EXPECT_EQ(UTF8ToUnicode(nullptr, &out), 0);
    EXPECT_EQ(out, "");
}

}  // namespace

TEST(QuotedInput, ShortPrefixWithControlCharactersEscaped) {
    struct Case {
        std::string text;
        size_t limit;
        std::string quoted;
    } cases[] = {
        {"plain", 64, "plain"},
        {"a\nb\tc\\d\x7f", 64, "a\\x0Ab\\x09c\\x5Cd\\x7F"},
        {std::string(20000, 'k'), 8, "kkkkkkkk... (20000 bytes)"},
        {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},  // é is not split
        {"root:x:0:0\nroot2", 10, "root:x:0:0... (16 bytes)"},
        {"", 4, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(quotedInput(c.text, c.limit), c.quoted) << c.text.substr(0, 20);
}

// A file's own name in a message: whole, however long, with every control
// character and backslash as \xNN; a tab and a backslash are escaped too,
// so no name can pass for another's escaped form.
TEST(LoggedName, WholeWithControlCharactersAndBackslashesEscaped) {
    const struct {
        std::string name;
        std::string logged;
    } cases[] = {
        {"/Users/me/plain.txt", "/Users/me/plain.txt"},
        {"x\n[2026/05/05-12:00:00] Fatal Error: forged", "x\\x0A[2026/05/05-12:00:00] Fatal Error: forged"},
        {"red\x1b[31m\r\x7f", "red\\x1B[31m\\x0D\\x7F"},
        {"tab\there\\x0A", "tab\\x09here\\x5Cx0A"},
        {"caf\xc3\xa9 " + std::string(5000, 'n'), "caf\xc3\xa9 " + std::string(5000, 'n')},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(loggedName(c.name), c.logged) << c.name.substr(0, 20);
    EXPECT_EQ(loggedName((const char*)nullptr), "");
}

// Past ASCII, what a reader of a log may take for a line end (the C1
// controls, U+2028, U+2029) or what turns the direction the rest of a line
// is shown in (the bidirectional controls), and every byte of what is not
// well-formed UTF-8, are escaped byte by byte, in a name and in any text
// of a message alike; every other character stays as it is.
TEST(LoggedName, LineEndsDirectionMarksAndBytesThatAreNoUtf8AreEscapedInNamesAndLines) {
    const struct {
        std::string text;
        std::string asName;  // loggedName
        std::string asLine;  // withinOneLogLine
    } cases[] = {
        {"a\u0085[2026] Fatal Error: x", "a\\xC2\\x85[2026] Fatal Error: x", "a\\xC2\\x85[2026] Fatal Error: x"},
        {"a\u009b31mred", "a\\xC2\\x9B31mred", "a\\xC2\\x9B31mred"},
        {"a\u0080b\u009fc", "a\\xC2\\x80b\\xC2\\x9Fc", "a\\xC2\\x80b\\xC2\\x9Fc"},
        {"line\u2028next\u2029para", "line\\xE2\\x80\\xA8next\\xE2\\x80\\xA9para",
         "line\\xE2\\x80\\xA8next\\xE2\\x80\\xA9para"},
        {"invoice\u202Efdp.exe", "invoice\\xE2\\x80\\xAEfdp.exe", "invoice\\xE2\\x80\\xAEfdp.exe"},
        {"\u200E\u200F\u202A\u202D\u2066\u2069\u061C",
         "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAD\\xE2\\x81\\xA6\\xE2\\x81\\xA9\\xD8\\x9C",
         "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAD\\xE2\\x81\\xA6\\xE2\\x81\\xA9\\xD8\\x9C"},
        // Not UTF-8: a lone byte that is U+0085 in Latin-1, a cut
        // character, an overlong line feed, a surrogate, past U+10FFFF.
        {"bad\x85name\xff", "bad\\x85name\\xFF", "bad\\x85name\\xFF"},
        {"cut\xe2\x80", "cut\\xE2\\x80", "cut\\xE2\\x80"},
        {"over\xc0\x8along", "over\\xC0\\x8Along", "over\\xC0\\x8Along"},
        {"\xed\xa0\x80\xf4\x90\x80\x80", "\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80",
         "\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
        // Kept: letters of every script, the no-break space U+00A0, the
        // last character before U+2028, emoji.
        {"caf\u00e9 \u00a0\u65e5\u672c \u2027 \U0001F600", "caf\u00e9 \u00a0\u65e5\u672c \u2027 \U0001F600",
         "caf\u00e9 \u00a0\u65e5\u672c \u2027 \U0001F600"},
        // The ASCII escapes as before: a name escapes the tab and the
        // backslash, a line keeps them and its closing line end.
        {"t\tb\\x\n", "t\\x09b\\x5Cx\\x0A", "t\tb\\x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggedName(c.text), c.asName) << c.asName;
        EXPECT_EQ(withinOneLogLine(c.text), c.asLine) << c.asLine;
        EXPECT_EQ(quotedInput(c.text, 1000), c.asName) << c.asName;
        int64_t bad = 0;
        EXPECT_TRUE(isValidUTF8(loggedName(c.text), &bad)) << c.asName;
    }
}

// Any text of a message stays on its line: control characters but the tab
// as \xNN, the line ends that close a text as they are.
TEST(WithinOneLogLine, OnlyTheClosingLineEndsStay) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"FILTER compile [x]\n", "FILTER compile [x]\n"},
        {"%d:\tDoing close_post_threads", "%d:\tDoing close_post_threads"},
        {"a\nb\r\nc\n\n", "a\\x0Ab\\x0D\\x0Ac\n\n"},
        {"\x1b]0;title\x07 back\\slash", "\\x1B]0;title\\x07 back\\slash"},
        {"\n", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(withinOneLogLine(c.text), c.line);
}
