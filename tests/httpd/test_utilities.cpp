// The server's pieces that need no connection: the request-head parser,
// form variables, Base64, the access list, content types, the password file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "httpd/httpd_int.h"
#include "httpd_test_util.h"

namespace {

// One input for the parser with both of its results. The length is positive for a complete head, 0
// while more bytes are needed and -1 for bytes that cannot belong to a head; the status is -1 in
// the last two cases.
struct HeadCase {
    const char* bytes;
    long headLength;  // as request_head_length
    int status;       // 0, 400 or 505 for complete heads
};

TEST(RequestHead, LengthsAndVerdicts) {
    // The length runs through the empty line and leaves the body out: the HTTP/1.0 case has 16
    // bytes of request line, 9 of Host and 2 for the empty line, so 27 without "BODY". A head that
    // is complete but wrong still has its length and is told apart by the status alone.
    const HeadCase cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18, 0},
        {"GET / HTTP/1.1\n\n", 16, 0},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\nBODY", 27, 0},
        {"GET / HTTP/1.1\r\nX-Tab:\tvalue\r\n\r\n", 32, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0, -1},
        {"G", 0, -1},
        {"GET /\x01 HTTP/1.1\r\n", -1, -1},
        {"BREW /pot HTTP/1.1\r\n\r\n", 22, 400},
        {"GET foo HTTP/1.1\r\n\r\n", 20, 400},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 22, 0},
        {"GET / FTP/1.1\r\n\r\n", 17, 400},
        {"GET / HTTP/2.0\r\n\r\n", 18, 505},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 38, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 39, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 56, 400},
        {"GET / HTTP/1.1\r\nContent-Length:  42 \r\n\r\n", 40, 0},
    };
    for (const HeadCase& c : cases) {
        std::string bytes = c.bytes;
        // Starts at a value that is no verdict, so the cases without a complete head can expect
        // -1.
        int status = -1;
        long length = parse_request_bytes((const uint8_t*)bytes.data(), bytes.size(), &status);
        EXPECT_EQ(length, c.headLength) << bytes;
        EXPECT_EQ(status, c.status) << bytes;
    }
}

TEST(RequestHead, SplitsFieldsAndKeepsSixtyFourHeaders) {
    std::string head = "  POST /echo?a=1 HTTP/1.1\r\n";
    // The headers run from H0 to H69. With 64 kept, H63 is the last one found and H64 is already
    // dropped, without the head being refused.
    for (int i = 0; i < 70; i++) head += "H" + std::to_string(i) + ":   v" + std::to_string(i) + "\r\n";
    head += "\r\nbody";
    RequestHead parsed;
    long length = split_request_head(head.data(), head.size(), &parsed);
    // The two spaces before the method are skipped in parsing but count in the length; only the
    // four bytes of "body" are left out.
    EXPECT_EQ(length, (long)head.size() - 4);
    EXPECT_STREQ(parsed.method, "POST");
    EXPECT_STREQ(parsed.uri, "/echo?a=1");
    ASSERT_EQ(check_request_head(&parsed), 0);
    EXPECT_STREQ(parsed.version, "1.1");
    EXPECT_EQ(parsed.headerCount, 64);
    EXPECT_STREQ(find_request_header(&parsed, "h63"), "v63");
    EXPECT_EQ(find_request_header(&parsed, "H64"), nullptr);
    // Bytes after the head must stay as they were, because they are the start of the body.
    EXPECT_EQ(head.substr(head.size() - 4), "body");
}

