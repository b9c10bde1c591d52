// The daemon's web GUI at the HTTP level: an installation in a temporary
// folder with the daemon krels3_scheduler running "-r" on a free loopback
// port, the engine (the real one, or the stand-in that records its runs),
// a key chain with a master key and an encryption key, and an HTTPS client
// that checks the daemon's own certificate.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/text.h"
#include "support/test_support.h"

namespace guitest {

constexpr const char* MASTER_KEY = "master-key-1";
constexpr const char* ENCRYPTION_KEY = "enc-key-123";

inline bool waitFor(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

struct HttpReply {
    long status = 0;  // 0: no HTTP reply at all
    std::string body;
    std::string headers;
    std::string error;  // curl's text when the exchange failed
};

struct HttpCall {
    std::string method = "GET";
    std::string path;              // with its leading "/"
    std::string body;              // sent with POST and PUT
    std::vector<std::string> headers;  // "Name: value"
    long timeoutSeconds = 300;         // the whole exchange
};

inline size_t collectText(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

inline HttpReply httpsCall(int port, const std::string& caFile, const HttpCall& call) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectText);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectText);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, call.timeoutSeconds);
    if (call.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (call.method == "POST" || call.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)call.body.size());
        if (call.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (call.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_slist* list = nullptr;
    for (const std::string& h : call.headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else reply.error = curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// A JSON reply parsed (the GUI's replies start with a line feed).
struct Json {
    cJSON* root = nullptr;
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    bool ok() const { return root != nullptr; }
    const cJSON* operator[](const char* name) const { return cJSON_GetObjectItemCaseSensitive(root, name); }
    std::string text(const char* name) const {
        const cJSON* item = (*this)[name];
        return cJSON_IsString(item) ? item->valuestring : std::string("<missing>");
    }
    double number(const char* name) const {
        const cJSON* item = (*this)[name];
        return cJSON_IsNumber(item) ? item->valuedouble : -99999;
    }
};

struct GuiOptions {
    bool stubEngine = true;  // the stand-in engine in place of krels3
    int lockGUI = 0;
    std::string settings;    // more settings lines
};

class GuiInstallation {
public:
    explicit GuiInstallation(const GuiOptions& options = GuiOptions()) : dir_("krels3gui") {
        port_ = testsupport::freeLoopbackPort();
        testsupport::makeInstallation(dir_.path(), "GUITCP = " + std::to_string(port_) +
                                                       "\nwaituntil = 01/01/2099\n" + options.settings);
        daemon_ = testsupport::installProgram(dir_.path(), "krels3_scheduler");
        if (options.stubEngine) installStub();
        writeKeys(options.lockGUI);
        std::filesystem::create_directories(file("WWW/css"));
        testsupport::writeFile(file("WWW/index.html"), "<html>index</html>\n");
        testsupport::writeFile(file("WWW/css/gui.css"), "body{}\n");
        testsupport::rememberDaemonPort(dir_.path(), port_);
        env_ = {"KRELS3_PORT_FOLDER=" + file("ports"), "KRELS3_SERVICE_MANAGER=own",
                "KRELS3_UNIT_FOLDER=" + file("units")};
        // Neither the daemon nor an engine it starts reaches a browser.
        for (const std::string& entry : testsupport::recordingBrowser(dir_)) env_.push_back(entry);
    }
    ~GuiInstallation() { stop(); }
    GuiInstallation(const GuiInstallation&) = delete;
    GuiInstallation& operator=(const GuiInstallation&) = delete;

    // Starts the daemon and waits until it serves: false when it did not.
    bool start() {
        pid_ = testsupport::startProgram(withOwnVarTmp({daemon_, "-r"}), env_, file("out.txt"), file("err.txt"));
        return waitFor([&] { return get("/krel_webserver_status").body.rfind("krel_status_up", 0) == 0; }, 60);
    }
    void stop() {
        if (!pid_) return;
        kill(pid_, SIGTERM);
        testsupport::waitProgram(pid_, 20000);
        pid_ = 0;
    }

    HttpReply call(const HttpCall& c) const { return httpsCall(port_, file("krels3.PEM"), c); }
    HttpReply get(const std::string& path, const std::vector<std::string>& headers = {}) const {
        HttpCall c;
        c.path = path;
        c.headers = headers;
        return call(c);
    }
    HttpReply post(const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) const {
        HttpCall c;
        c.method = "POST";
        c.path = path;
        c.body = body;
        c.headers = headers;
        return call(c);
    }
    // Waits until no engine of this installation runs, as the status page
    // says (a backup the GUI started goes on after its answer): false when
    // one still runs after `seconds`.
    bool waitUntilNoEngine(int seconds = 300) const {
        return waitFor(
            [&] {
                Json service(get("/json_service").body);
                const cJSON* running = service.ok() ? cJSON_GetObjectItem(service["Engine"], "Running") : nullptr;
                return cJSON_IsString(running) && std::string(running->valuestring) == "no";
            },
            seconds);
    }
    // The tokens the password and key checks issue ("" when refused).
    std::string hostToken() const { return token("/password_validation", "password", MASTER_KEY, "hostAuthToken"); }
    std::string authToken() const {
        return token("/encryption_key_validation", "EncryptionKey", ENCRYPTION_KEY, "authToken");
    }
    static std::string bearer(const std::string& token) { return "Authorization: " + token; }

    // The environment the daemon runs with (its port folder, the recording
    // xdg-open first on its PATH), for an engine a test runs beside it.
    const std::vector<std::string>& env() const { return env_; }
    int port() const { return port_; }
    int daemonPid() const { return pid_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& folder() const { return dir_.path(); }
    std::string log() const { return testsupport::readFile(file("krels3_scheduler.log")); }
    std::string settingsText() const { return testsupport::readFile(file("krels3.ini")); }

    // The stand-in's output for an option (without its dash).
    void canned(const std::string& option, const std::string& output) const {
        std::filesystem::create_directories(file("canned"));
        testsupport::writeFile(file("canned/" + option), output);
    }
    // The stand-in's runs, one argument vector each.
    std::vector<std::vector<std::string>> engineCalls() const {
        return testsupport::readEngineCalls(file("engine_calls"));
    }

private:
    // The daemon offers restores below a folder of its user's own in
    // /var/tmp, which is every user's: as root, the daemon gets a /var/tmp
    // of this installation's own (in a mount namespace of its own), so that
    // what the computer's holds makes no difference and nothing is left
    // there. The program keeps the process the test started.
    std::vector<std::string> withOwnVarTmp(const std::vector<std::string>& argv) const {
        if (geteuid() != 0) return argv;
        std::string varTmp = file("vartmp");
        std::filesystem::create_directories(varTmp);
        chmod(varTmp.c_str(), 01777);
        std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                            "-c", "mount --bind \"$0\" /var/tmp && exec \"$@\"", varTmp};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }
    void installStub() const {
        std::string target = file("krels3");
        std::filesystem::remove(target);
        std::filesystem::copy_file(STUB_ENGINE, target);
        chmod(target.c_str(), 0755);
    }
    void writeKeys(int lockGUI) const {
        EngineContext keys;
        freeINI(&keys);
        keys.brand = "krels3";
        keys.path = dir_.path();
        std::string path = file("krels3.key");
        if (readKeyChainFile(&keys, &keys, path.c_str()) != 0 ||
            setKeyChainValue(&keys, &keys, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = MASTER_KEY}) != 0 ||
            setKeyChainValue(&keys, &keys, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = ENCRYPTION_KEY}) != 0)
            throw std::runtime_error("cannot write the key chain");
        keys.lockGUI = lockGUI;
        if (writeKeyChainFile(&keys, &keys, path.c_str(), KEYCHAIN_NONE, 0) != 0)
            throw std::runtime_error("cannot write the key chain");
        freeINI(&keys);
    }
    std::string token(const char* path, const char* name, const char* secret, const char* member) const {
        HttpReply r = post(path, std::string("{\"") + name + "\":\"" + secret + "\"}");
        Json reply(r.body);
        return reply.ok() && reply.text("response") == "OK" ? reply.text(member) : std::string();
    }

    testsupport::TempDir dir_;
    int port_ = 0;
    std::string daemon_;
    std::vector<std::string> env_;
    int pid_ = 0;
};

}  // namespace guitest
