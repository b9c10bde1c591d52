// The selection pages and the restore request's engine words, with the
// stand-in engine: the selection file round trip, the folder listings with
// their marks, and the argument vectors a restore request runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;
using guitest::HttpReply;
using guitest::Json;

namespace {

// Replies are compared byte for byte, so the tab after the colon and the final newline are part of
// what the pages are promised.
const char OK_REPLY[] = "{\"response\":\t\"OK\"}\n";
const char FAIL_REPLY[] = "{\"response\":\t\"FAIL\"}\n";

using Calls = std::vector<std::vector<std::string>>;

// The selections of one day list as (op, sel) pairs.
std::vector<std::pair<int, std::string>> dayList(const GuiInstallation& gui, int day) {
    // The lists are fetched anew on each call, so a test sees the daemon's state after its latest
    // request. The tests below use index 0 for Everyday and 2 for Monday.
    Json all(gui.post("/json_selections").body);
    std::vector<std::pair<int, std::string>> out;
    // cJSON returns null for a missing member or an index past the end, and the loop over null
    // runs zero times, so an unknown day gives an empty list.
    const cJSON* list = cJSON_GetObjectItem(cJSON_GetArrayItem(all["selection"], day), "selections");
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list)
        out.push_back({cJSON_GetObjectItem(e, "op")->valueint, cJSON_GetObjectItem(e, "sel")->valuestring});
    return out;
}

// Makes a quoted JSON string out of plain text. Quotes, backslashes and newlines are escaped;
// other control characters pass through as they are, so callers must not use them.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // A raw newline is not allowed inside a JSON string, so it is sent as a backslash and an
        // n.
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

}  // namespace

TEST(GuiSelections, SelectionFileRoundTripAndChanges) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::string sel = gui.file("krels3.sel");

    std::string text = "[Everyday]\n+  /srv/data/  /s\n-  /srv/data/tmp/  /s\n\n[Monday]\n+  /home/\n";
    EXPECT_EQ(gui.post("/save_sel", "{\"text_selections\":" + jsonString(text) + "}").body, OK_REPLY);
    EXPECT_EQ(testsupport::readFile(sel), text);
    auto everyday = dayList(gui, 0);
    ASSERT_EQ(everyday.size(), 2u);
    EXPECT_EQ(dayList(gui, 2).size(), 1u);

    // A new text is added; a listed one only changes its kind.
    auto change = [&](const std::string& selection, const std::string& code, const std::string& type, int day = 0) {
        // The day goes out as a number, but the code and the type go out as strings, even when the
        // type is a digit.
        return gui.post("/json_change_selection", "{\"DaySelection\":" + std::to_string(day) +
                                                      ",\"selection\":" + jsonString(selection) +
                                                      ",\"SelectionCode\":" + jsonString(code) + ",\"type\":" +
                                                      jsonString(type) + "}");
    };
    EXPECT_EQ(Json(change("/srv/new", "+", "1").body).text("response"), "PASS");
    EXPECT_NE(testsupport::readFile(sel).find("/srv/new"), std::string::npos);
    // The upper-case spelling must match the listed /srv/new. The entry keeps its first spelling
    // and only its op changes, which the loop below sees as 3.
    EXPECT_EQ(Json(change("/SRV/NEW", "-", "1").body).text("response"), "PASS");
    // An unlisted text with the code "!" is answered PASS but must not be added; the loop below
    // checks that it is absent.
    EXPECT_EQ(Json(change("/srv/other", "!", "0").body).text("response"), "PASS");
    everyday = dayList(gui, 0);
    bool sawNew = false;
    for (const auto& [op, s] : everyday) {
        EXPECT_NE(s, "/srv/other");
        if (s == "/srv/new") {
            sawNew = true;
            EXPECT_EQ(op, 3);
        }
    }
    EXPECT_TRUE(sawNew);
    // A day index outside 0..9 or a text of two lines changes nothing.
    std::string before = testsupport::readFile(sel);
    EXPECT_EQ(change("/srv/x", "+", "0", 10).body, FAIL_REPLY);
    // Were the line break let through, "+ /etc" would become a selection of its own in the file.
    EXPECT_EQ(change("/srv/x\n+ /etc", "+", "0").body, FAIL_REPLY);
    EXPECT_EQ(testsupport::readFile(sel), before);

    // The set-up wizard's first selection file.
    std::filesystem::remove(sel);
    // The file has just been removed, so whatever is read next was written by this request.
    EXPECT_EQ(gui.post("/generateSelections", "{\"NoSelections\":1}").body, "OK\n");
    std::string generated = testsupport::readFile(sel);
    EXPECT_NE(generated.find("# NOTE: No selections specified at installation time"), std::string::npos);
    EXPECT_NE(generated.find("Thumbs"), std::string::npos);

    // The category is matched with its case: "Computer" gives three entries, "computer" only two
    // newlines.
    Json categories(gui.post("/json_loadtreeViewSelections", "{\"category\":\"Computer\"}").body);
    EXPECT_EQ(cJSON_GetArraySize(categories["data"]), 3);
    EXPECT_EQ(gui.post("/json_loadtreeViewSelections", "{\"category\":\"computer\"}").body, "\n\n");
}

