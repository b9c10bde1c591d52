// The restore page from end to end with the real engine: a backup into the
// local vault, the catalogue browsed by folder, by stored version and by
// name, the session watched on the monitor pages, and a chosen folder
// restored into a target folder through the GUI's restore request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;
using guitest::GuiOptions;
using guitest::HttpReply;
using guitest::Json;

namespace {

// The restore page's name for this computer: name, "@", group and the mark "(local)". Requests
// send it back unchanged to select this computer's own catalogue.
const char LOCAL_COMPUTER[] = "testpc@workgroup (local)";

// `more` is pasted in as it is, so it has to be empty or begin with a comma, and its values must
// already be valid JSON. For example ,"dirID":"7" gives {"computer":"testpc@workgroup
// (local)","dirID":"7"}.
std::string computerBody(const std::string& more) {
    return std::string("{\"computer\":\"") + LOCAL_COMPUTER + "\"" + more + "}";
}

// Gives folder paths one form for comparison: "/a/b/" becomes "/a/b", while "/" stays as it is
// because the loop stops at one character.
std::string withoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// An absent member and one that is not a string both read as "<missing>", so a comparison fails
// with a readable text instead of a null pointer being followed. Numbers therefore have to be read
// in another way.
std::string member(const cJSON* node, const char* name) {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsString(value) ? value->valuestring : std::string("<missing>");
}

// The result has one entry per list element, in list order, and a null list gives an empty result.
// An element without the member still counts, as "<missing>", so the comparisons also check the
// length.
std::vector<std::string> members(const cJSON* list, const char* name) {
    std::vector<std::string> out;
    const cJSON* node = nullptr;
    cJSON_ArrayForEach(node, list) out.push_back(member(node, name));
    return out;
}

// The dirID of a catalogued folder, walked down from the top folders of the
// tree through the folder lists.
std::string folderId(const GuiInstallation& gui, const std::string& path) {
    // Each failure is returned as a text that begins with "<", which no dirID is expected to
    // contain; callers test for that character before using the result.
    std::string target = withoutSlash(path);
    HttpReply r = gui.post("/json_restore_tree", computerBody(""));
    Json tree(r.body);
    if (!tree.ok()) return "<no tree: " + r.body + ">";
    std::vector<std::pair<std::string, std::string>> level;  // path, dirID
    const cJSON* node = nullptr;
    cJSON_ArrayForEach(node, tree["TreeData"]) level.push_back({withoutSlash(member(node, "path")), member(node, "dirID")});
    // The bound ends the walk even if the replies never lead to the target.
    for (int depth = 0; depth < 64; depth++) {
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& folder : level) {
            if (folder.first == target) return folder.second;
            // The slash at the end keeps "/a/doc" from passing as a parent of "/a/docs". The root
            // already ends in one, and adding another would give "//", which no path begins with.
            std::string prefix = folder.first == "/" ? "/" : folder.first + "/";
            // Several listed folders can contain the target, and the longest is the nearest to it:
            // for /srv/x/docs both "/" and "/srv" match, and "/srv" is followed.
            if (target.rfind(prefix, 0) == 0 && (!best || folder.first.size() > best->first.size())) best = &folder;
        }
        if (!best) return "<not found>";
        // best points into level, so its dirID has to be used before level is cleared and filled
        // with the next folders.
        Json below(gui.post("/json_restore_folders", computerBody(",\"dirID\":\"" + best->second + "\"")).body);
        level.clear();
        cJSON_ArrayForEach(node, below["TreeData"]) level.push_back({withoutSlash(member(node, "path")), member(node, "dirID")});
    }
    return "<too deep>";
}

