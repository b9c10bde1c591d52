/*
 * Runs libcurl transfers that can be stopped midway and sets how their TLS peers are verified.
 * curlPerform asks two stop sources, the run's stop request and a caller's abandon flag, once
 * before the transfer and then from libcurl's progress callback. caBundlePath looks for a
 * certificate bundle, and its result, empty when there is no usable one, can go straight to
 * curlVerifyPeer.
 */
#include "storage/curlutil.h"

#include <sys/stat.h>

#include "foundation/context.h"

namespace {

struct StopSources {
    const EngineContext* ctx;
    const std::atomic<bool>* abandon;
};

bool stopNow(const StopSources& stop) {
    return (stop.ctx != nullptr && stopRequested(stop.ctx)) || (stop.abandon != nullptr && stop.abandon->load());
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the code
// curlPerform also returns when stopped beforehand.
int stopWhenAsked(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stopNow(*static_cast<const StopSources*>(data)) ? 1 : 0;
}

}  // namespace

CURLcode curlPerform(CURL* curl, const EngineContext* ctx, const std::atomic<bool>* abandon) {
    StopSources stop{ctx, abandon};
    if (stopNow(stop))
        return CURLE_ABORTED_BY_CALLBACK;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    // libcurl calls the progress function only while NOPROGRESS is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    // The handle must not keep a pointer to this frame.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    return rc;
}

std::string caBundlePath(const EngineContext* ctx) {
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
    if (!caBundle.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
}