// Builds a small tree with one included and one excluded folder, then checks counts, marks,
// extensions, the size limit and refused paths. The order matters: folders added later in the test
// change the later counts.
TEST(GuiSelections, FolderListingsWithTheirMarks) {
    GuiInstallation gui;
    std::string root = gui.file("tree");
    std::filesystem::create_directories(root + "/keep/deep");
    std::filesystem::create_directories(root + "/skip");
    testsupport::writeFile(root + "/keep/a.tar.gz", "x");
    testsupport::writeFile(root + "/.profile", "y");
    testsupport::writeFile(gui.file("krels3.sel"),
                           "[Everyday]\n+  " + root + "/keep/  /s\n-  " + root + "/skip/  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();

    // The page shows the day lists first, which reads the selection file.
    EXPECT_EQ(dayList(gui, 0).size(), 2u);
    // The text in more is put in just before the closing brace, so it has to begin with a comma.
    auto listing = [&](const std::string& folder, const std::string& more = "") {
        return gui.post("/selection_tree_data", "{\"DaySelection\":0,\"FolderPath\":" + jsonString(folder) + more + "}");
    };
    HttpReply r = listing(root + "/");
    Json top(r.body);
    ASSERT_TRUE(top.ok()) << r.body;
    EXPECT_EQ(top.number("numFolders"), 2);
    // The one file is .profile; a.tar.gz lies a level deeper and does not count here.
    EXPECT_EQ(top.number("numFiles"), 1);
    std::map<std::string, std::string> codes, extensions;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, top["data"]) {
        // Folder labels end in a slash, file labels do not, and the lookups below depend on it.
        codes[cJSON_GetObjectItem(e, "label")->valuestring] = cJSON_GetObjectItem(e, "code")->valuestring;
        extensions[cJSON_GetObjectItem(e, "label")->valuestring] = cJSON_GetObjectItem(e, "extension")->valuestring;
    }
    EXPECT_EQ(codes["keep/"], "+");
    EXPECT_EQ(codes["skip/"], "-");
    // An entry no selection covers has an empty code.
    EXPECT_EQ(codes[".profile"], "");
    // The leading dot of .profile starts a name and not an extension, so the reply holds a single
    // blank.
    EXPECT_EQ(extensions[".profile"], " ");
    EXPECT_EQ(extensions["keep/"], "directory");
    Json inside(listing(root + "/keep/").body);
    cJSON_ArrayForEach(e, inside["data"]) {
        std::string label = cJSON_GetObjectItem(e, "label")->valuestring;
        // Nothing below keep/ is listed itself; deep/ and a.tar.gz take their "+" from the
        // selection of the folder above them, which has /s.
        EXPECT_EQ(std::string(cJSON_GetObjectItem(e, "code")->valuestring), "+") << label;
        if (label == "a.tar.gz") {
            // Only the part after the last dot counts: a.tar.gz gives gz.
            EXPECT_EQ(std::string(cJSON_GetObjectItem(e, "extension")->valuestring), "gz");
        }
    }
    Json foldersOnly(listing(root + "/", ",\"folderOnly\":1").body);
    EXPECT_EQ(cJSON_GetArraySize(foldersOnly["data"]), 2);
    // folderOnly leaves the files out of the data, but they are still counted.
    EXPECT_EQ(foldersOnly.number("numFiles"), 1);

    // A folder of 1,000 entries or more needs the page's consent.
    std::string many = root + "/many";
    std::filesystem::create_directories(many);
    // 1001 files are one more than a listing shows, so the warning and the cut to 1000 can both be
    // seen.
    for (int i = 0; i < 1001; i++) testsupport::writeFile(many + "/f" + std::to_string(i), "");
    Json warning(listing(many).body);
    EXPECT_EQ(warning.text("Warning"), "Folder size are bigger than maximum displayed size");
    Json capped(listing(many, ",\"checkPayloadFlag\":0").body);
    EXPECT_EQ(cJSON_GetArraySize(capped["data"]), 1000);

    Json folders(gui.post("/folder_tree_data", "{\"FolderPath\":" + jsonString(root + "/") + "}").body);
    ASSERT_TRUE(folders.ok());
    // The three are keep, skip and the new many.
    EXPECT_EQ(cJSON_GetArraySize(folders["Folders"]), 3);

    EXPECT_EQ(listing("relative/path").body, FAIL_REPLY);
    // A path with ".." in it is refused although it starts with a slash.
    EXPECT_EQ(listing(root + "/../x").body, FAIL_REPLY);
    // Neither made nor here exists yet, so both levels have to be created by the one request.
    EXPECT_EQ(gui.post("/create_folder", "{\"FolderPath\":" + jsonString(root + "/made/here") + "}").body, OK_REPLY);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/made/here"));
}

