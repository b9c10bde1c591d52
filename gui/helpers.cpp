// The GUI handlers' shared routines.
#include "gui/helpers.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "catalogue/gui_sql.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/launcher.h"
#include "daemon/servicelog.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "httpd/webserver.h"

namespace {

// Turns request bodies into typed values and results into reply text for the GUI's handlers, and
// adds token drawing, secret comparison and the opening of the status database. The readers with
// an output pointer write to it only on success, so a caller's default survives a missing or
// malformed field. Whole replies meet in reply_text, which fills the request's buffer or sends
// chunks itself, while the append routines build JSON piece by piece in the caller's string. Apart
// from one mutex the routines keep no state here.
constexpr size_t VAR_BUFFER_MINIMUM = 32767;
const char TOKEN_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Less one for the terminating zero: 62 characters. The limit below becomes 256 / 62 * 62 = 248,
// so bytes 248 to 255 are drawn again.
constexpr unsigned TOKEN_ALPHABET_SIZE = sizeof TOKEN_ALPHABET - 1;
// The largest multiple of the alphabet's size that a byte holds: bytes at
// or above it are drawn again, so every character is equally likely.
constexpr unsigned TOKEN_BYTE_LIMIT = 256 / TOKEN_ALPHABET_SIZE * TOKEN_ALPHABET_SIZE;
constexpr int64_t KIB = 1024;
constexpr int64_t MIB = KIB * KIB;
constexpr int64_t GIB = MIB * KIB;

// Makes the check and the opening in open_status_db one step, so that two threads cannot both find
// the shared handle closed and open it twice. It does not cover later use of the connection.
std::mutex statusDbMutex;

void appendSeparator(std::string* out, const char* separator) {
    if (separator) *out += separator;
}

// The whole units of `bytes` and the remainder in `parts` of a unit, rounded
// half up and carried into the whole part.
void splitUnits(int64_t bytes, int64_t unit, int64_t parts, int64_t* whole, int64_t* fraction) {
    *whole = bytes / unit;
    *fraction = ((bytes % unit) * parts + unit / 2) / unit;
    // With tenths of a MiB, 2097151 bytes give whole 1 and fraction 10; without the carry that
    // would print as "1.10 MB" instead of "2.0 MB".
    if (*fraction >= parts) {
        *whole += 1;
        *fraction -= parts;
    }
}

}  // namespace

// ---- Request bodies --------------------------------------------------------------

bool request_var(const GuiRequest& request, const char* name, std::string* value) {
    std::vector<char> encoded(std::max(2 * request.bodyLength + 2, VAR_BUFFER_MINIMUM));
    int n = web_get_var(request.body, request.bodyLength, name, encoded.data(), encoded.size());
    if (n <= 0) return false;
    std::string_view digits(encoded.data(), (size_t)n);
    // Two digits make a byte, so clearing the lowest bit of the length drops an odd last digit: 7
    // digits are decoded as 6.
    std::string decoded = hexDecode(digits.substr(0, digits.size() & ~(size_t)1));
    // Ends the value at its first zero byte. One that starts with a zero byte becomes empty and
    // counts as missing.
    decoded.resize(strnlen(decoded.c_str(), decoded.size()));
    if (decoded.empty()) return false;
    *value = std::move(decoded);
    return true;
}

bool request_number(const GuiRequest& request, const char* name, int* value) {
    std::string text;
    if (!request_var(request, name, &text)) return false;
    char* end = nullptr;
    long long number = strtoll(text.c_str(), &end, 10);
    // Only a text without leading digits fails: "12abc" gives 12, "abc" gives false.
    if (end == text.c_str()) return false;
    // Beyond an int it stays beyond the range of every setting, as a JSON
    // number does, instead of wrapping round into it.
    *value = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : (int)number;
    return true;
}

// Null stands for an empty body and for text that does not parse. The json_ readers below accept
// it: cJSON finds no item in a null object, so they return false.
JsonPtr parse_json_body(const GuiRequest& request) {
    if (request.bodyLength == 0) return nullptr;
    return JsonPtr(cJSON_ParseWithLength(request.body, request.bodyLength));
}

bool json_number(const cJSON* object, const char* name, int* value) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsNumber(item)) return false;
    *value = item->valueint;
    return true;
}

bool json_number64(const cJSON* object, const char* name, int64_t* value) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsNumber(item)) return false;
    // valueint stops at the range of an int, so the double is read. The limits are 2^53 either
    // way, themselves accepted; a fraction is cut off, 7.9 to 7.
    double d = item->valuedouble;
    // Beyond what a double holds exactly the number is no id of ours.
    if (d < -9007199254740992.0 || d > 9007199254740992.0) return false;
    *value = (int64_t)d;
    return true;
}

bool json_text(const cJSON* object, const char* name, std::string* value) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    *value = item->valuestring;
    // A longer text is shortened, not refused, and the caller still gets true.
    if (value->size() > TEXT_LIMIT - 1) value->resize(TEXT_LIMIT - 1);
    return true;
}

// ---- Replies ----------------------------------------------------------------------

