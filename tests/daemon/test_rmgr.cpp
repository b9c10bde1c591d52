// The remote-management client: the check-in form, the judgement of the
// portal's replies, CMDLINE's argument vector, and whole check-in sequences
// against the test portal over HTTPS with the stand-in engine.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/crashreports.h"
#include "daemon/helpers.h"
#include "daemon/launcher.h"
#include "daemon/rmgr.h"
#include "daemon/rmgr_int.h"
#include "daemon_test_util.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "foundation/instancelock.h"
#include "foundation/text.h"
#include "foundation/prefs.h"
#include "foundation/testseam.h"
#include "support/python_peer.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Polls every 20 ms, so the default of 10000 allows about 500 checks. Only the sleeps are counted:
// a condition that is slow to evaluate stretches the real wait beyond `millis`.
bool waitFor(const std::function<bool()>& condition, int millis = 10000) {
    for (int waited = 0; waited < millis; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more check after the last sleep, so a condition that came true during it still counts.
    // With `millis` at 0 or below, the loop is skipped and this is the only check.
    return condition();
}

// Splits at '\n' and keeps empty lines, but drops text after the last line break: "a\nb" gives
// just "a". A log line still being written is therefore left out rather than returned in part.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// The path of each request the portal recorded, in order.
std::vector<std::string> postedPaths(const std::string& log) {
    std::vector<std::string> paths;
    for (const std::string& line : lines(log)) {
        size_t at = line.find("\"path\": \"");
        // The marker `"path": "` is 9 characters long, so `at + 9` is the first character of the
        // value and the length runs to the next quote. Lines without the marker are skipped, and
        // one path at most is taken from a line.
        if (at != std::string::npos) paths.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return paths;
}

}  // namespace

// Pins the exact text of the form, field order included. Texts go out as upper-case hex of their
// bytes: "krels3" becomes 6B 72 65 6C 73 33 and "pc@wg" becomes 70 63 40 77 67. The expected
// account=20 is the hex of a single space. Numbers and the date are written as they stand, the
// colons of the date too.
TEST(RemoteManagement, CheckInFormCarriesTextsInHexAndTheDateAsItIs) {
    RmgrHeader h;
    h.rmId = 7;
    h.engine = 1;
    h.mem = 4096;
    h.cpu = 3;
    h.sleep = 30;
    h.brand = "krels3";
    h.account = "";
    h.actualCpu = "pc@wg";
    h.date = "2026-12-14T10:00:00.05";
    EXPECT_EQ(rmgr_checkin_form(h),
              "APIversion=1&platform=1&rm_id=7&engine=1&mem=4096&CPU=3&sleep=30&brand=6B72656C7333&account=20"
              "&actual_cpu=7063407767&date=2026-12-14T10:00:00.05");
}

// Checks the opening, one member in the middle and the end of the header. The quote inside the
// brand must come out as \" or the finished result file would not parse as JSON.
TEST(RemoteManagement, ResultHeaderEscapesItsTexts) {
    RmgrHeader h;
    h.rmId = 12;
    h.brand = "kr\"els";
    std::string text = rmgr_result_header("FSDBTREE", h);
    // `rfind(x, 0) == 0` can match at position 0 alone, so it is a starts-with test. The order of
    // command and brand is thus part of the check.
    EXPECT_EQ(text.rfind("{\n\t\"command\":\"FSDBTREE\",\n\t\"brand\":\"kr\\\"els\",", 0), 0u) << text;
    EXPECT_NE(text.find("\n\t\"rm_id\":\"12\","), std::string::npos);
    // The expected ending is 15 characters long, counting the line break, the tab and the final
    // comma. That comma is deliberate: the body is appended straight after it. No sleep was set
    // above, so the 30 is a default.
    EXPECT_EQ(text.substr(text.size() - 15), "\n\t\"sleep\":\"30\",");
}

TEST(RemoteManagement, RepliesAreAcceptedOnlyWithTheExactCheckstringAndNoError) {
    // Gives the parser a log to write to, which the checks after the loop read back.
    DaemonInstall install;
    struct Case {
        const char* reply;
        bool accepted;
    } cases[] = {
        {R"({"checkstring":"$$EOC$$","command":"NO-OP","sleep":0})", true},
        {R"({"checkstring":"$$EOC$$ ","command":"NO-OP"})", false},
        {R"({"command":"NO-OP"})", false},
        {R"({"checkstring":7})", false},
        {R"(not json)", false},
        {R"({"checkstring":"$$EOC$$","error":"$$ERROR$$","error_message":"no such computer"})", false},
        {R"({"checkstring":"$$EOC$$","error":"other"})", false},
        {R"({"checkstring":"$$EOC$$","error":5})", false},
    };
    // Acceptance needs a checkstring that is a text and matches to the last character, so a
    // trailing space or the number 7 fails. An "error" member rejects the reply even beside a good
    // checkstring, whether it holds the $$ERROR$$ mark, another text or a number.
    for (const Case& c : cases) {
        // A fresh reply for each case, so nothing parsed from an earlier one can influence the
        // next.
        RmgrReply reply;
        EXPECT_EQ(rmgr_parse_reply(c.reply, false, "secret=1", &reply), c.accepted) << c.reply;
    }
    // The brackets in the message make the trailing space visible, which is the one thing wrong
    // with that checkstring.
    EXPECT_NE(install.log().find("rmmgr(ERROR): unexpected checkstring [$$EOC$$ ] value found in returned json"),
              std::string::npos);
    // The message's own line breaks are escaped as every line of the log.
    EXPECT_NE(install.log().find(
                  "rmmgr(ERROR): 'error_message' returned in response\\x0A[\\x0Ano such computer\\x0A]\n"),
              std::string::npos)
        << install.log();
    // "secret=1" was handed to the parser as the post body in each case above, the rejected ones
    // included, so its absence covers the error paths as well.
    EXPECT_EQ(install.log().find("secret=1"), std::string::npos) << "post bodies are never logged";
}

// What a portal sends is quoted in the daemon's messages by a short prefix
// with its control characters escaped: a reply of any length, or a line
// break in it, adds no line of the portal's own to the log.
TEST(RemoteManagement, PortalTextsInMessagesAreShortPrefixes) {
    // The log of this installation collects the parser's messages for all three replies below.
    DaemonInstall install;
    const std::string tail = "PORTAL-TAIL";
    // The tail starts after 100 letters and a line break and is 11 characters long, so a message
    // would have to quote at least 112 characters of this text to show it whole. A prefix that
    // fits the rule stops well before that.
    const std::string text = std::string(100, 'p') + "\n" + tail + std::string(20000, 'p');
    const std::string quoted = std::string(100, 'p') + "\\x0A" + tail;
    for (const std::string& reply :
         {text, R"({"checkstring":")" + quoted + R"("})",
          R"({"checkstring":"$$EOC$$","error":"$$ERROR$$","error_message":")" + quoted + R"("})"}) {
        RmgrReply parsed;
        rmgr_parse_reply(reply, false, "", &parsed);
    }
    // A refusal quotes what it refuses. The long text is therefore placed in each of the spots
    // that can be quoted: the engine word, the name of a setting, and the list file after '@'.
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{text}, {"-settings", text, "1"}, {"-upload", "@" + text}})
        EXPECT_EQ(rmgr_cmdline_refusal(argv).find(tail), std::string::npos);
    // Read once after all replies, so the two checks below look at the same text. The first proves
    // that a prefix was logged at all; without it the missing tail would also pass on an empty
    // log.
    std::string log = install.log();
    EXPECT_NE(log.find("rmmgr(ERROR): unable to parse returned json: pppp"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find(tail), std::string::npos) << log.substr(0, 2000);
}