TEST(FormVariables, WebGetVar) {
    // "x%41+y" decodes to "xA y", four characters, so a buffer of 4 is too small for them and
    // their null. A percent sign without two hex digits after it stays as it is. An empty value
    // gives 0, a missing name -1.
    const std::string data = "a=1&b=x%41+y&pct=50%&bad=%zz&empty=&ab=2";
    struct Case {
        const char* name;
        size_t size;
        int length;
        const char* value;
    } cases[] = {
        {"b", 64, 4, "xA y"},   {"B", 64, 4, "xA y"}, {"c", 64, -1, ""},      {"b", 4, -1, ""},
        {"pct", 64, 3, "50%"},  {"bad", 64, 3, "%zz"}, {"empty", 64, 0, ""},  {"a", 64, 1, "1"},
        {"ab", 64, 1, "2"},     {"b", 7, 4, "xA y"},
    };
    for (const Case& c : cases) {
        // Filled with junk so that the comparison shows that a failed call empties the buffer.
        char value[64] = "junk";
        EXPECT_EQ(web_get_var(data.data(), data.size(), c.name, value, c.size), c.length) << c.name << " " << c.size;
        EXPECT_STREQ(value, c.value) << c.name;
    }
    char value[8] = "junk";
    EXPECT_EQ(web_get_var("a=1", 3, "abc", value, sizeof value), -1);  // name as long as the data
    EXPECT_EQ(web_get_var(nullptr, 0, "a", value, sizeof value), -1);
    EXPECT_STREQ(value, "");
}

TEST(Base64, DecodesAndBounds) {
    char out[16];
    // Twelve characters stand for nine bytes; the null that follows them also has to fit.
    EXPECT_EQ(base64_decode_text("dXNlcjpwYXNz", out, sizeof out), 9);
    EXPECT_STREQ(out, "user:pass");
    EXPECT_EQ(base64_decode_text("dXNlcg==", out, sizeof out), 4);
    EXPECT_STREQ(out, "user");
    EXPECT_EQ(base64_decode_text("YQ=", out, sizeof out), 0);  // fewer than four characters
    EXPECT_EQ(base64_decode_text("dXNl*jpw", out, sizeof out), -1);
    EXPECT_EQ(base64_decode_text("dXNlcjpwYXNzd29yZHdvcmQ=", out, 16), -1);  // 17 bytes do not fit
    // A failed decode leaves an empty string, not a part of the result.
    EXPECT_STREQ(out, "");
}

// Access lists are checked against a server record holding only the list.
int aclVerdict(const char* list, const char* address) {
    // A fresh record for each call, so no list carries over. The address is turned into host byte
    // order for check_acl, which answers 1 for allowed, 0 for refused and -1 for a list it cannot
    // read.
    ServerContext ctx;
    ctx.options[OPT_ACCESS_CONTROL_LIST] = list;
    in_addr ip{};
    inet_pton(AF_INET, address, &ip);
    return check_acl(&ctx, ntohl(ip.s_addr));
}

TEST(AccessList, Verdicts) {
    EXPECT_EQ(aclVerdict("-0.0.0.0/0,+192.168.1.0/24", "192.168.1.7"), 1);
    EXPECT_EQ(aclVerdict("-0.0.0.0/0,+192.168.1.0/24", "10.0.0.1"), 0);
    EXPECT_EQ(aclVerdict("+10.0.0.1", "10.0.0.1"), 1);
    // A list that starts by allowing something refuses any address it does not mention.
    EXPECT_EQ(aclVerdict("+10.0.0.1", "10.0.0.2"), 0);
    EXPECT_EQ(aclVerdict("+0.0.0.0/0,-10.0.0.5/8", "10.9.9.9"), 0);  // host bits of an entry mean its network
    EXPECT_EQ(aclVerdict("+0.0.0.0/0,-10.0.0.0/8", "11.0.0.1"), 1);
    EXPECT_EQ(aclVerdict("+10.0.0.1/33", "10.0.0.1"), -1);
    EXPECT_EQ(aclVerdict("*10.0.0.1", "10.0.0.1"), -1);
    EXPECT_EQ(aclVerdict("+10.0.0.256", "10.0.0.1"), -1);
    EXPECT_EQ(aclVerdict("+10.0.0", "10.0.0.1"), -1);
}

