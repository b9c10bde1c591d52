// The liveness probe talks only to 127.0.0.1 and trusts only the daemon's
// own certificate (its PEM file beside the engine), so no other program on
// the computer or the network can pass for the daemon.
#include "engine/webprobe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/dispatcher.h"
#include "foundation/engine_settings.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"

namespace {

constexpr int MAX_PORT = 65535;
// The provider's download server, where `upgradeurl` does not name another.
const char DEFAULT_DOWNLOAD_SERVER[] = "https://download.tarvola.net";
const char NO_SERVICE_PATH[] = "/no-service.html";

// Only this installation's daemon counts: another installation's carries
// the same name, and its port is not this one's.
bool daemonRuns(const std::string& daemon, int looks) {
    for (int look = 0; look < looks; look++) {
        if (countProcessesRunning(daemon) > 0) return true;
        sleep(1);
    }
    return false;
}

// The port the prefs file names (TCPPort, which the daemon writes when it
// starts), 0 for none or for a number that is no port.
int prefsGuiPort(const std::string& prefsPath) {
    int port = prefsGetInt("TCPPort", prefsPath.c_str());
    return port > 0 && port <= MAX_PORT ? port : 0;
}

// The port a daemon of this installation listens on once it starts: the
// settings' GUITCP, which it takes as it stands, else the one it had (the
// prefs'), from which it starts, else the first of its candidates.
int configuredGuiPort(const EngineSettings* ctx, const std::string& prefsPath) {
    if (ctx->GUITCP > 0 && ctx->GUITCP <= MAX_PORT) return ctx->GUITCP;
    int port = prefsGuiPort(prefsPath);
    return port > 0 ? port : DEFAULT_GUI_PORT;
}

// The port the running daemon listens on, as it wrote it into the prefs:
// the settings' GUITCP names the port asked for, which the daemon may not
// have got. The configured one only when the prefs never name one.
int guiPort(const EngineSettings* ctx, const std::string& prefsPath, int reads) {
    int port = 0;
    for (int read = 0; port <= 0 && read < reads; read++) {
        port = prefsGuiPort(prefsPath);
        if (port <= 0) sleep(1);
    }
    return port > 0 ? port : configuredGuiPort(ctx, prefsPath);
}

// The provider's page about a GUI service that does not run, on the
// download server the installation uses.
std::string noServicePage(const EngineSettings* ctx) {
    std::string base = ctx->upgradeurl.empty() ? DEFAULT_DOWNLOAD_SERVER : ctx->upgradeurl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + NO_SERVICE_PATH;
}

}  // namespace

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
    std::string prefs = strFormat("%s/%s.prefs", folder.c_str(), search.name.c_str());
    int port = 0;
    if (daemonRuns(strFormat("%s/%s_scheduler", folder.c_str(), search.name.c_str()), search.daemonLooks)) {
        port = guiPort(ctx, prefs, search.portReads);
        std::string pem = strFormat("%s/%s.PEM", folder.c_str(), search.name.c_str());
        if (waitForWebService(DAEMON_STATUS_URL, port, search.answerSeconds, pem.c_str()) == 1) {
            openWithDefaultApp(strFormat("https://127.0.0.1:%d/index.htm", port).c_str());
            return 0;
        }
    } else {
        // No daemon to ask: where its GUI will be.
        port = configuredGuiPort(ctx, prefs);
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
