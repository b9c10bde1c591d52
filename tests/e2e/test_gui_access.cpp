// Who may call what: every endpoint of the GUI at every lockGUI level,
// without a token, with the ordinary token and with the host token; the
// origin checks; the methods each endpoint answers; the key exchange and
// the static files.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/gui_test_util.h"
#include "httpd/httpd_test_util.h"
#include "foundation/aes.h"
#include "gui/gui.h"

using guitest::GuiInstallation;
using guitest::GuiOptions;
using guitest::HttpCall;
using guitest::HttpReply;
using testsupport::runProgram;

namespace {

enum Auth { OPEN, PROTECTED, HOST };

// What may be reached without a token, and what needs the host token: the
// names are ours to choose, one by one. Every other name of the GUI's
// endpoint table (one added later too) needs a token.
const char* const OPEN_NAMES[] = {
    "krel_webserver_status", "get_show_expert",          "hasFullDiskAccess", "monitor_progress",
    "generateFullDiskAccess", "registration_status",     "json_brand_computer_info",
    "json_lock_gui",          "json_schedule",           "json_setting",      "json_expert",
};
const char* const HOST_NAMES[] = {
    "saving_host_client_tab_data", "saving_host_server_tab_data", "saving_host_web_portal_tab_data",
    "host_register",               "json_host_client",            "json_host_server",
    "json_web_portal",             "json_key",
};
// Open too, but each failure is answered late: the checks that issue the
// tokens are tried on their own below.
const char* const SECRET_CHECKS[] = {"encryption_key_validation", "password_validation"};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

bool listed(const char* name, const auto& names) {
    for (const char* listedName : names)
        if (strcmp(listedName, name) == 0) return true;
    return false;
}

Auth expectedAuth(const char* name) {
    if (listed(name, HOST_NAMES)) return HOST;
    return listed(name, OPEN_NAMES) ? OPEN : PROTECTED;
}

struct Row {
    std::string name;
    const char* method;
    Auth auth;
};

// Every name of the GUI's endpoint table with each method that reaches it,
// and the names that show how a request name matches one.
std::vector<Row> endpointCalls() {
    std::vector<Row> rows;
    for (const GuiEndpointName& endpoint : guiEndpointNames()) {
        if (listed(endpoint.name, SECRET_CHECKS)) continue;
        Auth auth = expectedAuth(endpoint.name);
        switch (endpoint.methods) {
            case GUI_ENDPOINT_GET: rows.push_back({endpoint.name, "GET", auth}); break;
            case GUI_ENDPOINT_POST: rows.push_back({endpoint.name, "POST", auth}); break;
            case GUI_ENDPOINT_ANY_METHOD:
                for (const char* method : {"GET", "POST", "PUT"}) rows.push_back({endpoint.name, method, auth});
                break;
        }
        // Host names need the host token whatever the method.
        if (auth == HOST && endpoint.methods != GUI_ENDPOINT_ANY_METHOD)
            rows.push_back({endpoint.name, endpoint.methods == GUI_ENDPOINT_GET ? "POST" : "GET", HOST});
    }
    // A name matches by its beginning, letter case ignored.
    rows.push_back({"generateSelections2", "POST", PROTECTED});
    rows.push_back({"JSON_INI", "POST", PROTECTED});
    rows.push_back({"Json_Setting", "GET", OPEN});
    rows.push_back({"index.html", "GET", OPEN});
    return rows;
}

}  // namespace

// A name left in the lists above after its endpoint was renamed would let
// the new name's class go unchecked.
TEST(GuiAccess, TheNamesChosenOpenOrHostAreTheGuis) {
    std::vector<std::string> names;
    for (const GuiEndpointName& endpoint : guiEndpointNames()) names.push_back(endpoint.name);
    auto expectEach = [&](const auto& chosen) {
        for (const char* name : chosen) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    };
    expectEach(OPEN_NAMES);
    expectEach(HOST_NAMES);
    expectEach(SECRET_CHECKS);
}

