// The GUI handlers' shared routines.
#include <gtest/gtest.h>

#include <set>

#include "gui/helpers.h"

namespace {

// Exercises the form, size, JSON, token and comparison helpers against fixed tables and literals.
// formRequest turns a body text into the request that the form and JSON parsers read, with its
// length set beside it. It hands over the string's own c_str(), so the tests keep the body in a
// named string that outlives the request.
GuiRequest formRequest(const std::string& body) {
    GuiRequest r;
    r.body = body.c_str();
    r.bodyLength = body.size();
    return r;
}

}  // namespace

TEST(GuiHelpers, FormVariablesAreHexOfTheirBytes) {
    struct Case {
        std::string body, name;
        bool found;
        std::string value;
    };
    // Names match without regard to case, so "X" finds x. A character that is no hex digit counts
    // as 0 and decoding goes on: "4g41" becomes the bytes 0x40 and 0x41. A variable that is
    // present but empty counts as not found.
    const Case cases[] = {
        {"x=74657374", "x", true, "test"},
        {"a=1&x=74657374&b=2", "X", true, "test"},
        {"x=4g41", "x", true, std::string("\x40\x41")},
        {"x=414", "x", true, "A"},            // an odd last digit is ignored
        {"x=41004243", "x", true, "A"},       // the text ends at its first NUL
        {"x=", "x", false, ""},
        {"y=41", "x", false, ""},
        {"", "x", false, ""},
    };
    for (const Case& c : cases) {
        std::string body = c.body;
        GuiRequest r = formRequest(body);
        // A marker that shows whether a failed lookup left the caller's value alone.
        std::string value = "unchanged";
        EXPECT_EQ(request_var(r, c.name.c_str(), &value), c.found) << c.body;
        EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.body;
    }
    // 31 is the hex of "1" and 7a that of "z"; the failed second read must leave number at 1.
    std::string body = "shutdown=31&schedule=7a";
    GuiRequest r = formRequest(body);
    int number = 5;
    EXPECT_TRUE(request_number(r, "shutdown", &number));
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(request_number(r, "schedule", &number)) << "'z' is no number";
    EXPECT_EQ(number, 1);
}

TEST(GuiHelpers, SizeTexts) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Kilobytes are cut to whole numbers, so 1048575 gives 1023 KB, but megabytes are rounded: one
    // byte short of a gigabyte shows as 1024.0 MB.
    const Case cases[] = {
        {0, "0 bytes"},           {1023, "1023 bytes"},       {1024, "1 KB"},
        {1048575, "1023 KB"},     {1048576, "1.0 MB"},        {1572864, "1.5 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},    {1610612736, "1.50 GB"},
        {2147483647, "2.00 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_size_1024(c.bytes), c.text) << c.bytes;
}

TEST(GuiHelpers, SettingTextEscapeAndJsonFields) {
    EXPECT_EQ(escape_setting_text("a/b\"c"), "a\\/b\\\"c");
    EXPECT_EQ(escape_setting_text("x\ty\\z\n"), "x\\ty\\\\z\\n");
    std::string out;
    // The last argument is the text put after the value; null adds nothing.
    append_json_int(&out, "retention", 30, ",\n");
    append_json_u64(&out, "keepfree", 2000000ULL, nullptr);
    EXPECT_EQ(out, "\"retention\":30,\n\"keepfree\":2000000");
    out.clear();
    append_json_text(&out, "path", "/a\"b", "}");
    EXPECT_EQ(out, "\"path\":\"\\/a\\\"b\"}");
}

TEST(GuiHelpers, JsonBodyMembers) {
    std::string body = "{\"Count\":7,\"name\":\"x\",\"big\":12345678901,\"flag\":true}";
    GuiRequest r = formRequest(body);
    JsonPtr json = parse_json_body(r);
    ASSERT_TRUE(json);
    int count = 0;
    // 12345678901 does not fit in 32 bits, hence the 64-bit reader.
    int64_t big = 0;
    std::string name;
    EXPECT_TRUE(json_number(json.get(), "count", &count));
    EXPECT_EQ(count, 7);
    EXPECT_TRUE(json_number64(json.get(), "big", &big));
    EXPECT_EQ(big, 12345678901LL);
    EXPECT_TRUE(json_text(json.get(), "NAME", &name));
    EXPECT_EQ(name, "x");
    EXPECT_FALSE(json_text(json.get(), "count", &name)) << "a number is no text";
    EXPECT_FALSE(json_number(json.get(), "flag", &count));
    std::string broken = "{\"a\":";
    EXPECT_FALSE(parse_json_body(formRequest(broken)));
}

TEST(GuiHelpers, TokensAreDrawnFromTheSystemGenerator) {
    // A repeated token would be stored once and leave the set smaller than 50.
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string token = random_token(32);
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_TRUE(secrets_equal("abc", "abc"));
    EXPECT_FALSE(secrets_equal("abc", "abd"));
    EXPECT_FALSE(secrets_equal("abc", "abcd"));
    EXPECT_TRUE(is_engine_word_safe("a b/c'd"));
    for (const char* bad : {"a\"b", "a\nb", "a\rb"}) EXPECT_FALSE(is_engine_word_safe(bad)) << bad;
}
