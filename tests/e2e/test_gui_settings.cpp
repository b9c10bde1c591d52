// The GUI's settings endpoints: what the getters show, what the setters
// write to the settings file and the key chain, and that secrets never
// leave the daemon.
#include <gtest/gtest.h>

#include <climits>

#include "e2e/gui_test_util.h"
#include "foundation/aes.h"
#include "foundation/settings.h"

using guitest::GuiInstallation;
using guitest::GuiOptions;
using guitest::HttpReply;
using guitest::Json;

namespace {

const char OK_REPLY[] = "{\"response\":\t\"OK\"}\n";
const char FAIL_REPLY[] = "{\"response\":\t\"FAIL\"}\n";

// The value of a "key = value" line of the settings file ("" when none).
std::string iniValue(const std::string& text, const std::string& key) {
    // The first line with the key wins. A key ends at the first blank, tab or "=", so asking for
    // "vault" does not match a line for "vault2". An indented line has an empty name and is passed
    // over.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first "=" separates key and value, so a value may hold more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, line.find_first_of(" \t="));
        if (name != key) continue;
        size_t start = line.find_first_not_of(" \t", eq + 1);
        // A key with nothing after its "=" gives the same "" as a missing key, so tests cannot
        // tell the two apart with this helper.
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

// Reads the key chain file from disk into a context of the test's own. Checks made with it see
// what the daemon stored and not what its endpoints report. The returned context is also what the
// protected fields are decrypted with.
EngineContext readKeys(const GuiInstallation& gui) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = gui.folder();
    EXPECT_EQ(readKeyChainFile(&keys, &keys, gui.file("krels3.key").c_str()), 0);
    return keys;
}

// The form endpoints take their values as hex digits: "1" is posted as 31.
std::string hexText(const std::string& text) {
    return hexEncode(text);
}

// When the scheduler has loaded the settings and key chain files again
// after the request that wrote them: a load traced after the request's own
// trace began once the request let the files go. (With debug set both are
// traced.)
bool reloadedAfter(const GuiInstallation& gui, const std::string& request) {
    // The search starts at the request's last trace, so a load from before it, such as the one at
    // start-up, does not count. Without debug set there is no trace and the answer stays false.
    std::string log = gui.log();
    size_t handled = log.rfind("after call " + request + " function");
    return handled != std::string::npos && log.find("Re-loading, \"", handled) != std::string::npos;
}

// The whole second of the file's modification time.
time_t modifiedSecond(const std::string& path) {
    // A missing file counts as time 0, older than any current time.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace

// Goes through the tabs one after another on a single daemon, comparing what the getters show with
// the lines in the settings file. Later checks build on earlier posts, so the order of the steps
// must stay.
TEST(GuiSettings, TabsRoundTripThroughTheSettingsFile) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string vault2 = gui.file("vault2");
    EXPECT_EQ(gui.post("/saving_settings_tab_data",
                       "{\"hidekeys\":1,\"compress\":5,\"logdays\":9,\"vault\":\"" + vault2 + "\"}")
                  .body,
              OK_REPLY);
    Json setting(gui.get("/json_setting").body);
    ASSERT_TRUE(setting.ok());
    EXPECT_EQ(setting.number("hidekeys"), 1);
    EXPECT_EQ(setting.number("compress"), 5);
    EXPECT_EQ(setting.text("vault"), vault2);
    std::string ini = gui.settingsText();
    // The file stores the opposite of what the page posts: hidekeys 1 is written as backupkeys 0,
    // and hidekeys 0 as backupkeys 1.
    EXPECT_EQ(iniValue(ini, "backupkeys"), "0") << ini;
    EXPECT_EQ(iniValue(ini, "compression"), "5");
    EXPECT_EQ(iniValue(ini, "logdays"), "9");
    EXPECT_EQ(gui.post("/saving_settings_tab_data", "{\"hidekeys\":0}").body, OK_REPLY);
    EXPECT_EQ(iniValue(gui.settingsText(), "backupkeys"), "1");

    EXPECT_EQ(gui.post("/saving_expert_tab_data", "{\"keepfree\":2,\"retention\":30}").body, "OK\n");
    Json ini1(gui.get("/json_ini").body);
    ASSERT_TRUE(ini1.ok());
    // The getter reports the amount multiplied out, 2 * 1048576 = 2097152, while the file keeps
    // the posted 2 under keepfreemb.
    EXPECT_EQ(ini1.number("keepfree"), 2 * 1048576) << "powersoftwo is on by default";
    EXPECT_EQ(ini1.number("retention"), 30);
    EXPECT_EQ(ini1.number("GUITCP"), gui.port()) << "the port is no field of the request's copy";
    EXPECT_EQ(ini1.text("brand"), "krels3");
    EXPECT_EQ(iniValue(gui.settingsText(), "keepfreemb"), "2");

    EXPECT_EQ(gui.post("/saving_schedule_tab_data", "{\"schedule\":2,\"satsunhr\":7,\"satsunmin\":5}").body, OK_REPLY);
    // Hour and minute are joined into one value with two digits each: 7 and 5 give 07.05.
    EXPECT_EQ(iniValue(gui.settingsText(), "satsun"), "07.05");
    // A form body: shutdown=1, a posted brand ignored, schedule left alone.
    EXPECT_EQ(gui.post("/submit_ini", "shutdown=31&brand=" + hexText("evil") + "&org=" + hexText("New Org")).body,
              "OK\n");
    Json schedule(gui.get("/json_schedule").body);
    ASSERT_TRUE(schedule.ok());
    EXPECT_EQ(schedule.number("shutdown"), 1);
    // The 2 comes from the schedule tab's post above; the form did not name this field and so must
    // not reset it.
    EXPECT_EQ(schedule.number("schedule"), 2);
    EXPECT_EQ(schedule.text("brand"), "krels3");
    EXPECT_EQ(schedule.number("serviceStatus"), 4);
    EXPECT_EQ(iniValue(gui.settingsText(), "organization"), "New Org");
    EXPECT_EQ(iniValue(gui.settingsText(), "GUITCP"), std::to_string(gui.port())) << "still the chosen port";

    EXPECT_EQ(gui.post("/saving_restore_tab_data", "{\"retainModifyDate\":1}").body, "OK\n");
    EXPECT_EQ(iniValue(gui.settingsText(), "restoremodifydate"), "1");
    EXPECT_EQ(gui.post("/saving_email_tab_data",
                       "{\"SMTPServer\":\"smtp.example\",\"SMTPPort\":587,\"fromEmail\":\"a/b@example\","
                       "\"SMTPPassword\":\"smtp-pw-1\"}")
                  .body,
              OK_REPLY);
    Json email(gui.get("/json_email").body);
    ASSERT_TRUE(email.ok());
    EXPECT_EQ(email.text("SMTPServer"), "smtp.example");
    EXPECT_EQ(email.number("SMTPPort"), 587);
    // Parsing has already removed JSON's own escaping, so the backslash seen here is part of the
    // value the page receives.
    EXPECT_EQ(email.text("fromEmail"), "a\\/b@example") << "setting texts are escaped for the pages";
    EngineContext keys = readKeys(gui);
    // The mail password is checked in the key chain, since that is where this setting is kept, and
    // has to be decrypted for the comparison.
    EXPECT_EQ(DecryptProtectedField(&keys, &keys.smtp_password), "smtp-pw-1");

    EXPECT_EQ(Json(gui.post("/set_show_expert", "{\"showExpert\":1}").body).text("response"), "PASS");
    EXPECT_EQ(Json(gui.post("/set_show_host", "{\"showHost\":1}").body).text("response"), "PASS");
    // The answer must be a JSON true; a number 1 would fail here.
    EXPECT_TRUE(cJSON_IsTrue(Json(gui.get("/get_show_expert").body)["response"]));
    EXPECT_TRUE(cJSON_IsTrue(Json(gui.get("/get_show_host").body)["response"]));

    // A value the settings file cannot hold changes nothing.
    EXPECT_EQ(gui.post("/saving_settings_tab_data", "{\"logs\":\"a\\nb\",\"compress\":1}").body, FAIL_REPLY);
    EXPECT_EQ(Json(gui.get("/json_setting").body).number("compress"), 5);
}

// Every number the GUI may post has its setting's range: one outside is
// refused (FAIL, and an Error in the service log naming it and the range)
// and changes nothing, one inside is taken. submit_ini's form takes each
// of them (those only the host token may change aside); the tabs' JSON
// goes through the same ranges.
TEST(GuiSettings, ANumberOutsideItsRangeIsRefusedAndChangesNothing) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    // Checks a refusal from three sides: the reply, the unchanged settings file and the log with
    // the name and range. The caller has to read before ahead of the request, or the comparison
    // proves nothing.
    auto refused = [&](const std::string& name, const NumberRange& range, const std::string& body,
                       const HttpReply& reply, const std::string& before) {
        EXPECT_EQ(reply.body, FAIL_REPLY);
        EXPECT_EQ(gui.settingsText(), before);
        EXPECT_NE(gui.log().find(" refused: " + name + " = "), std::string::npos) << body;
        EXPECT_NE(gui.log().find("lies outside the range " + rangeText(range)), std::string::npos) << body;
    };
    // The cases come from the program's own table, so a number added there for the form is tested
    // without a change here.
    for (const GuiSetting& setting : guiSettings()) {
        // Left out are texts, settings the form does not take, and those that need the host token,
        // which these posts do not carry.
        if (!setting.number || !(setting.posts & GUI_FORM) || setting.needsHostToken) continue;
        const NumberRange& range = setting.range;
        std::vector<long long> numbers = {0, -1, range.max, INT_MAX, INT_MIN, 99999999};
        // The first number past the top is added only where an int could still hold it. The cast
        // comes before the addition, so the sum is made in the wider type.
        if (range.max < INT_MAX) numbers.push_back((long long)range.max + 1);
        for (long long number : numbers) {
            // The decimal digits are sent as hex text, so 10 goes out as 3130.
            std::string body = std::string(setting.name) + "=" + hexText(std::to_string(number));
            SCOPED_TRACE(std::string(setting.name) + " = " + std::to_string(number));
            std::string before = gui.settingsText();
            HttpReply reply = gui.post("/submit_ini", body);
            // A setting marked kept is answered OK for any number; the others only for numbers
            // inside their range.
            if (setting.kept || numberInRange(range, number))
                EXPECT_EQ(reply.body, "OK\n");
            else
                refused(setting.name, range, body, reply, before);
        }
    }

