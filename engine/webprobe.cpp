// The liveness probe talks only to 127.0.0.1 and trusts only the daemon's
// own certificate (its PEM file beside the engine), so no other program on
// the computer or the network can pass for the daemon.
#include "engine/webprobe.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/dispatcher.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"

namespace {

constexpr size_t REPLY_LIMIT = 32767;
const char STATUS_URL[] = "https://127.0.0.1/krel_webserver_status";
// The provider's download server, where `upgradeurl` does not name another.
const char DEFAULT_DOWNLOAD_SERVER[] = "https://download.tarvola.net";
const char NO_SERVICE_PATH[] = "/no-service.html";

// Keeps the reply's first 32,766 bytes; a piece that does not fit is
// dropped, and every piece is accepted.
size_t collectReply(char* data, size_t size, size_t count, void* user) {
    std::string* reply = static_cast<std::string*>(user);
    size_t n = size * count;
    if (reply->size() + n < REPLY_LIMIT) reply->append(data, n);
    return n;
}

// Only this installation's daemon counts: another installation's carries
// the same name, and its port is not this one's.
bool daemonRuns(const std::string& daemon, int looks) {
    for (int look = 0; look < looks; look++) {
        if (countProcessesRunning(daemon) > 0) return true;
        sleep(1);
    }
    return false;
}

// The port the daemon listens on, as it wrote it into the prefs: the
// settings' GUITCP names the port asked for, which the daemon may not have
// got. GUITCP only when the prefs never name one.
int guiPort(const EngineSettings* ctx, const std::string& prefsPath, int reads) {
    int port = 0;
    for (int read = 0; port <= 0 && read < reads; read++) {
        port = prefsGetInt("TCPPort", prefsPath.c_str());
        if (port <= 0) sleep(1);
    }
    return port > 0 ? port : ctx->GUITCP;
}

// The provider's page about a GUI service that does not run, on the
// download server the installation uses.
std::string noServicePage(const EngineSettings* ctx) {
    std::string base = ctx->upgradeurl.empty() ? DEFAULT_DOWNLOAD_SERVER : ctx->upgradeurl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + NO_SERVICE_PATH;
}

}  // namespace

int probeWebService(const char* url, int port, int connectSeconds, const char* pinnedCertificate) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return 1;
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_PORT, (long)port);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, (long)connectSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (pinnedCertificate && *pinnedCertificate) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, pinnedCertificate);
        curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl.get());
    size_t n = strlen(PHRASE_DAEMON_ALIVE);
    bool alive = rc == CURLE_OK && reply.size() >= n && strncasecmp(reply.c_str(), PHRASE_DAEMON_ALIVE, n) == 0;
    return alive ? 0 : 1;
}

int waitForWebService(const char* url, int port, int seconds, const char* pinnedCertificate) {
    if (seconds <= 0) return 0;
    int step = std::min(seconds, 2);
    for (int counted = step;; counted += step) {
        int rc = probeWebService(url, port, step, pinnedCertificate);
        sleep((unsigned)step);
        if (rc == 0) return 1;
        if (counted >= seconds) return 0;
    }
}

int openDaemonGUI(const EngineSettings* ctx, const GuiSearch& search) {
    std::string folder = search.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    int port = 0;
    if (daemonRuns(strFormat("%s/%s_scheduler", folder.c_str(), search.name.c_str()), search.daemonLooks)) {
        port = guiPort(ctx, strFormat("%s/%s.prefs", folder.c_str(), search.name.c_str()), search.portReads);
        std::string pem = strFormat("%s/%s.PEM", folder.c_str(), search.name.c_str());
        if (port > 0 && waitForWebService(STATUS_URL, port, search.answerSeconds, pem.c_str()) == 1) {
            openWithDefaultApp(strFormat("https://127.0.0.1:%d/index.htm", port).c_str());
            return 0;
        }
    }
    printf(PHRASE_GUI_NOT_RUNNING, (long)port);
    fflush(stdout);
    openWithDefaultApp(noServicePage(ctx).c_str());
    return GUI_NOT_ANSWERING;
}

int toolOpenGUI(const EngineSettings* ctx, CommandRun* run) {
    GuiSearch search;
    installNameAndFolder(&search.name, &search.folder);
    int rc = openDaemonGUI(ctx, search);
    return rc != 0 ? rc : (int)run->carried;
}