TEST(GuiSelections, RestoreRequestEngineWords) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    HttpReply r = gui.post("/restore_files_folders",
                           "{\"RestoreList\":[{\"path\":\"/Users/a/doc.txt\",\"recurse\":0}],\"AllVersion\":1,"
                           "\"OverWrite\":1,\"destination\":\"/tmp/r/\"}");
    EXPECT_EQ(Json(r.body).text("response"), "OK") << r.body;
    r = gui.post("/restore_files_folders",
                 "{\"computer\":\"mac2@home\",\"RestoreList\":[{\"path\":\"/Users/a/\",\"recurse\":1},"
                 "{\"path\":\"/Users/b.txt\",\"recurse\":0}],\"AllVersion\":0,\"RestoreType\":1,\"RestoreDate\":0,"
                 "\"date\":\"2024-01-02;10:00\",\"OverWrite\":1,\"destination\":\"/tmp/r\"}");
    EXPECT_EQ(Json(r.body).text("response"), "OK") << r.body;
    Calls calls = gui.engineCalls();
    ASSERT_EQ(calls.size(), 2u);
    // AllVersion 1 selects -rall, and the destination loses its trailing slash: /tmp/r/ becomes
    // /tmp/r. The single path stands directly among the words.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-rall", "/tmp/r", "/Users/a/doc.txt", "0", "1"}));
    ASSERT_EQ(calls[1].size(), 10u);
    // AllVersion 0 selects -rnew.
    EXPECT_EQ(calls[1][0], "-rnew");
    EXPECT_EQ(calls[1][1], "/tmp/r");
    // Here the paths travel in a file whose name follows the "@". It holds one quoted path per
    // line, and only the one with recurse 1 gets /s.
    ASSERT_EQ(calls[1][2][0], '@');
    EXPECT_EQ(testsupport::readFile(calls[1][2].substr(1)), "\"/Users/a/\" /s\n\"/Users/b.txt\"\n");
    // The semicolon in the date becomes a hyphen, so the date stays free of a separator. The
    // computer mac2@home is split at the "@" into home and mac2, and both name folders below the
    // cache's meta path.
    EXPECT_EQ((std::vector<std::string>(calls[1].begin() + 3, calls[1].end())),
              (std::vector<std::string>{"2024-01-02-10:00", "2", "B", "1", "home", "mac2",
                                        gui.file("cache") + "/restore/test-account/meta/home/mac2"}));

    // Refused: no computer behind the text, a path with a quote, nothing to restore.
    for (const char* body :
         {"{\"computer\":\"../etc@x\",\"RestoreList\":[{\"path\":\"/a\",\"recurse\":0}],\"AllVersion\":1,"
          "\"destination\":\"/tmp/r\"}",
          "{\"RestoreList\":[{\"path\":\"/a\\\"b\",\"recurse\":0}],\"AllVersion\":1,\"destination\":\"/tmp/r\"}",
          "{\"RestoreList\":[],\"AllVersion\":1,\"destination\":\"/tmp/r\"}", "not json"})
        EXPECT_EQ(Json(gui.post("/restore_files_folders", body).body).text("response"), "FAIL") << body;
    // The count is still two, so none of the refused requests reached the engine.
    EXPECT_EQ(gui.engineCalls().size(), 2u);
}
