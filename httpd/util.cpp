// Small services of the server: the client address filter, form variables,
// list and option helpers, Base64, the digest password file, error texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "httpd/httpd_int.h"

// ---- Access list ------------------------------------------------------------------
namespace {

// One parsed rule. The address is in host byte order and already masked, so a match needs only the
// remote address to be masked.
struct AclEntry {
    char flag = 0;
    uint32_t address = 0;
    uint32_t mask = 0;
};

uint32_t maskOfLength(int bits) {
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined. A length of 8
    // gives 0xFF000000.
    return bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
}

// One entry "[+|-]a.b.c.d[/n]": 1, or -1 after reporting what is wrong.
int parseAclEntry(ServerContext* ctx, const std::string& entry, AclEntry* out) {
    char flag = 0;
    int a = 0, b = 0, c = 0, d = 0, consumed = 0;
    if (sscanf(entry.c_str(), "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &consumed) != 5) {
        report_server_error(ctx, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
        return -1;
    }
    if (flag != '+' && flag != '-') {
        report_server_error(ctx, "%s: flag must be + or -: [%s]", "check_acl", entry.c_str());
        return -1;
    }
    for (int part : {a, b, c, d}) {
        if (part < 0 || part > 255) {
            report_server_error(ctx, "%s: bad ip address: [%s]", "check_acl", entry.c_str());
            return -1;
        }
    }
    // Without a "/n" suffix the rule covers a single host.
    int bits = 32;
    if (sscanf(entry.c_str() + consumed, "/%d", &bits) == 1 && (bits < 0 || bits > 32)) {
        report_server_error(ctx, "%s: bad subnet mask: %d [%s]", "check_acl", bits, entry.c_str());
        return -1;
    }
    out->flag = flag;
    out->mask = maskOfLength(bits);
    // Both sides are masked: an entry written with host bits (10.0.0.5/8)
    // means its network, and must not silently match nothing.
    out->address = (((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d) & out->mask;
    return 1;
}

}  // namespace

int check_acl(ServerContext* ctx, uint32_t remoteIp) {
    const char* list = option_value(ctx, OPT_ACCESS_CONTROL_LIST);
    if (!list) return 1;
    char verdict = '-';
    std::string entry;
    while ((list = next_list_item(list, &entry, nullptr)) != nullptr) {
        AclEntry parsed;
        // A malformed entry voids the whole list, even when an earlier one matched.
        if (parseAclEntry(ctx, entry, &parsed) < 0) return -1;
        if ((remoteIp & parsed.mask) == parsed.address) verdict = parsed.flag;
    }
    return verdict == '+' ? 1 : 0;
}

// ---- Form variables ---------------------------------------------------------------
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL-decodes src[0..length) into a destination of `size` bytes; the
// decoded length.
int urlDecode(const char* src, size_t length, char* destination, size_t size) {
    size_t out = 0;
    // Stops one byte short of size to leave room for the terminating null.
    for (size_t i = 0; i < length && out + 1 < size; i++) {
        // Both digits must lie inside the value. "%41" becomes 4 << 4 | 1 = 65, the letter A,
        // while an incomplete "%4" is copied as it stands.
        if (src[i] == '%' && i + 2 < length && hexValue(src[i + 1]) >= 0 && hexValue(src[i + 2]) >= 0) {
            destination[out++] = (char)(hexValue(src[i + 1]) << 4 | hexValue(src[i + 2]));
            i += 2;
        } else if (src[i] == '+') {
            destination[out++] = ' ';
        } else {
            destination[out++] = src[i];
        }
    }
    destination[out] = '\0';
    return (int)out;
}

}  // namespace

// Returns the decoded length of the first field with this name, ignoring case, or -1. On failure
// the destination, if usable, holds an empty string. A field present but empty gives 0.
int web_get_var(const char* data, size_t length, const char* name, char* destination, size_t size) {
    if (!destination || size == 0) return -1;
    destination[0] = '\0';
    if (!data || !name) return -1;
    size_t nameLength = strlen(name);
    if (nameLength >= length) return -1;
    // The bound keeps the position of '=' inside the data, so the scan relies on length and not on
    // a terminating null.
    for (size_t p = 0; p + nameLength < length; p++) {
        // A name counts only at the start of a field, so "id" is not found inside "uid=5".
        if (p > 0 && data[p - 1] != '&') continue;
        if (strncasecmp(data + p, name, nameLength) != 0 || data[p + nameLength] != '=') continue;
        const char* value = data + p + nameLength + 1;
        const char* end = data + length;
        const char* amp = (const char*)memchr(value, '&', (size_t)(end - value));
        size_t valueLength = (size_t)((amp ? amp : end) - value);
        // Measures the value before decoding: "%41" needs a size of at least 4 although it yields
        // one character. A longer value is refused rather than cut.
        if (valueLength >= size) return -1;
        return urlDecode(value, valueLength, destination, size);
    }
    return -1;
}

// ---- Base64 ---------------------------------------------------------------------------
int base64_decode_text(const char* text, char* output, size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!output || size == 0) return -1;
    output[0] = '\0';
    if (!text) return 0;
    size_t total = strlen(text);
    // Decoding ends at the first '='; whatever follows is ignored.
    size_t dataLength = strcspn(text, "=");
    if (total < 4) return 0;
    size_t decoded = 0;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < dataLength; i++) {
        const char* at = strchr(alphabet, text[i]);
        if (!at || !*at) {  // not Base64: no credentials at all
            output[0] = '\0';
            return -1;
        }
        // Each character adds six bits, and a byte is taken off once eight are held. "TWE="
        // supplies 18 bits: 77 and 97, giving "Ma", with two bits left over and dropped. Older
        // bits may stay in the variable because the mask picks out one byte.
        bits = bits << 6 | (uint32_t)(at - alphabet);
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (decoded + 1 >= size) {
                output[0] = '\0';
                return -1;
            }
            output[decoded++] = (char)(bits >> held & 0xFF);
        }
    }
    output[decoded] = '\0';
    return (int)decoded;
}

