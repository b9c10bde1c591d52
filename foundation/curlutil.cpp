#include "foundation/curlutil.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/run_state.h"

std::mutex curlGlobalMutex;

namespace {

// Certificate stores loaded once per bundle file (its path, size and
// modification time) and shared by every connection of the process:
// loading a bundle of a hundred and more certificates costs each new
// handle tens of milliseconds, and OpenSSL's decoders take process-wide
// locks, so that many handles loading at once spent most of their time
// waiting on each other. A store stays for the life of the process (a
// handle may still point at one whose file has changed since): the list is
// never destroyed, so that a thread still connecting while the process exits
// finds it whole, and the stores stay reachable to the end.
struct LoadedStore {
    std::string path;
    off_t size = 0;
    struct timespec modified = {};
    X509_STORE* store = nullptr;
};
std::mutex loadedStoresMutex;
std::vector<LoadedStore>& loadedStores() {
    static auto* stores = new std::vector<LoadedStore>;
    return *stores;
}

// The trust settings libcurl gives a store it loads itself.
X509_STORE* loadStore(const std::string& path) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    if (X509_STORE_load_file(store, path.c_str()) != 1) {
        X509_STORE_free(store);
        ERR_clear_error();
        return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The shared store of the bundle file, loaded now when it is new or has
// changed; null when the file cannot be read as a bundle.
X509_STORE* sharedStoreOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    std::lock_guard<std::mutex> lock(loadedStoresMutex);
    for (const LoadedStore& loaded : loadedStores())
        if (loaded.path == path && loaded.size == st.st_size && loaded.modified.tv_sec == st.st_mtim.tv_sec &&
            loaded.modified.tv_nsec == st.st_mtim.tv_nsec)
            return loaded.store;
    X509_STORE* store = loadStore(path);
    if (store != nullptr)
        loadedStores().push_back({path, st.st_size, st.st_mtim, store});
    return store;
}

CURLcode useSharedStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// The bundle libcurl trusts when none is named.
std::string systemBundle() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->cainfo != nullptr ? info->cainfo : "";
}

struct StopTest {
    CurlStopTest stop;
    const void* data;
};

int stopWhenAsked(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* test = static_cast<const StopTest*>(data);
    return test->stop != nullptr && test->stop(test->data) ? 1 : 0;
}

struct StopSources {
    const RunState* run;
    const std::atomic<bool>* abandon;
};

bool runStopped(const void* data) {
    const auto* stop = static_cast<const StopSources*>(data);
    return (stop->run != nullptr && stopRequested(stop->run)) || (stop->abandon != nullptr && stop->abandon->load());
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

CURLcode curlPerform(CURL* curl, const RunState* run, const std::atomic<bool>* abandon) {
    StopSources stop{run, abandon};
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
    std::string bundle = caBundle.empty() ? systemBundle() : caBundle;
    X509_STORE* store = bundle.empty() ? nullptr : sharedStoreOf(bundle);
    // The connection trusts the shared store, which holds the bundle alone:
    // libcurl is given no file or folder to load itself. A libcurl whose
    // TLS library takes no such store loads the bundle itself.
    if (store != nullptr && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useSharedStore) == CURLE_OK) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        return;
    }
    if (caBundle.empty())
        return;  // libcurl's own defaults
    // A bundle that could not be loaded here: libcurl loads it and reports
    // what is wrong with it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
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
