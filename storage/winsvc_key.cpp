// The transport key of each storage-service slot, and the plain text
// requests (key fetch, registration) to the provider's servers.
//
// A key is fetched from the slot's registration host with a fresh random
// nonce; the server answers with the key enciphered under the nonce. The key
// lives only in this process's memory: never in a file or a log line.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/aes.h"
#include "foundation/engine_limits.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/curlutil.h"
#include "storage/winsvc_int.h"
#include "storage/winsvc_request.h"

std::atomic<int> serverTextFirstDelayMs{100};

namespace {

// The transport keys below.
std::mutex transportKeyMutex;

constexpr int64_t MICROS_PER_SECOND = 1000000;
constexpr int64_t KEY_LIFETIME_SECONDS = 1740;
// A fetch that failed is tried again after this long (not the key's whole
// lifetime): until then requests fail here and nothing is sent.
constexpr int64_t KEY_RETRY_SECONDS = 60;
constexpr size_t KEY_BYTES = 32;
constexpr size_t AES_BLOCK = 16;
constexpr size_t REPLY_LIMIT = TEXT_LIMIT - 1;
// The hex form of a parameter holds at most 32,766 characters; the plain
// text is cut at whole blocks below that.
constexpr size_t PLAIN_LIMIT = (REPLY_LIMIT / 2) / AES_BLOCK * AES_BLOCK;
constexpr const char* URL_MARK = "$url$";
constexpr const char* TEST_PAGE = "kreltest";
constexpr long CONNECT_TIMEOUT_SECONDS = 50;
// The fetch holds the key lock: it must end.
constexpr long SERVER_TEXT_TIMEOUT_SECONDS = 120;

struct SlotKey {
    unsigned char key[KEY_BYTES] = {};
    bool valid = false;
    int64_t renewedAt = 0;  // clock microseconds of the last renewal
    int64_t failedAt = 0;   // of the last failed fetch, 0 when none
};
// Guarded by transportKeyMutex.
std::array<SlotKey, SLOT_COUNT> slotKeys;

size_t appendToReply(char* data, size_t size, size_t count, void* userdata) {
    auto* reply = static_cast<std::string*>(userdata);
    size_t n = size * count;
    size_t room = REPLY_LIMIT - std::min(REPLY_LIMIT, reply->size());
    size_t taken = std::min(n, room);
    reply->append(data, taken);
    return taken;  // less than offered ends the transfer with a write error
}

// The network failures and busy replies of the storage service's requests,
// less the two that a plain text request does not retry (a handle that
// could not be made, a failed TLS handshake).
bool retriedServerText(CURLcode code, long status) {
    if (code == CURLE_FAILED_INIT || code == CURLE_SSL_CONNECT_ERROR) return false;
    return winsvcRetried(WinsvcAttempt{code, status});
}

CURLcode serverTextAttempt(const std::string& caBundle, const WinsvcStop& stop, const ServerTextRequest& request,
                           ServerTextReply* reply) {
    reply->body.clear();
    reply->status = 0;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply->curlText = curl_easy_strerror(CURLE_FAILED_INIT);
        return CURLE_FAILED_INIT;
    }
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.port > 0) curl_easy_setopt(curl, CURLOPT_PORT, request.port);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, SERVER_TEXT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply->body);
    if (!request.postBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.postBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.postBody.size());
    }
    curlVerifyPeer(curl, caBundle);
    CURLcode rc = curlPerform(curl, stop.run, stop.abandon);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->status);
    reply->curlText = detail[0] ? detail : curl_easy_strerror(rc);
    curl_easy_cleanup(curl);
    return rc;
}

// The token of a key reply: up to the first NUL, blank, TAB, CR or LF.
std::string replyToken(const std::string& reply) {
    size_t end = reply.find_first_of(std::string(" \t\r\n\0", 5));
    return reply.substr(0, end);
}