void reply_text(GuiRequest* request, std::string_view text) {
    // Strictly less, to leave room for the terminating zero: a buffer of 100 takes at most 99
    // bytes.
    if (text.size() < request->replySize) {
        memcpy(request->reply, text.data(), text.size());
        request->reply[text.size()] = '\0';
        return;
    }
    // A text too long for the buffer goes out in chunks, and the buffer stays empty. Without a
    // connection the text is dropped.
    request->reply[0] = '\0';
    if (!request->conn) return;
    send_chunked_header(request->conn);
    send_chunk(request->conn, text.size(), text.data());
    send_last_chunk(request->conn);
}

void reply_response(GuiRequest* request, const char* response, const char* detail) {
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "response", response);
    if (detail) cJSON_AddStringToObject(reply.get(), "detail", detail);
    reply_json(request, reply.get());
}

std::string print_json(const cJSON* object) {
    char* printed = object ? cJSON_Print(object) : nullptr;
    if (!printed) return std::string();
    std::string text = printed;
    // cJSON allocated the text, so its own free function must release it.
    cJSON_free(printed);
    return text;
}

void reply_json(GuiRequest* request, const cJSON* object) {
    // The newline keeps the text from being empty even when printing fails; answerIfUnanswered
    // takes an empty reply with status 200 for no answer.
    reply_text(request, "\n" + print_json(object));
}

// The name goes in unescaped, here and in the routines below, so it must need no escaping. A null
// separator suits the last member.
void append_json_int(std::string* out, const char* name, int32_t value, const char* separator) {
    *out += strFormat("\"%s\":%d", name, value);
    appendSeparator(out, separator);
}

void append_json_uint(std::string* out, const char* name, uint32_t value, const char* separator) {
    *out += strFormat("\"%s\":%u", name, value);
    appendSeparator(out, separator);
}

void append_json_u64(std::string* out, const char* name, uint64_t value, const char* separator) {
    *out += strFormat("\"%s\":%llu", name, (unsigned long long)value);
    appendSeparator(out, separator);
}

void append_json_text(std::string* out, const char* name, std::string_view value, const char* separator) {
    *out += "\"" + std::string(name) + "\":\"" + json_escape(value) + "\"";
    appendSeparator(out, separator);
}

void append_json_setting_text(std::string* out, const char* name, std::string_view value,
                              const char* separator) {
    *out += "\"" + std::string(name) + "\":\"" + escape_setting_text(value) + "\"";
    appendSeparator(out, separator);
}

std::string escape_setting_text(std::string_view text) {
    std::string out;
    // A byte becomes at most two, so the string never has to grow.
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
            case '"': case '/': case '\\': out += '\\'; out += c; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string format_size_1024(int64_t bytes) {
    int64_t whole = 0, fraction = 0;
    if (bytes < KIB) return strFormat("%lld bytes", (long long)bytes);
    // Cut, not rounded: 2047 bytes show as "1 KB". The larger units are rounded by splitUnits.
    if (bytes < MIB) return strFormat("%lld KB", (long long)(bytes / KIB));
    if (bytes < GIB) {
        splitUnits(bytes, MIB, 10, &whole, &fraction);
        return strFormat("%lld.%01lld MB", (long long)whole, (long long)fraction);
    }
    splitUnits(bytes, GIB, 100, &whole, &fraction);
    return strFormat("%lld.%02lld GB", (long long)whole, (long long)fraction);
}

// ---- Tokens ------------------------------------------------------------------------

std::string random_token(size_t n) {
    std::string token;
    token.reserve(n);
    unsigned char pool[64];
    while (token.size() < n) {
        // A failed generator yields an empty text, never a shortened token; callers must check for
        // it.
        if (RAND_bytes(pool, sizeof pool) != 1) return std::string();
        for (unsigned char byte : pool) {
            // The size check matters because one pool of 64 bytes can hold more characters than
            // the token still needs.
            if (byte >= TOKEN_BYTE_LIMIT || token.size() == n) continue;
            token += TOKEN_ALPHABET[byte % TOKEN_ALPHABET_SIZE];
        }
    }
    OPENSSL_cleanse(pool, sizeof pool);
    return token;
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both sides. Two empty texts compare equal, so a caller
    // that must refuse an empty secret has to check first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void forget_secret(std::string* secret) {
    // clear() alone would leave the characters in memory. Copies held elsewhere are not wiped.
    if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
    secret->clear();
}

// ---- status.db ----------------------------------------------------------------------

int open_status_db(const std::string& path, DbHandle* handle) {
    std::lock_guard<std::mutex> lock(statusDbMutex);
    // Tested before the reuse below, so a missing file gives 1 even while the shared connection is
    // open.
    if (!fileExists(path.c_str())) return 1;
    // Only the shared handle is reused; for another handle each call opens the database.
    if (handle == gui_status_db() && handle->connection) return 0;
    return openDbReadOnly(handle, path.c_str());
}

// ---- The engine ----------------------------------------------------------------------

bool engine_running(const GuiSettings& settings, EngineFigures* figures) {
    EngineFigures scratch;
    const std::string& name = settings.brand.empty() ? service_identity().engineName : settings.brand;
    return get_engine_usage(name, figures ? figures : &scratch) != 0;
}

bool is_engine_word_safe(std::string_view value) {
    // An empty value passes, as do blanks and backslashes.
    return value.find_first_of("\"\r\n") == std::string_view::npos;
}