    const struct {
        const char* request;
        const char* body;
        const char* name;
        const char* key;  // the setting whose range the value lies outside
    } outside[] = {
        {"/saving_expert_tab_data", "{\"retention\":0,\"versions\":5}", "retention", "retention"},
        {"/saving_expert_tab_data", "{\"keepfree\":-1}", "keepfree", "keepfreemb"},
        {"/saving_expert_tab_data", "{\"keepfree\":3000000000}", "keepfree", "keepfreemb"},
        {"/saving_schedule_tab_data", "{\"delay\":5,\"monfrihr\":24}", "monfrihr", nullptr},
        {"/saving_email_tab_data", "{\"SMTPPort\":65536}", "SMTPPort", "smtp_port"},
        {"/saving_host_client_tab_data", "{\"lockGUI\":3}", "lockGUI", "lockGUI"},
    };
    // All the cases carry the host token because lockGUI needs it. Without it that case would fail
    // for lack of permission and never reach the range check.
    const std::string host = GuiInstallation::bearer(gui.hostToken());
    for (const auto& c : outside) {
        SCOPED_TRACE(c.body);
        std::string before = gui.settingsText();
        // The hour has no settings key of its own to ask for a range, so the table holds null and
        // 0 to 23 is used; 24 is the first number outside.
        NumberRange range = c.key ? settingRange(c.key) : NumberRange{.min = 0, .max = 23};
        // Each body is refused whole: with retention 0 and versions 5, the valid versions must not
        // reach the file either. The value 3000000000 is above the int maximum of 2147483647, so
        // it must be judged before it is narrowed.
        refused(c.name, range, c.body, gui.post(c.request, c.body, {host}), before);
    }
    // The settings text alone would not show a changed lock, so the key chain is read as well.
    EXPECT_EQ(readKeys(gui).lockGUI, 0) << "the key chain keeps lockGUI";
    // Both numbers are the exact tops of their ranges and must be taken, not refused as one too
    // many.
    EXPECT_EQ(gui.post("/saving_expert_tab_data", "{\"retention\":10675199,\"keepfree\":2147483647}").body, "OK\n");
    std::string ini = gui.settingsText();
    EXPECT_EQ(iniValue(ini, "retention"), "10675199");
    EXPECT_EQ(iniValue(ini, "keepfreemb"), "2147483647");