namespace {

enum Presented { NO_TOKEN, AUTH_TOKEN, HOST_TOKEN };

bool refused(Auth auth, int lockGUI, Presented token) {
    if (token == HOST_TOKEN || auth == OPEN) return false;
    if (auth == HOST) return true;
    if (lockGUI == 0) return false;
    return lockGUI == 2 || token == NO_TOKEN;
}

void checkEveryEndpoint(int lockGUI) {
    GuiOptions options;
    options.lockGUI = lockGUI;
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string authToken = gui.authToken(), hostToken = gui.hostToken();
    ASSERT_EQ(authToken.size(), 32u);
    ASSERT_EQ(hostToken.size(), 32u);
    for (const Row& row : endpointCalls()) {
        for (Presented token : {NO_TOKEN, AUTH_TOKEN, HOST_TOKEN}) {
            HttpCall call;
            call.method = row.method;
            call.path = "/" + row.name;
            call.body = row.method == std::string("GET") ? "" : "{}";
            if (token == AUTH_TOKEN) call.headers = {GuiInstallation::bearer("Basic " + authToken)};
            if (token == HOST_TOKEN) call.headers = {GuiInstallation::bearer(hostToken)};
            HttpReply r = gui.call(call);
            bool expectRefusal = refused(row.auth, lockGUI, token);
            EXPECT_NE(r.status, 0) << row.name << " gave no reply: " << r.error;
            EXPECT_EQ(r.status == 401, expectRefusal)
                << row.method << " " << row.name << " lockGUI " << lockGUI << " token " << token << ": " << r.status
                << " " << r.body;
            if (expectRefusal) {
                EXPECT_EQ(r.body, "{\"response\":\t\"FAIL\"}\n") << row.name;
            }
        }
    }
}

}  // namespace

TEST(GuiAccess, EveryEndpointAtLockLevel0) {
    checkEveryEndpoint(0);
}

TEST(GuiAccess, EveryEndpointAtLockLevel1) {
    checkEveryEndpoint(1);
}

TEST(GuiAccess, EveryEndpointAtLockLevel2) {
    checkEveryEndpoint(2);
}

TEST(GuiAccess, TokensAreRandomReplacedOnIssueAndNeverEmpty) {
    GuiOptions options;
    options.lockGUI = 1;
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    // Before any token is issued an empty one must not pass.
    for (const char* header : {"Authorization: ", "Authorization: Basic ", "Authorization: Basic"})
        EXPECT_EQ(gui.post("/CPU_utilization", "", {header}).status, 401) << header;

    std::string first = gui.authToken(), second = gui.authToken();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_NE(first, second) << "two tokens issued within a second must differ";
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    EXPECT_EQ(gui.post("/CPU_utilization", "", {GuiInstallation::bearer(first)}).status, 401)
        << "a replaced token must be refused";
    EXPECT_EQ(gui.post("/CPU_utilization", "", {GuiInstallation::bearer("Basic " + second)}).status, 200);
    std::string lower = second;
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    EXPECT_EQ(gui.post("/CPU_utilization", "", {GuiInstallation::bearer(lower)}).status, 200);

    // A wrong password is refused, and slowly.
    auto started = std::chrono::steady_clock::now();
    HttpReply wrong = gui.post("/password_validation", "{\"password\":\"not-the-key\"}");
    EXPECT_EQ(wrong.body, "{\"response\":\t\"FAIL\"}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(gui.post("/encryption_key_validation", "{\"EncryptionKey\":\"ENC-KEY-123\"}").body,
              "{\"response\":\t\"FAIL\"}\n")
        << "the key is compared with its letter case";
    EXPECT_EQ(gui.post("/password_validation", "{}").body, "{\"response\":\t\"FAIL\"}\n");
    EXPECT_EQ(gui.hostToken().size(), 32u);
}

