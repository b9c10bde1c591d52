#include "foundation/curlutil.h"

#include <sys/stat.h>

#include "foundation/context.h"

namespace {

struct StopTest {
    CurlStopTest stop;
    const void* data;
};

int stopWhenAsked(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* test = static_cast<const StopTest*>(data);
    return test->stop != nullptr && test->stop(test->data) ? 1 : 0;
}

struct StopSources {
    const EngineContext* ctx;
    const std::atomic<bool>* abandon;
};

bool runStopped(const void* data) {
    const auto* stop = static_cast<const StopSources*>(data);
    return (stop->ctx != nullptr && stopRequested(stop->ctx)) || (stop->abandon != nullptr && stop->abandon->load());
}

}  // namespace

CURLcode curlPerformUntil(CURL* curl, CurlStopTest stop, const void* data) {
    if (stop != nullptr && stop(data))
        return CURLE_ABORTED_BY_CALLBACK;
    StopTest test{stop, data};
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &test);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    // The test lives on this frame only.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    return rc;
}

CURLcode curlPerform(CURL* curl, const EngineContext* ctx, const std::atomic<bool>* abandon) {
    StopSources stop{ctx, abandon};
    return curlPerformUntil(curl, runStopped, &stop);
}

std::string caBundlePath(const EngineSettings* ctx) {
    if (ctx == nullptr || ctx->path.empty() || ctx->brand.empty())
        return std::string();
    std::string bundle = ctx->path + "/" + ctx->brand + ".crt";
    for (char& c : bundle)
        if (c == '\\')
            c = '/';
    struct stat st;
    if (stat(bundle.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return std::string();
    return bundle;
}

void curlVerifyPeer(CURL* curl, const std::string& caBundle) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caBundle.empty())
        return;
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    // The bundle alone, without the system's certificate folder: libcurl
    // then keeps the loaded store for the handle's later connections
    // instead of parsing the whole bundle again for each one, which cost
    // tens of milliseconds of processor time per request.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

bool curlTransientFailure(int code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}