// The number of arguments is the smallest of argc, the array's length and RMGR_ARG_LIMIT. The
// first reply gives min(2, 3, 16) = 2 and the second min(40, 20, 16) = 16.
TEST(RemoteManagement, ArgumentsAreTakenUpToArgcTheArrayAndSixteen) {
    RmgrReply reply;
    ASSERT_TRUE(rmgr_parse_reply(R"({"checkstring":"$$EOC$$","argc":2,"argv":["-upload","","x"],"ID":9,"callback":1})",
                                 false, "", &reply));
    // The empty text counts as an argument and keeps its place; dropping it would shift the ones
    // behind it.
    EXPECT_EQ(reply.argv, (std::vector<std::string>{"-upload", ""}));
    EXPECT_EQ(reply.id, 9);
    EXPECT_TRUE(reply.hasCallback);
    // The reply has no "command" member and is accepted all the same. Whether a command came is a
    // separate flag that the caller has to look at.
    EXPECT_FALSE(reply.hasCommand);

    std::string many = R"({"checkstring":"$$EOC$$","argc":40,"argv":[)";
    // The comma goes before each element but the first, which makes a valid array of 20 entries.
    for (int i = 0; i < 20; i++) many += std::string(i ? "," : "") + "\"a\"";
    ASSERT_TRUE(rmgr_parse_reply(many + "]}", false, "", &reply));
    EXPECT_EQ(reply.argv.size(), RMGR_ARG_LIMIT);
}

// Covers both sides of the limit: 0 and -5 fall back to 30, while 1 is the smallest value kept as
// sent. The fallback keeps a zero or negative interval from turning the check-ins into a loop
// without a pause.
TEST(RemoteManagement, SleepBelowOneBecomesThirty) {
    EXPECT_EQ(rmgr_next_sleep(0), 30);
    EXPECT_EQ(rmgr_next_sleep(-5), 30);
    EXPECT_EQ(rmgr_next_sleep(1), 1);
    EXPECT_EQ(rmgr_next_sleep(120), 120);
}

// An unknown text gives -1, and a wrong case makes a command unknown. `rmgr_command_lists` then
// tells the commands that produce a listing, such as SELDATA, from those that only act, such as
// REFORMDBS.
TEST(RemoteManagement, CommandTextsAreExactAndUpperCase) {
    EXPECT_EQ(rmgr_command_code("CMDLINE"), RMGR_CMDLINE);
    EXPECT_EQ(rmgr_command_code("cmdline"), -1);
    EXPECT_EQ(rmgr_command_code("FSDBSEARCH"), RMGR_FSDBSEARCH);
    EXPECT_TRUE(rmgr_command_lists(RMGR_SELDATA));
    EXPECT_FALSE(rmgr_command_lists(RMGR_REFORMDBS));
}

TEST(RemoteManagement, CmdlineRefusesQuotesAndLineBreaksInItsArguments) {
    std::vector<std::string> words;
    // "a b" must come back as one word. Arguments are passed on as separate words and not split
    // again at spaces.
    EXPECT_TRUE(rmgr_cmdline_words({"-upload", "1", "a b"}, &words));
    EXPECT_EQ(words, (std::vector<std::string>{"-upload", "1", "a b"}));
    // The offending argument stands second, behind a harmless one, so the check has to cover the
    // words after the engine word too. A quote, a carriage return and a line feed are each refused
    // by themselves.
    for (const char* bad : {"a\"b", "a\rb", "a\nb"}) EXPECT_FALSE(rmgr_cmdline_words({"-restore", bad}, &words)) << bad;
}