bool allHex(const std::string& text) {
    for (char c : text)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

void printUnexpectedKeyReply(int number, const std::string& token, const std::string& host) {
    printf("%d Unexpected return value from server [%s] - is https://%s a valid KREL server?  You can test it by "
           "calling https://%s/%s\n",
           number, token.c_str(), host.c_str(), host.c_str(), TEST_PAGE);
    fflush(stdout);
}

void printKeyFetchFailed(const WinsvcTarget& target, const std::string& curlText) {
    printf("21 Failed.  %s.  Please verify that no antimalware or firewall is blocking any of the .EXE files in '%s' "
           "from making outbound calls to web pages at https://%s:%d/.  In addition please verify that your backup "
           "host's registration server is alive by visiting https://%s:%d/%s to see if a date/time string is "
           "returned.  If you are still having problems registering after performing these diagnostic steps, "
           "please contact technical support.\n",
           curlText.c_str(), target.installFolder.c_str(), target.regHost.c_str(), (int)target.regPort,
           target.regHost.c_str(), (int)target.regPort, TEST_PAGE);
    fflush(stdout);
}

// A slot without a registration host has no server to ask: the address
// would lack its host ("https:///krelkey"), and libcurl would take the path
// for one and look it up. The line is logged once per slot and run, and
// not as a session message: a fetch runs under the key lock, on status
// threads too, which must never wait for the status lock (the run's
// preamble leaves such a slot out with an Error of its own). The numbered
// line at each fetch, as for any other failed fetch.
void reportNoRegistrationHost(const WinsvcTarget& target) {
    static std::array<std::atomic<bool>, SLOT_COUNT> reported{};
    size_t slot = (size_t)target.slot < SLOT_COUNT ? (size_t)target.slot : 0;
    if (!reported[slot].exchange(true))
        logMessage(nullptr, -LOG_ERROR,
                   "Vault slot %d [%s] has no registration host: no transport key can be fetched, so nothing is sent "
                   "to it",
                   target.slot, target.label.c_str());
    printf("21 Failed.  No registration host is set for vault slot %d [%s].\n", target.slot, target.label.c_str());
    fflush(stdout);
}

// Unwraps the server's token with the nonce into the 32-byte key; the
// token must be the hex of whole AES blocks.
int unwrapKey(const std::string& token, const std::string& nonce, const WinsvcTarget& target,
              unsigned char key[KEY_BYTES]) {
    std::string wrapped = hexDecode(std::string_view(token).substr(0, token.size() / 2 * 2));
    if (wrapped.empty() || wrapped.size() % AES_BLOCK != 0) {
        printUnexpectedKeyReply(24, token, target.regHost);
        return 4;
    }
    unsigned char nonceKey[KEY_BYTES];
    memcpy(nonceKey, nonce.data(), KEY_BYTES);
    aes_decrypt_cbc(nonceKey, reinterpret_cast<unsigned char*>(wrapped.data()), wrapped.size());
    memset(key, 0, KEY_BYTES);
    memcpy(key, wrapped.data(), std::min(wrapped.size(), KEY_BYTES));
    OPENSSL_cleanse(nonceKey, sizeof nonceKey);
    OPENSSL_cleanse(wrapped.data(), wrapped.size());
    return 0;
}

// Fetches the slot's key into `key` unless the stop comes, keeping the old
// key when a fetch fails. 0, or the fetch's code.
int renewKey(const WinsvcTarget& target, const WinsvcStop& stop, SlotKey* state) {
    logMessage(nullptr, -LOG_DEBUG, "Getting new tunnel rotation encryption key for slot %d", target.slot);
    unsigned char fresh[KEY_BYTES];
    int rc = fetchKeyForTarget(target, stop, fresh);
    if (rc != 0 || (state->valid && memcmp(fresh, state->key, KEY_BYTES) == 0)) {
        // A failure, or the key we had: once more.
        unsigned char second[KEY_BYTES];
        int again = fetchKeyForTarget(target, stop, second);
        if (again == 0) {
            memcpy(fresh, second, KEY_BYTES);
            rc = 0;
        } else if (rc == 0) {
            logMessage(nullptr, -LOG_DEBUG, "keeping the tunnel rotation encryption key for slot %d", target.slot);
        }
        OPENSSL_cleanse(second, sizeof second);
    }
    if (rc == 0) {
        memcpy(state->key, fresh, KEY_BYTES);
        state->valid = true;
        state->renewedAt = clockMicroseconds();
        state->failedAt = 0;
    } else {
        state->failedAt = clockMicroseconds();
        logMessage(nullptr, -LOG_DEBUG, "FAILED to get new tunnel rotation encryption key (%d) for slot %d", rc,
                   target.slot);
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
    return rc;
}

bool keyIsDue(const SlotKey& state, int64_t now, int force) {
    if (force || !state.valid) return true;
    return (now - state.renewedAt) / MICROS_PER_SECOND > KEY_LIFETIME_SECONDS;
}

bool recentlyFailed(const SlotKey& state, int64_t now) {
    return state.failedAt != 0 && (now - state.failedAt) / MICROS_PER_SECOND < KEY_RETRY_SECONDS;
}

// A usable key of the slot into `key`: false when none could be had.
bool currentKey(const WinsvcTarget& target, const WinsvcStop& stop, int force, unsigned char key[KEY_BYTES]) {
    std::lock_guard<std::mutex> lock(transportKeyMutex);
    SlotKey& state = slotKeys[(size_t)target.slot];
    int64_t now = clockMicroseconds();
    if (keyIsDue(state, now, force) && (force || !recentlyFailed(state, now))) {
        // A forced renewal means the service refused the key we have.
        if (renewKey(target, stop, &state) != 0 && force) return false;
    }
    if (!state.valid) return false;
    memcpy(key, state.key, KEY_BYTES);
    return true;
}

}  // namespace

int fetchServerTextWith(const std::string& caBundle, const WinsvcStop& stop, const ServerTextRequest& request,
                        ServerTextReply* reply) {
    int64_t delay = serverTextFirstDelayMs.load();
    for (int attempt = 1;; attempt++) {
        CURLcode rc = serverTextAttempt(caBundle, stop, request, reply);
        if (!retriedServerText(rc, reply->status) || attempt >= request.attempts) return passCurlCode((int)rc);
        if (!waitUnlessStopped(stop, delay)) return passCurlCode((int)rc);
        delay *= 2;
    }
}

int fetchServerText(VaultAccess ctx, const ServerTextRequest& request, ServerTextReply* reply) {
    WinsvcStop stop{ctx.run, request.abandon};
    return fetchServerTextWith(caBundlePath(ctx.settings), stop, request, reply);
}

int fetchKeyForTarget(const WinsvcTarget& target, const WinsvcStop& stop, unsigned char key[KEY_BYTES]) {
    if (target.regHost.empty()) {
        reportNoRegistrationHost(target);
        return 2;
    }
    std::string nonce = randomHex32();
    if (nonce.size() != KEY_BYTES) return -1;
    ServerTextRequest request;
    request.url = strFormat("https://%s/krelkey?key=%s", target.regHost.c_str(), nonce.c_str());
    request.port = target.regPort;
    ServerTextReply reply;
    int rc = fetchServerTextWith(target.caBundle, stop, request, &reply);
    // An error page is no key either.
    if (rc == 0 && (reply.status < 200 || reply.status >= 300))
        reply.curlText = strFormat("HTTP status %ld", reply.status);
    if (rc != 0 || reply.status < 200 || reply.status >= 300) {
        printKeyFetchFailed(target, reply.curlText);
        OPENSSL_cleanse(nonce.data(), nonce.size());
        return 2;
    }
    std::string token = replyToken(reply.body);
    int result = 0;
    if (token.empty()) {
        result = 2;
    } else if (token.size() == 1) {
        printUnexpectedKeyReply(23, token, target.regHost);
        result = 3;
    } else if (!allHex(token)) {
        printUnexpectedKeyReply(24, token, target.regHost);
        result = 4;
    } else {
        result = unwrapKey(token, nonce, target, key);
    }
    OPENSSL_cleanse(nonce.data(), nonce.size());
    if (!reply.body.empty()) OPENSSL_cleanse(reply.body.data(), reply.body.size());
    if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
    return result;
}

int encryptForTarget(const WinsvcTarget& target, const WinsvcStop& stop, const char* text, std::string* out,
                     int force) {
    out->clear();
    unsigned char key[KEY_BYTES];
    if (!currentKey(target, stop, force, key)) return WINSVC_NO_KEY;
    std::string plain = std::string(URL_MARK) + (text ? text : "");
    if (plain.size() > PLAIN_LIMIT) plain.resize(PLAIN_LIMIT);
    plain.resize((plain.size() + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK, '\0');
    aes_encrypt_cbc(key, reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    OPENSSL_cleanse(key, sizeof key);
    *out = hexEncode(plain);
    return 0;
}

int encrypt_string(VaultAccess ctx, int slot, const char* text, std::string* out, int force) {
    WinsvcTarget target;
    if (!makeWinsvcTarget(ctx, slot, &target)) {
        out->clear();
        return WINSVC_NO_KEY;
    }
    return encryptForTarget(target, WinsvcStop{ctx.run, nullptr}, text, out, force);
}

int fetchTunnelKey(VaultAccess ctx, int slot, unsigned char key[KEY_BYTES]) {
    WinsvcTarget target;
    if (!makeWinsvcTarget(ctx, slot, &target)) return 2;
    return fetchKeyForTarget(target, WinsvcStop{ctx.run, nullptr}, key);
}

void forgetTransportKeys() {
    std::lock_guard<std::mutex> lock(transportKeyMutex);
    for (SlotKey& state : slotKeys) {
        OPENSSL_cleanse(state.key, sizeof state.key);
        state = SlotKey();
    }
}
