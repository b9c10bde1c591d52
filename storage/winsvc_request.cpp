// The request frame of the storage-service operations and their attempts.
#include "storage/winsvc_request.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/aes.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/curlutil.h"
#include "foundation/run_state.h"

// Runs a storage request as a loop of libcurl attempts, each on a new handle that gets the common
// options first and the operation's own options second. The outcome goes to the operation's retry
// rule or the common one, and a wait that a stop request can cut short separates the attempts,
// 2000 ms unless this value is changed. A table of time-out factors is shared by all threads, so a
// time-out in one request lengthens later ones of its kind. The target must be filled by
// makeWinsvcTarget before an exchange uses it.
std::atomic<int> winsvcRetryWaitMs{2000};

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 180;
constexpr int64_t STOP_POLL_MS = 20;

// The table below is indexed by WinsvcTimeoutKind, so its rows must keep the order of that enum.
struct TimeoutFactor {
    std::atomic<double> value;
    // Multiplies the value after a time-out: a listing goes from 2.0 to 3.0 to 4.5, an upload only
    // from 100 to 100.05.
    double growth;
};
// Process-wide: a time-out makes every later request of its kind wait
// longer; nothing shortens them again.
std::array<TimeoutFactor, TIMEOUT_KIND_COUNT> timeoutFactors = {{
    {2.0, 1.0005},    // login
    {4.0, 1.0005},    // delete
    {2.0, 1.0005},    // status
    {100.0, 1.0005},  // upload
    {100.0, 1.0005},  // download
    {2.0, 1.5},       // listing
    {2.0, 1.5},       // listing with progress
}};

void growTimeoutFactor(int kind) {
    TimeoutFactor& f = timeoutFactors[(size_t)kind];
    double now = f.value.load();
    // A failed exchange reloads now, so time-outs on several threads each count: two at once take
    // 2.0 to 4.5 for a listing.
    while (!f.value.compare_exchange_weak(now, now * f.growth)) {
    }
}

long totalTimeoutSeconds(const WinsvcExchange& x) {
    double seconds = winsvcTimeoutFactor(x.timeoutKind) * x.baseSeconds;
    // At least 1, because libcurl takes 0 as no time limit. A login with the default base gives
    // 2.0 x 180 = 360 seconds.
    return seconds >= 1 ? (long)seconds : 1;
}

// The caller's bound, where it is shorter than the operation's time-out.
bool attemptBounded(const WinsvcExchange& x) {
    // Whole seconds are compared: against 360, a bound of 359999 ms counts as shorter (359), but
    // 360900 ms does not.
    return x.attemptMs > 0 && x.attemptMs / 1000 < totalTimeoutSeconds(x);
}

// Called for every attempt, so a factor that has grown applies to the next one. The detail buffer
// must outlive the handle, as libcurl writes its error text there.
void setCommonOptions(CURL* curl, const WinsvcExchange& x, char* detail) {
    const WinsvcTarget& t = *x.target;
    curl_easy_setopt(curl, CURLOPT_URL, x.url.c_str());
    if (t.dataPort != 0) curl_easy_setopt(curl, CURLOPT_PORT, (long)t.dataPort);
    if (x.authenticate) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, t.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, t.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (t.keepalives) curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    if (attemptBounded(x))
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, x.attemptMs);
    else
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, totalTimeoutSeconds(x));
    // Keeps libcurl from using signals for time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is returned as the outcome's status and not followed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (strcmp(x.method, "DELETE") == 0) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curlVerifyPeer(curl, t.caBundle);
}

// The Debug note before a further attempt: always with debug on, else every
// fourth attempt that did not fail for an unknown protocol.
void noteFurtherAttempt(const WinsvcExchange& x, int attempt, const WinsvcAttempt& last, const std::string& text) {
    if (!x.note) return;
    if (!x.target->debug && (attempt % 4 != 0 || last.code == CURLE_FAILED_INIT)) return;
    // Counts three minutes for each attempt left: after attempt 4 of 120 the note says 348.
    unsigned long minutes = (unsigned long)(x.attempts - attempt) * 3;
    logMessage(nullptr, LOG_DEBUG, x.note, x.target->label.c_str(), (int)last.code, text.c_str(), minutes);
}

}  // namespace

double winsvcTimeoutFactor(int kind) {
    if (kind < 0 || kind >= TIMEOUT_KIND_COUNT) return 1.0;
    return timeoutFactors[(size_t)kind].value.load();
}

WinsvcTarget::~WinsvcTarget() {
    // The strings are still alive here, since members are destroyed after this body. Every copy of
    // a target clears its own buffers.
    for (std::string* secret : {&user, &password, &host, &regHost})
        if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
}