    // A retention past the longest is the longest (it keeps every version).
    for (const char* body : {"{\"retention\":99999999}", "{\"retention\":2147483647,\"versions\":5}"}) {
        SCOPED_TRACE(body);
        // Retention goes back to 30 before each body, so the longest value read afterwards can
        // only come from that body and not from the round before.
        ASSERT_EQ(gui.post("/saving_expert_tab_data", "{\"retention\":30}").body, "OK\n");
        EXPECT_EQ(gui.post("/saving_expert_tab_data", body).body, "OK\n");
        EXPECT_EQ(iniValue(gui.settingsText(), "retention"), "10675199");
    }
    // The versions value posted beside the oversized retention was saved, which shows that the
    // request was taken with a shortened number and not refused.
    EXPECT_EQ(iniValue(gui.settingsText(), "versions"), "5");
    // The log names the number as posted, so the user can find out why another one was stored.
    EXPECT_NE(gui.log().find("retention = 2147483647 lies past the top of its range [1..10675199]"), std::string::npos)
        << gui.log();
}

// A drive not plugged in when the daemon loads its settings: the vault,
// the auxiliary mirror or the cache folder cannot be made. The pages show
// what the user set, and a save of another setting writes it back as it
// was: an engine run decides for itself what it can use.
TEST(GuiSettings, ASaveWhileAFolderIsMissingKeepsTheUsersSettings) {
    testsupport::TempDir drive;
    const std::string gone = drive.file("unplugged");
    // A plain file stands where the folder would be. Creating anything below it fails whatever
    // rights the daemon runs with, which taking away folder permissions would not ensure.
    testsupport::writeFile(gone, "a file where the drive's folder should be");
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::pair<std::string, std::string>> kept;  // settings-file key and value
    } cases[] = {
        {"vault and auxiliary",
         "vault = " + gone + "/vault\ndoauxiliary = 1\nauxiliary = " + gone + "/aux\n",
         {{"dolocal", "1"}, {"vault", gone + "/vault"}, {"doauxiliary", "1"}, {"auxiliary", gone + "/aux"}}},
        {"cache", "cache = " + gone + "/cache\n", {{"cache", gone + "/cache"}, {"dolocal", "1"}}},
    };
    // Each case gets an installation of its own because the missing folder has to be met while the
    // settings are loaded at start.
    for (const Case& c : cases) {
        GuiOptions options;
        options.settings = c.settings;
        GuiInstallation gui(options);
        ASSERT_TRUE(gui.start()) << gui.log();
        Json shown(gui.get("/json_setting").body);
        ASSERT_TRUE(shown.ok()) << c.what;
        // The local vault still shows as switched on, although its folder could not be made in the
        // first case.
        EXPECT_EQ(shown.number("local"), 1) << c.what;
        if (c.settings.find("doauxiliary") != std::string::npos) {
            EXPECT_EQ(shown.number("doauxiliary"), 1) << c.what;
        }
        if (c.settings.find("cache") != std::string::npos) {
            EXPECT_EQ(shown.text("cache"), gone + "/cache") << c.what;
        }

        // An unrelated setting is saved on purpose: the save writes the file from the daemon's
        // settings, so a value dropped while loading would be lost here.
        EXPECT_EQ(gui.post("/saving_settings_tab_data", "{\"compress\":3}").body, OK_REPLY) << c.what;
        std::string ini = gui.settingsText();
        EXPECT_EQ(iniValue(ini, "compression"), "3") << c.what;
        // Besides the changed compression, each value the case set must be found in the file as
        // the user wrote it.
        for (const auto& [key, value] : c.kept)
            EXPECT_EQ(iniValue(ini, key), value) << c.what << " " << key << "\n" << ini;
    }
}