// A hacked portal runs the operations the portal is for, never one that
// rewrites what runs as root or whom the engine trusts.
TEST(RemoteManagement, CmdlineRefusesWordsThatRewriteWhatRunsAsRoot) {
    // Refusals are compared as whole texts, which also fixes how names are matched. A setting is
    // found regardless of case and by a shortened name, and the message gives its full name: "Bef"
    // is reported as before, "upgrade" as upgradeurl and "lockgui" as lockGUI. A refused engine
    // word is quoted as it was sent, so "-PWE" stays in upper case.
    const struct {
        std::vector<std::string> argv;
        const char* refusal;  // "" when the words may run
    } cases[] = {
        {{"-upload"}, ""},
        {{"-r", "/to", "/from", "1", "M", "0"}, ""},
        {{"-sync"}, ""},
        {{"-settings", "vault", "/new/vault"}, "the management portal may not change the setting vault"},
        {{"-settings", "logdays", "30"}, "the management portal may not change the setting logdays"},
        {{"-settings", "before", "touch /tmp/owned"}, "the management portal may not change the setting before"},
        {{"-SETTINGS", "Bef", "x"}, "the management portal may not change the setting before"},
        {{"-settings", "after", "x"}, "the management portal may not change the setting after"},
        {{"-settings", "upgrade", "https://evil"}, "the management portal may not change the setting upgradeurl"},
        {{"-settings", "upgradekey", "x"}, "the management portal may not change the setting upgradekey"},
        {{"-settings", "lockgui", "0"}, "the management portal may not change the setting lockGUI"},
        {{"-settings", "guigroup", "users"}, "the management portal may not change the setting guigroup"},
        {{"-settings", "guiusers", "nobody"}, "the management portal may not change the setting guiusers"},
        {{"-settings", "keymaterialfiller", "x"}, "the management portal may not change the setting keymaterialfiller"},
        {{"-settings", "masterkeychar", "!"}, "the management portal may not change the setting masterkeychar"},
        {{"-pwk", "new-master"}, "the management portal may not run the engine with -pwk"},
        {{"-PWE", "key"}, "the management portal may not run the engine with -PWE"},
        {{"-pwr", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         "the management portal may not run the engine with -pwr"},
        {{"-impersonate", "wg", "pc"}, "the management portal may not run the engine with -impersonate"},
        {{"-resetall"}, "the management portal may not run the engine with -resetall"},
        {{"-Ini", "a", "b", "c", "d", "e", "f", "g"}, "the management portal may not run the engine with -Ini"},
    };
    // Printing `argv[0]` on a failure needs at least one word in each row, which is why the empty
    // vector has its own check below.
    for (const auto& c : cases) EXPECT_EQ(rmgr_cmdline_refusal(c.argv), c.refusal) << c.argv[0];
    // No words at all is not a refusal here: the function judges words, and there are none to
    // judge.
    EXPECT_EQ(rmgr_cmdline_refusal({}), "");
}

// The portal runs what it exists for: backups, restores, syncs, the
// connection test, the vault clean-up and the history searches. Every
// other engine word is refused by name: the tools write or read any file
// as root, install an older release, or change settings that reach secrets.
TEST(RemoteManagement, CmdlineRunsOnlyThePortalsOperations) {
    // Besides the word itself, the table fixes the limits around it. Case is ignored ("-UPLOAD"
    // runs) but nothing is trimmed ("-upload " is refused). The words that follow are counted,
    // with at most 1 after -upload and 5 after -r. An argument starting with '@', also behind a
    // single quote, counts as a list file. "-settings" without a name is refused as an engine
    // word, with a name as a setting.
    const struct {
        std::vector<std::string> argv;
        const char* refusal;  // "" when the words may run
    } cases[] = {
        {{"-upload"}, ""},
        {{"-UPLOAD", "1"}, ""},
        {{"-rall", "/to", "/from/", "1", "0"}, ""},
        {{"-rbet", "/to", "/from", "1", "2020-01-01", "2021-01-01", "0"}, ""},
        {{"-rold", "/to", "/from", "1", "2020-01-01", "M", "0"}, ""},
        {{"-rnew", "/to", "/from", "1", "2020-01-01", "B", "0"}, ""},
        {{"-sync"}, ""},
        {{"-synclocal", "1"}, ""},
        {{"-connect"}, ""},
        {{"-cleanupvaults"}, ""},
        {{"-history"}, ""},
        {{"-contains", "report.doc"}, ""},
        {{"-dec", "/etc/shadow", "/tmp/x"}, "the management portal may not run the engine with -dec"},
        {{"-enc", "/tmp/x", "/etc/sudoers"}, "the management portal may not run the engine with -enc"},
        {{"-unzip", "/tmp/a.zip", "/etc"}, "the management portal may not run the engine with -unzip"},
        {{"-genmb", "/etc/passwd", "1"}, "the management portal may not run the engine with -genmb"},
        {{"-forceupgrade"}, "the management portal may not run the engine with -forceupgrade"},
        {{"-upgrade"}, "the management portal may not run the engine with -upgrade"},
        {{"-dump", "x"}, "the management portal may not run the engine with -dump"},
        {{"-testcommands"}, "the management portal may not run the engine with -testcommands"},
        {{"-settings", "smtp_host", "evil.example"}, "the management portal may not change the setting smtp_host"},
        {{"-settings"}, "the management portal may not run the engine with -settings"},
        {{"-rall", "/to", "@/etc/shadow", "1", "0"},
         "the management portal may not run the engine with -rall and the list file @/etc/shadow"},
        {{"-r", "/to", "'@/etc/shadow", "1", "M", "0"},
         "the management portal may not run the engine with -r and the list file '@/etc/shadow"},
        {{"-r", "/to", "/from", "1", "M", "0", "wg", "other", "/var/lib/other"},
         "the management portal may not run the engine with -r and 8 words after it (at most 5)"},
        {{"-upload", "1", "2"}, "the management portal may not run the engine with -upload and 2 words after it (at most 1)"},
        {{"-upload "}, "the management portal may not run the engine with -upload "},
        {{""}, "the management portal may not run the engine with "},
    };
    // The last row holds one empty word, not an empty vector, so `argv[0]` exists there as well.
    for (const auto& c : cases) EXPECT_EQ(rmgr_cmdline_refusal(c.argv), c.refusal) << c.argv[0];
}

// ---- Whole sequences against the test portal -------------------------------------

namespace {

// An installation with the stand-in engine, settings in the global record,
// and the test portal (trusted through <install>/krels3.crt unless told not).
class PortalSequence {
public:
    // The order matters: the certificates, the trusted CA and the script file must exist before
    // the peer starts with them, and the portal's address can be stored only once the peer has
    // told its port.
    explicit PortalSequence(bool trusted = true) {
        install.installEngine();
        mkdir(install.file("cache").c_str(), 0700);
        {
            // The settings are shared by the whole process, so they are written under their mutex.
            // The inner block releases it before the slower work with certificates and the peer
            // begins.
            std::lock_guard<std::mutex> lock(settings_mutex());
            GuiSettings& s = daemon_settings();
            // The record is replaced as a whole first and adjusted afterwards; in the other order
            // the assignment would wipe the cache, computer and domain set here. "pc" and "wg" are
            // what the check-in later reports as pc@wg.
            s = install.settings();
            s.cache = install.file("cache");
            s.computer = "pc";
            s.domain = "wg";
        }
        testsupport::makeTestCertificates(install.folder(), "portal");
        if (trusted) {
            std::filesystem::copy_file(install.file("portal-ca.crt"), install.file("krels3.crt"));
        } else {
            // Makes a second, unrelated CA and installs that as the trusted one. The portal keeps
            // its own certificate, so the client's verification of it fails during the handshake.
            testsupport::makeTestCertificates(install.folder(), "other");
            std::filesystem::copy_file(install.file("other-ca.crt"), install.file("krels3.crt"));
        }
        // An empty list is still valid JSON, so the peer has a script to read before a test
        // supplies its own replies.
        writeFile(install.file("script.json"), "[]");
        peer = std::make_unique<testsupport::PythonPeer>(
            "rmgr_peer.py",
            std::vector<std::string>{"--cert", install.file("portal.crt"), "--key", install.file("portal.key"), "--log",
                                     install.file("posts.log"), "--script", install.file("script.json")},
            install.file("peer.err"));
        // The port is known only after the peer has started. The address is stored in the
        // service's preferences, where the client looks it up.
        prefsSetString("RMGR_URL", ("https://localhost:" + std::to_string(peer->port())).c_str(),
                       service_prefs_path().c_str());
        set_rmgr_pauses(0, 1);
    }
    // Puts default settings back, so that the next test in this process does not inherit paths and
    // names of this installation. The members are destroyed after this body has run.
    ~PortalSequence() {
        std::lock_guard<std::mutex> lock(settings_mutex());
        daemon_settings() = GuiSettings{};
    }

    // Replaces the whole script, so replies not used yet are gone. The portal hands out one entry
    // for each request, whether that is a check-in or an upload.
    void script(const std::string& json) { writeFile(install.file("script.json"), json); }
    // The log covers the whole life of the peer and is not reset between sequences. Tests that run
    // several therefore compare the full list of requests so far.
    std::string posts() const { return readFile(install.file("posts.log")); }
    // The order is whatever the directory yields, so use it for counting or for emptiness and not
    // for positions. The iterator throws if the folder is missing; the constructor creates it.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(install.file("cache")))
            names.push_back(e.path().filename());
        return names;
    }

    // Declared before the peer, so it is destroyed after it: the peer is gone before the
    // installation whose folder holds its certificates, script and log.
    DaemonInstall install;
    std::unique_ptr<testsupport::PythonPeer> peer;
};

// The launcher logs this before it starts an engine, before the sequence
// that asked for it returns: its absence then is the proof that none was
// started (the engine's own record of its run would come later, if at all).
const char ENGINE_LAUNCHED[] = "Launching engine";

// Both checks look at the whole test so far, so this fits only tests in which no engine was meant
// to start at any point.
void expectNoEngineLaunched(PortalSequence& p) {
    EXPECT_EQ(p.install.log().find(ENGINE_LAUNCHED), std::string::npos) << p.install.log();
    EXPECT_TRUE(p.install.calls().empty());
}

}  // namespace

TEST(RemoteManagementSequence, CmdlineLaunchesTheEngineWithTheArgumentsAsWords) {
    PortalSequence p;
    // Without a port the stored address leads nowhere, and each later check would fail for a
    // reason that is hard to see.
    ASSERT_GT(p.peer->port(), 0);
    p.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":2,"argv":["-upload","1"],"ID":41,"sleep":1}])");
    EXPECT_EQ(rmmgr(), 0);
    // The engine is a separate process and records its own run, which can happen after `rmmgr` has
    // returned. Hence the wait, and hence the assertion: the next line reads the first call.
    ASSERT_TRUE(waitFor([&] { return !p.install.calls().empty(); }));
    EXPECT_EQ(p.install.calls()[0], (std::vector<std::string>{"-upload", "1"}));
    EXPECT_NE(p.install.log().find(ENGINE_LAUNCHED), std::string::npos) << p.install.log();
    // A CMDLINE without a callback has no result to upload, so the check-in is the only request.
    EXPECT_EQ(postedPaths(p.posts()), (std::vector<std::string>{"/rm/"}));
    EXPECT_NE(p.posts().find("\"brand\": \"6B72656C7333\""), std::string::npos) << p.posts();
    EXPECT_NE(p.posts().find("\"actual_cpu\": \"7063407767\""), std::string::npos);
    // The first word is logged as it is, a later argument only by its length: "1" appears as <1
    // bytes>. What the portal passes as arguments thus stays out of the log.
    EXPECT_NE(p.install.log().find("rmmgr(CMDLINE): launching engine with argc[2] argv[0][-upload] argv[1][<1 bytes>]"),
              std::string::npos)
        << p.install.log();

    // The next sequence reports the command's id only on the first check-in
    // of the process; later sequences start at 0.
    EXPECT_EQ(rmmgr(), 0);
    EXPECT_NE(p.posts().find("\"rm_id\": \"0\""), std::string::npos);
}

