// The restore page's folder tree and version list against a fixture
// catalogue of another computer: the two levels below each top folder, one
// entry per stored version, files without a stored version left out (and
// left in the catalogue), and the limits of large folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;
using guitest::HttpReply;
using guitest::Json;

namespace {

// /data/ (1) holds top.txt and the folder docs (2), which holds a.txt in
// three versions, gone.txt without a stored version, and the folder old
// (3); big (4), below docs too, holds 1,001 versions of one file.
const char FIXTURE[] = R"SQL(
CREATE TABLE Dirs (dirID INTEGER, parentID INTEGER, fileID INTEGER, linkID INTEGER, name TEXT COLLATE NOCASE,
  path TEXT COLLATE NOCASE, type INTEGER, permission INTEGER);
CREATE TABLE Files (fileID INTEGER, inodeID INTEGER, shareBytes INTEGER, sumID INTEGER, dirID INTEGER,
  vssID INTEGER, bytes INTEGER, date INTEGER, backup_date INTEGER);
INSERT INTO Dirs VALUES (1, 0, 0, 0, 'data', '/data/', 0, 0);
INSERT INTO Dirs VALUES (2, 1, 0, 0, 'docs', '/data/docs/', 0, 0);
INSERT INTO Dirs VALUES (3, 2, 0, 0, 'old', '/data/docs/old/', 0, 0);
INSERT INTO Dirs VALUES (4, 2, 0, 0, 'big', '/data/docs/big/', 0, 0);
INSERT INTO Dirs VALUES (1, 0, 10, 0, 'top.txt', '', 1, 0);
INSERT INTO Dirs VALUES (2, 0, 11, 0, 'a.txt', '', 1, 0);
INSERT INTO Dirs VALUES (2, 0, 12, 0, 'gone.txt', '', 1, 0);
INSERT INTO Dirs VALUES (4, 0, 13, 0, 'many.bin', '', 1, 0);
INSERT INTO Files VALUES (10, 100, 0, 0, 1, 0, 9, 133485408000000000, 133485408000000000);
INSERT INTO Files VALUES (11, 101, 0, 0, 2, 0, 300, 133485408000000000, 133485408000000000);
INSERT INTO Files VALUES (11, 102, 0, 0, 2, 0, 100, 133485408000000000, 133485408000000000);
INSERT INTO Files VALUES (11, 103, 0, 0, 2, 0, 2000, 133485408000000000, 133485408000000000);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)
  INSERT INTO Files SELECT 13, 1000 + i, 0, 0, 4, 0, i, 133485408000000000, 133485408000000000 FROM n;
)SQL";

const char OTHER[] = "mac2@home";

std::string body(const std::string& more) {
    return std::string("{\"computer\":\"") + OTHER + "\"" + more + "}";
}

std::vector<std::string> labels(const cJSON* list) {
    std::vector<std::string> out;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) out.push_back(cJSON_GetObjectItem(e, "label")->valuestring);
    return out;
}

const cJSON* child(const cJSON* list, const std::string& label) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) if (label == cJSON_GetObjectItem(e, "label")->valuestring) return e;
    return nullptr;
}

}  // namespace

TEST(GuiBrowse, TreeAndVersionsOfAnotherComputersCatalogue) {
    GuiInstallation gui;
    std::string folder = gui.file("cache/restore/test-account/meta/home/mac2");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(gui.start()) << gui.log();
    // Before the catalogue is fetched: the first members only.
    Json empty(gui.post("/json_restore_tree", body("")).body);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty["TreeData"], nullptr);
    EXPECT_NE(empty.text("DefaultPath").find("/var/tmp/krels3-restore/home/mac2/"), std::string::npos);
    // As root the daemon's /var/tmp is the installation's own, not the computer's.
    if (geteuid() == 0) {
        EXPECT_TRUE(std::filesystem::is_directory(gui.file("vartmp/krels3-restore")));
    }

    testsupport::RunResult made = testsupport::runProgram({"/usr/bin/sqlite3", folder + "/fs.db", FIXTURE});
    ASSERT_EQ(made.status, 0) << made.err;
    HttpReply r = gui.post("/json_restore_tree", body(""));
    Json tree(r.body);
    ASSERT_TRUE(tree.ok()) << r.body;
    const cJSON* data = child(tree["TreeData"], "data");
    ASSERT_NE(data, nullptr) << r.body;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "loaded")));
    EXPECT_EQ(labels(cJSON_GetObjectItem(data, "children")), (std::vector<std::string>{"docs", "top.txt"}));
    const cJSON* docs = child(cJSON_GetObjectItem(data, "children"), "docs");
    // One entry per stored version; a file without one is not offered.
    EXPECT_EQ(labels(cJSON_GetObjectItem(docs, "children")),
              (std::vector<std::string>{"big", "old", "a.txt", "a.txt", "a.txt"}));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(child(cJSON_GetObjectItem(docs, "children"), "old"), "loaded")));

    Json files(gui.post("/json_restore_files", body(",\"dirID\":\"2\"")).body);
    ASSERT_TRUE(files.ok());
    std::vector<std::string> sizes;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, files["TreeData"]) sizes.push_back(cJSON_GetObjectItem(e, "raw_bytes")->valuestring);
    EXPECT_EQ(sizes, (std::vector<std::string>{"100", "300", "2000"}));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(files["TreeData"], 0), "path")->valuestring),
              "/data/docs");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(files["TreeData"], 2), "byte")->valuestring),
              "1 KB");

    Json warning(gui.post("/json_restore_files", body(",\"dirID\":4")).body);
    EXPECT_EQ(warning.text("Warning"), "Folder size are bigger than maximum displayed size");
    EXPECT_EQ(warning.number("numFiles"), 1001);
    Json all(gui.post("/json_restore_files", body(",\"dirID\":4,\"checkPayloadFlag\":0")).body);
    EXPECT_EQ(cJSON_GetArraySize(all["TreeData"]), 1001);

    // The listing filters; the catalogue keeps its rows.
    testsupport::RunResult rows =
        testsupport::runProgram({"/usr/bin/sqlite3", folder + "/fs.db", "SELECT COUNT(*) FROM Dirs WHERE type=1;"});
    EXPECT_EQ(rows.out, "4\n");

    Json images(gui.post("/json_restore_disk_image_search", body("")).body);
    ASSERT_TRUE(images.ok());
    EXPECT_NE(images.text("defaultLocation").find("Restore/krels3/test-account/home/mac2/"), std::string::npos);
    EXPECT_EQ(cJSON_GetArraySize(images["images"]), 0);
}