TEST(GuiSettings, CommandsAndTheLockNeedTheHostToken) {
    GuiOptions options;
    // The reload check further down reads trace lines from the log, and these are written only
    // with debug set.
    options.settings = "debug = 1\n";
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string host = GuiInstallation::bearer(gui.hostToken());
    std::string ordinary = GuiInstallation::bearer(gui.authToken());

    // The ordinary token is valid for everyday settings but not for a command the daemon will run.
    // The refusal must come as status 401 and not as a FAIL reply.
    HttpReply refused = gui.post("/saving_settings_tab_data", "{\"cmdBefore\":\"touch /tmp/x\"}", {ordinary});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(gui.post("/submit_ini", "cmdAfter=" + hexText("rm -rf x")).status, 401);
    // The hex 32 is the character 2. The lock is refused through the form as well, so it cannot be
    // set by going round its own tab.
    EXPECT_EQ(gui.post("/submit_ini", "lockGUI=32").status, 401);
    EXPECT_EQ(iniValue(gui.settingsText(), "before"), "");
    EXPECT_EQ(gui.post("/saving_settings_tab_data", "{\"cmdBefore\":\"echo before\"}", {host}).body, OK_REPLY);
    EXPECT_EQ(Json(gui.get("/json_setting").body).text("cmdBefore"), "echo before");
    // The same value again is no change: the ordinary settings page may post it.
    EXPECT_EQ(gui.post("/saving_settings_tab_data", "{\"cmdBefore\":\"echo before\",\"compress\":3}").body, OK_REPLY);

    // The scheduler tells a change by the files' times in whole seconds:
    // this one goes into a second of its own.
    ASSERT_TRUE(guitest::waitFor(
        [&] {
            // The later of the two file times counts, since the next request changes both: lockGUI
            // goes to the key chain and quotaMB to the settings file.
            return time(nullptr) > std::max(modifiedSecond(gui.file("krels3.ini")), modifiedSecond(gui.file("krels3.key")));
        },
        10));
    EXPECT_EQ(gui.post("/saving_host_client_tab_data", "{\"lockGUI\":1,\"quotaMB\":500}", {host}).body, OK_REPLY);
    EXPECT_EQ(readKeys(gui).lockGUI, 1) << "lockGUI is kept in the key chain";
    EXPECT_EQ(iniValue(gui.settingsText(), "quotamb"), "500");
    // With the lock on, a call without a token is refused; the same call with the ordinary token
    // succeeds below.
    EXPECT_EQ(gui.post("/CPU_utilization").status, 401);
    // The scheduler loads the changed files again: the lock stays.
    ASSERT_TRUE(guitest::waitFor([&] { return reloadedAfter(gui, "saving_host_client_tab_data"); }, 60)) << gui.log();
    // The same call is repeated after the reload because a lock held only in memory would be lost
    // when the files are read again.
    EXPECT_EQ(gui.post("/CPU_utilization").status, 401);
    EXPECT_EQ(gui.post("/CPU_utilization", "", {ordinary}).status, 200);
    Json client(gui.get("/json_host_client", {host}).body);
    EXPECT_EQ(client.number("lockGUI"), 1);
    EXPECT_EQ(client.number("quotaMB"), 500);
    // Only quotaMB was posted; quota is reported as true with it.
    EXPECT_TRUE(cJSON_IsTrue(client["quota"]));
}

