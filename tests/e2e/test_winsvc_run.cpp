// Backups into the provider's storage service beside a local vault, restores
// from the service alone, and the account registration, through the real
// krels3 binary against the storage-service test peer. The slot is set with
// -pwr, the peer's test CA trusted through the installation's <name>.crt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/keepaside.h"
#include "foundation/settings_load.h"
#include "foundation/sha256.h"
#include "support/installation_copy.h"
#include "support/planted_object.h"
#include "support/test_support.h"
#include "support/winsvc_peer.h"

using testsupport::RunResult;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

constexpr const char* ACCOUNT = "acct-service";
constexpr const char* DOMAIN = "workgroup";
constexpr const char* COMPUTER = "testpc";
constexpr const char* PASSWORD = "service-secret-5519";
constexpr size_t MIB = 1048576;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = (char)rng();
    return s;
}

std::string sql(const std::string& db, const std::string& statement) {
    auto r = testsupport::runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statement);
    std::string out = r.status == 0 ? r.out : std::string();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class WinsvcRun : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<winsvctest::WinsvcPeer>();
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        peer->addAccount(std::string(ACCOUNT) + "\\" + DOMAIN + "\\" + COMPUTER, PASSWORD);
        folder = dir.file("install");
        fs::create_directories(folder);
        std::string port = std::to_string(peer->port());
        engine = testsupport::makeInstallation(folder, "registrationhost = 127.0.0.1:" + port + "\n");
        ASSERT_EQ(run({"-ident", ACCOUNT, COMPUTER, DOMAIN}).status, 0);
        EngineContext names;
        names.brand = "krels3";
        names.path = folder;
        installCABundle(&names);
        std::string crt = folder + "/krels3.crt";
        testsupport::writeFile(crt, testsupport::readFile(crt) + testsupport::readFile(peer->caFile()));
        RunResult r = run({"-pwr", "win", "1", "Service", "127.0.0.1", ACCOUNT, "-", "127.0.0.1", "1", port, port},
                          std::string(PASSWORD) + "\n");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        data = dir.file("data");
        testsupport::writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data + "  /s\n");
    }

    RunResult run(const std::vector<std::string>& words, const std::string& input = "") {
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return testsupport::runProgram(argv, {}, input);
    }

    void add(const std::string& name, const std::string& content) {
        fs::create_directories(fs::path(data + "/" + name).parent_path());
        testsupport::writeFile(data + "/" + name, content);
        files[name] = content;
    }

    std::vector<std::string> differences(const std::string& restored) {
        std::vector<std::string> wrong;
        for (const auto& [name, content] : files) {
            std::string path = restored + data + "/" + name;
            if (!fs::is_regular_file(path) || testsupport::readFile(path) != content) wrong.push_back(name);
        }
        return wrong;
    }

    std::string lastSession() {
        return sql(folder + "/status.db", "SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
    }

    std::string blockFolder() const {
        return std::string("krels3/") + ACCOUNT + "/vault/" + DOMAIN + "/" + COMPUTER;
    }

    // Every file of the installation that holds the text in the clear.
    std::vector<std::string> filesHolding(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file() || e.path() == engine) continue;
            if (testsupport::readFile(e.path().string()).find(text) != std::string::npos) found.push_back(e.path());
        }
        return found;
    }

    std::unique_ptr<winsvctest::WinsvcPeer> peer;
    TempDir dir{"krels3wsrun"};
    std::string folder, engine, data;
    std::map<std::string, std::string> files;
};