// One installation and one real backup serve all tests of the suite, since both take time to set
// up. The tests share its folders and vault, so whatever one of them adds there is seen by those
// after it; each restore therefore uses a target folder of its own.
class GuiRestoreRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GuiOptions options;
        options.stubEngine = false;
        gui = new GuiInstallation(options);
        src = gui->file("src");
        std::filesystem::create_directories(src + "/docs/old");
        testsupport::writeFile(src + "/top.txt", "top file\n");
        testsupport::writeFile(src + "/docs/a.txt", "alpha\n");
        testsupport::writeFile(src + "/docs/big.txt", std::string(5000, 'b'));
        testsupport::writeFile(src + "/docs/50%_off.txt", "percent\n");
        testsupport::writeFile(src + "/docs/old/z.txt", "zed\n");
        // The source files and this selection must exist before the backup is requested; it finds
        // the folder to save through this line.
        testsupport::writeFile(gui->file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
        ASSERT_TRUE(gui->start()) << gui->log();
        HttpReply r = gui->post("/backup_now");
        ASSERT_EQ(r.body, "{\"response\":\t\"OK\"}\n") << r.error << gui->log();
        // The OK above comes when the backup starts. Without this wait the first test could browse
        // a catalogue that is still being written.
        ASSERT_TRUE(gui->waitUntilNoEngine()) << "the backup ends";
    }
    // The installation is deleted here and not left to the end of the process, so it is torn down
    // as soon as the suite's last test has run.
    static void TearDownTestSuite() {
        delete gui;
        gui = nullptr;
    }
    static GuiInstallation* gui;
    static std::string src;
};

GuiInstallation* GuiRestoreRun::gui = nullptr;
std::string GuiRestoreRun::src;

}  // namespace