TEST(GuiSettings, SecretsLeaveTheDaemonOnlyAsMasks) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string host = GuiInstallation::bearer(gui.hostToken());
    // The %s takes the password, so the same slot can be posted with a real one, the mask and a
    // refused one. The text goes through strFormat as its format and must hold no other percent
    // sign.
    const std::string slot1 =
        "{\"rmethod\":5,\"rname\":\"Remote\",\"rhostfqdn\":\"store.example\",\"raccount\":\"acct\","
        "\"rpass\":\"%s\",\"rregfqdn\":\"reg.example\",\"rflags\":true,\"rdataport\":443,\"rregport\":443}";
    // The empty object fills place 0, so the server lands in slot 1, which the checks below read.
    std::string servers = "{\"remote_servers\":[{}," + strFormat(slot1.c_str(), "vault-pw-1") + "]}";
    EXPECT_EQ(gui.post("/saving_host_server_tab_data", servers, {host}).body, OK_REPLY);
    // This list is shorter and names only slot 0, with nothing in it. Slot 1 must survive, as the
    // account and the mask read below confirm.
    EXPECT_EQ(gui.post("/saving_host_server_tab_data", "{\"remote_servers\":[{}]}", {host}).body, OK_REPLY);

    Json server(gui.get("/json_host_server", {host}).body);
    ASSERT_TRUE(server.ok());
    const cJSON* list = server["remote_servers"];
    // The getter lists all eight slots, used or not, so an index in the reply is the slot's
    // number.
    ASSERT_EQ(cJSON_GetArraySize(list), 8);
    const cJSON* one = cJSON_GetArrayItem(list, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(one, "rpass")->valuestring, "********");
    EXPECT_STREQ(cJSON_GetObjectItem(one, "raccount")->valuestring, "acct");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(one, "rflags")));
    // A slot without a password shows an empty text and not the mask, so the page can tell whether
    // one is stored.
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 2), "rpass")->valuestring, "");

    // The mask posted back keeps the stored password; a refused one changes nothing.
    servers = "{\"remote_servers\":[{}," + strFormat(slot1.c_str(), "********") + "]}";
    // Were the mask taken as a new password, the eight asterisks would replace the real one in the
    // key chain.
    EXPECT_EQ(gui.post("/saving_host_server_tab_data", servers, {host}).body, OK_REPLY);
    servers = "{\"remote_servers\":[{}," + strFormat(slot1.c_str(), "bad|pw") + "]}";
    EXPECT_EQ(gui.post("/saving_host_server_tab_data", servers, {host}).body, FAIL_REPLY);
    EngineContext keys = readKeys(gui);
    // Decrypting to the first password covers both posts before it: the mask did not overwrite it
    // and the refused text was not stored.
    EXPECT_EQ(DecryptProtectedField(&keys, &keys.rpass[1]), "vault-pw-1");
    EXPECT_EQ(keys.rmethod[1], 5);

    for (const char* path : {"/json_key", "/json_host_client", "/json_host_server", "/json_ini", "/json_web_portal"}) {
        // Even the host token gets no plain secret from these pages.
        HttpReply r = gui.get(path, {host});
        EXPECT_TRUE(Json(r.body).ok()) << path << ": " << r.body;
        // The raw reply is searched and not single fields, so a secret under an unexpected name
        // would be found too.
        for (const char* secret : {"vault-pw-1", guitest::MASTER_KEY, guitest::ENCRYPTION_KEY})
            EXPECT_EQ(r.body.find(secret), std::string::npos) << path << " shows " << secret;
    }
    Json key(gui.get("/json_key", {host}).body);
    EXPECT_EQ(key.text("keypass"), "********");
    EXPECT_EQ(key.text("ekey"), "********");
    // No share key is set in this installation, so the field is empty and not masked.
    EXPECT_EQ(key.text("sharekey"), "");
    EXPECT_EQ(cJSON_GetArraySize(key["Portals"]), 8);
    EXPECT_EQ(cJSON_GetArraySize(key["Vaults"]), 8);
    EXPECT_EQ(Json(gui.get("/json_host_client", {host}).body).text("ekey"), "********");

    // Portals keep the TLS checks they are given, on when none is given.
    EXPECT_EQ(gui.post("/saving_host_web_portal_tab_data",
                       "{\"web_portals\":[{\"rportalfqdn\":\"portal.example\",\"rportalproto\":2,"
                       "\"rportaltcpport\":443},{\"rportalfqdn\":\"p2.example\",\"rportalverifypeer\":0,"
                       "\"rportalverifyhost\":false}]}",
                       {host})
                  .body,
              OK_REPLY);
    keys = readKeys(gui);
    EXPECT_EQ(DecryptProtectedField(&keys, &keys.portalHost[0]), "portal.example");
    // The first portal gave neither check, so both are on. The second gave one as the number 0 and
    // the other as false, and both forms must switch the check off.
    EXPECT_EQ(keys.portalVerifyPeer[0], 1);
    EXPECT_EQ(keys.portalVerifyHost[0], 1);
    EXPECT_EQ(keys.portalVerifyPeer[1], 0);
    EXPECT_EQ(keys.portalVerifyHost[1], 0);
    Json portals(gui.get("/json_web_portal", {host}).body);
    // Here only the two portals in use are listed, whereas /json_key above shows eight places.
    EXPECT_EQ(cJSON_GetArraySize(portals["web_portals"]), 2);
}

