// The engine commands that no other run drives, each through its main path
// with the real krels3 binary: -legal, -perf, -storage, -synclocal (with a
// bucket of the S3 test peer beside the local vault) and -resetall. Beside
// them: a forced backup whose local object goes missing after the vaults
// were checked, and the GUI's answer when its pages are not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/sha256.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using guitest::GuiInstallation;
using guitest::HttpReply;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

const char* const IDENTITY_FOLDERS = "test-account/%s/workgroup/testpc";

// Output of the sqlite3 shell for the statements; empty when it failed.
std::string sql(const std::string& db, const std::string& statements) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statements);
    return r.status == 0 ? r.out : std::string();
}

// One installation with the local vault in <dir>/vault and a selection of
// <dir>/src.
class CommandsRun : public ::testing::Test {
protected:
    void SetUp() override {
        src = dir.file("src");
        fs::create_directories(src + "/sub");
        engine = makeInstallation(dir.path(), settings());
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    }
    virtual std::string settings() const { return ""; }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words);
    }

    // A folder of the local vault's layout for this identity: "vault",
    // "meta", "settings"...
    std::string vaultFolder(const char* kind) const {
        char tail[128];
        snprintf(tail, sizeof tail, IDENTITY_FOLDERS, kind);
        return dir.file("vault/krels3/") + tail;
    }

    // "operation|stage|retcode" of the last session.
    std::string lastSession() {
        std::string row = sql(dir.file("status.db"), "SELECT operation, stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
        if (!row.empty() && row.back() == '\n') row.pop_back();
        return row;
    }

    // Restores the whole selection and compares it with the source.
    void expectFullRestore(const std::vector<std::pair<std::string, std::string>>& files, const std::string& into) {
        RunResult r = run({"-r", dir.file(into), src + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& [name, content] : files) EXPECT_EQ(readFile(dir.file(into) + src + "/" + name), content) << name;
    }

    TempDir dir{"krels3commands"};
    std::string src, engine;
};

TEST_F(CommandsRun, LegalWritesTheDisclaimerAndTheLicenceAsUtf16) {
    writeFile(dir.file("LEGAL.TXT"), "an old text\n");
    fs::remove(dir.file("LICENSE.TXT"));
    RunResult r = run({"-legal"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"LEGAL.TXT", "LICENSE.TXT"}) {
        SCOPED_TRACE(name);
        std::string text = readFile(dir.file(name));
        ASSERT_GT(text.size(), 1000u);
        EXPECT_EQ(text.substr(0, 2), "\xFF\xFE");  // UTF-16LE, with its byte-order mark
        EXPECT_EQ(text.size() % 2, 0u);
        struct stat st;
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

class PerfRun : public CommandsRun {
protected:
    std::string settings() const override { return "doauxiliary = 1\nauxiliary = " + dir.file("aux") + "\n"; }
};

// The auxiliary folder first, then the local vault, each a hundred 1 MiB
// writes and reads, leaving no test file behind.
TEST_F(PerfRun, PerfMeasuresTheAuxiliaryFolderThenTheLocalVault) {
    fs::create_directories(dir.file("aux"));
    fs::create_directories(dir.file("vault"));
    RunResult r = run({"-perf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("\nThis test does a 1Mb write then read, serially 100 times.\n\n", 0), 0u) << r.out;
    size_t aux = r.out.find("Auxiliary Vault\t" + dir.file("aux") + "\n\tUsing:\t" + dir.file("aux") + "/\n");
    size_t local = r.out.find("\nLocal Vault\t" + dir.file("vault") + "\n\tUsing:\t" + dir.file("vault") + "/\n");
    ASSERT_NE(aux, std::string::npos) << r.out;
    ASSERT_NE(local, std::string::npos) << r.out;
    EXPECT_LT(aux, local);
    // Every step measured: no average is 0 (a step that fails counts 0).
    size_t averages = 0;
    for (size_t at = r.out.find(" Mb/s average"); at != std::string::npos; at = r.out.find(" Mb/s average", at + 1)) {
        size_t start = r.out.rfind('\t', at) + 1;
        EXPECT_GT(std::stod(r.out.substr(start, at - start)), 0.0) << r.out;
        averages++;
    }
    EXPECT_EQ(averages, 4u);
    for (const char* folder : {"aux", "vault"})
        for (const auto& e : fs::directory_iterator(dir.file(folder)))
            if (e.path().filename().string().rfind("testperf", 0) == 0) ADD_FAILURE() << "left behind: " << e.path();
}

// -storage archives the settings, and without a word the catalogue and
// status.db too; with one it leaves them.
TEST_F(CommandsRun, StorageRecalculatesAndArchivesTheMetadataUnlessGivenAWord) {
    writeFile(src + "/a.txt", "alpha\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    struct Case {
        std::vector<std::string> words;
        bool metadata;
    } cases[] = {{{"-storage", "1"}, false}, {{"-storage"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        fs::remove_all(vaultFolder("meta"));
        fs::remove_all(vaultFolder("settings"));
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lastSession(), "initialize|completed|0");
        EXPECT_TRUE(fs::exists(vaultFolder("settings") + "/krels3.ini"));
        EXPECT_EQ(fs::exists(vaultFolder("meta") + "/fs.rdb"), c.metadata);
        EXPECT_EQ(fs::exists(vaultFolder("meta") + "/status.db"), c.metadata);
    }
}

// A computer that lost its installation takes its own history back from
// the vault: key chain and catalogue, each earlier file kept as
// <file>.before, and its files restore again. Its selection, which
// whoever can write the vault could have rewritten, waits beside the
// installation for its administrator to put in place.
TEST_F(CommandsRun, ResetAllTakesTheComputersOwnHistoryBackFromTheVault) {
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha\n"}, {"sub/b.bin", std::string(200000, 'b')}};
    for (const auto& [name, content] : files) writeFile(src + "/" + name, content);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string selections = readFile(dir.file("krels3.sel"));
    for (const char* name : {"fs.db", "krels3.sel", "vault0000.db"}) fs::remove(dir.file(name));

    // The history is back, but the selection waiting for its administrator
    // is the run's one Error, and so its status.
    RunResult r = run({"-resetall"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("0 History retrieved."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error("), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.file("krels3.sel")));
    EXPECT_EQ(readFile(dir.file("krels3.sel.retrieved")), selections);
    EXPECT_TRUE(fs::exists(dir.file("krels3.key.before")));
    EXPECT_EQ(sql(dir.file("fs.db"), "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0, -1);"), "2\n");
    expectFullRestore(files, "restored");
}

// A reinstall in the same folder takes its own history back. The settings
// the engine itself wrote into the archived file (the cache and logs
// folders, the bill code and the GUI port its load gave them) are what the
// new installation runs with too: no change, and no Error. A setting that
// someone who can write the vault changed there is refused, said on the
// terminal as well as in the log, and the run exits with that Error.
TEST_F(CommandsRun, ResetAllAfterAReinstallSaysOnTheTerminalWhatItKept) {
    writeFile(src + "/a.txt", "alpha\n");
    const std::string fresh = readFile(dir.file("krels3.ini"));
    ASSERT_EQ(run({"-settings", "threads", "2"}).status, 0);
    std::string written = readFile(dir.file("krels3.ini"));
    for (const char* key : {"cache", "logs", "billcode", "GUITCP"})
        ASSERT_NE(written.find(std::string("\n") + key + "\t"), std::string::npos) << written;
    ASSERT_EQ(run({"-upload"}).status, 0);
    const std::string archived = vaultFolder("settings") + "/krels3.ini";
    const std::string archivedText = readFile(archived);
    ASSERT_NE(archivedText.find("billcode"), std::string::npos) << archivedText;

    const struct {
        const char* what;
        const char* planted;  // appended to the archived file
        int status;
        const char* refused;  // the setting the terminal names, null for none
    } cases[] = {
        {"the archive as written", "", 0, nullptr},
        {"a cache folder planted in the archive", "cache = /elsewhere\n", 1, "cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(archived, archivedText + c.planted);
        writeFile(dir.file("krels3.ini"), fresh);
        fs::remove(dir.file("fs.db"));
        RunResult r = run({"-resetall"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("0 History retrieved.\n"), std::string::npos) << r.out;
        if (c.refused)
            EXPECT_NE(r.out.find(std::string("\nError: Refused the setting ") + c.refused + " of the settings file ["),
                      std::string::npos)
                << r.out;
        else
            EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(dir.file("krels3.ini")).find("/elsewhere"), std::string::npos);
        EXPECT_EQ(sql(dir.file("fs.db"), "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0, -1);"), "1\n");
    }
}

// A forced backup checks the vaults before the scan and then trusts no
// vault database: an object lost after that check (here by the before
// command) is found missing by its look at the local vault, and stored
// again.
TEST_F(CommandsRun, AForcedBackupStoresALocalObjectLostAfterTheVaultCheck) {
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "shared content\n"}, {"c.txt", "other\n"}};
    for (const auto& [name, content] : files) writeFile(src + "/" + name, content);
    ASSERT_EQ(run({"-upload"}).status, 0);
    uint8_t digest[32];
    sha256Buffer(files[0].second.data(), files[0].second.size(), digest);
    std::string lost = vaultFolder("vault") + "/" + digestToHex(digest);
    ASSERT_TRUE(fs::exists(lost));
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "before = rm -f '" + lost + "'\n");

    RunResult r = run({"-upload", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(lost));
    EXPECT_EQ(lastSession(), "upload|completed|0");
    expectFullRestore(files, "restored");
}

// -synclocal with the local vault and a bucket: an object lost from the
// local vault is validated away and copied back from the bucket.
class SyncLocalRun : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
    }
    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3synclocal"};
};

TEST_F(SyncLocalRun, SyncLocalCopiesALostLocalObjectBackFromTheBucket) {
    s3install::DataSet data;
    data.root = dir.file("data");
    std::mt19937_64 rng(36);
    data.add("big.bin", s3install::randomBytes(rng, 1500000));
    data.add("notes/a.txt", "alpha\n");
    s3install::Installation inst = s3install::makeS3Installation(dir.file("install"), *peer, "acct-synclocal",
                                                                   peer->host(), peer->secretKey(), true);
    ASSERT_FALSE(inst.engine.empty());
    writeFile(dir.file("install/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string local = inst.folder + "/vault/" + inst.blockPrefix();
    std::vector<std::string> objects;
    for (const auto& e : fs::directory_iterator(local))
        if (e.path().filename().string().size() == 64) objects.push_back(e.path().string());
    ASSERT_GE(objects.size(), 2u);
    std::sort(objects.begin(), objects.end());
    fs::remove(objects[0]);

    r = inst.run({"-synclocal", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 Storage vault synchronization complete.  Please see log for details.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(s3install::lastSession(inst), "completed|0");
    EXPECT_TRUE(fs::exists(objects[0]));

    // The local vault alone restores everything again.
    ASSERT_EQ(inst.run({"-settings", "doremote", "0"}).status, 0);
    std::string into = dir.file("restored");
    r = inst.run({"-r", into, data.root + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(data.differences(into), std::vector<std::string>{});
}

// Until the provider's GUI package brings the pages, every page request
// says in one line that they are not installed.
TEST(GuiPagesMissing, EveryPageSaysThePagesAreNotInstalled) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    fs::remove_all(gui.file("WWW"));
    for (const char* path : {"/", "/index.html", "/css/gui.css", "/LOGO.JPG"}) {
        HttpReply r = gui.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_NE(r.body.find("The GUI's pages are not installed"), std::string::npos) << path << ": " << r.body;
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
    }
}

}  // namespace