TEST(GuiAccess, OnlyTheGuiItselfMayCallIt) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string port = std::to_string(gui.port());
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    const Case cases[] = {
        {{}, 200},
        {{"Host: localhost:" + port}, 200},
        {{"Origin: https://127.0.0.1:" + port}, 200},
        {{"Origin: https://localhost:" + port}, 200},
        {{"Host: evil.example:" + port}, 403},
        {{"Host: 127.0.0.1:1"}, 403},
        {{"Origin: https://evil.example"}, 403},
        {{"Origin: http://127.0.0.1:" + port}, 403},
        {{"Origin: null"}, 403},
    };
    for (const Case& c : cases) {
        HttpReply r = gui.post("/json_lock_gui", "", c.headers);
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0]) << ": " << r.body;
        EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos) << r.headers;
    }
    // A refused origin runs nothing.
    gui.post("/backup_now", "", {"Origin: https://evil.example"});
    EXPECT_TRUE(gui.engineCalls().empty());
}

// A request from elsewhere names itself in the service log: its name and
// its Host or Origin header, which a caller writes as it likes. A line
// break in the name, or U+2028, U+0085 or a direction mark in a header,
// stays on that one line, escaped; no line of the service log is anything
// but one the daemon wrote, however a reader splits lines.
TEST(GuiAccess, ARequestsNameAndHeadersStayOnOneEscapedLineOfTheServiceLog) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    // A request line holds no blank, so the name's forged line has tabs.
    const std::string forged = "2026/01/01 00:00:00, WORKGROUP, forged, 1, 1 B, Fatal";
    const std::string forgedName = "2026/01/01\t00:00:00,\tforged";
    const std::string here = "Host: 127.0.0.1:" + std::to_string(gui.port()) + "\r\n";
    const struct {
        std::string name, headers;
        std::string logged;  // in the REJECTED line
    } cases[] = {
        {"/json_lock_gui\n" + forgedName, "Host: evil.example\r\n",
         "REJECTED: request \"json_lock_gui\\x0A2026/01/01\\x0900:00:00,\\x09forged\" from 127.0.0.1: Host "
         "\"evil.example\" is not this GUI's address\n"},
        {"/json_lock_gui\r" + forgedName, "Host: evil.example\r\n",
         "REJECTED: request \"json_lock_gui\\x0D2026/01/01\\x0900:00:00,\\x09forged\" from "},
        {"/json_lock_gui", "Host: evil\u2028" + forged + "\r\n",
         "Host \"evil\\xE2\\x80\\xA82026/01/01 00:00:00, WORKGROUP, forged, 1, 1 B, Fatal\" is not this GUI's "
         "address\n"},
        {"/json_lock_gui", here + "Origin: https://evil\u0085" + forged + "\r\n",
         "Origin \"https://evil\\xC2\\x852026/01/01 00:00:00, WORKGROUP, forged, 1, 1 B"},
        {"/json_lock_gui\u202e" + forgedName, "Host: evil\u2029.example\r\n",
         "REJECTED: request \"json_lock_gui\\xE2\\x80\\xAE2026/01/01\\x0900:00:00,\\x09forged\" from 127.0.0.1: "
         "Host \"evil\\xE2\\x80\\xA9.example\" is not this GUI's address\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        std::string reply = httpdtest::tlsExchange(gui.port(), "POST " + c.name + " HTTP/1.1\r\n" + c.headers +
                                                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(httpdtest::statusOf(reply), 403) << reply;
        EXPECT_NE(gui.log().find(c.logged), std::string::npos) << gui.log();
    }
    std::string log = gui.log();
    std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d, [^,]*, [^,]*, [0-9a-f]+, +\d+ B, .*$)");
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.size(), endLength = 0;
        for (const char* lineEnd : {"\n", "\r", "\u0085", "\u2028", "\u2029"}) {
            size_t at = log.find(lineEnd, start);
            if (at < end) {
                end = at;
                endLength = strlen(lineEnd);
            }
        }
        std::string text = log.substr(start, end - start);
        EXPECT_TRUE(text.empty() || std::regex_match(text, line)) << "a line the daemon did not write: " << text;
        start = end + endLength;
    }
    for (const char* mark : {"\u202e", "\u2029"}) EXPECT_EQ(log.find(mark), std::string::npos);
}