// ---- Lists and options ------------------------------------------------------------------
const char* next_list_item(const char* list, std::string* item, std::string* value) {
    if (!list || !*list) return nullptr;
    const char* comma = strchr(list, ',');
    size_t length = comma ? (size_t)(comma - list) : strlen(list);
    item->assign(list, length);
    if (value) {
        size_t equals = item->find('=');
        if (equals == std::string::npos) {
            value->clear();
        } else {
            value->assign(*item, equals + 1, std::string::npos);
            item->resize(equals);
        }
    }
    return comma ? comma + 1 : list + length;
}

// The position in ServerOptionTable is also the index into ctx->options, so both must keep the
// same order. Names are compared with case.
int option_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < OPTION_COUNT; i++)
        if (strcmp(ServerOptionTable[i].shortName, name) == 0 || strcmp(ServerOptionTable[i].longName, name) == 0)
            return i;
    return -1;
}

const char* option_value(const ServerContext* ctx, int index) {
    if (!ctx || index < 0 || index >= OPTION_COUNT || !ctx->options[(size_t)index]) return nullptr;
    // The text still belongs to the context and is valid only while that option is left unchanged.
    return ctx->options[(size_t)index]->c_str();
}

// ---- MD5 and the digest password file ---------------------------------------------
std::string md5_hex(std::initializer_list<const char*> texts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
    for (const char* text : texts)
        if (ok && text) ok = EVP_DigestUpdate(md, text, strlen(text)) == 1;
    if (ok) ok = EVP_DigestFinal_ex(md, digest, &digestLength) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < digestLength; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace {

// "user:realm:rest" lines: the user and realm, or false for any other line.
bool splitDigestLine(const std::string& line, std::string* user, std::string* realm) {
    // "joe:site:abc" gives "joe" and "site". An empty user, realm or rest makes the line invalid.
    size_t first = line.find(':');
    if (first == std::string::npos || first == 0) return false;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 >= line.size()) return false;
    *user = line.substr(0, first);
    *realm = line.substr(first + 1, second - first - 1);
    return true;
}

}  // namespace

// Sets the user's password in a realm, or removes the entry when the password is null or empty.
// Returns 1 on success and 0 on failure. The new content goes to a temporary file that replaces
// the old one only once complete.
int edit_htdigest_file(const char* file, const char* realm, const char* user, const char* password) {
    // Creates a missing file so that the read below can open it; append mode without truncation
    // leaves existing content alone.
    int touch = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (touch >= 0) close(touch);
    std::ifstream in(file);
    if (!in) return 0;
    std::string temporary = std::string(file).substr(0, 1023) + ".tmp";
    // The file holds password hashes: private, and never through a link.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    // From here the stream owns the descriptor, so fclose closes it; only a failed fdopen needs a
    // direct close.
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return 0;
    }
    bool hasPassword = password && *password;
    std::string newLine = std::string(user) + ":" + realm + ":" + md5_hex({user, ":", realm, ":", password}) + "\n";
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string lineUser, lineRealm;
        // Lines that do not have the three parts are not carried over to the new file.
        if (!splitDigestLine(line, &lineUser, &lineRealm)) continue;
        if (lineUser == user && lineRealm == realm) {
            found = true;
            if (hasPassword) fputs(newLine.c_str(), out);
            continue;
        }
        fprintf(out, "%s\n", line.c_str());
    }
    if (!found && hasPassword) fputs(newLine.c_str(), out);
    // The data is forced to disk before the rename, so a crash should not leave the real name on
    // an incomplete file.
    bool written = fflush(out) == 0 && fsync(fileno(out)) == 0;
    // fclose stands first so that it runs even after an earlier failure.
    written = (fclose(out) == 0) && written;
    if (!written || rename(temporary.c_str(), file) != 0) {
        unlink(temporary.c_str());
        return 0;
    }
    return 1;
}

// ---- Threads, listeners, texts ------------------------------------------------------------
int start_detached_thread(void* (*function)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, function, argument);
    pthread_attr_destroy(&attributes);
    return rc;
}

void close_listeners(ServerContext* ctx) {
    for (ServerSocket& listener : ctx->listeners)
        if (listener.fd >= 0) close(listener.fd);
    // Emptying the list keeps a second call from closing descriptor numbers that may by then
    // belong to something else.
    ctx->listeners.clear();
}

std::string last_tls_error_text() {
    // Takes the oldest entry off this thread's queue, so a second call reports the next one.
    unsigned long code = ERR_get_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string system_error_text(int error) {
    char buffer[256];
    // This form of strerror_r returns a pointer that need not be the buffer, so the result is used
    // and not the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string dotted_address(uint32_t hostOrderIp) {
    in_addr address{};
    address.s_addr = htonl(hostOrderIp);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}