TEST_F(WinsvcRun, ABackupFillsTheLocalVaultAndTheServiceAndTheServiceAloneRestoresIt) {
    std::mt19937_64 rng(20);
    add("big.bin", randomBytes(rng, 3 * MIB + 123));
    add("notes/small.txt", "a small text file\n");
    add("notes/empty", "");
    add("notes/one.bin", randomBytes(rng, 70000));

    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(), "completed|0");

    // The same block objects in both vaults.
    std::set<std::string> local, remote;
    for (const auto& e : fs::directory_iterator(folder + "/vault/" + blockFolder())) local.insert(e.path().filename());
    for (const auto& [name, size] : peer->objects(blockFolder() + "/")) remote.insert(name.substr(name.rfind('/') + 1));
    EXPECT_GE(local.size(), 6u);
    EXPECT_EQ(remote, local);

    // The session's status statements reached the service, in order: the
    // schema update first, the final stage last.
    std::vector<std::string> texts = peer->statusTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), "ALTER TABLE Session ADD COLUMN IP TEXT;ALTER TABLE Session ADD COLUMN startdate TEXT;");
    EXPECT_EQ(texts[1].rfind("INSERT INTO Session", 0), 0u) << texts[1];
    EXPECT_NE(texts.back().find("completed"), std::string::npos) << texts.back();

    // The service alone gives the files back, through a short body, a busy
    // reply and a damaged copy.
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    peer->setFaults(R"([{"op": "get", "match": "/vault/", "action": "short"},
                        {"op": "get", "match": "/vault/", "action": "503"},
                        {"op": "get", "match": "/vault/", "action": "badhash"}])");
    r = run({"-r", dir.file("out"), data + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(differences(dir.file("out")), std::vector<std::string>{}) << peer->errText();
    EXPECT_EQ(peer->count("get:badhash"), 1u);

    EXPECT_EQ(filesHolding(PASSWORD), std::vector<std::string>{});
}

TEST_F(WinsvcRun, AVaultTheServiceRefusesIsLeftOutAndTheLocalVaultServes) {
    peer->addAccount(std::string(ACCOUNT) + "\\" + DOMAIN + "\\" + COMPUTER, "another password");
    add("a.txt", "alpha\n");
    RunResult r = run({"-upload"});
    // The refused vault's Errors are the run's: it exits with their count,
    // the code its session records.
    std::string session = lastSession();
    EXPECT_EQ(session.rfind("completed (with errors)|", 0), 0u) << session;
    EXPECT_EQ(std::to_string(r.status), session.substr(session.find('|') + 1, session.find('\n') - session.find('|') - 1))
        << r.out;
    EXPECT_TRUE(peer->objects(blockFolder()).empty());
    r = run({"-r", dir.file("out"), data + "/", "1", "M", "0"});
    EXPECT_EQ(r.out.find("Not restored"), std::string::npos) << r.out;
    EXPECT_EQ(differences(dir.file("out")), std::vector<std::string>{});
}

// Every run log of the installation, one after the other.
std::string runLogs(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/logs", ec))
        all += testsupport::readFile(entry.path().string());
    return all;
}

std::string hexOf(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return digestToHex(digest);
}

// The fault: a login the service answered with 404 (a host with no such
// service) said "invalid account/password" and dropped the status. It
// says that the login could not be made, with the status, and the local
// vault is backed up.
TEST_F(WinsvcRun, ALoginAnsweredWithoutJudgingTheAccountSaysItsStatus) {
    add("a.txt", "alpha\n");
    peer->setFaults(R"([{"op": "auth", "action": "404", "count": 1000}])");
    RunResult r = run({"-upload"});
    peer->setFaults("[]");
    std::string logs = runLogs(folder);
    EXPECT_NE(logs.find("Error   : Cannot access Service, the login could not be made ("), std::string::npos) << logs;
    EXPECT_NE(logs.find("HTTP status 404, so the account and password could not be checked"), std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("invalid account/password"), std::string::npos) << logs;
    EXPECT_EQ(lastSession().rfind("completed (with errors)|", 0), 0u) << lastSession() << r.out;
}

// true: a local vault beside the service.
class WinsvcDamage : public WinsvcRun, public ::testing::WithParamInterface<bool> {};

// The fault: one byte changed in the middle of one of the installation's
// objects on the service. The service refuses the object as not matching
// its name, and the key check took that for a read that failed: every
// backup exited 0 with no word, nothing was recorded, and the file did not
// restore from the service. Now that refusal is damage found like any
// other store's: each backup names it in an Error (and exits non-zero)
// until its block is stored again, what it held is kept aside beside its
// name, and the file restores from the service alone.
TEST_P(WinsvcDamage, AnObjectTheServiceRefusesIsDamageNamedUntilItIsStoredAgain) {
    bool local = GetParam();
    if (!local) {
        ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    }
    std::mt19937_64 rng(31);
    std::string content = randomBytes(rng, 70000);
    add("damaged.bin", content);
    add("notes/small.txt", "a small text file\n");
    add("notes/other.bin", randomBytes(rng, 9000));
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string name = blockFolder() + "/" + hexOf(content);
    std::vector<std::pair<std::string, std::string>> stored = peer->objectBytes(name);
    ASSERT_EQ(stored.size(), 1u);
    std::string sound = stored[0].second, damaged = sound;
    damaged[damaged.size() / 2] = (char)(damaged[damaged.size() / 2] ^ 0x40);
    peer->putObject(name, damaged);

    auto underItsName = [&] {
        std::vector<std::pair<std::string, std::string>> now = peer->objectBytes(name);
        for (const auto& [object, bytes] : now)
            if (object == name) return bytes;
        return std::string();
    };
    int backups = 0;
    while (underItsName() != sound && backups < 3) {
        r = run({"-upload"});
        backups++;
        EXPECT_NE(r.status, 0) << "backup " << backups << " said nothing of the damage: " << r.out;
        EXPECT_NE(runLogs(folder).find("Error   : Block object [" + name + "] of vault Service is damaged"),
                  std::string::npos)
            << r.out;
    }
    ASSERT_TRUE(underItsName() == sound) << "not stored again after " << backups << " backups";
    std::vector<std::string> kept;
    for (const auto& [object, bytes] : peer->objectBytes(name + ".kept-"))
        if (isKeptAsideName(object.substr(object.rfind('/') + 1)) && bytes == damaged) kept.push_back(object);
    EXPECT_EQ(kept.size(), 1u) << "what the object held is kept aside beside its name";
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    if (local) {
        ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    }
    r = run({"-r", dir.file("out"), data + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(differences(dir.file("out")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(WinsvcRun, WinsvcDamage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BesideALocalVault" : "ServiceOnly");
                         });

// The fault: the service answered the downloads of one read of an old
// version's object with one byte changed (three times over, the service
// client's retries); the key check kept those bytes aside, read that copy
// back and deleted the sound original: the old version was lost for good,
// and the Warning blamed the vault. Now a second read of the object on a
// request of its own gives other bytes: nothing is kept aside, the
// original stays under its name, a Warning names the read, the damage is
// recorded and read again by the next run (which finds it sound and
// forgets it), and the old version restores from the service alone.
TEST_F(WinsvcRun, OneReadWithChangedBytesCostsNoObject) {
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    std::mt19937_64 rng(41);
    std::string old = randomBytes(rng, 70000);
    add("changing.bin", old);
    add("notes/small.txt", "a small text file\n");
    // Modified long before the date the restore below asks for.
    struct timespec modified[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (data + "/changing.bin").c_str(), modified, 0), 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    add("changing.bin", randomBytes(rng, 70000));
    ASSERT_EQ(run({"-upload"}).status, 0);

    std::string hex = hexOf(old), name = blockFolder() + "/" + hex;
    std::vector<std::pair<std::string, std::string>> stored = peer->objectBytes(name);
    ASSERT_EQ(stored.size(), 1u);
    const std::string sound = stored[0].second;
    peer->setFaults(R"([{"op": "get", "match": ")" + hex + R"(", "action": "badhash", "count": 3}])");
    for (int backup = 0; backup < 6 && peer->count("get:badhash") < 3; backup++) run({"-upload"});
    ASSERT_EQ(peer->count("get:badhash"), 3u) << "no backup read the old version's object";
    peer->setFaults("[]");

    std::vector<std::pair<std::string, std::string>> now = peer->objectBytes(name);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now[0].first, name);
    EXPECT_TRUE(now[0].second == sound) << "the original stays under its name";
    EXPECT_EQ(now.size(), 1u) << "nothing kept aside on the word of one read";
    std::string logs = runLogs(folder);
    EXPECT_NE(logs.find("Warning : Block object [" + name + "] of vault Service read as damaged"), std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("Block object [" + name + "] of vault Service is damaged"), std::string::npos) << logs;
    std::string vaultDb;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("vault01", 0) == 0 && e.path().extension() == ".db")
            vaultDb = e.path().string();
    ASSERT_FALSE(vaultDb.empty());
    EXPECT_EQ(sql(vaultDb, "SELECT object FROM UnhealedDamage;"), hex) << "recorded, to be read again";

    // The next run reads it again, finds it sound and forgets the record.
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sql(vaultDb, "SELECT COUNT(*) FROM UnhealedDamage;"), "0");
    EXPECT_TRUE(peer->objectBytes(name)[0].second == sound);

    r = run({"-rold", dir.file("old"), data + "/", "2021-01-01+00:00:00", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testsupport::readFile(dir.file("old") + data + "/changing.bin") == old) << r.out;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The names of the installation's block objects on the service (kept
// copies among them), sorted.
std::vector<std::string> serviceObjects(winsvctest::WinsvcPeer& peer, const std::string& blockFolder) {
    std::vector<std::string> names;
    for (const auto& [object, size] : peer.objects(blockFolder + "/")) names.push_back(object.substr(object.rfind('/') + 1));
    std::sort(names.begin(), names.end());
    return names;
}

// The fault (as on a local folder and S3): retention deleted every object
// whose rows it dropped unread, so another key's objects put back under
// those names went with no word. On the service too each is read first:
// those the run's key check read are kept aside as damage, the others stay
// under their names, counted in one Warning; this installation's own aged
// objects go, and every file restores from the service.
TEST_F(WinsvcRun, RetentionDeletesNoObjectOfAnotherKeyPutUnderANameItsRowsNamed) {
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    ASSERT_EQ(run({"-settings", "versions", "1"}).status, 0);
    for (int n = 0; n < 40; n++) add("many/f" + std::to_string(n) + ".txt", "file " + std::to_string(n) + "\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::map<std::string, std::string> planted;  // name -> another key's object
    std::vector<std::string> own;                // this installation's objects that age away
    for (int n = 0; n < 40; n++) {
        std::string content = files["many/f" + std::to_string(n) + ".txt"];
        std::string name = hexOf(content);
        if (n % 5 != 2) {
            own.push_back(name);
            continue;
        }
        planted[name] = testsupport::objectOfAnotherKey(content);
        ASSERT_FALSE(planted[name].empty());
        peer->putObject(blockFolder() + "/" + name, planted[name]);
    }
    for (int n = 0; n < 40; n++) add("many/f" + std::to_string(n) + ".txt", "file " + std::to_string(n) + " now\n");
    run({"-upload"});

    // Every planted object still stands under its name or kept aside
    // beside it; those under their names are counted.
    std::multiset<std::string> kept;
    for (const auto& [object, bytes] : peer->objectBytes(blockFolder() + "/"))
        if (isKeptAsideName(object.substr(object.rfind('/') + 1))) kept.insert(bytes);
    size_t left = 0;
    for (const auto& [name, bytes] : planted) {
        std::vector<std::pair<std::string, std::string>> now = peer->objectBytes(blockFolder() + "/" + name);
        bool stays = !now.empty() && now[0].first == blockFolder() + "/" + name && now[0].second == bytes;
        left += stays;
        EXPECT_TRUE(stays || kept.count(bytes)) << name;
    }
    EXPECT_GT(left, 0u) << "the key check read every planted object: retention met none";
    std::string logs = runLogs(folder);
    EXPECT_EQ(occurrences(logs, "Warning : Retention left " + std::to_string(left) +
                                    " block objects in vault Service whose rows it dropped"),
              1u)
        << logs;
    std::vector<std::string> stored = serviceObjects(*peer, blockFolder());
    for (const std::string& name : own) EXPECT_FALSE(std::binary_search(stored.begin(), stored.end(), name)) << name;
    RunResult r = run({"-r", dir.file("out"), data + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(differences(dir.file("out")), std::vector<std::string>{});
}

// The fault: the service's client logged each refused delete as an Error
// of its own, so a retention whose deletes the service refused exited
// non-zero, "completed (with errors)", where over a local vault or S3 it
// exits 0. The refusal is the retention's to weigh: one Warning naming
// the service's answer, the objects stay, the backup completes, and the
// clean-up deletes them once the service takes deletes again.
TEST_F(WinsvcRun, ARetentionWhoseDeletionsTheServiceRefusesWarnsAndTheBackupCompletes) {
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    ASSERT_EQ(run({"-settings", "versions", "1"}).status, 0);
    add("notes/a.txt", "alpha\n");
    std::mt19937_64 rng(6);
    add("notes/b.bin", randomBytes(rng, 80000));
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> aged = {hexOf(files["notes/a.txt"]), hexOf(files["notes/b.bin"])};
    std::sort(aged.begin(), aged.end());
    add("notes/a.txt", "alpha, changed\n");
    add("notes/b.bin", randomBytes(rng, 80000));

    peer->setFaults(R"([{"op": "del", "action": "403", "count": 100000}])");
    RunResult r = run({"-upload"});
    peer->setFaults("[]");
    std::string logs = runLogs(folder);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(), "completed|0");
    EXPECT_EQ(logs.find("Error   :"), std::string::npos) << logs;
    EXPECT_EQ(occurrences(logs, "Warning : Retention could not delete "), 1u) << logs;
    size_t at = logs.find("Warning : Retention could not delete ");
    ASSERT_NE(at, std::string::npos) << logs;
    std::string warning = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(warning.find(" block objects from vault Service (the last answer: "), std::string::npos) << warning;
    EXPECT_NE(warning.find("HTTP status 403 [Error 403: Forbidden Deletion is not allowed on this account]"),
              std::string::npos)
        << warning;
    std::vector<std::string> second = serviceObjects(*peer, blockFolder());
    for (const std::string& name : aged)
        EXPECT_TRUE(std::binary_search(second.begin(), second.end(), name)) << name << ": the refusal left it";

    r = run({"-cleanupvaults"});
    EXPECT_NE(r.out.find("0 Storage vault cleanup complete.  Please see log for details.\n"), std::string::npos)
        << r.out;
    std::vector<std::string> third = serviceObjects(*peer, blockFolder());
    for (const std::string& name : aged)
        EXPECT_FALSE(std::binary_search(third.begin(), third.end(), name)) << name << ": the clean-up left it";
    r = run({"-r", dir.file("out"), data + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(differences(dir.file("out")), std::vector<std::string>{});
}

// The fault (as on a local folder and S3): an older copy of the
// installation's databases put back names nothing of the newer history,
// and the clean-up deleted every object of it. On the service too an
// object no database names goes only where this installation recorded
// dropping it: the newer history stays, counted in one Warning, and with
// the newer databases back every version of both runs restores.
TEST_F(WinsvcRun, AnOlderCopyOfTheDatabasesPutBackDeletesNothingOfTheNewerHistory) {
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    std::mt19937_64 rng(51);
    add("big.bin", randomBytes(rng, 3 * MIB + 4321));
    add("notes/a.txt", "alpha\n");
    add("notes/b.bin", randomBytes(rng, 90000));
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> first = serviceObjects(*peer, blockFolder());
    std::vector<std::string> versions;
    for (const auto& [name, content] : files) versions.push_back(content);
    testsupport::copyInstallationFiles(folder, dir.file("older"));

    add("notes/a.txt", "alpha, changed\n");
    for (const char* name : {"new/one.txt", "new/two.txt", "new/three.txt"})
        add(name, std::string("only the newer history has ") + name + "\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> second = serviceObjects(*peer, blockFolder());
    std::vector<std::string> added;
    std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 4u);
    for (const char* name : {"notes/a.txt", "new/one.txt", "new/two.txt", "new/three.txt"}) versions.push_back(files[name]);
    testsupport::copyInstallationFiles(folder, dir.file("newer"));

    testsupport::putInstallationFilesBack(dir.file("older"), folder);
    RunResult r = run({"-cleanupvaults"});
    EXPECT_EQ(serviceObjects(*peer, blockFolder()), second) << r.out;
    std::string logs = runLogs(folder);
    EXPECT_EQ(occurrences(logs, "Warning : 4 block objects of this encryption key that no database of this "
                                "installation names were left in vault Service: this installation never recorded "
                                "dropping them"),
              1u)
        << logs;

    testsupport::putInstallationFilesBack(dir.file("newer"), folder);
    r = run({"-rall", dir.file("versions"), data + "/", "1", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("versions")))
        if (e.is_regular_file()) got.push_back(testsupport::readFile(e.path().string()));
    std::sort(got.begin(), got.end());
    std::sort(versions.begin(), versions.end());
    EXPECT_TRUE(got == versions) << got.size() << " restored, " << versions.size() << " expected";
}

// The fault (as on a local folder and S3): another key taking its turn in
// the vault kept this key's object of an older version's block aside
// beside its name and stored its own there; -sync's key check kept that
// object aside and dropped the block's row, although this key's kept copy
// still held the block, so the older version did not restore. On the
// service too the row stays, and every version restores.
TEST_F(WinsvcRun, SyncKeepsTheRowOfABlockThisKeysKeptCopyHolds) {
    ASSERT_EQ(run({"-settings", "dolocal", "0"}).status, 0);
    std::mt19937_64 rng(57);
    add("notes/b.bin", randomBytes(rng, 90000));
    add("notes/c.txt", "gamma\n");
    add("notes/a.txt", "alpha\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> versions;
    for (const auto& [name, content] : files) versions.push_back(content);
    add("notes/a.txt", "alpha, changed\n");
    versions.push_back(files["notes/a.txt"]);
    ASSERT_EQ(run({"-upload"}).status, 0);

    std::string name = blockFolder() + "/" + hexOf("alpha\n");
    std::string kept = name + ".kept-20200101-000000-0123456789abcdef";
    std::vector<std::pair<std::string, std::string>> stored = peer->objectBytes(name);
    ASSERT_EQ(stored.size(), 1u);
    std::string own = stored[0].second, theirs = testsupport::objectOfAnotherKey("alpha\n");
    ASSERT_FALSE(theirs.empty());
    peer->putObject(kept, own);
    peer->putObject(name, theirs);
    std::string vaultDb;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("vault01", 0) == 0 && e.path().extension() == ".db")
            vaultDb = e.path().string();
    ASSERT_FALSE(vaultDb.empty());
    uint8_t digest[32];
    sha256Buffer("alpha\n", 6, digest);
    std::string rows = "SELECT count(*) FROM Blocks WHERE blockID = " + std::to_string(digestToId(digest)) + ";";
    ASSERT_EQ(sql(vaultDb, rows), "1");

    RunResult r = run({"-sync"});
    std::string logs = runLogs(folder);
    EXPECT_NE(logs.find("Its block stays stored: this key's copy kept aside beside the name as [" + kept + "]"),
              std::string::npos)
        << r.out << logs;
    EXPECT_EQ(sql(vaultDb, rows), "1");
    std::multiset<std::string> keptCopies;
    for (const auto& [object, bytes] : peer->objectBytes(name + ".kept-")) keptCopies.insert(bytes);
    EXPECT_EQ(keptCopies, (std::multiset<std::string>{own, theirs})) << "both keys' objects stay";

    r = run({"-rall", dir.file("versions"), data + "/", "1", "0"});
    EXPECT_EQ(r.status, 0) << r.out << runLogs(folder);
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("versions")))
        if (e.is_regular_file()) got.push_back(testsupport::readFile(e.path().string()));
    std::sort(got.begin(), got.end());
    std::sort(versions.begin(), versions.end());
    EXPECT_TRUE(got == versions) << got.size() << " restored, " << versions.size() << " expected\n" << r.out;
}

// The fault: a service that answered every read of a block object with a
// server error, or cut every body short, cost each backup about four
// minutes in its key check (the download's 120 attempts two seconds
// apart), where S3 stops at its first retry; one that held every read open
// cost it the download's time-out, hours, on each try. The check's read
// tries the service twice, each try within the check's own time
// (shortened here; the peer holds each read ten minutes), its reading of
// the vault ends there, and the Warning says the key could not be checked
// against it.
TEST_F(WinsvcRun, AServiceThatFailsEveryReadCostsTheKeyCheckOneRetry) {
    add("a.txt", "alpha\n");
    add("b.bin", std::string(30000, 'b'));
    ASSERT_EQ(run({"-upload"}).status, 0);
    struct Case {
        const char* action;
        const char* rule;  // more of the fault rule
        const char* cause;  // in the Warning
    };
    const Case cases[] = {
        {"503", "", "HTTP status 503"},
        {"short", "", "libcurl error 18"},
        {"stall", R"(, "seconds": 600)", "libcurl error 28"},
    };
    for (const Case& c : cases) {
        const char* action = c.action;
        SCOPED_TRACE(action);
        std::string got = std::string("get:") + action;
        const std::string warning =
            "Warning : The encryption key could not be checked against the vaults' contents of vault Service: "
            "block object [";
        // The Warning lines of every run's log (each dated, so each once).
        auto warnings = [&] {
            std::set<std::string> lines;
            std::string logs = runLogs(folder);
            for (size_t at = logs.find(warning); at != std::string::npos; at = logs.find(warning, at + 1))
                lines.insert(logs.substr(at, logs.find('\n', at) - at));
            return lines;
        };
        size_t before = peer->count(got);
        std::set<std::string> earlier = warnings();
        peer->setFaults(std::string(R"([{"op": "get", "match": "/vault/", "action": ")") + action +
                        R"(", "count": 1000)" + c.rule + "}]");
        RunResult r = testsupport::runProgram({engine, "-upload"},
                                              {"KRELS3_TEST_WAITS=s3retry=100,keycheckread=300"});
        peer->setFaults("[]");
        EXPECT_EQ(peer->count(got) - before, 2u) << "one read, tried twice";
        std::vector<std::string> added;
        for (const std::string& line : warnings())
            if (!earlier.count(line)) added.push_back(line);
        ASSERT_EQ(added.size(), 1u) << runLogs(folder);
        EXPECT_NE(added[0].find(c.cause), std::string::npos) << added[0];
        EXPECT_EQ(lastSession().rfind("completed", 0), 0u) << lastSession() << r.out;
    }
}

TEST_F(WinsvcRun, RegisterMakesTheAccountKnownToTheServiceAndTheProvider) {
    RunResult r = run({"-register", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 New account registered."), std::string::npos) << r.out;
    // The enciphered request at the slot's server, then the form at the
    // provider's.
    std::vector<winsvctest::WinsvcPeer::Registration> regs = peer->registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].kind, "enc");
    EXPECT_EQ(regs[0].account, ACCOUNT);
    EXPECT_EQ(regs[1].kind, "form");

    r = run({"-register", "1"});
    EXPECT_NE(r.out.find("0 Registration was successful."), std::string::npos) << r.out;
    EXPECT_EQ(peer->registrations().size(), 3u);
    EXPECT_EQ(filesHolding(PASSWORD), std::vector<std::string>{});
}

}  // namespace
