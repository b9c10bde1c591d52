// The daemon krels3_scheduler under remote management, as a program: a
// real daemon in a temporary installation with the real engine checks in
// with the test management portal over HTTPS, runs each kind of command
// (an engine run, catalogue search and tree, computer trees, database
// re-form, restore, engine stop, service restart) and uploads the results,
// and refuses the engine runs that would rewrite what runs as root or
// write or read any file as root;
// a crash of the daemon leaves a report that the next daemon posts. A
// portal whose certificate the installation does not trust is never
// answered and never trusted: the check-ins keep failing.
//
// The daemon's own pauses hold: its first check-in and its first crash
// scan come about 45 of its seconds after its start, a second lasting a
// tenth of one here (KRELS3_TEST_WAITS).
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/prefs.h"
#include "foundation/settings_load.h"
#include "sysdeps/proctable.h"
#include "support/daemon_installation.h"
#include "support/python_peer.h"
#include "support/test_support.h"

using testsupport::freeLoopbackPort;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::waitFor;
using testsupport::waitProgram;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The daemon's first check-in and crash scan, with room for a slow machine.
constexpr int FIRST_CHECKIN_SECONDS = 90;

using JsonDoc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonDoc parseJson(const std::string& text) {
    return JsonDoc(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string((long long)item->valuedouble);
    return "<missing>";
}

// A text as a JSON string literal.
std::string jsonText(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One request the portal recorded.
struct Post {
    std::string path, body;
    JsonDoc fields{nullptr, cJSON_Delete};
    std::string field(const char* key) const { return text(fields.get(), key); }
};

// A daemon installation managed by the test portal: trusted through the
// installation's CA bundle (the built-in one with the test CA appended)
// unless told otherwise. Scheduled backups wait until 2099.
class ManagedInstallation {
public:
    explicit ManagedInstallation(bool trusted = true)
        : inst("waituntil = 01/01/2099\nblockupgrade = 1\nGUITCP = " + std::to_string(freeLoopbackPort()) + "\n") {
        const std::string folder = inst.dir.path();
        if (!testsupport::makeTestCertificates(folder, "portal") || !testsupport::makeTestCertificates(folder, "other"))
            return;
        EngineContext names;
        names.brand = "krels3";
        names.path = folder;
        installCABundle(&names);
        const std::string ca = readFile(file(trusted ? "portal-ca.crt" : "other-ca.crt"));
        writeFile(file("krels3.crt"), readFile(file("krels3.crt")) + ca);
        script("[]");
        peer = std::make_unique<testsupport::PythonPeer>(
            "rmgr_peer.py",
            std::vector<std::string>{"--cert", file("portal.crt"), "--key", file("portal.key"), "--log",
                                     file("posts.log"), "--script", file("script.json")},
            file("peer.err"));
        prefsSetString("RMGR_URL", ("https://localhost:" + std::to_string(peer->port())).c_str(), prefs().c_str());
        const char* waits = getenv("KRELS3_TEST_WAITS");
        if (!waits || *waits) inst.env.push_back("KRELS3_TEST_WAITS=" + std::string(waits ? waits : "") + ",daemonsecond=100");
    }

    bool ready() const { return peer && peer->port() > 0; }
    std::string file(const std::string& name) const { return inst.dir.file(name); }
    std::string prefs() const { return file("krels3.prefs"); }
    void script(const std::string& json) { writeFile(file("script.json"), json); }

    std::vector<Post> posts() const {
        std::vector<Post> out;
        std::string log = readFile(file("posts.log"));
        size_t start = 0;
        for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
            JsonDoc line = parseJson(log.substr(start, end - start));
            if (!line) continue;
            Post post;
            post.path = text(line.get(), "path");
            post.body = text(line.get(), "body");
            post.fields = JsonDoc(cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(line.get(), "fields"), 1),
                                  cJSON_Delete);
            out.push_back(std::move(post));
        }
        return out;
    }
    size_t postsTo(const std::string& path) const {
        size_t n = 0;
        for (const Post& p : posts()) n += p.path == path;
        return n;
    }
    // The last result uploaded to the path.
    std::string resultText(const std::string& path) const {
        std::string found;
        for (const Post& p : posts())
            if (p.path == path) found = p.body;
        return found;
    }
    JsonDoc result(const std::string& path) const { return parseJson(resultText(path)); }

    bool engineRuns() const {
        std::vector<ProcessRecord> table;
        listProcesses(&table);
        for (const ProcessRecord& p : table)
            if (p.name == "krels3" && processExecutable(p.pid) == file("krels3")) return true;
        return false;
    }

    testsupport::DaemonInstallation inst;
    std::unique_ptr<testsupport::PythonPeer> peer;
};