// A vault slot the GUI posts is stored as a slot, whatever number names its
// method: one that is also a credential's code in the key chain changes no
// credential (not the master key, the identity or the mail password).
TEST(GuiSettings, AVaultSlotPostedWithACredentialsCodeAsItsMethodChangesNoCredential) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string host = GuiInstallation::bearer(gui.hostToken());
    // Collects the decrypted credentials in a fixed order so that two states can be compared at
    // once. The master key, keypass, is at index 5, which the check below relies on; a field put
    // in before it shifts that index.
    auto credentials = [](const EngineContext& k) {
        std::vector<std::string> plain;
        for (const ProtectedField* f : {&k.EKey, &k.ShareKey, &k.smtp_password, &k.sql_user, &k.sql_pass, &k.keypass,
                                        &k.EAccount, &k.EComputer, &k.EDomain})
            plain.push_back(DecryptProtectedField(&k, f));
        return plain;
    };
    const std::vector<std::string> installed = credentials(readKeys(gui));
    // Makes sure the key chain was read and decrypted. Otherwise two lists of empty texts could
    // match later and the test would pass without proving anything.
    ASSERT_EQ(installed[5], guitest::MASTER_KEY);
    for (int method :
         {KEYCHAIN_SMTP_PASSWORD, KEYCHAIN_SHARE_KEY, KEYCHAIN_SQL, KEYCHAIN_IDENTITY, KEYCHAIN_MASTER_KEY}) {
        SCOPED_TRACE(method);
        // Each method has a password of its own, so finding it in slot 1 shows that this round's
        // post was stored and not an earlier one.
        const std::string password = "posted-pw-" + std::to_string(method);
        std::string server = "{\"rmethod\":" + std::to_string(method) +
                             ",\"rname\":\"Posted\",\"rhostfqdn\":\"posted.example\",\"raccount\":\"posted\","
                             "\"rpass\":\"" + password + "\",\"rflags\":false,\"rdataport\":1,\"rregport\":1}";
        EXPECT_EQ(gui.post("/saving_host_server_tab_data", "{\"remote_servers\":[{}," + server + "]}", {host}).body,
                  OK_REPLY);
        EngineContext keys = readKeys(gui);
        // The comparison is with the state at installation, so damage done in one round still
        // fails in the later ones.
        EXPECT_EQ(credentials(keys), installed);
        // The number itself must come back unchanged, even though it equals a credential's code.
        // Slot and credential therefore have to be told apart by something other than this number.
        EXPECT_EQ(keys.rmethod[1], method);
        EXPECT_EQ(DecryptProtectedField(&keys, &keys.rpass[1]), password);
    }
}