TEST(RemoteManagementSequence, CmdlineWithAQuoteInAnArgumentRunsNothing) {
    PortalSequence p;
    // The raw string holds the JSON escape \", so the parsed argument is a"b. The reply itself is
    // valid and accepted; it is the argument check that stops the command.
    p.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":2,"argv":["-restore","a\"b"],"ID":1,"sleep":1}])");
    // A refused command is not a failed sequence: the result is 0, as after a launch.
    EXPECT_EQ(rmmgr(), 0);
    EXPECT_NE(p.install.log().find("rmmgr(CMDLINE): refused"), std::string::npos);
    expectNoEngineLaunched(p);
}

TEST(RemoteManagementSequence, CmdlineThatWouldRewriteWhatRunsAsRootRunsNothing) {
    // Three commands that must be refused are followed by one that may run. The last one proves
    // that a refusal does not stop later commands, and its run gives the test something definite
    // to wait for.
    PortalSequence p;
    p.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":3,"argv":["-settings","before","touch x"],"ID":1,"sleep":1},
                 {"checkstring":"$$EOC$$","command":"CMDLINE","argc":2,"argv":["-pwk","new-master"],"ID":2,"sleep":1},
                 {"checkstring":"$$EOC$$","command":"CMDLINE","argc":3,"argv":["-impersonate","wg","pc"],"ID":3,"sleep":1},
                 {"checkstring":"$$EOC$$","command":"CMDLINE","argc":1,"argv":["-upload"],"ID":4,"sleep":1}])");
    // One call takes one reply here, because none of them asks for a callback.
    for (int i = 0; i < 4; i++) EXPECT_EQ(rmmgr(), 0);
    ASSERT_TRUE(waitFor([&] { return !p.install.calls().empty(); }));
    // Compares the complete list of runs, so an engine started by one of the three refused
    // commands would show up as an extra entry.
    EXPECT_EQ(p.install.calls(), (std::vector<std::vector<std::string>>{{"-upload"}}));
    std::string log = p.install.log();
    for (const char* line : {"rmmgr(CMDLINE): refused: the management portal may not change the setting before",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -pwk",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -impersonate"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(RemoteManagementSequence, CmdlineLaunchesOnlyThePortalsOperations) {
    PortalSequence p;
    // `argv` is pasted in as the inside of a JSON array, with its quotes. The fixed argc of 9 is
    // larger than any array used here, so the array's length decides how many arguments are taken.
    auto cmdline = [](const std::string& argv, int id) {
        return R"({"checkstring":"$$EOC$$","command":"CMDLINE","argc":9,"argv":[)" + argv + R"(],"ID":)" +
               std::to_string(id) + R"(,"sleep":1})";
    };
    const std::vector<std::string> replies = {
        cmdline(R"("-dec","/etc/shadow","/tmp/shadow")", 1),
        cmdline(R"("-enc","/tmp/x","/etc/sudoers")", 2),
        cmdline(R"("-unzip","/tmp/a.zip","/etc")", 3),
        cmdline(R"("-genmb","/etc/passwd","1")", 4),
        cmdline(R"("-forceupgrade")", 5),
        cmdline(R"("-settings","smtp_host","evil.example")", 6),
        cmdline(R"("-rall","/to","@/etc/shadow","1","0")", 7),
        cmdline(R"("-upload")", 8),
    };
    std::string script = "[";
    // The script starts as "[", which has size 1, so the first reply gets no comma before it and
    // the later ones do.
    for (const std::string& r : replies) script += (script.size() > 1 ? "," : "") + r;
    p.script(script + "]");
    // A result of 0 means that no engine of this name is running. The test needs this because a
    // CMDLINE that arrives during a run is turned down with an error, whatever its words are.
    auto engineDone = [] {
        EngineFigures figures;
        return get_engine_usage("krels3", &figures) == 0;
    };
    // Seven refusals come first and "-upload" last, so the one permitted run cannot get in the way
    // of the commands before it.
    for (size_t i = 0; i < replies.size(); i++) EXPECT_EQ(rmmgr(), 0);
    // Waits for the run to be recorded and also to be over. Waiting for the record alone could let
    // the next CMDLINE meet an engine that is still busy.
    ASSERT_TRUE(waitFor([&] { return !p.install.calls().empty() && engineDone(); })) << p.install.log();
    EXPECT_EQ(p.install.calls(), (std::vector<std::vector<std::string>>{{"-upload"}}));
    std::string log = p.install.log();
    for (const char* line : {"rmmgr(CMDLINE): refused: the management portal may not run the engine with -dec",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -enc",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -unzip",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -genmb",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -forceupgrade",
                             "rmmgr(CMDLINE): refused: the management portal may not change the setting smtp_host",
                             "rmmgr(CMDLINE): refused: the management portal may not run the engine with -rall and "
                             "the list file @/etc/shadow"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // A restore and a sync run as they came.
    for (const std::string& argv : {std::string(R"("-r","/to","/from","1","M","0")"), std::string(R"("-sync")")}) {
        p.script("[" + cmdline(argv, 9) + "]");
        // Taken before the sequence, so the wait below looks for a new run and is not satisfied by
        // the earlier ones.
        size_t before = p.install.calls().size();
        EXPECT_EQ(rmmgr(), 0);
        ASSERT_TRUE(waitFor([&] { return p.install.calls().size() > before && engineDone(); }))
            << argv << "\n" << p.install.log();
    }
    // The runs now stand in the order they were asked for: -upload at 0, the restore at 1 and the
    // sync last. The restore's five arguments arrive unchanged.
    EXPECT_EQ(p.install.calls().back(), (std::vector<std::string>{"-sync"}));
    EXPECT_EQ(p.install.calls()[1], (std::vector<std::string>{"-r", "/to", "/from", "1", "M", "0"}));
}

// A single `rmmgr` call makes both requests. The check-in brings FSDBTREE with callback 1, the
// listing is kept in the cache folder, and the callback starts another cycle at once, which posts
// it to /rmj/ followed by the command's ID. The reply to that upload has callback 0 and ends the
// sequence.
TEST(RemoteManagementSequence, AListingWithCallbackIsUploadedInTheNextCycleThenDeleted) {
    PortalSequence p;
    p.script(R"([{"checkstring":"$$EOC$$","command":"FSDBTREE","argc":1,"argv":["12345"],"ID":77,"callback":1,"sleep":1},
                 {"checkstring":"$$EOC$$","command":"NO-OP","callback":0,"sleep":1}])");
    EXPECT_EQ(rmmgr(), 0);
    EXPECT_EQ(postedPaths(p.posts()), (std::vector<std::string>{"/rm/", "/rmj/77/"}));
    // The result is JSON inside a text of the portal's JSON log, so its quotes are stored there as
    // \". The C++ literal has to escape both the backslash and the quote.
    EXPECT_NE(p.posts().find("\\\"command\\\":\\\"FSDBTREE\\\""), std::string::npos) << p.posts();
    EXPECT_NE(p.posts().find("\\\"rm_id\\\":\\\"77\\\""), std::string::npos);
    // The result file is removed once the portal has accepted it; left behind, it would be
    // uploaded again by the next sequence.
    EXPECT_TRUE(p.cacheFiles().empty());
}

TEST(RemoteManagementSequence, AFailedUploadKeepsTheResultForTheNextInterval) {
    PortalSequence p;
    // The second entry answers the upload with HTTP status 503, so the check-in succeeds and only
    // the upload fails.
    p.script(R"([{"checkstring":"$$EOC$$","command":"FSDBSEARCH","argc":1,"argv":["x"],"ID":5,"callback":1,"sleep":1},
                 {"status":503}])");
    EXPECT_EQ(rmmgr(), 0);
    EXPECT_EQ(postedPaths(p.posts()), (std::vector<std::string>{"/rm/", "/rmj/5/"}));
    ASSERT_EQ(p.cacheFiles().size(), 1u) << "the result waits for the next interval";

    EXPECT_EQ(rmmgr(), 0);
    // The second call adds an upload but no new /rm/: a waiting result is sent in place of a
    // check-in. Once it has been accepted, the cache folder is empty.
    EXPECT_EQ(postedPaths(p.posts()), (std::vector<std::string>{"/rm/", "/rmj/5/", "/rmj/5/"}));
    EXPECT_TRUE(p.cacheFiles().empty());
}

TEST(RemoteManagementSequence, AnUntrustedPortalIsNeverAnsweredAndChecksStayOn) {
    // With `false`, the installation trusts a different CA than the one that signed the portal's
    // certificate.
    PortalSequence p(false);
    p.script(R"([{"checkstring":"$$EOC$$","command":"CMDLINE","argc":1,"argv":["-upload"],"ID":3,"sleep":1}])");
    EXPECT_EQ(rmmgr(), 0);
    // A second sequence shows that one failed attempt does not switch remote management off, which
    // the missing "disabling" in the log confirms.
    EXPECT_EQ(rmmgr(), 0);
    expectNoEngineLaunched(p);
    EXPECT_NE(p.install.log().find("rmgmt_portal_post(ERROR): Aborting mgmt portal senddata"), std::string::npos)
        << p.install.log();
    EXPECT_EQ(p.install.log().find("disabling"), std::string::npos);
    // The portal takes an entry out of its script when it answers a request. The command still
    // being there shows that none reached it.
    EXPECT_NE(readFile(p.install.file("script.json")).find("CMDLINE"), std::string::npos)
        << "the handshake failed before any request";
    EXPECT_EQ(p.posts(), "");
}

TEST(RemoteManagementSequence, WhileAnEngineRunsOnlyEngineStopActsAndItEndsTheEngine) {
    PortalSequence p;
    // The reverse of a plain success check: `get_engine_usage` gives 0 when no engine runs, so
    // anything else is taken as running.
    auto engineRuns = [] {
        EngineFigures figures;
        return get_engine_usage("krels3", &figures) != 0;
    };
    // Requires exactly one recorded run that has not ended. It therefore turns false both when a
    // second engine is started and when the first one is stopped.
    auto runs = [&] { return p.install.calls().size() == 1 && engineRuns(); };
    // A long run of the stand-in ("-sleep", which the portal may not ask for).
    p.script(R"([{"checkstring":"$$EOC$$","command":"NO-OP","ID":1,"sleep":1}])");
    EXPECT_EQ(rmmgr(), 0);
    // Started through the launcher directly, because a CMDLINE with this word would be refused
    // before it came to a launch.
    EXPECT_EQ(launch_engine("krels3", {"-sleep"}), 0);
    ASSERT_TRUE(waitFor(runs)) << p.install.log();

    // All four replies carry the permitted "-upload", so it is the running engine and not the
    // argument check that holds them back. The script is replaced for each command.
    for (const char* command : {"CMDLINE", "REFORMDBS", "SERVICERESTART", "RSTRDATA"}) {
        p.script(std::string(R"([{"checkstring":"$$EOC$$","command":")") + command +
                 R"(","argc":1,"argv":["-upload"],"ID":2,"callback":0,"sleep":1}])");
        EXPECT_EQ(rmmgr(), 0) << command;
    }
    EXPECT_TRUE(runs()) << "nothing else started, nothing stopped";
    std::string log = p.install.log();
    // CMDLINE is reported as an error and the other three as warnings that they were ignored.
    for (const char* line : {"rmmgr(ERROR): engine is running so cannot execute a CMDLINE",
                             "rmmgr(WARNING): engine is running so ignoring REFORMDBS",
                             "rmmgr(WARNING): engine is running so ignoring SERVICERESTART",
                             "rmmgr(WARNING): engine is running so ignoring RSTRDATA"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    p.script(R"([{"checkstring":"$$EOC$$","command":"ENGINESTOP","ID":3,"callback":0,"sleep":1}])");
    EXPECT_EQ(rmmgr(), 0);
    // The stopped process may need a moment to disappear, so its end is polled for.
    EXPECT_TRUE(waitFor([&] { return !engineRuns(); })) << p.install.log();
    EXPECT_NE(p.install.log().find("rmmgr(ENGINESTOP): returned from stopping engine"), std::string::npos);
}

TEST(RemoteManagementReform, RebuildsTheDatabasesUnderTheEnginesLockAndKeepsTheirRows) {
    DaemonInstall install;
    // A local copy of the settings, passed to the function directly. The shared daemon settings
    // play no part in this test.
    GuiSettings s = install.settings();
    s.rindices = 1;      // slot 1 configured
    s.rflags[1] = 1;     // and enabled
    s.rmethod[1] = 0;
    const std::string fsdb = install.file("fs.db"), vault = install.file("vault0100.db");
    // The table is made by the sqlite3 program and does not belong to the catalogue's own schema.
    // A rebuild that recreated only known tables would lose it, and the row with it.
    for (const std::string& db : {fsdb, vault})
        ASSERT_EQ(testsupport::runProgram({"/usr/bin/sqlite3", db, "CREATE TABLE t(x); INSERT INTO t VALUES('kept');"})
                      .status,
                  0);

    {
        // Plays the part of a running engine: `acquire` gives 1 when it gets the lock. The lock
        // ends with this block, and the same call succeeds right after it.
        InstanceLock engine;
        ASSERT_EQ(engine.acquire(install.folder(), "krels3"), 1);
        EXPECT_EQ(rmgr_reform_dbs(s), -1) << "an engine holds the installation";
    }
    EXPECT_EQ(rmgr_reform_dbs(s), 0);
    // Read back through the separate program, so the result does not depend on the database code
    // under test.
    for (const std::string& db : {fsdb, vault})
        EXPECT_NE(testsupport::runProgram({"/usr/bin/sqlite3", db, "SELECT x FROM t;"}).out.find("kept"),
                  std::string::npos)
            << db;
    EXPECT_FALSE(std::filesystem::exists(install.file("status.db"))) << "a missing database is not made";
    EXPECT_EQ(install.log().find("RMGR: Failed to reform"), std::string::npos) << install.log();
}

TEST(CrashReports, NewReportsOfTheInstallationArePostedOnceOldestFirstAndEmptyOnesSkipped) {
    // The reports go to the same test portal as the check-ins, so its log and address are reused.
    PortalSequence p;
    const std::string crashes = p.install.file("crashes");
    std::filesystem::create_directories(crashes);
    // Writes a report and then sets its file time back by `age` seconds. The time has to come
    // last, since writing the file would set it to now.
    auto report = [&](const std::string& name, const std::string& text, int age) {
        writeFile(crashes + "/" + name, text);
        // The first entry is the access time and the second the modification time; both get the
        // same value, in whole seconds.
        struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        utimensat(AT_FDCWD, (crashes + "/" + name).c_str(), times, 0);
    };
    // The greater age is the older report, so the 300-second one has to be posted before the
    // 200-second one. The other three are the newest and are left out for different reasons: the
    // name of another program, the .gz ending, and no contents.
    report("krels3_100.crash", "engine trace", 300);
    report("krels3_scheduler_200.ips", "daemon trace", 200);
    report("other_300.crash", "not ours", 100);
    report("krels3_400.crash.gz", "compressed", 100);
    report("krels3_500.crash", "", 100);

    // Returns the number of reports posted, not the number of files found, which is five.
    EXPECT_EQ(scan_crash_reports(), 2);
    std::string posts = p.posts();
    EXPECT_EQ(postedPaths(posts), (std::vector<std::string>{"/crash_report/", "/crash_report/"}));
    // Compares positions in the portal's log, where requests are appended as they arrive, so a
    // lower position means posted earlier.
    EXPECT_LT(posts.find("krels3_100.crash"), posts.find("krels3_scheduler_200.ips"));
    EXPECT_NE(posts.find("\"crash\": \"engine trace\""), std::string::npos) << posts;
    std::string latest;
    // The preference remembers how far the reports have been sent. The second scan relies on it
    // and posts nothing.
    EXPECT_TRUE(prefsGetString("latest_mac_crash", service_prefs_path().c_str(), &latest));

    EXPECT_EQ(scan_crash_reports(), 0) << "a report is posted once";
}

TEST(CrashReports, AReportWhosePostFailedIsSentAtALaterScan) {
    // Starts with an installation that does not trust the portal, so the post fails in the
    // handshake.
    PortalSequence p(false);
    std::filesystem::create_directories(p.install.file("crashes"));
    writeFile(p.install.file("crashes/krels3_1.crash"), "trace");
    EXPECT_EQ(scan_crash_reports(), 0);
    std::string latest;
    // The mark must stay unset after a failed post. If it moved on regardless, the report would
    // count as sent and no later scan would pick it up.
    EXPECT_FALSE(prefsGetString("latest_mac_crash", service_prefs_path().c_str(), &latest));

    // The installation comes to trust the portal: the report goes now.
    std::filesystem::copy_file(p.install.file("portal-ca.crt"), p.install.file("krels3.crt"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(scan_crash_reports(), 1);
    EXPECT_NE(p.posts().find("krels3_1.crash"), std::string::npos);
}

namespace {

// The installation's fs.db, made with its schema, with the rows of `sql`.
void writeCatalogue(const DaemonInstall& install, const std::string& sql) {
    // The daemon's own code creates the file with its schema, and the handle is closed before the
    // sqlite3 program adds rows to the same file. A failing ASSERT leaves only this helper, and
    // the calling test goes on with an incomplete catalogue.
    DbHandle db;
    ASSERT_EQ(openFSDB(install.file("fs.db").c_str(), &db, 0, 1), 0);
    closeDbHandle(&db);
    ASSERT_EQ(testsupport::runProgram({"/usr/bin/sqlite3", install.file("fs.db"), sql}).status, 0);
}

// The one time used for date and backup_date in both fixtures. It is a text because it is pasted
// into SQL statements.
const std::string FIXTURE_TIME = "133500000000000000";

// A catalogue with awkward names: "100%", "a_b", "ab" and "it's \"x\"".
void writeSearchFixture(const DaemonInstall& install) {
    const std::string& t = FIXTURE_TIME;
    // Type 0 is a folder and type 1 a file, whose fileID leads to its row in Files with the size
    // and dates. The doubled '' is SQL's way to write one apostrophe.
    writeCatalogue(install,
                   "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES"
                   "(1,0,0,0,'docs','/docs',0),"
                   "(2,1,10,0,'100%','/docs/100%',1),(3,1,11,0,'a_b','/docs/a_b',1),"
                   "(4,1,12,0,'ab','/docs/ab',1),(5,1,13,0,'it''s \"x\"','/docs/it''s \"x\"',1);"
                   "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES"
                   "(10,1,2,5," + t + "," + t + "),(11,1,3,6," + t + "," + t + "),(12,1,4,7," + t + "," + t + "),"
                   "(13,1,5,8," + t + "," + t + ");");
}

}  // namespace

TEST(ManagementSearch, SearchTextIsMatchedLiterallyAndEscapedInTheBody) {
    DaemonInstall install;
    // "%" and "_" are wildcards in SQL's LIKE. Taken as such, either would match other names too,
    // while the cases below expect just the one name that contains the character itself.
    writeSearchFixture(install);
    GuiSettings s = install.settings();
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"%", {"100%"}},
        {"_", {"a_b"}},
        {"'s \"", {"it's \\\"x\\\""}},
        {"b", {"a_b", "ab"}},
    };
    // A limit of 0 means no limit. The expected names are written as they stand in the JSON body,
    // so the quotes in the third one appear as \".
    for (const Case& c : cases) {
        std::string body = rmgr_fsdb_search(s, c.text, 0);
        // The comma is part of the search text, so an expected 1 cannot be satisfied by 10 or 12.
        EXPECT_NE(body.find(strFormat("\"totalMatches\":%zu,", c.names.size())), std::string::npos) << c.text << body;
        for (const std::string& name : c.names)
            EXPECT_NE(body.find("\"name\":\"" + name + "\""), std::string::npos) << c.text << body;
    }
    // "b" matches two names, so a limit of 1 gives the first, a_b, and the warning instead of ab.
    std::string body = rmgr_fsdb_search(s, "b", 1);
    EXPECT_NE(body.find("\"warning\":\"There are too many files/folders to display, so this list is truncated.\""),
              std::string::npos);
    // Slashes are written as \/ in the body, which JSON allows and a parser turns back into plain
    // slashes.
    EXPECT_NE(body.find("\"path\":\"\\/docs\\/a_b\""), std::string::npos) << body;
    EXPECT_EQ(body.find("\"name\":\"ab\""), std::string::npos) << "the limit stops the list";
    EXPECT_EQ(rmgr_fsdb_search(install.settings(), "x", 0).empty(), false);

    DaemonInstall empty;
    EXPECT_NE(rmgr_fsdb_search(empty.settings(), "x", 0).find("\"totalMatches\":0,"), std::string::npos)
        << "no catalogue: nothing found";
    EXPECT_FALSE(std::filesystem::exists(empty.file("fs.db"))) << "the search never makes a catalogue";
}

namespace {

// A catalogue tree: docs/sub/deep/deeper, a top folder "UNC" holding
// "server", and in docs two backed-up files, one file without a version
// and a link.
void writeTreeFixture(const DaemonInstall& install) {
    const std::string& t = FIXTURE_TIME;
    // Unlike the search fixture, the file and link rows here carry the dirID of the folder that
    // holds them, 1 for docs. File 99 has no row in Files, which makes "orphan" the file without a
    // version. The link finds its target through linkID 20.
    writeCatalogue(install,
                   "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES"
                   "(1,0,0,0,'docs','/docs',0),(2,1,0,0,'sub','/docs/sub',0),(3,2,0,0,'deep','/docs/sub/deep',0),"
                   "(4,3,0,0,'deeper','/docs/sub/deep/deeper',0),(5,0,0,0,'UNC','/UNC',0),"
                   "(6,5,0,0,'server','/UNC/server',0),"
                   "(1,1,10,0,'100%',NULL,1),(1,1,11,0,'it''s \"x\"',NULL,1),(1,1,99,0,'orphan',NULL,1),"
                   "(1,1,0,20,'ln',NULL,2);"
                   "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES"
                   "(10,1,1,5," + t + "," + t + "),(11,2,1,2048," + t + "," + t + ");"
                   "INSERT INTO Links (linkID,target,dirID,date,backup_date) VALUES (20,'/tmp/target',1," + t +
                   "," + t + ");");
}

using JsonDoc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A body as the portal reads it: inside the result file's object.
JsonDoc parseBody(const std::string& body) {
    // Adds a minimal opening that ends in a comma, as the real header does, and the closing brace.
    // Text that is not valid JSON gives an empty pointer, so callers assert on the result before
    // using it.
    return JsonDoc(cJSON_Parse(("{\"command\":\"x\"," + body + "\n}").c_str()), cJSON_Delete);
}

// Turns a value into text so that tests can compare all kinds alike. A missing key, a null, a list
// or an object gives "<missing>". A null `object` ends there too, since cJSON's lookup and type
// checks accept null, so a wrong step through a tree fails a comparison instead of crashing.
std::string member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? "true" : "false";
    if (cJSON_IsNumber(item)) return std::to_string((long long)item->valuedouble);
    return "<missing>";
}

// The names of a list of entries, each with its own contents in brackets.
std::string outline(const cJSON* list) {
    // Calls itself for nested lists: a folder docs holding sub and a file f gives "docs[sub f]". A
    // missing or empty "contents" adds no brackets, and a null list gives an empty text.
    std::string text;
    const cJSON* entry;
    cJSON_ArrayForEach(entry, list) {
        text += (text.empty() ? "" : " ") + member(entry, "name");
        const cJSON* contents = cJSON_GetObjectItemCaseSensitive(entry, "contents");
        if (cJSON_GetArraySize(contents) > 0) text += "[" + outline(contents) + "]";
    }
    return text;
}

}  // namespace

// The result file is the header (which ends in a comma), the body and
// "\n}": every body, also where there is nothing to list, must close it
// into one JSON object.
TEST(ManagementTree, EveryBodyMakesOneJsonObjectWithTheHeader) {
    // Two installations: one with a catalogue, one without. The bodies in the table are built
    // while it is initialised, so the fixture must be written before that.
    DaemonInstall install;
    writeTreeFixture(install);
    DaemonInstall empty;
    RmgrHeader h;
    struct Case {
        const char* what;
        std::string body;
        const char* member;
        const char* value;
    } cases[] = {
        {"tree of a folder", rmgr_fsdb_tree(install.settings(), "1", 0), "totalFolders", "1"},
        {"tree, not a dirID", rmgr_fsdb_tree(install.settings(), "abc", 0), "error", "$$ERROR$$"},
        {"tree, no catalogue", rmgr_fsdb_tree(empty.settings(), "", 0), "TREE", "an empty list"},
        {"tree of a folder, no catalogue", rmgr_fsdb_tree(empty.settings(), "5", 0), "TREE", "an empty list"},
        {"search, no catalogue", rmgr_fsdb_search(empty.settings(), "x", 0), "totalMatches", "0"},
        {"search of nothing", rmgr_empty_search(""), "query", "%%"},
    };
    for (const Case& c : cases) {
        // The command name is the same for all rows, searches too, because only the shape of the
        // finished file is tested here.
        std::string file = rmgr_result_header("FSDBTREE", h) + c.body + "\n}\n";
        JsonDoc doc(cJSON_Parse(file.c_str()), cJSON_Delete);
        ASSERT_TRUE(doc) << c.what << ":\n" << file;
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), c.member);
        // `member` reports lists as "<missing>", so an empty list is recognised here first and
        // given a text of its own.
        std::string value = cJSON_IsArray(item) && cJSON_GetArraySize(item) == 0 ? "an empty list"
                                                                                 : member(doc.get(), c.member);
        EXPECT_EQ(value, c.value) << c.what;
    }
}