std::string catalogueValue(const std::string& db, const std::string& sql) {
    std::string out = runProgram({"/usr/bin/sqlite3", db, sql}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(ManagementRun, EachCommandKindRunsAgainstTheRealEngineAndACrashReportIsPosted) {
    ManagedInstallation m;
    ASSERT_TRUE(m.ready()) << readFile(m.file("peer.err"));
    const std::string src = m.file("src");
    fs::create_directories(src + "/sub");
    writeFile(src + "/top.txt", "top\n");
    writeFile(src + "/sub/note.txt", "managed\n");
    writeFile(m.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");

    // A crash of the daemon leaves its report in <install>/crashes.
    m.inst.start();
    ASSERT_TRUE(waitFor([&] { return m.inst.port() != 0; }, 30)) << m.inst.out();
    kill(m.inst.pid, SIGSEGV);
    EXPECT_EQ(waitProgram(m.inst.pid, 20000), 128 + SIGSEGV);
    m.inst.pid = 0;
    std::string crashName;
    for (const auto& entry : fs::directory_iterator(m.file("crashes"))) crashName = entry.path().filename();
    ASSERT_EQ(crashName.rfind("krels3_scheduler_", 0), 0u) << crashName;
    const std::string report = readFile(m.file("crashes/" + crashName));
    EXPECT_EQ(report.rfind("Fatal signal " + std::to_string(SIGSEGV) + " (SIGSEGV)", 0), 0u) << report;

    // CMDLINE: the engine backs the selection up.
    m.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":1,"argv":["-upload"],"ID":10,"callback":0,
                  "sleep":1}])");
    m.inst.start();
    const std::string fsdb = m.file("fs.db");
    ASSERT_TRUE(waitFor([&] { return catalogueValue(fsdb, "SELECT count(*) FROM Files;") == "2" && !m.engineRuns(); },
                        FIRST_CHECKIN_SECONDS + 60))
        << m.inst.log();
    std::string srcId = catalogueValue(fsdb, "SELECT dirID FROM Dirs WHERE type=0 AND name='src';");
    ASSERT_FALSE(srcId.empty()) << catalogueValue(fsdb, "SELECT * FROM Dirs;");

    // The crash report went in the daemon's first hour.
    ASSERT_TRUE(waitFor([&] { return m.postsTo("/crash_report/") == 1; }, 30));
    for (const Post& p : m.posts())
        if (p.path == "/crash_report/") {
            EXPECT_EQ(p.field("filename"), crashName);
            EXPECT_EQ(p.field("brand"), "krels3");
            EXPECT_EQ(p.field("crash").rfind("Fatal signal", 0), 0u) << p.body;
        }
    std::string latest;
    EXPECT_TRUE(prefsGetString("latest_mac_crash", m.prefs().c_str(), &latest));

    // The other kinds, one after the other; the first upload meets a 503 and
    // goes again at the next interval.
    const std::string restored = m.file("restored");
    const std::string restoreRequest = "{\"RestoreList\":[{\"path\":\"" + src + "/sub/\",\"recurse\":1}],"
                                       "\"AllVersion\":0,\"RestoreType\":1,\"date\":\"2000-01-01;00:00\","
                                       "\"OverWrite\":1,\"destination\":\"" + restored + "\"}";
    auto reply = [](const std::string& command, const std::string& argv, int id, int callback) {
        return "{\"checkstring\":\"$$EOC$$\",\"command\":\"" + command + "\",\"argc\":" +
               std::to_string(argv.empty() ? 0 : 1) + ",\"argv\":[" + argv + "],\"ID\":" + std::to_string(id) +
               ",\"callback\":" + std::to_string(callback) + ",\"sleep\":1}";
    };
    // A hacked portal would rewrite what runs as root: both are refused.
    const std::string hostileSettings =
        R"({"checkstring":"$$EOC$$","command":"CMDLINE","argc":3,"argv":["-settings","before",)" +
        jsonText("touch " + m.file("owned")) + R"(],"ID":31,"callback":0,"sleep":1})";
    const std::string hostileKey =
        R"({"checkstring":"$$EOC$$","command":"CMDLINE","argc":2,"argv":["-pwk","new-master"],"ID":32,"callback":0,"sleep":1})";
    // ... and so would a tool that writes or reads any file as root.
    const std::string hostileList =
        R"({"checkstring":"$$EOC$$","command":"CMDLINE","argc":5,"argv":["-rall",)" + jsonText(m.file("leak")) +
        R"(,"@/etc/shadow","1","0"],"ID":33,"callback":0,"sleep":1})";
    const std::string hostileTool =
        R"({"checkstring":"$$EOC$$","command":"CMDLINE","argc":3,"argv":["-dec","/etc/shadow",)" +
        jsonText(m.file("shadow")) + R"(],"ID":34,"callback":0,"sleep":1})";
    m.script("[" + reply("FSDBSEARCH", "\"note\"", 21, 1) + ",{\"status\":503}," +
             reply("FSDBTREE", jsonText(srcId), 22, 1) + "," + reply("CPTRTREE", jsonText(src), 23, 1) + "," +
             reply("SELTREE", "\"../etc\"", 24, 1) + "," + reply("REFORMDBS", "", 25, 0) + "," +
             reply("RSTRDATA", jsonText(restoreRequest), 26, 0) + "," + hostileSettings + "," + hostileKey + "," + hostileList + "," + hostileTool + "," +
             reply("ENGINESTOP", "", 27, 0) + "," + reply("SERVICERESTART", "", 99, 0) + "]");
    EXPECT_EQ(waitProgram(m.inst.pid, 120000), 0) << "SERVICERESTART ends the daemon for a new start\n"
                                                  << m.inst.log();
    m.inst.pid = 0;
    EXPECT_EQ(readFile(m.file("script.json")), "[]") << m.inst.log();

    EXPECT_EQ(m.postsTo("/rmj/21/"), 2u) << "the result waited for the next interval";
    JsonDoc search = m.result("/rmj/21/");
    ASSERT_TRUE(search) << m.resultText("/rmj/21/");
    EXPECT_EQ(text(search.get(), "command"), "FSDBSEARCH");
    EXPECT_EQ(text(search.get(), "rm_id"), "21");
    EXPECT_EQ(text(search.get(), "totalMatches"), "1");
    const cJSON* match = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(search.get(), "LIST"), 0);
    EXPECT_EQ(text(match, "path"), src + "/sub/note.txt");
    EXPECT_EQ(text(match, "bytes"), "8");

    JsonDoc tree = m.result("/rmj/22/");
    ASSERT_TRUE(tree) << m.resultText("/rmj/22/");
    EXPECT_EQ(text(tree.get(), "totalFolders"), "1");
    EXPECT_EQ(text(tree.get(), "totalFiles"), "1");
    const cJSON* entries = cJSON_GetObjectItemCaseSensitive(tree.get(), "TREE");
    ASSERT_EQ(cJSON_GetArraySize(entries), 2);
    EXPECT_EQ(text(cJSON_GetArrayItem(entries, 0), "path"), src + "/sub/");
    EXPECT_EQ(text(cJSON_GetArrayItem(entries, 1), "name"), "top.txt");

    JsonDoc computer = m.result("/rmj/23/");
    ASSERT_TRUE(computer) << m.resultText("/rmj/23/");
    const cJSON* root = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(computer.get(), "TREE"), 0);
    EXPECT_EQ(text(root, "path"), src + "/");
    EXPECT_EQ(text(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "contents"), 0), "name"), "sub");

    JsonDoc refused = m.result("/rmj/24/");
    ASSERT_TRUE(refused) << m.resultText("/rmj/24/");
    EXPECT_EQ(text(refused.get(), "error"), "$$ERROR$$");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(refused.get(), "TREE"), nullptr);

    std::string log = m.inst.log();
    EXPECT_NE(log.find("rmmgr(CMDLINE): launching engine with argc[1] argv[0][-upload]"), std::string::npos) << log;
    EXPECT_NE(log.find("rmmgr(REFORMDBS): returned from reforming databases"), std::string::npos);
    EXPECT_EQ(log.find("RMGR: Failed to reform"), std::string::npos) << log;
    EXPECT_EQ(catalogueValue(fsdb, "SELECT count(*) FROM Files;"), "2") << "the re-formed catalogue keeps its rows";
    EXPECT_EQ(readFile(restored + src + "/sub/note.txt"), "managed\n") << log;
    EXPECT_NE(log.find("rmmgr(RSTRDATA): returned from calling engine restore"), std::string::npos);
    EXPECT_NE(log.find("rmmgr(WARNING): engine is not running so ignoring ENGINESTOP"), std::string::npos);
    for (const char* refusal : {"rmmgr(CMDLINE): refused: the management portal may not change the setting before",
                                "rmmgr(CMDLINE): refused: the management portal may not run the engine with -pwk",
                                "rmmgr(CMDLINE): refused: the management portal may not run the engine with -rall and "
                                "the list file @/etc/shadow",
                                "rmmgr(CMDLINE): refused: the management portal may not run the engine with -dec"})
        EXPECT_NE(log.find(refusal), std::string::npos) << refusal;
    EXPECT_FALSE(fs::exists(m.file("shadow")));
    EXPECT_FALSE(fs::exists(m.file("leak")));
    EXPECT_EQ(readFile(m.file("krels3.ini")).find("touch"), std::string::npos) << readFile(m.file("krels3.ini"));
    EXPECT_EQ(log.find("APIversion="), std::string::npos) << "post bodies stay out of the log";
    EXPECT_EQ(prefsGetInt("RMGR_ID", m.prefs().c_str()), 99);

    // The next daemon reports the restart command's id in its first check-in.
    m.inst.start();
    size_t before = m.postsTo("/rm/");
    ASSERT_TRUE(waitFor([&] { return m.postsTo("/rm/") > before; }, FIRST_CHECKIN_SECONDS)) << m.inst.log();
    std::vector<Post> posts = m.posts();
    size_t checkins = 0;
    for (const Post& p : posts)
        if (p.path == "/rm/" && checkins++ == before) {
            EXPECT_EQ(p.field("rm_id"), "99") << p.body;
        }
    EXPECT_EQ(m.postsTo("/crash_report/"), 1u) << "a report is posted once";
}

