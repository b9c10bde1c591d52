// History survives what goes wrong around it, through the real krels3
// binary with a local vault and a bucket of the S3 test peer: a lost
// catalogue costs no old version (and the archived one brings them back), a
// file whose modification time went back keeps its current bytes under
// `versions = 1`, a block the local vault lost or damaged is restored from
// the bucket, and a key chain another installation archived under a
// computer's name gives a take-over of that computer only its identity and
// key, as one put into a vault's upgrade folder gives the installation only
// new passwords for its own vaults. Beside them, a take-over of a computer
// whose vault is the provider's storage service registers it again, against
// the storage-service test peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/settings_load.h"
#include "foundation/sha256.h"
#include "report/portal_test_util.h"
#include "support/keychain_files.h"
#include "support/s3_installation.h"
#include "support/test_support.h"
#include "support/winsvc_peer.h"

using s3install::DataSet;
using s3install::Installation;
using s3install::makeS3Installation;
using s3install::randomBytes;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The default master key of an installation named krels3.
constexpr const char* MASTER_KEY = "krels3#";

std::vector<std::string> blockNamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string blockName(const std::string& plain) {
    uint8_t digest[32];
    sha256Buffer(plain.data(), plain.size(), digest);
    return digestToHex(digest);
}

// A content's size and digest: a difference stays short.
std::string fingerprint(const std::string& content) {
    return std::to_string(content.size()) + ":" + blockName(content).substr(0, 16);
}

// The fingerprint of every regular file below a folder, sorted.
std::vector<std::string> contentsBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) found.push_back(fingerprint(readFile(e.path().string())));
    std::sort(found.begin(), found.end());
    return found;
}