TEST(GuiSettings, TheWizardMarkerAndTheDiskImageDays) {
    GuiInstallation gui;
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  /data  /s\n[Monday]\n+  $WDI  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();
    // Registered is true only while the wizard's marker file is absent: start_wizard creates the
    // file and turns the answer to false, end_wizard removes it again.
    EXPECT_TRUE(cJSON_IsTrue(Json(gui.post("/registration_status").body)["registered"]));
    EXPECT_EQ(gui.post("/start_wizard").body, OK_REPLY);
    EXPECT_TRUE(std::filesystem::exists(gui.file("wizard_processing.txt")));
    Json status(gui.post("/registration_status").body);
    EXPECT_FALSE(cJSON_IsTrue(status["registered"]));
    EXPECT_EQ(status.text("clientOS"), "OSX");
    EXPECT_EQ(gui.post("/end_wizard").body, OK_REPLY);
    EXPECT_FALSE(std::filesystem::exists(gui.file("wizard_processing.txt")));

    // The request names only everyday, so the active $WDI entry has to move from Monday's section
    // to that of Everyday, while the /data line stays.
    EXPECT_EQ(gui.post("/sel_day", "everyday=" + hexText("true")).status, 200);
    std::string sel = testsupport::readFile(gui.file("krels3.sel"));
    EXPECT_NE(sel.find("/data"), std::string::npos) << sel;
    size_t everyday = sel.find("[Everyday]"), monday = sel.find("[Monday]");
    // Both headings must be found first. The position of a missing one is the largest number there
    // is and would make the order check below meaningless.
    ASSERT_NE(everyday, std::string::npos) << sel;
    ASSERT_NE(monday, std::string::npos) << sel;
    size_t active = sel.find("+  $WDI");
    // The first active entry has to lie between the two headings, which is what places it in
    // Everyday's section.
    EXPECT_TRUE(active != std::string::npos && active > everyday && active < monday) << sel;
    EXPECT_EQ(sel.find("+  $WDI", monday), std::string::npos) << "Monday's entry is made inactive\n" << sel;

    EXPECT_EQ(gui.post("/saving_disk_image_tab_data",
                       "{\"doWDI\":1,\"WDIdest\":\"E:\\\\x\",\"Disks_to_image\":[{\"name\":\"sda\",\"selected\":1},"
                       "{\"name\":\"sdb\",\"selected\":0},{\"name\":\"sdc\",\"selected\":1}]}")
                  .body,
              "OK\n");
    std::string ini = gui.settingsText();
    // The destination is cut down to its drive: the posted E:\x is stored as E: without the
    // folder.
    EXPECT_EQ(iniValue(ini, "WDIdest"), "E:");
    // Only disks with selected 1 are written, joined by a comma in the order posted, so sdb is
    // left out.
    EXPECT_EQ(iniValue(ini, "WDIsrc"), "sda,sdc");
    EXPECT_EQ(iniValue(ini, "doWDI"), "1");
    EXPECT_EQ(gui.post("/saving_disk_image_tab_data", "{\"WDIdest\":\"Backup Disk\"}").body, "OK\n");
    // A destination without a drive letter ends at its first blank, so "Backup Disk" is stored as
    // Backup.
    EXPECT_EQ(iniValue(gui.settingsText(), "WDIdest"), "Backup");
}