TEST(ManagementTree, TheCatalogueTopIsListedTwoLevelsDeepWithUncFoldersStandingAside) {
    DaemonInstall install;
    writeTreeFixture(install);
    JsonDoc doc = parseBody(rmgr_fsdb_tree(install.settings(), "", 0));
    ASSERT_TRUE(doc) << rmgr_fsdb_tree(install.settings(), "", 0);
    EXPECT_NE(member(doc.get(), "defaultRestorePath").find("/Restore/"), std::string::npos);
    EXPECT_EQ(member(doc.get(), "totalFolders"), "<missing>") << "the top has no totals";
    const cJSON* tree = cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE");
    // docs and sub are expanded, deep is named but not opened, and so deeper does not appear. UNC
    // itself is left out, and its folder server stands at the top in its place. Within docs the
    // folder comes first, then the files, then the link.
    EXPECT_EQ(outline(tree), "docs[sub[deep] 100% it's \"x\" orphan ln] server");

    const cJSON* docs = cJSON_GetArrayItem(tree, 0);
    EXPECT_EQ(member(docs, "dirID"), "1");
    // The path gets a closing slash that the catalogue's "/docs" does not have.
    EXPECT_EQ(member(docs, "path"), "/docs/");
    EXPECT_EQ(member(docs, "loaded"), "true");
    // Goes from docs to its first entry, sub, and from there to the first entry, deep. Its
    // "loaded" is false because its contents were not fetched, which tells a reader to ask for
    // them separately.
    const cJSON* deep = cJSON_GetArrayItem(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(docs, "contents"), 0),
                                         "contents"),
        0);
    EXPECT_EQ(member(deep, "loaded"), "false");
    // Position 2 follows from the outline above: sub, 100%, it's "x", orphan, ln. Adding a row to
    // the fixture shifts these positions.
    const cJSON* quoted = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(docs, "contents"), 2);
    EXPECT_EQ(member(quoted, "bytes"), "2048");
    EXPECT_EQ(member(quoted, "type"), "1");
    EXPECT_EQ(member(quoted, "modifyDate").size(), 19u) << member(quoted, "modifyDate");
    const cJSON* link = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(docs, "contents"), 4);
    EXPECT_EQ(member(link, "target"), "/tmp/target");
}