// Slot 0 is refused, and *t is untouched when the result is false. The texts are copied into the
// target, so a queued status job can carry it to another thread.
bool makeWinsvcTarget(VaultAccess ctx, int slot, WinsvcTarget* t) {
    if (!ctx.complete() || slot < 1 || slot >= SLOT_COUNT) return false;
    const EngineSettings* settings = ctx.settings;
    const EngineIdentity* identity = ctx.identity;
    size_t s = (size_t)slot;
    t->slot = slot;
    t->label = settings->rname[s];
    t->host = DecryptProtectedField(settings, &identity->rhostfqdn[s]);
    t->regHost = DecryptProtectedField(settings, &identity->rregfqdn[s]);
    t->dataPort = settings->rdataport[s];
    t->regPort = settings->rregport[s];
    std::string account = DecryptProtectedField(settings, &identity->raccount[s]);
    // The login name has the form account\domain\computer. The separate account text is wiped next
    // because user holds its own copy.
    t->user = account + "\\" + identity->domain + "\\" + identity->computer;
    if (!account.empty()) OPENSSL_cleanse(account.data(), account.size());
    t->password = DecryptProtectedField(settings, &identity->rpass[s]);
    t->caBundle = caBundlePath(settings);
    t->installFolder = settings->path;
    t->cacheFolder = cacheFolderNow(settings);
    t->keepalives = settings->keepalives != 0;
    t->debug = settings->debug != 0;
    t->up = ctx.run->throughputUp[s];
    t->down = ctx.run->throughputDown[s];
    return true;
}

bool WinsvcStop::requested() const {
    // Either source is enough, and a null one is ignored; with both null nothing stops the
    // request.
    return (run && stopRequested(run)) || (abandon && abandon->load());
}

// Sleeps in steps of 20 ms so that a stop is noticed soon. The check after the loop catches one
// that came during the last sleep.
bool waitUnlessStopped(const WinsvcStop& stop, int64_t milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stop.requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    return !stop.requested();
}

bool winsvcRetried(const WinsvcAttempt& outcome) {
    switch (outcome.code) {
    case CURLE_OK:
        // The status counts only when libcurl itself succeeded. Other statuses, such as 404 or
        // 501, are final.
        return outcome.status == 500 || outcome.status == 502 || outcome.status == 503 || outcome.status == 504;
    case CURLE_FAILED_INIT:
        return true;
    default:
        return curlTransientFailure(outcome.code);
    }
}

WinsvcAttempt runWinsvcExchange(const WinsvcExchange& x, std::string* curlText) {
    WinsvcAttempt last;
    for (int attempt = 1;; attempt++) {
        CURL* curl = curl_easy_init();
        if (!curl) {
            last = WinsvcAttempt{CURLE_FAILED_INIT, 0};
            *curlText = curl_easy_strerror(CURLE_FAILED_INIT);
            // Without a handle the loop ends at once; the retry rule is not asked.
            break;
        }
        char detail[CURL_ERROR_SIZE] = {0};
        setCommonOptions(curl, x, detail);
        if (x.prepare && !x.prepare(curl, attempt)) {
            curl_easy_cleanup(curl);
            // The previous attempt's outcome is returned. Before the first attempt that is the
            // default, CURLE_OK with status 0, so callers should look at the status too.
            break;
        }
        last.code = curlPerform(curl, x.stop.run, x.stop.abandon);
        // Cleared so that an earlier attempt's status cannot remain when no reply came.
        last.status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &last.status);
        *curlText = detail[0] ? detail : curl_easy_strerror(last.code);
        curl_easy_cleanup(curl);
        // The caller's bound says nothing of the network's pace.
        if (last.code == CURLE_OPERATION_TIMEDOUT && !attemptBounded(x)) growTimeoutFactor(x.timeoutKind);

        // The operation's rule replaces the common one, so it must call winsvcRetried itself if it
        // wants both.
        bool again = x.again ? x.again(last) : winsvcRetried(last);
        if (!again || attempt >= x.attempts || x.stop.requested()) break;
        noteFurtherAttempt(x, attempt, last, *curlText);
        if (!waitUnlessStopped(x.stop, winsvcRetryWaitMs.load())) break;
    }
    return last;
}

size_t keepReplyText(char* data, size_t size, size_t count, void* userdata) {
    auto* text = static_cast<std::string*>(userdata);
    size_t n = size * count;
    // The size test keeps the subtraction from wrapping below zero. With 32760 bytes kept, a piece
    // of 100 adds 6, yet all 100 are reported as taken; a smaller count would make libcurl abort
    // the transfer.
    if (text->size() < WINSVC_REPLY_LIMIT) text->append(data, std::min(n, WINSVC_REPLY_LIMIT - text->size()));
    return n;
}

bool beginsNoCase(const std::string& text, const char* start) {
    size_t n = strlen(start);
    return text.size() >= n && strncasecmp(text.c_str(), start, n) == 0;
}
