#include "storage/curlutil.h"

#include <sys/stat.h>

#include "foundation/context.h"

namespace {

int stopWhenAsked(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* ctx = static_cast<const EngineContext*>(data);
    return (ctx != nullptr && stopRequested(ctx)) ? 1 : 0;
}

}  // namespace

CURLcode curlPerform(CURL* curl, const EngineContext* ctx) {
    if (ctx != nullptr && stopRequested(ctx))
        return CURLE_ABORTED_BY_CALLBACK;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<EngineContext*>(ctx));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    return curl_easy_perform(curl);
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
    if (caBundle.empty())
        return;
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    // The bundle alone, without the system's certificate folder: libcurl
    // then keeps the loaded store for the handle's later connections
    // instead of parsing the whole bundle again for each one, which cost
    // tens of milliseconds of processor time per request.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}