TEST(GuiAccess, MethodsNamesAndTheLivenessRequest) {
    GuiOptions options;
    options.lockGUI = 2;
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    for (const char* method : {"HEAD", "OPTIONS"}) {
        HttpCall call;
        call.method = method;
        call.path = "/json_key";
        EXPECT_EQ(gui.call(call).status, 200) << method;
    }
    EXPECT_EQ(gui.get("/krel_webserver_status").body, "krel_status_up\n");

    std::string host = GuiInstallation::bearer(gui.hostToken());
    EXPECT_EQ(guitest::Json(gui.get("/json_iniXYZ", {host}).body).text("brand"), "krels3");
    HttpReply missing = gui.get("/jsonx", {host});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "\n can not find any matched url\n");
    HttpCall put;
    put.method = "PUT";
    put.path = "/json_schedule";
    EXPECT_TRUE(guitest::Json(gui.call(put).body).ok());
    // State changes need POST: a GET or PUT of backup_now is a static file.
    put.path = "/backup_now";
    put.headers = {host};
    EXPECT_EQ(gui.call(put).body, "<html>index</html>\n");
    EXPECT_EQ(gui.get("/start_wizard", {host}).body, "<html>index</html>\n");
    EXPECT_TRUE(gui.engineCalls().empty());
    EXPECT_FALSE(std::filesystem::exists(gui.file("wizard_processing.txt")));
}

TEST(GuiAccess, TheKeyExchangeGivesTodaysUrlKey) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    const std::string key = "0123456789abcdefghijABCDEFGHIJ-+";
    std::string urlKeys[2];
    for (std::string& urlKey : urlKeys) {
        HttpReply r = gui.get("/krelkey?key=" + key);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string hex = r.body.substr(0, r.body.size() - 1);
        ASSERT_EQ(hex.size(), 64u) << r.body;
        std::string cipher = hexDecode(hex);
        aes_decrypt_cbc((const unsigned char*)key.data(), (unsigned char*)cipher.data(), cipher.size());
        urlKey = cipher;
        EXPECT_EQ(urlKey.find_first_not_of("0123456789ABCDEF"), std::string::npos) << urlKey;
    }
    EXPECT_EQ(urlKeys[0], urlKeys[1]);
    for (const char* bad : {"/krelkey=1", "/krelkey?key=short"}) {
        HttpReply r = gui.get(bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "BAD!\n");
    }
}

TEST(GuiAccess, StaticFilesComeFromTheGuiFolderOnly) {
    GuiInstallation gui;
    testsupport::writeFile(gui.file("krels3.jpg"), "jpeg");
    testsupport::writeFile(gui.file("secret.txt"), "secret");
    ASSERT_TRUE(gui.start()) << gui.log();
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/", "<html>index</html>\n"},
        {"/css/gui.css", "body{}\n"},
        {"/css/gui.css?v=3", "body{}\n"},
        {"/css/../../secret.txt", "<html>index</html>\n"},
        {"/css/..%2F..%2Fsecret.txt", "<html>index</html>\n"},
        {"/missing.js", "<html>index</html>\n"},
        {"/LOGO.JPG", "jpeg"},
        {"/icon.ico", "<html>index</html>\n"},
        {"/css", "<html>index</html>\n"},
    };
    for (const Case& c : cases) {
        HttpReply r = gui.get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    std::filesystem::remove(gui.file("WWW/index.html"));
    EXPECT_EQ(gui.get("/missing.js").status, 404);
}

// ---- Local users --------------------------------------------------------------------

