// The daemon's liveness probe.
#include "foundation/daemonprobe.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/phrases.h"

namespace {

// The comparison with this limit is strict: with 32,000 bytes held, a piece of 766 is kept and one
// of 767 is dropped.
constexpr size_t REPLY_LIMIT = 32767;

// Keeps the reply's first 32,766 bytes; a piece that does not fit is
// dropped, and every piece is accepted.
size_t collectReply(char* data, size_t size, size_t count, void* user) {
    std::string* reply = static_cast<std::string*>(user);
    size_t n = size * count;
    if (reply->size() + n < REPLY_LIMIT) reply->append(data, n);
    // libcurl aborts the transfer when the callback returns a different count, so a dropped piece
    // is still reported as taken.
    return n;
}

}  // namespace

int probeWebService(const char* url, int port, int connectSeconds, const char* pinnedCertificate, int totalSeconds) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return 1;
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    // The option call is variadic and reads a long here, hence the cast from int.
    curl_easy_setopt(curl.get(), CURLOPT_PORT, (long)port);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, (long)connectSeconds);
    if (totalSeconds > 0) curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, (long)totalSeconds);
    // Time-outs must not rely on signals, which are unsafe in a multithreaded process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (pinnedCertificate && *pinnedCertificate) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, pinnedCertificate);
        // Clears any default certificate directory, whose authorities would otherwise be accepted
        // beside the pinned file.
        curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl.get());
    size_t n = strlen(PHRASE_DAEMON_ALIVE);
    // Only the first n bytes are compared, so text after the phrase does not matter.
    bool alive = rc == CURLE_OK && reply.size() >= n && strncasecmp(reply.c_str(), PHRASE_DAEMON_ALIVE, n) == 0;
    return alive ? 0 : 1;
}