TEST(ManagementTree, AFolderComesWithItsTotalsAndTheLimitCutsItsList) {
    DaemonInstall install;
    writeTreeFixture(install);
    JsonDoc doc = parseBody(rmgr_fsdb_tree(install.settings(), "1", 0));
    ASSERT_TRUE(doc);
    EXPECT_EQ(member(doc.get(), "totalFolders"), "1");
    // The three files include orphan, which has no version. The link is not counted, and the one
    // folder is sub; those deeper down do not add to the total.
    EXPECT_EQ(member(doc.get(), "totalFiles"), "3");
    EXPECT_EQ(member(doc.get(), "warning"), "<missing>");
    EXPECT_EQ(outline(cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE")), "sub 100% it's \"x\" orphan ln")
        << "a folder's own listing expands nothing";

    // The second request has a limit of 2: the list ends after two of its five entries and the
    // warning appears. Assigning the new document frees the old one, so pointers into that one
    // must not be used afterwards.
    doc = parseBody(rmgr_fsdb_tree(install.settings(), "1", 2));
    ASSERT_TRUE(doc);
    EXPECT_NE(member(doc.get(), "warning").find("truncated"), std::string::npos);
    EXPECT_EQ(outline(cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE")), "sub 100%");
}

TEST(ManagementTree, ATextThatIsNoDirIdOrAMissingCatalogueGivesOnlyTheRestorePath) {
    const std::string emptyTree = "\n\t\"TREE\":\n\t[\n\t]";
    // The size is compared first, because the subtraction would wrap round for a body shorter than
    // the expected ending.
    auto endsWithEmptyTree = [&](const std::string& body) {
        return body.size() >= emptyTree.size() &&
               body.compare(body.size() - emptyTree.size(), emptyTree.size(), emptyTree) == 0;
    };
    DaemonInstall install;
    std::string body = rmgr_fsdb_tree(install.settings(), "1", 0);
    EXPECT_EQ(body.rfind("\n\t\"defaultRestorePath\":\"", 0), 0u);
    EXPECT_TRUE(endsWithEmptyTree(body)) << body;
    EXPECT_FALSE(std::filesystem::exists(install.file("fs.db"))) << "a tree never makes a catalogue";

    // With a catalogue in place, the cases below can fail only because of their text and not
    // because there is nothing to read.
    writeTreeFixture(install);
    // A dirID must consist of digits alone and fit the number type. " 1" and "+1" are listed
    // because common number parsers accept them, "12x" because they stop at the x, and the last
    // one because its 20 digits exceed 64 bits.
    for (const char* bad : {"abc", "1 OR 1=1", "12x", " 1", "+1", "99999999999999999999"}) {
        body = rmgr_fsdb_tree(install.settings(), bad, 0);
        EXPECT_TRUE(endsWithEmptyTree(body)) << bad << body;
    }
    EXPECT_NE(install.log().find("rmmgr(): abc is not a dirID so cannot do a FSDBTREE"), std::string::npos);
}

TEST(ManagementTree, TheCleanUpDropsUnbackedFileEntriesOnlyUnderTheEnginesLock) {
    DaemonInstall install;
    writeTreeFixture(install);
    // Lists the names of file entries only, sorted and joined with '|', so one comparison shows
    // what was kept and what was removed.
    auto names = [&] {
        return testsupport::runProgram({"/usr/bin/sqlite3", install.file("fs.db"),
                                        "SELECT group_concat(name,'|') FROM (SELECT name FROM Dirs WHERE type=1 "
                                        "ORDER BY name);"})
            .out;
    };
    {
        InstanceLock engine;
        ASSERT_EQ(engine.acquire(install.folder(), "krels3"), 1);
        // The lock is held, so the clean-up has to leave the catalogue alone. It returns nothing,
        // which is why the test looks at the rows.
        rmgr_clean_catalogue(install.settings());
        EXPECT_NE(names().find("orphan"), std::string::npos) << "an engine holds the installation";
    }
    rmgr_clean_catalogue(install.settings());
    // Only orphan is gone; the two files with a row in Files stay. The line break at the end is
    // printed by the sqlite3 program.
    EXPECT_EQ(names(), "100%|it's \"x\"\n");

    DaemonInstall empty;
    // Without a catalogue the clean-up must do nothing, and in particular not create an empty one
    // by opening it.
    rmgr_clean_catalogue(empty.settings());
    EXPECT_FALSE(std::filesystem::exists(empty.file("fs.db")));
}

TEST(ComputerTree, ARootIsListedTwoLevelsDeepWithoutFollowingLinks) {
    DaemonInstall install;
    const std::string root = install.file("root");
    for (const char* dir : {"a/b/c/d", "ef", "it's_\"q\""}) std::filesystem::create_directories(root + "/" + dir);
    writeFile(root + "/file.txt", "not a folder");
    // The link leads to a folder inside the same root. If links were followed, the contents of a
    // would be listed a second time under it.
    std::filesystem::create_directory_symlink(root + "/a", root + "/link");

    JsonDoc doc = parseBody(rmgr_cmptr_tree(install.settings(), "CPTRTREE", root + "/", 0));
    ASSERT_TRUE(doc) << rmgr_cmptr_tree(install.settings(), "CPTRTREE", root + "/", 0);
    EXPECT_EQ(member(doc.get(), "root"), root + "/");
    const cJSON* top = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE"), 0);
    EXPECT_EQ(member(top, "name"), "root");
    EXPECT_EQ(member(top, "path"), root + "/");
    std::string listed = outline(cJSON_GetObjectItemCaseSensitive(top, "contents"));
    // The parts are looked for one by one, so the order of the folders does not matter. "a[b[c]]"
    // also shows where the listing stops: d, below c, is not named.
    for (const char* part : {"a[b[c]]", "ef", "it's_\"q\""}) EXPECT_NE(listed.find(part), std::string::npos) << listed;
    EXPECT_EQ(listed.find("link"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("file.txt"), std::string::npos) << listed;

    doc = parseBody(rmgr_cmptr_tree(install.settings(), "CPTRTREE", root, 2));
    ASSERT_TRUE(doc);
    // Has to be fetched again: the old `top` pointed into the document that was freed by the
    // assignment above.
    top = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE"), 0);
    listed = outline(cJSON_GetObjectItemCaseSensitive(top, "contents"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ' ') + 1, 2) << "the limit counts every entry: " << listed;

    doc = parseBody(rmgr_cmptr_tree(install.settings(), "SELTREE", "", 0));
    ASSERT_TRUE(doc);
    top = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "TREE"), 0);
    EXPECT_EQ(member(top, "name"), "Computer");
    EXPECT_EQ(member(top, "path"), "/");
    // The bracket after tmp appears only if /tmp was expanded and has at least one folder to list.
    EXPECT_NE(outline(cJSON_GetObjectItemCaseSensitive(top, "contents")).find("tmp["), std::string::npos);
}

TEST(ComputerTree, RootsThatAreNotPlainAbsolutePathsAreRefusedInTheReply) {
    DaemonInstall install;
    // One root for each rule: not absolute, a ".." part, a "." part, an empty part between
    // slashes, a line break, and another control character. In the last one the hex escape ends at
    // '[', which is no hex digit.
    for (const char* root : {"relative/dir", "/tmp/../etc", "/tmp/./x", "/tmp//x", "/tmp/a\nb", "/tmp/\x1b[0m"}) {
        std::string body = rmgr_cmptr_tree(install.settings(), "CPTRTREE", root, 0);
        JsonDoc doc = parseBody(body);
        // The refused root is quoted in the reply, so the body parses only if the control
        // characters in it were escaped.
        ASSERT_TRUE(doc) << body;
        EXPECT_EQ(member(doc.get(), "error"), "$$ERROR$$") << root;
        // Compared after parsing, where the escapes are undone, so the root must come back exactly
        // as it was sent.
        EXPECT_NE(member(doc.get(), "error_message").find(root), std::string::npos) << root;
        // This also rules out the command's own name, since "CPTRTREE" contains the word.
        EXPECT_EQ(body.find("TREE"), std::string::npos) << root;
    }
    // The accepted side of the rule: "/" alone, one closing slash, and names with spaces or an
    // apostrophe are fine.
    for (const char* root : {"/", "/tmp", "/tmp/", "/a b/c'd"}) EXPECT_TRUE(rmgr_root_acceptable(root)) << root;
}