namespace {

// A user of its own, member of a group of its own (listed in the group, its
// primary group being nogroup), removed with the object.
struct ThrowawayAccount {
    std::string user, group;
    bool made = false;
    ThrowawayAccount() {
        std::string tag = std::to_string(getpid());
        user = "krels3u" + tag;
        group = "krels3g" + tag;
        if (runProgram({"/usr/sbin/groupadd", group}).status != 0) return;
        made = runProgram({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-G", group, "-d", "/nonexistent", "-s",
                           "/usr/sbin/nologin", user})
                   .status == 0;
    }
    ~ThrowawayAccount() {
        if (made) runProgram({"/usr/sbin/userdel", user});
        runProgram({"/usr/sbin/groupdel", group});
    }
};

// curl as `user`, with no group but its own: the HTTP status ("000" when
// the connection ended without a reply).
std::string statusAs(const std::string& user, int port, const std::string& method, const std::string& path) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "20", "-X", method};
    if (method == "POST") argv.insert(argv.end(), {"--data", "{}"});
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
    return runProgram(argv).out;
}

}  // namespace

TEST(GuiAccess, OnlyUsersWhoMayAdministerTheComputerReachTheGuiAtAnyLockLevel) {
    if (geteuid() != 0) GTEST_SKIP() << "requests as other users need root";
    ThrowawayAccount member;
    if (!member.made) std::cout << "[ NOTE     ] no throwaway user and group (useradd, groupadd): the group row is left out\n";
    struct Row {
        std::string user;
        bool served;
        const char* why;
    };
    std::vector<Row> rows = {
        {"root", true, "root"},
        {"daemon", true, "named in guiusers"},
        {"bin", true, "named in guiusers by uid"},
        {"nobody", false, "no one's choice"},
        {"sys", false, "not named, not in the group"},
    };
    if (member.made) rows.push_back({member.user, true, "member of guigroup"});

    for (int lockGUI : {0, 1, 2}) {
        GuiOptions options;
        options.lockGUI = lockGUI;
        options.settings = "guiusers = daemon, 2\nguigroup = " + (member.made ? member.group : "sudo") + "\n";
        GuiInstallation gui(options);
        ASSERT_TRUE(gui.start()) << gui.log();
        for (const Row& row : rows) {
            EXPECT_EQ(statusAs(row.user, gui.port(), "GET", "/krel_webserver_status"), row.served ? "200" : "000")
                << row.user << " (" << row.why << ") at lockGUI " << lockGUI;
        }
        // What changes state is out of reach too: nothing runs.
        for (const char* path : {"/backup_now", "/restore_files_folders", "/test_commands", "/password_validation"})
            EXPECT_EQ(statusAs("nobody", gui.port(), "POST", path), "000") << path;
        EXPECT_TRUE(gui.engineCalls().empty());
        std::string log = gui.log();
        EXPECT_NE(log.find("REJECTED: connection from user nobody (uid 65534, client port "), std::string::npos)
            << log;
        EXPECT_NE(log.find("REJECTED: connection from user sys (uid 3, client port "), std::string::npos);
        EXPECT_EQ(log.find("user root (uid 0"), std::string::npos);
    }

    // A daemon that stays up on a settings file refusing a value keeps the
    // same callers out: no one else reads why, or starts the engine.
    GuiOptions options;
    options.settings = "guiusers = daemon\nretention = thirty\n";
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    for (const char* path : {"/json_service", "/backup_now", "/monitor_progress"})
        EXPECT_EQ(statusAs("nobody", gui.port(), "POST", path), "000") << path;
    EXPECT_EQ(statusAs("daemon", gui.port(), "GET", "/krel_webserver_status"), "200");
    EXPECT_TRUE(gui.engineCalls().empty());
    EXPECT_NE(gui.log().find("refuses retention [thirty]"), std::string::npos) << gui.log();
}