class HistorySafetyRun : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
    }

    // An installation with a local vault and the bucket, its own account,
    // in a folder of its own, backing up `data`.
    Installation install(const std::string& folder, const std::string& account, const DataSet& data,
                         const std::string& settings = "") {
        Installation inst = makeS3Installation(folder, *peer, account, peer->host(), peer->secretKey(), true, settings);
        writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
        return inst;
    }

    std::string vaultFolder(const Installation& inst, const char* kind) {
        return inst.folder + "/vault/krels3/" + inst.account + "/" + kind + "/" + s3install::DOMAIN + "/" +
               s3install::COMPUTER;
    }

    std::vector<std::string> bucketBlocks(const Installation& inst) {
        std::vector<std::string> names;
        for (const std::string& key : peer->listKeys(s3install::BUCKET, inst.blockPrefix()))
            if (key.find('/', inst.blockPrefix().size()) == std::string::npos)
                names.push_back(key.substr(inst.blockPrefix().size()));
        std::sort(names.begin(), names.end());
        return names;
    }

    void setting(const Installation& inst, const std::string& key, const std::string& value) {
        ASSERT_EQ(inst.run({"-settings", key, value}).status, 0);
    }

    // Runs a restore with only the one vault on (the other switched off
    // for it); the restore's own words follow the target folder.
    RunResult restoreFrom(const Installation& inst, bool fromLocal, const std::vector<std::string>& words) {
        setting(inst, fromLocal ? "doremote" : "dolocal", "0");
        RunResult r = inst.run(words);
        setting(inst, fromLocal ? "doremote" : "dolocal", "1");
        return r;
    }

    // One case of the lost catalogue below: fs.db deleted, emptied or
    // overwritten (rebuilt by the first run after it), then two backups.
    void loseTheCatalogue(const std::string& loss) {
        SCOPED_TRACE(loss);
        std::string root = dir.file(loss);
        DataSet data{root + "/data", {}};
        std::mt19937_64 rng(31);
        data.add("a.txt", "the first a\n");
        data.add("sub/b.bin", randomBytes(rng, 150000));
        Installation inst = install(root + "/install", "acct-lost-" + loss, data);
        ASSERT_FALSE(inst.engine.empty());
        RunResult r = inst.run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> versions;
        for (const auto& [name, content] : data.files) versions.push_back(fingerprint(content));
        data.add("a.txt", "the second a\n");
        data.add("sub/b.bin", randomBytes(rng, 150000));
        r = inst.run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& [name, content] : data.files) versions.push_back(fingerprint(content));
        std::sort(versions.begin(), versions.end());
        std::vector<std::string> localBefore = blockNamesIn(vaultFolder(inst, "vault"));
        std::vector<std::string> bucketBefore = bucketBlocks(inst);
        ASSERT_GE(localBefore.size(), 4u);

        // The archive the last backup before the loss left, as if it had
        // run on another day.
        std::string meta = vaultFolder(inst, "meta");
        std::string today;
        for (const auto& e : fs::directory_iterator(meta))
            if (e.is_directory()) today = e.path().filename().string();
        ASSERT_EQ(today.size(), 2u);
        std::string earlier = today == "01" ? "02" : "01";
        fs::rename(meta + "/" + today, meta + "/" + earlier);

        std::string catalogue = inst.folder + "/fs.db";
        if (loss == "deleted")
            fs::remove(catalogue);
        else if (loss == "emptied")
            writeFile(catalogue, "");
        else
            writeFile(catalogue, randomBytes(rng, 65536));
        inst.run({"-upload"});
        r = inst.run({"-upload"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        std::vector<std::string> localAfter = blockNamesIn(vaultFolder(inst, "vault"));
        std::vector<std::string> bucketAfter = bucketBlocks(inst);
        EXPECT_TRUE(std::includes(localAfter.begin(), localAfter.end(), localBefore.begin(), localBefore.end()));
        EXPECT_TRUE(std::includes(bucketAfter.begin(), bucketAfter.end(), bucketBefore.begin(), bucketBefore.end()));

        // The way back.
        std::string archived = meta + "/" + earlier + "/fs.rdb";
        ASSERT_TRUE(fs::exists(archived));
        r = inst.run({"-dkey", archived, catalogue + ".archived", "-"}, std::string(MASTER_KEY) + "\n");
        ASSERT_NE(r.out.find("decrypted ekey successfully"), std::string::npos) << r.out;
        fs::rename(catalogue + ".archived", catalogue);
        for (bool fromLocal : {true, false}) {
            SCOPED_TRACE(fromLocal ? "from the local vault" : "from the bucket");
            std::string into = root + (fromLocal ? "/local" : "/bucket");
            r = restoreFrom(inst, fromLocal, {"-rall", into, data.root + "/", "1", "0"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(contentsBelow(into), versions);
        }
    }

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3histsafe"};
};

// A lost catalogue: every block of the old versions stays in both vaults.
// The archived catalogue from before the loss (a day folder of the meta
// folder; the runs after the loss write today's folder again) is brought
// back with -dkey as the README says, and every version of every file
// restores from each vault alone. The three cases are installations of
// their own and run side by side.
TEST_F(HistorySafetyRun, ALostCatalogueCostsNoOldVersionAndTheArchivedOneBringsThemBack) {
    std::vector<std::thread> cases;
    for (const char* loss : {"deleted", "emptied", "garbage"})
        cases.emplace_back([this, loss] { loseTheCatalogue(loss); });
    for (std::thread& t : cases) t.join();
}

// versions = 1 keeps the version backed up last: a file put back with an
// older modification time (cp -p of an old copy) restores as it is now.
TEST_F(HistorySafetyRun, AFileWhoseModificationTimeWentBackRestoresItsCurrentBytes) {
    DataSet data{dir.file("data"), {}};
    data.add("doc.txt", "the edited text\n");
    Installation inst = install(dir.file("install"), "acct-mtime-back", data, "versions = 1\n");
    ASSERT_FALSE(inst.engine.empty());
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto edited = fs::last_write_time(data.root + "/doc.txt");
    data.add("doc.txt", "the older text\n");
    fs::last_write_time(data.root + "/doc.txt", edited - std::chrono::hours(24 * 10));
    r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (bool fromLocal : {true, false}) {
        SCOPED_TRACE(fromLocal ? "from the local vault" : "from the bucket");
        std::string into = dir.file(fromLocal ? "local" : "bucket");
        r = restoreFrom(inst, fromLocal, {"-r", into, data.root + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(data.differences(into), std::vector<std::string>{});
    }
}

// With both vaults in step, an object deleted and one damaged in the local
// vault, and one deleted from the bucket: a restore from both vaults gives
// every file back, each failed block read from the other vault.
TEST_F(HistorySafetyRun, ABlockOneVaultLostOrDamagedIsRestoredFromTheOther) {
    DataSet data{dir.file("data"), {}};
    std::mt19937_64 rng(32);
    data.add("deleted.bin", randomBytes(rng, 30000));
    data.add("flipped.bin", randomBytes(rng, 30000));
    data.add("notinbucket.bin", randomBytes(rng, 30000));
    data.add("whole.txt", "nothing happens to this one\n");
    Installation inst = install(dir.file("install"), "acct-next-vault", data);
    ASSERT_FALSE(inst.engine.empty());
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string local = vaultFolder(inst, "vault");
    ASSERT_TRUE(fs::remove(local + "/" + blockName(data.files["deleted.bin"])));
    std::string flipped = local + "/" + blockName(data.files["flipped.bin"]);
    std::string object = readFile(flipped);
    ASSERT_GT(object.size(), 100u);
    object[object.size() / 2] ^= 0x20;
    writeFile(flipped, object);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + blockName(data.files["notinbucket.bin"])));

    r = inst.run({"-r", dir.file("out"), data.root + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(data.differences(dir.file("out")), std::vector<std::string>{});
    EXPECT_NE(inst.logs().find("; trying vault "), std::string::npos);
}

// The fault: a take-over installed the fetched key chain whole, and with the
// default key material anyone of the account can archive one under any
// computer's name. Here a second installation of the account (the holder)
// archives its own under the name of a computer that backs up into the
// bucket, with that computer's key (which it could read from the
// computer's own archive), its own portal and its own S3 store (the
// peer's recording proxy). A new installation with a store, a portal and a
// GUI lock of its own takes the computer over: it keeps all three byte for
// byte, lists what the archive offered with the commands that would add
// it, and its next backup sends nothing to the holder's store or portal.
TEST_F(HistorySafetyRun, AForgedKeyChainGivesATakeOverOnlyItsIdentityAndKey) {
    const std::string account = "acct-forged-chain", key = "TakenKey77\n";
    testsupport::EnvironmentScope onPath("PATH", (dir.file("bin") + ":" + getenv("PATH")).c_str());
    std::filesystem::create_directories(dir.file("bin"));
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
    ASSERT_EQ(chmod(dir.file("bin/xdg-open").c_str(), 0755), 0);
    std::mt19937_64 rng(33);
    DataSet taken{dir.file("taken-data"), {}};
    taken.add("a.txt", "the computer's file\n");
    taken.add("b.bin", randomBytes(rng, 40000));
    Installation computer = install(dir.file("taken"), account, taken);
    ASSERT_FALSE(computer.engine.empty());
    ASSERT_EQ(computer.run({"-pwe", "-"}, key).status, 0);
    RunResult r = computer.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::filesystem::create_directories(dir.file("holder-portal"));
    std::filesystem::create_directories(dir.file("own-portal"));
    portaltest::PortalPeer holderPortal(dir.file("holder-portal")), ownPortal(dir.file("own-portal"));
    ASSERT_NE(holderPortal.port(), 0);
    ASSERT_NE(ownPortal.port(), 0);
    Installation holder =
        makeS3Installation(dir.file("holder"), *peer, account, peer->proxyHost(), peer->secretKey(), false);
    ASSERT_FALSE(holder.engine.empty());
    ASSERT_EQ(holder.run({"-pwe", "-"}, key).status, 0);
    ASSERT_EQ(holder.run({"-pwp", "0", "1", "127.0.0.1", std::to_string(holderPortal.port()), "0", "0"}).status, 0);
    // With a selection file the archive goes under the computer's own
    // names, where a take-over fetches it.
    writeFile(holder.folder + "/krels3.sel", "[Everyday]\n+  " + dir.file("holder-data") + "  /s\n");
    r = holder.run({"-storage"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    DataSet own{dir.file("own-data"), {}};
    own.add("mine.txt", "the taker's file\n");
    Installation taker = install(dir.file("taker"), account, own);
    ASSERT_FALSE(taker.engine.empty());
    ASSERT_EQ(taker.run({"-ident", account, "newpc", s3install::DOMAIN}).status, 0);
    ASSERT_EQ(taker.run({"-pwp", "0", "1", "127.0.0.1", std::to_string(ownPortal.port()), "0", "0"}).status, 0);
    testsupport::withKeyChain(taker.folder, true, [](EngineContext* keys) { keys->lockGUI = 1; });
    std::string keyChain = readFile(taker.folder + "/krels3.key");
    size_t holderPosts = holderPortal.requests().size();
    peer->setFaults("[]");  // and the proxy's log starts empty

    r = taker.run({"-impersonate", s3install::DOMAIN, s3install::COMPUTER});
    ASSERT_EQ(r.out.find("0 History retrieved.\n"), 0u) << r.out << r.err;
    // Its identity and key (the fields from byte 4 to the end of the key)
    // are the computer's; everything after them is the taker's own.
    std::string installed = readFile(taker.folder + "/krels3.key");
    const size_t keyEnd = 4 + 5 * sizeof(ProtectedField);
    ASSERT_EQ(installed.size(), keyChain.size());
    EXPECT_TRUE(installed.compare(keyEnd, std::string::npos, keyChain, keyEnd) == 0) << "slots, portals and lock";
    EXPECT_FALSE(installed.compare(0, keyEnd, keyChain, 0, keyEnd) == 0);
    std::string engine = taker.folder + "/krels3";
    const std::string offeredSlot = "also names vault slot 1, [Cloud] (s3 at [" + peer->proxyHost() +
                                    "]), which this installation does not have: it was not taken. To add it, with "
                                    "its account and password on standard input: " + engine + " -pwr s3 2 Cloud " +
                                    peer->proxyHost() + " - - '' 1 0 0";
    const std::string offeredPortal = "also names portal 0 (http at [127.0.0.1] port " +
                                      std::to_string(holderPortal.port()) + "), which this installation does not "
                                      "have: it was not taken. To add it: " + engine + " -pwp 1 1 127.0.0.1 " +
                                      std::to_string(holderPortal.port()) + " 0 0";
    std::string log = readFile(taker.folder + "/impersonate_log.html");
    for (const std::string& offered : {offeredSlot, offeredPortal}) {
        EXPECT_NE(r.out.find(offered), std::string::npos) << r.out;
        EXPECT_NE(log.find(offered), std::string::npos) << offered;
    }
    EXPECT_EQ(r.out.find(peer->accessKey()), std::string::npos) << "no login is listed";

    r = taker.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(peer->proxyLog(), std::vector<std::string>{}) << "nothing reached the holder's store";
    EXPECT_EQ(holderPortal.requests().size(), holderPosts) << "nor the holder's portal";
    EXPECT_FALSE(ownPortal.requests().empty()) << "the taker's own portal has the backup's posts";
}

// The provider hands a computer new credentials by a key chain in a vault's
// upgrade folder, and whoever can write the vault can put one there. Here a
// second installation of the account with this computer's identity (the
// holder) writes one with its own S3 store (the peer's recording proxy),
// its own portal, and the installation's own store with the secret that
// store has now, which the installation lacks (it holds an old one). The
// installation takes that secret alone: its slots, portals and lock stay
// byte for byte but that password, the holder's store and portal are
// listed with the commands that add them, and the next backup goes to the
// installation's own store and portal, nothing to the holder's.
TEST_F(HistorySafetyRun, AKeyChainFromTheUpgradeFolderRotatesOnlyPasswordsOfTheInstallationsOwnVaults) {
    const std::string account = "acct-upgrade-chain";
    testsupport::EnvironmentScope onPath("PATH", (dir.file("bin") + ":" + getenv("PATH")).c_str());
    std::filesystem::create_directories(dir.file("bin"));
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
    ASSERT_EQ(chmod(dir.file("bin/xdg-open").c_str(), 0755), 0);
    std::filesystem::create_directories(dir.file("holder-portal"));
    std::filesystem::create_directories(dir.file("own-portal"));
    portaltest::PortalPeer holderPortal(dir.file("holder-portal")), ownPortal(dir.file("own-portal"));
    ASSERT_NE(holderPortal.port(), 0);
    ASSERT_NE(ownPortal.port(), 0);

    DataSet data{dir.file("data"), {}};
    data.add("mine.txt", "the installation's file\n");
    Installation inst = makeS3Installation(dir.file("inst"), *peer, account, peer->host(), "an-old-secret", true);
    ASSERT_FALSE(inst.engine.empty());
    writeFile(inst.folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
    ASSERT_EQ(inst.run({"-pwp", "0", "1", "127.0.0.1", std::to_string(ownPortal.port()), "0", "0"}).status, 0);
    testsupport::withKeyChain(inst.folder, true, [](EngineContext* keys) { keys->lockGUI = 1; });

    Installation holder =
        makeS3Installation(dir.file("holder"), *peer, account, peer->proxyHost(), peer->secretKey(), false);
    ASSERT_FALSE(holder.engine.empty());
    RunResult r = holder.run({"-pwr", "s3", "2", s3install::SLOT_LABEL, peer->host(), peer->accessKey(), "-", "", "1",
                              "0", "0"},
                             peer->secretKey() + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(holder.run({"-pwp", "0", "1", "127.0.0.1", std::to_string(holderPortal.port()), "0", "0"}).status, 0);
    std::string drop = vaultFolder(inst, "upgrade");
    std::filesystem::create_directories(drop);
    std::filesystem::copy_file(holder.folder + "/krels3.key", drop + "/krels3.key");
    const std::string keyChain = readFile(inst.folder + "/krels3.key");
    size_t holderPosts = holderPortal.requests().size();
    peer->setFaults("[]");  // and the proxy's log starts empty

    inst.run({"-connect"});
    EXPECT_FALSE(std::filesystem::exists(drop + "/krels3.key"));
    // Slot 1's password field: the slot records start at byte 9,318; in
    // one, the password follows method, ports, flags, label and account.
    const size_t password = 9318 + 10 + 2 * 513 + sizeof(ProtectedField);
    std::string installed = readFile(inst.folder + "/krels3.key");
    ASSERT_EQ(installed.size(), keyChain.size());
    EXPECT_TRUE(installed.compare(0, password, keyChain, 0, password) == 0) << "identity, keys, portals, slot 1";
    const size_t after = password + sizeof(ProtectedField);
    EXPECT_TRUE(installed.compare(after, std::string::npos, keyChain, after) == 0) << "the other slots and the lock";
    std::string secret;
    testsupport::withKeyChain(inst.folder, false,
                              [&](EngineContext* keys) { secret = DecryptProtectedField(keys, &keys->rpass[1]); });
    EXPECT_EQ(secret, peer->secretKey());
    const std::string engine = inst.folder + "/krels3", from = "The key chain krels3.key from a vault ";
    const std::string offeredSlot = from + "also names vault slot 1, [Cloud] (s3 at [" + peer->proxyHost() +
                                    "]), which this installation does not have: it was not taken. To add it, with "
                                    "its account and password on standard input: " + engine + " -pwr s3 2 Cloud " +
                                    peer->proxyHost() + " - - '' 1 0 0";
    const std::string offeredPortal = from + "also names portal 0 (http at [127.0.0.1] port " +
                                      std::to_string(holderPortal.port()) + "), which this installation does not "
                                      "have: it was not taken. To add it: " + engine + " -pwp 1 1 127.0.0.1 " +
                                      std::to_string(holderPortal.port()) + " 0 0";
    std::string log = inst.logs();
    for (const std::string& offered : {offeredSlot, offeredPortal}) EXPECT_NE(log.find(offered), std::string::npos) << offered;
    EXPECT_EQ(log.find(peer->secretKey()), std::string::npos) << "no password is logged";

    r = inst.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(peer->listKeys(s3install::BUCKET, inst.blockPrefix()).empty()) << "the backup reached its own store";
    EXPECT_EQ(peer->proxyLog(), std::vector<std::string>{}) << "nothing reached the holder's store";
    EXPECT_EQ(holderPortal.requests().size(), holderPosts) << "nor the holder's portal";
    EXPECT_FALSE(ownPortal.requests().empty()) << "the installation's own portal has the backup's posts";
}

// ---- A take-over re-registers ------------------------------------------------------

constexpr const char* ACCOUNT = "acct-takeover";
constexpr const char* PASSWORD = "takeover-secret-7713";

class TakeOverRun : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<winsvctest::WinsvcPeer>();
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        std::string user = std::string(ACCOUNT) + "\\" + s3install::DOMAIN + "\\" + s3install::COMPUTER;
        peer->addAccount(user, PASSWORD);
        folder = dir.file("install");
        fs::create_directories(folder);
        std::string port = std::to_string(peer->port());
        engine = testsupport::makeInstallation(folder, "registrationhost = 127.0.0.1:" + port + "\n");
        ASSERT_EQ(run({"-ident", ACCOUNT, s3install::COMPUTER, s3install::DOMAIN}).status, 0);
        EngineContext names;
        names.brand = "krels3";
        names.path = folder;
        installCABundle(&names);
        std::string crt = folder + "/krels3.crt";
        writeFile(crt, readFile(crt) + readFile(peer->caFile()));
        RunResult r = run({"-pwr", "win", "1", "Service", "127.0.0.1", ACCOUNT, "-", "127.0.0.1", "1", port, port},
                          std::string(PASSWORD) + "\n");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        fs::create_directories(dir.file("data"));
        writeFile(dir.file("data/a.txt"), "alpha\n");
        writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + dir.file("data") + "  /s\n");
    }

    RunResult run(const std::vector<std::string>& words, const std::string& input = "") {
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return testsupport::runProgram(argv, {}, input);
    }

    std::unique_ptr<winsvctest::WinsvcPeer> peer;
    TempDir dir{"krels3takeover"};
    std::string folder, engine;
};

// The computer's history comes from the storage service, and the service's
// provider learns that this installation is the computer now; a server that
// refuses the registration fails the take-over with its line.
TEST_F(TakeOverRun, ATakeOverRegistersTheComputerAgainOrFails) {
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t before = peer->registrations().size();

    r = run({"-impersonate", s3install::DOMAIN, s3install::COMPUTER});
    EXPECT_NE(r.out.find("0 History retrieved."), std::string::npos) << r.out << r.err;
    std::vector<winsvctest::WinsvcPeer::Registration> regs = peer->registrations();
    ASSERT_EQ(regs.size(), before + 1) << r.out;
    EXPECT_EQ(regs.back().kind, "form");
    EXPECT_EQ(regs.back().account, ACCOUNT);

    peer->setFaults(R"([{"op": "reg", "action": "body", "body": "-ERR [!Account suspended]"}])");
    r = run({"-impersonate", s3install::DOMAIN, s3install::COMPUTER});
    EXPECT_EQ(r.out.find("0 History retrieved."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("9 Please contact technical support for assistance as we couldn't re-register computer to "
                         "this machine with backup server."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error(9) encountered in impersonating"), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0) << r.out;
}

}  // namespace