TEST(ManagementRun, AnUntrustedPortalIsRetriedAtEachIntervalWithChecksOn) {
    ManagedInstallation m(false);
    ASSERT_TRUE(m.ready()) << readFile(m.file("peer.err"));
    fs::create_directories(m.file("crashes"));
    writeFile(m.file("crashes/krels3_1_1.crash"), "Fatal signal\n");
    m.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":1,"argv":["-upload"],"ID":5,"callback":0,
                  "sleep":1}])");
    m.inst.start();
    auto refusals = [&] {
        std::string log = m.inst.log();
        size_t n = 0;
        for (size_t at = log.find("rmgmt_portal_post(ERROR): Aborting"); at != std::string::npos;
             at = log.find("rmgmt_portal_post(ERROR): Aborting", at + 1))
            n++;
        return n;
    };
    // The crash scan and the first check-in fail; 30 seconds on, the
    // check-in is tried again, with the certificate checked again.
    ASSERT_TRUE(waitFor([&] { return refusals() >= 3; }, FIRST_CHECKIN_SECONDS + 60)) << m.inst.log();
    EXPECT_EQ(m.inst.stop(), 1);
    std::string log = m.inst.log();
    EXPECT_EQ(log.find("disabling"), std::string::npos) << log;
    EXPECT_TRUE(m.posts().empty()) << "no request passed the handshake";
    EXPECT_NE(readFile(m.file("script.json")).find("CMDLINE"), std::string::npos);
    EXPECT_FALSE(m.engineRuns());
    std::string latest;
    EXPECT_FALSE(prefsGetString("latest_mac_crash", m.prefs().c_str(), &latest)) << "the report waits for a later scan";
    EXPECT_TRUE(fs::exists(m.file("crashes/krels3_1_1.crash")));
}