TEST(ContentTypes, ExtraThenBuiltinThenPlain) {
    ServerContext ctx;
    EXPECT_EQ(file_content_type(&ctx, "/gui/app.js"), "application/x-javascript");
    EXPECT_EQ(file_content_type(&ctx, "/gui/FONT.WOFF2"), "application/x-font-woff2");
    EXPECT_EQ(file_content_type(&ctx, "/gui/radio.ram"), "audio/x-pn-realaudio");
    EXPECT_EQ(file_content_type(&ctx, "/gui/README"), "text/plain");
    EXPECT_EQ(file_content_type(&ctx, ".js"), "text/plain");  // a name that is only the suffix
    // The extra types are asked first, so .js now gets a different type than above. Their suffixes
    // are matched without regard to case as well.
    ctx.options[OPT_EXTRA_MIME_TYPES] = ".js=text/javascript,.bin=application/octet-stream";
    EXPECT_EQ(file_content_type(&ctx, "/gui/app.JS"), "text/javascript");
    EXPECT_EQ(file_content_type(&ctx, "/gui/x.bin"), "application/octet-stream");
}

TEST(ListItems, SplitsNamesAndValues) {
    std::string item, value;
    // Each call returns where the next one goes on. Only the first "=" separates name and value,
    // so "c=x=y" has the value "x=y". An item without "=" empties the value left by the item
    // before it.
    const char* rest = next_list_item("a=1,b,c=x=y", &item, &value);
    EXPECT_EQ(item, "a");
    EXPECT_EQ(value, "1");
    rest = next_list_item(rest, &item, &value);
    EXPECT_EQ(item, "b");
    EXPECT_EQ(value, "");
    rest = next_list_item(rest, &item, &value);
    EXPECT_EQ(item, "c");
    EXPECT_EQ(value, "x=y");
    // After the last item there is nothing to go on with, and the null ends a caller's loop.
    EXPECT_EQ(next_list_item(rest, &item, &value), nullptr);
    EXPECT_EQ(next_list_item("", &item, nullptr), nullptr);
    EXPECT_EQ(option_index("p"), OPT_LISTENING_PORTS);
    EXPECT_EQ(option_index("listening_ports"), OPT_LISTENING_PORTS);
    EXPECT_EQ(option_index("nope"), -1);
}

TEST(PasswordFile, AddsReplacesAndRemovesUsers) {
    testsupport::TempDir dir;
    std::string file = dir.file("htdigest");
    std::string fresh = dir.file("fresh");
    // The file does not exist yet. It must be created with access for its owner alone, as it holds
    // password hashes.
    ASSERT_EQ(edit_htdigest_file(fresh.c_str(), "realm", "user", "pw"), 1);
    struct stat facts;
    ASSERT_EQ(stat(fresh.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    testsupport::writeFile(file, "other:realm:0123\ngarbage line\n");
    ASSERT_EQ(edit_htdigest_file(file.c_str(), "realm", "user", "pw"), 1);
    std::string hash = md5_hex({"user", ":", "realm", ":", "pw"});
    EXPECT_EQ(hash.size(), 32u);
    // The other user's line is kept and the new one comes after it, while the line that is no
    // entry is gone after the rewrite.
    EXPECT_EQ(testsupport::readFile(file), "other:realm:0123\nuser:realm:" + hash + "\n");
    ASSERT_EQ(edit_htdigest_file(file.c_str(), "realm", "user", "new"), 1);
    // The user's line is replaced, not added a second time.
    EXPECT_EQ(testsupport::readFile(file),
              "other:realm:0123\nuser:realm:" + md5_hex({"user", ":", "realm", ":", "new"}) + "\n");
    ASSERT_EQ(edit_htdigest_file(file.c_str(), "realm", "user", ""), 1);
    EXPECT_EQ(testsupport::readFile(file), "other:realm:0123\n");
    // RFC 1321's own example.
    EXPECT_EQ(md5_hex({"abc"}), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