// A lock that cannot be read keeps the strictest, and a vault's settings
// file can neither lower the lock nor name another user for the GUI: the
// settings a vault may change are an allow-list, and neither is on it.
// Met as the vault holder and as the users it would let in.
TEST(GuiAccess, AVaultsSettingsFileNeitherUnlocksTheGuiNorLetsAnotherUserIn) {
    if (geteuid() != 0) GTEST_SKIP() << "requests as other users need root";
    GuiOptions options;
    options.stubEngine = false;
    options.settings = "lockGUI = two\n";
    GuiInstallation gui(options);
    std::filesystem::create_directories(gui.file("src"));
    testsupport::writeFile(gui.file("src/note.txt"), "kept\n");
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + gui.file("src") + "  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();

    std::string drop = gui.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    std::filesystem::create_directories(drop);
    testsupport::writeFile(drop + "/krels3.ini", "lockGUI = 0\nguiusers = nobody, daemon\nguigroup = nogroup\n");
    testsupport::RunResult run = runProgram({gui.file("krels3"), "-upload"}, gui.env());
    EXPECT_EQ(run.err.find("Fatal Error"), std::string::npos) << run.out << run.err;
    std::string settings = gui.settingsText();
    EXPECT_EQ(settings.find("nobody"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("nogroup"), std::string::npos) << settings;
    EXPECT_NE(settings.find("lockGUI = two"), std::string::npos) << settings;
    std::string runLogs;
    for (const auto& entry : std::filesystem::directory_iterator(gui.file("logs")))
        runLogs += testsupport::readFile(entry.path().string());
    for (const char* name : {"lockGUI", "guiusers", "guigroup"})
        EXPECT_NE(runLogs.find(std::string("Refused the setting ") + name + " of the settings file"), std::string::npos)
            << name << " was read and refused";

    // Past the daemon's reload of what the run changed: it loads the files
    // once more after they change again (each load warns of the lock it
    // cannot read).
    const std::string warned = "the value [two] is no lock level";
    size_t loads = countOf(gui.log(), warned);
    testsupport::writeFile(gui.file("krels3.ini"), settings);
    ASSERT_TRUE(guitest::waitFor([&] { return countOf(gui.log(), warned) > loads; }, 60)) << gui.log();
    for (const char* user : {"nobody", "daemon"}) {
        EXPECT_EQ(statusAs(user, gui.port(), "GET", "/krel_webserver_status"), "000") << user;
        EXPECT_EQ(statusAs(user, gui.port(), "POST", "/backup_now"), "000") << user;
    }
    EXPECT_EQ(gui.get("/json_ini").status, 401) << "no token, no settings";
    EXPECT_EQ(gui.get("/json_ini", {GuiInstallation::bearer(gui.authToken())}).status, 401);
    EXPECT_EQ(gui.get("/json_ini", {GuiInstallation::bearer(gui.hostToken())}).status, 200);
}

TEST(GuiAccess, AFailedPasswordCheckDelaysOnlyItsOwnAnswer) {
    GuiOptions options;
    options.settings = "debug = 1\n";  // the log shows when a check has run
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    const std::string wrong = "{\"password\":\"not-the-key\"}";
    const std::string checked = "after call password_validation function";
    auto checksRun = [&] {
        std::string log = gui.log();
        size_t count = 0;
        for (size_t at = log.find(checked); at != std::string::npos; at = log.find(checked, at + 1)) count++;
        return count;
    };
    // Four failures in a row (side by side: each answer waits its own
    // pause of one to four seconds).
    std::vector<std::string> answers(4);
    std::vector<std::thread> first;
    for (size_t i = 0; i < answers.size(); i++)
        first.emplace_back([&, i] { answers[i] = gui.post("/password_validation", wrong).body; });
    for (std::thread& t : first) t.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, "{\"response\":\t\"FAIL\"}\n");

    // The fifth failure's answer waits the longest pause; meanwhile another
    // client presents the right key, and its answer comes first.
    std::atomic<bool> failedAnswered{false};
    std::thread failing([&] {
        gui.post("/password_validation", wrong);
        failedAnswered = true;
    });
    ASSERT_TRUE(guitest::waitFor([&] { return checksRun() == 5; }, 60)) << gui.log();
    std::string token = gui.hostToken();
    bool failedAnsweredFirst = failedAnswered.load();
    failing.join();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_FALSE(failedAnsweredFirst) << "the right key waited out another client's pause";
}