// The dirID found by walking the tree is the key to the folder and file lists that follow. The
// later part sends values that must find nothing and checks that the replies are still well-formed
// JSON with empty lists.
TEST_F(GuiRestoreRun, BrowsesTheCatalogueByFolderVersionAndName) {
    Json tree(gui->post("/json_restore_tree", computerBody("")).body);
    ASSERT_TRUE(tree.ok());
    EXPECT_NE(tree.text("DefaultPath").find("/var/tmp/krels3-restore/workgroup/testpc/"), std::string::npos);
    // The folder is looked for only when the test runs as root; the text of the default path is
    // checked for every user.
    if (geteuid() == 0) {
        EXPECT_TRUE(std::filesystem::is_directory(gui->file("vartmp/krels3-restore")));
    }
    EXPECT_TRUE(cJSON_IsArray(tree["TreeData"]));
    std::string docsId = folderId(*gui, src + "/docs");
    // Asserted, because the requests below would otherwise send an error text as the dirID.
    ASSERT_EQ(docsId.find('<'), std::string::npos) << docsId;

    // The folder's own folders, then its stored versions smallest first.
    Json folders(gui->post("/json_restore_folders", computerBody(",\"dirID\":\"" + docsId + "\"")).body);
    ASSERT_TRUE(folders.ok());
    // Only the direct subfolder is listed, without the files that lie beside it.
    EXPECT_EQ(members(folders["TreeData"], "label"), std::vector<std::string>{"old"});
    Json files(gui->post("/json_restore_files", computerBody(",\"dirID\":\"" + docsId + "\"")).body);
    ASSERT_TRUE(files.ok());
    // Ordered by size: 6, 8 and 5000 bytes. By name "50%_off.txt" would come first, so this order
    // cannot arise from sorting the names.
    EXPECT_EQ(members(files["TreeData"], "label"), (std::vector<std::string>{"a.txt", "50%_off.txt", "big.txt"}));
    EXPECT_EQ(members(files["TreeData"], "raw_bytes"), (std::vector<std::string>{"6", "8", "5000"}));
    // The file's own modification time, to the minute, in local time.
    struct stat st {};
    ASSERT_EQ(stat((src + "/docs/a.txt").c_str(), &st), 0);
    struct tm t {};
    localtime_r(&st.st_mtime, &t);
    // Hours above 12 are reduced and the others kept: 15:07 is written 03:07 PM, 12:30 stays 12:30
    // PM, and half past midnight is written 00:30 AM.
    int hour = t.tm_hour > 12 ? t.tm_hour - 12 : t.tm_hour;
    char expected[96];
    snprintf(expected, sizeof expected, "%02d/%02d/%04d %02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
             hour, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
    // a.txt is the first entry because it is the smallest file.
    EXPECT_EQ(member(cJSON_GetArrayItem(files["TreeData"], 0), "date"), expected);

    // Searches take the text literally: "%" is no wildcard.
    Json search(gui->post("/json_restore_search", computerBody(",\"contains\":\"%\"")).body);
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(members(search["LIST"], "name"), std::vector<std::string>{"50%_off.txt"});
    Json byName(gui->post("/json_restore_search", computerBody(",\"contains\":\"Z.TX\"")).body);
    ASSERT_TRUE(byName.ok());
    // "Z.TX" finds z.txt, so the search ignores case and matches inside a name, and the hit
    // carries the full path of the file.
    EXPECT_EQ(members(byName["LIST"], "path"), std::vector<std::string>{src + "/docs/old/z.txt"});
    HttpReply hits = gui->post("/json_restore_search_tree", computerBody(",\"searchQuery\":\"a.t\""));
    Json hitList(hits.body);
    // This reply is a bare array and not an object with a list in it, so the root itself is
    // checked and read.
    ASSERT_TRUE(cJSON_IsArray(hitList.root)) << hits.body;
    EXPECT_EQ(members(hitList.root, "label"), std::vector<std::string>{"a.txt"});

    // Injection attempts are values, nothing more; bad ids and computers list nothing.
    Json quoted(gui->post("/json_restore_search", computerBody(",\"contains\":\"' OR 1=1 --\"")).body);
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(cJSON_GetArraySize(quoted["LIST"]), 0);
    Json badId(gui->post("/json_restore_files", computerBody(",\"dirID\":\"1 OR 1=1\"")).body);
    ASSERT_TRUE(badId.ok());
    EXPECT_EQ(cJSON_GetArraySize(badId["TreeData"]), 0);
    // One value has ".." as its group, one a path in its name, and one no "@" at all. Each must be
    // answered with an empty list and not with an error page.
    for (const char* computer : {"x@..", "../x@y", "nothing"}) {
        HttpReply r = gui->post("/json_restore_folders", std::string("{\"computer\":\"") + computer +
                                                             "\",\"dirID\":\"0\"}");
        Json none(r.body);
        ASSERT_TRUE(none.ok()) << r.body;
        EXPECT_EQ(cJSON_GetArraySize(none["TreeData"]), 0) << computer;
    }
    // Another computer's catalogue that was never fetched is not created.
    gui->post("/json_restore_folders", "{\"computer\":\"mac2@home\",\"dirID\":\"0\"}");
    // mac2@home maps to the folder home/mac2, group first. The next test puts a computer of that
    // name into the vault, so this check has to run before it.
    EXPECT_FALSE(std::filesystem::exists(gui->file("cache/restore/test-account/meta/home/mac2/fs.db")));
}

// The restore page's computer lists: this computer once, as "(local)",
// though the history retrieval fetches its copy too; another computer of
// the account (here a copy of this one's history in the vault, under
// other names) is listed by its names.
TEST_F(GuiRestoreRun, ListsThisComputerOnceAndTheOthersByName) {
    // A computer of the account is present in the vault under both kinds, so both folders are
    // copied to make the second computer complete.
    for (const char* kind : {"meta", "settings"}) {
        std::string account = gui->file(std::string("vault/krels3/test-account/") + kind);
        // The copy creates its target folder but not that folder's parents, so home has to exist
        // first.
        std::filesystem::create_directories(account + "/home");
        std::filesystem::copy(account + "/workgroup/testpc", account + "/home/mac2",
                              std::filesystem::copy_options::recursive);
    }
    struct Request {
        const char* path;
        const char* list;
        const char* name;
    } requests[] = {
        {"/json_restore_computers", "RestoreComputers", "computer"},
        {"/RestoreRefresh_Click", "computers", "name"},
    };
    // Both requests must give the same computers, though the list and the name member are called
    // differently in each reply.
    for (const Request& request : requests) {
        SCOPED_TRACE(request.path);
        HttpReply r = gui->post(request.path, "{}");
        Json reply(r.body);
        ASSERT_TRUE(reply.ok()) << r.body << r.error;
        std::vector<std::string> names = members(reply[request.list], request.name);
        // Asserted before names[0] is read; an empty list would have no first element.
        ASSERT_FALSE(names.empty()) << r.body;
        EXPECT_EQ(names[0], LOCAL_COMPUTER);
        // The vault holds this computer's history under the plain name as well. Once that copy is
        // fetched it could appear as a second entry beside the "(local)" one, so the plain name
        // must not occur.
        EXPECT_EQ(std::count(names.begin(), names.end(), "testpc@workgroup"), 0) << r.body;
        EXPECT_EQ(std::count(names.begin(), names.end(), "mac2@home"), 1) << r.body;
        EXPECT_TRUE(std::filesystem::exists(gui->file("cache/restore/test-account/meta/workgroup/testpc/fs.db")))
            << "the retrieval fetched this computer's copy";
    }
}

// Each request is answered after its restore has ended, so the restored files are read right after
// the reply. The three restores use different target folders, so that no file left by one can
// satisfy the checks of another.
TEST_F(GuiRestoreRun, RestoresAChosenFolderWithTheEngine) {
    std::string out = gui->file("restored");
    // The path ends in a slash because it names a folder, and recurse takes in what lies below it.
    // The date lies in the past here and in the future in the next request, with the other
    // RestoreType; both must find the one stored version.
    std::string body = "{\"computer\":\"" + std::string(LOCAL_COMPUTER) + "\",\"RestoreList\":[{\"path\":\"" + src +
                       "/docs/\",\"recurse\":1}],\"AllVersion\":0,\"RestoreType\":1,\"date\":\"2000-01-01;00:00\","
                       "\"OverWrite\":1,\"destination\":\"" + out + "/\"}";
    HttpReply r = gui->post("/restore_files_folders", body);
    Json reply(r.body);
    ASSERT_TRUE(reply.ok()) << r.body;
    EXPECT_EQ(reply.text("response"), "OK") << r.body;
    // Restored files keep their full source path below the destination: /t/src/docs/a.txt goes to
    // /t/restored/t/src/docs/a.txt. The slash at the end of the destination makes no difference,
    // as the next request without it shows.
    EXPECT_EQ(testsupport::readFile(out + src + "/docs/a.txt"), "alpha\n") << r.body;
    EXPECT_EQ(testsupport::readFile(out + src + "/docs/old/z.txt"), "zed\n");
    // top.txt was backed up too but lies outside the chosen folder, so its absence shows that the
    // selection limits the restore.
    EXPECT_FALSE(std::filesystem::exists(out + src + "/top.txt"));

    // Two entries travel in a restore list, which the engine deletes once read.
    std::string out2 = gui->file("restored2");
    body = "{\"RestoreList\":[{\"path\":\"" + src + "/top.txt\",\"recurse\":0},{\"path\":\"" + src +
           "/docs/old/\",\"recurse\":1}],\"AllVersion\":0,\"RestoreType\":0,\"RestoreDate\":1,"
           "\"date\":\"2099-01-01;00:00\",\"OverWrite\":0,\"destination\":\"" + out2 + "\"}";
    r = gui->post("/restore_files_folders", body);
    EXPECT_EQ(Json(r.body).text("response"), "OK") << r.body;
    EXPECT_EQ(testsupport::readFile(out2 + src + "/top.txt"), "top file\n");
    EXPECT_EQ(testsupport::readFile(out2 + src + "/docs/old/z.txt"), "zed\n");
    // Checked after the reply, when the engine has had its list. A file in the cache folder whose
    // name begins with "rst" would be a list left behind.
    for (const auto& entry : std::filesystem::directory_iterator(gui->file("cache")))
        EXPECT_EQ(entry.path().filename().string().rfind("rst", 0), std::string::npos) << entry.path();

    // Every version, each under a name that carries its dates.
    std::string out3 = gui->file("restored3");
    body = "{\"RestoreList\":[{\"path\":\"" + src + "/docs/a.txt\",\"recurse\":0}],\"AllVersion\":1,"
           "\"OverWrite\":1,\"destination\":\"" + out3 + "\"}";
    r = gui->post("/restore_files_folders", body);
    EXPECT_EQ(Json(r.body).text("response"), "OK") << r.body;
    std::vector<std::string> versions;
    // The dated name is not known beforehand, so whatever lies in the folder is read and its
    // content compared. The test for the folder matters because the iterator throws on a missing
    // one; without it there is simply an empty list, and the comparison fails with the reply
    // shown.
    if (std::filesystem::is_directory(out3 + src + "/docs"))
        for (const auto& entry : std::filesystem::directory_iterator(out3 + src + "/docs"))
            versions.push_back(testsupport::readFile(entry.path().string()));
    // The file was backed up once, so exactly one version must come out.
    EXPECT_EQ(versions, std::vector<std::string>{"alpha\n"}) << r.body;

    // Nothing to restore into, or a value that cannot travel: nothing runs.
    for (const std::string& bad :
         {std::string("{\"RestoreList\":[{\"path\":\"") + src + "/top.txt\",\"recurse\":0}],\"AllVersion\":1,"
                                                               "\"destination\":\"\"}",
          std::string("{\"RestoreList\":[],\"AllVersion\":1,\"destination\":\"/tmp/x\"}"),
          std::string("{\"RestoreList\":[{\"path\":\"") + src + "/a\\\"b\",\"recurse\":0}],\"AllVersion\":1,"
                                                                "\"destination\":\"" + out + "\"}"})
        EXPECT_EQ(Json(gui->post("/restore_files_folders", bad).body).text("response"), "FAIL") << bad;
}

// A restore that does not happen answers FAIL with why, in the reply's
// "detail": the engine's own words when it refused or failed the restore
// (it exits non-zero), the service's when it started nothing.
TEST_F(GuiRestoreRun, ARestoreThatDoesNotHappenAnswersFailWithItsReason) {
    std::string out = gui->file("not-restored");
    // The arguments are pasted into the JSON without escaping, so they must be free of quotes and
    // backslashes. Everything not passed in is the same for all cases, which leaves the varied
    // value as the cause of the refusal.
    auto request = [&](const std::string& path, const std::string& date, const std::string& destination) {
        return "{\"RestoreList\":[{\"path\":\"" + path + "\",\"recurse\":0}],\"AllVersion\":0,\"RestoreType\":1,"
               "\"date\":\"" + date + "\",\"OverWrite\":1,\"destination\":\"" + destination + "\"}";
    };
    // The first two cases are refused by the engine, the last two by the service before it starts
    // one. In the last case substr(1) drops the opening brace of the common body, because the text
    // put in front brings its own.
    struct Case {
        const char* what;
        std::string body, reason;
    } cases[] = {
        {"a date that is none", request(src + "/top.txt", "someday", out),
         "Invalid date [someday]: expected YYYY-MM-DD+hh:mm:ss; nothing is restored"},
        {"a file never backed up", request(src + "/never.txt", "2000-01-01;00:00", out),
         "Nothing restored: no version in the catalogue matches the selection"},
        {"no destination", request(src + "/top.txt", "2000-01-01;00:00", ""),
         "the destination must be an absolute folder"},
        {"an unknown computer", "{\"computer\":\"x@..\"," + request(src + "/top.txt", "2000-01-01;00:00", out).substr(1),
         "the computer [x@..] is neither this one nor one of the account's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = gui->post("/restore_files_folders", c.body);
        Json reply(r.body);
        ASSERT_TRUE(reply.ok()) << r.body << r.error;
        EXPECT_EQ(reply.text("response"), "FAIL") << r.body;
        // The reason is searched for inside the detail, so the engine may print other text around
        // it.
        EXPECT_NE(reply.text("detail").find(c.reason), std::string::npos) << r.body;
        // Holds for every case, also those that name a file which is in the backup: a refused
        // request must not restore it on the way.
        EXPECT_FALSE(std::filesystem::exists(out + src + "/top.txt"));
    }
}

TEST_F(GuiRestoreRun, MonitorPagesShowTheSession) {
    Json history(gui->post("/json_overview_detail").body);
    ASSERT_TRUE(history.ok());
    const cJSON* detail = history["detail"];
    ASSERT_GE(cJSON_GetArraySize(detail), 1);
    const cJSON* upload = nullptr;
    const cJSON* entry = nullptr;
    // The upload is looked up by its operation and not by its position, since the shared
    // installation may have recorded other sessions; the first match is kept.
    cJSON_ArrayForEach(entry, detail) if (!upload && member(entry, "operation") == "upload") upload = entry;
    ASSERT_NE(upload, nullptr);
    // The identifier ties the pages together: taken from the history, it selects the same session
    // on the backup and selection pages below.
    std::string session = member(upload, "SessionId");
    EXPECT_GE(std::stoi(member(upload, "files")), 1);

    Json backup(gui->post("/monitor_backup", "{\"session_id\":\"" + session + "\"}").body);
    ASSERT_TRUE(backup.ok());
    ASSERT_EQ(cJSON_GetArraySize(backup["backup"]), 1);
    EXPECT_GE(cJSON_GetObjectItem(cJSON_GetArrayItem(backup["backup"], 0), "changed_files")->valuedouble, 1);
    Json selections(gui->post("/monitor_selections", "{\"session_id\":\"" + session + "\"}").body);
    ASSERT_TRUE(selections.ok());
    EXPECT_GE(cJSON_GetArraySize(selections["selections"]), 1);

    Json progress(gui->post("/monitor_progress").body);
    ASSERT_TRUE(progress.ok());
    // cJSON_IsFalse is also false for an absent member, so the member must be there and say that
    // nothing is running.
    EXPECT_TRUE(cJSON_IsFalse(progress["inProgress"]));
    EXPECT_NE(progress.text("startdate"), "<missing>");

    // The session's log, whole and by byte positions.
    HttpReply log = gui->get("/LatestLog");
    EXPECT_EQ(log.status, 200);
    EXPECT_NE(log.body.find("<"), std::string::npos);
    std::string logFile;
    // The order of the directory is unspecified and the last regular file found is kept. The
    // checks below hold for whichever it is, because they compare the replies with the content of
    // that same file.
    for (const auto& entry : std::filesystem::directory_iterator(gui->file("logs")))
        if (entry.is_regular_file()) logFile = entry.path().string();
    ASSERT_FALSE(logFile.empty());
    std::string whole = testsupport::readFile(logFile);
    Json index(gui->post("/log_index", "{\"LogPath\":\"" + logFile + "\"}").body);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index.number("SizeCharacters"), (double)whole.size());
    // The positions count bytes from 0 and the end is exclusive: 0 to 10 gives the first ten
    // bytes.
    EXPECT_EQ(gui->post("/log_data", "{\"LogPath\":\"" + logFile + "\",\"start\":0,\"end\":10}").body,
              whole.substr(0, 10));
    // An end beyond the file is cut to its length, so the reply runs from byte 5 to the last byte.
    EXPECT_EQ(gui->post("/log_data", "{\"LogPath\":\"" + logFile + "\",\"start\":5,\"end\":99999999}").body,
              whole.substr(5));
    // Only files below the logs folder are read.
    std::string outside = gui->file("krels3.ini");
    EXPECT_EQ(gui->post("/log_data", "{\"LogPath\":\"" + outside + "\",\"start\":0,\"end\":100}").body, "");
    // This path begins with the logs folder but leads out of it again through "..", so comparing
    // the beginning of the text alone would let it pass. It must be answered like the direct path
    // above, with an empty body.
    EXPECT_EQ(gui->post("/log_data", "{\"LogPath\":\"" + gui->file("logs") + "/../krels3.ini\",\"start\":0,"
                                     "\"end\":100}").body,
              "");
    Json outsideIndex(gui->post("/log_index", "{\"LogPath\":\"" + outside + "\"}").body);
    // The index gives nothing away about such a file either: its size reads 0, although the file
    // exists and has content.
    EXPECT_EQ(outsideIndex.number("SizeCharacters"), 0);

    Json calendar(gui->post("/json_overview_monitor").body);
    ASSERT_TRUE(calendar.ok());
    EXPECT_GE(cJSON_GetArraySize(calendar["calendar"]), 22);
}
