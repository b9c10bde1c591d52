// Another key's block object under the name of a block this installation
// writes next is never written over, whatever the path of the write and
// whatever the store: the synchronisation copy from the local vault into a
// bucket, the backup's send into the provider's storage service (which
// cannot refuse a name), and a bucket whose store does not honour the
// condition a send puts on the name where the blocks go. Each such test
// plants the object, runs the built engine, and finds the object's bytes
// under its name or kept aside. The run's test of that condition is made
// once, in the block folder, and a test that fails costs neither an Error
// per block nor a block left unstored.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/keepaside.h"
#include "foundation/settings_load.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "support/s3_installation.h"
#include "support/test_support.h"
#include "support/winsvc_peer.h"

using s3install::DataSet;
using s3install::Installation;
using s3install::makeS3Installation;
using testsupport::RunResult;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

std::string hexOf(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return digestToHex(digest);
}

// The local vault's object of the block named `hex` below the installation.
std::string localObjectBytes(const std::string& installation, const std::string& hex) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(installation + "/vault", ec))
        if (e.path().filename() == hex) return testsupport::readFile(e.path().string());
    ADD_FAILURE() << "no local object " << hex;
    return std::string();
}

// A block object of another key: an installation of its own (local vault
// only, its own encryption key) backs up one file, whose object is taken
// from its local vault.
std::string anotherKeysObject(const TempDir& dir, const std::string& content) {
    std::string folder = dir.file("other-installation");
    std::string files = dir.file("other-files");
    fs::create_directories(folder);
    fs::create_directories(files);
    testsupport::writeFile(files + "/later.txt", content);
    Installation other{folder, testsupport::makeInstallation(folder, "dolocal = 1\n"), "acct-other"};
    auto run = [&](const std::vector<std::string>& words, const std::string& input = "") { return other.run(words, input); };
    EXPECT_EQ(run({"-ident", "acct-other", "otherpc", "workgroup"}).status, 0);
    testsupport::writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + files + "  /s\n");
    EXPECT_EQ(run({"-pwe", "-"}, "AnotherKey9\n").status, 0);
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return localObjectBytes(folder, hexOf(content));
}

// The bytes of the object under its name, followed by those of every copy
// kept aside beside it: where another key's object may stand after a run.
std::vector<std::string> underNameOrKeptAside(const std::vector<std::pair<std::string, std::string>>& objects,
                                              const std::string& name) {
    std::vector<std::string> found;
    for (const auto& [key, bytes] : objects) {
        std::string leaf = key.substr(key.rfind('/') + 1);
        if (key == name || (key.rfind(name + ".kept-", 0) == 0 && isKeptAsideName(leaf))) found.push_back(bytes);
    }
    return found;
}

bool holds(const std::vector<std::string>& found, const std::string& bytes) {
    for (const std::string& f : found)
        if (f == bytes) return true;
    return false;
}

// ---- Buckets ------------------------------------------------------------------

class BlockWriteOverS3 : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
        data.root = dir.file("data");
    }
    void TearDown() override {
        if (peer && peer->ok()) peer->setFaults("[]");
    }

    // `which` tells apart the installations of one test (their folders,
    // accounts and data).
    Installation install(bool local, bool proxied, const std::string& which = "") {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        data.root = dir.file("data" + which);
        data.files.clear();
        Installation inst = makeS3Installation(dir.file("install" + which), *peer, "acct-bw-" + name + which,
                                               proxied ? peer->proxyHost() : peer->host(), peer->secretKey(), local);
        testsupport::writeFile(inst.folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
        return inst;
    }

    std::vector<std::pair<std::string, std::string>> bucketObjects(const Installation& inst) {
        std::vector<std::pair<std::string, std::string>> objects;
        for (const std::string& key : peer->listKeys(s3install::BUCKET, inst.blockPrefix()))
            objects.emplace_back(key, peer->objectBytes(s3install::BUCKET, key));
        return objects;
    }

    // A first backup, then another key's object planted under the name of
    // the block of `later`, which the next backup stores: its key.
    std::string plantBeforeTheNextBlock(const Installation& inst, const std::string& later, std::string* theirs) {
        data.add("a.txt", "alpha, stored first\n");
        data.add("b.txt", "bravo, stored first\n");
        EXPECT_EQ(inst.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
        RunResult r = inst.run({"-upload"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << inst.logs();
        fs::remove_all(dir.file("other-installation"));
        fs::remove_all(dir.file("other-files"));
        *theirs = anotherKeysObject(dir, later);
        std::string key = inst.blockPrefix() + hexOf(later);
        EXPECT_TRUE(peer->putObject(s3install::BUCKET, key, *theirs));
        data.add("later.txt", later);
        return key;
    }

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3blockwrite"};
    DataSet data;
};

// The fault: with a local vault and a bucket, new blocks reach the bucket
// through the synchronisation copy, which sent a plain PUT over another
// key's object under the block's name (exit 0, no word). Now the copy
// judges what stands there as the backup's send does.
TEST_F(BlockWriteOverS3, TheSynchronisationCopyNeverWritesOverAnotherKeysObject) {
    Installation inst = install(true, false);
    ASSERT_FALSE(inst.engine.empty());
    std::string theirs;
    std::string key = plantBeforeTheNextBlock(inst, "backed up later, copied into the bucket by the sync\n", &theirs);
    ASSERT_FALSE(theirs.empty());

    inst.run({"-upload"});
    EXPECT_TRUE(holds(underNameOrKeptAside(bucketObjects(inst), key), theirs))
        << "another key's object was written over\n" << inst.logs();
}

// The lines of the run logs at the level ("Warning : ", "Error   : ").
std::vector<std::string> linesAt(const std::string& logs, const char* level) {
    std::vector<std::string> found;
    std::istringstream in(logs);
    for (std::string line; std::getline(in, line);)
        if (line.find(level) != std::string::npos) found.push_back(line);
    return found;
}

// The fault: a store that ignores If-None-Match (npm s3rver answers 200
// and writes over the name) took the backup's sends over another key's
// object; so did a gateway that honours it outside the block folder only
// (the run tested it on an object of the logs folder), and a store that
// answers 501 to it once that answer was no longer noted. Now the run
// tests the store once, in the block folder, names it in a Warning with
// its answer, and looks at each block's name before it sends.
TEST_F(BlockWriteOverS3, AStoreThatDoesNotHonourTheConditionWhereTheBlocksGoIsNamedAndLookedAtFirst) {
    const std::string secret = peer->secretKey();
    const struct {
        const char* what;
        std::string rules;
        std::string finding;
    } cases[] = {
        {"it writes over any name",
         R"([{"method": "PUT", "action": "strip-if-none-match", "count": 100000, "secret": ")" + secret + R"("}])",
         "wrote an object over the one stored under its name although the send asked it to leave that one alone "
         "(If-None-Match)"},
        {"it writes over names in the block folder only",
         R"([{"method": "PUT", "path": "/vault/", "action": "strip-if-none-match", "count": 100000, "secret": ")" +
             secret + R"("}])",
         "wrote an object over the one stored under its name although the send asked it to leave that one alone "
         "(If-None-Match)"},
        {"it does not take the condition",
         R"([{"method": "PUT", "header": "If-None-Match", "action": "501", "count": 100000}])",
         "does not take a send that leaves an object already stored under its name alone (HTTP status 501)"},
    };
    int which = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst = install(false, true, std::to_string(++which));
        ASSERT_FALSE(inst.engine.empty());
        std::string theirs;
        std::string key = plantBeforeTheNextBlock(inst, std::string("backed up later, sent to a store where ") +
                                                            c.what + "\n", &theirs);
        ASSERT_FALSE(theirs.empty());
        peer->setFaults(c.rules);

        inst.run({"-upload"});
        peer->setFaults("[]");
        std::vector<std::string> warnings = linesAt(inst.logs(), "Warning : The store of vault ");
        EXPECT_EQ(warnings.size(), 1u) << inst.logs();
        for (const std::string& warning : warnings)
            EXPECT_NE(warning.find("Warning : The store of vault " + std::string(s3install::SLOT_LABEL) + " (" +
                                   peer->proxyHost() + ") " + c.finding),
                      std::string::npos)
                << warning;
        EXPECT_TRUE(holds(underNameOrKeptAside(bucketObjects(inst), key), theirs))
            << "another key's object was written over";
    }
}

// The fault: a store that refused the run's test object (403) was tested
// again before every new block, one block at a time, with an Error naming
// a cache file each time and the run's exit 40 although every block was
// stored; one that failed it (500) cost five minutes a block; and while a
// worker listed the block folder (on client 0, which it did not hold),
// another sent its test on client 0: a crash in libcurl. Now the test is
// made once, said once in a Warning with the store's answer, the store is
// looked at from its listing (held back here while the workers wait to
// send), and every block is stored.
TEST_F(BlockWriteOverS3, AStoreWhoseTestFailsIsTestedOnceAndLookedAt) {
    const struct {
        const char* action;
        size_t mostTestSends;
    } cases[] = {{"403", 2}, {"500", 3}};
    int which = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Installation inst = install(false, true, std::string("f") + std::to_string(++which));
        ASSERT_FALSE(inst.engine.empty());
        for (int i = 0; i < 40; i++)
            data.add(strFormat("new/%02d.txt", i), strFormat("one block of its own, number %02d\n", i));
        peer->setFaults(std::string(R"([{"method": "PUT", "path": "noreplace.probe", "action": ")") + c.action +
                        R"(", "count": 100000},
                            {"method": "GET", "path": "list-type=2", "after": "noreplace.probe", "action": "stall",
                             "seconds": 3, "count": 1}])");
        RunResult r = inst.run({"-upload"});
        std::vector<std::string> requests = peer->proxyLog();
        peer->setFaults("[]");
        std::string logs = inst.logs();
        EXPECT_EQ(r.status, 0) << r.out << r.err << logs;
        EXPECT_EQ(linesAt(logs, "Error   : "), std::vector<std::string>{});
        std::vector<std::string> warnings = linesAt(logs, "Warning : The store of vault ");
        ASSERT_EQ(warnings.size(), 1u) << logs;
        EXPECT_NE(warnings[0].find("The store of vault " + std::string(s3install::SLOT_LABEL) + " (" +
                                   peer->proxyHost() + ") could not be tested"),
                  std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find(std::string("HTTP status ") + c.action), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find("probe_"), std::string::npos) << "a cache file named: " << warnings[0];

        size_t testSends = 0;
        bool held = false;
        for (const std::string& line : requests) {
            if (line.rfind("PUT ", 0) == 0 && line.find("noreplace.probe") != std::string::npos) testSends++;
            if (line.find("stall-ended") != std::string::npos) held = true;
        }
        EXPECT_LE(testSends, c.mostTestSends) << "the test is made once a run";
        EXPECT_TRUE(held) << "the listing was not held";
        EXPECT_FALSE(fs::exists(inst.folder + "/crashes") && !fs::is_empty(inst.folder + "/crashes"));
        EXPECT_EQ(s3install::recordedButNotStored(inst, *peer), std::vector<std::string>{});
    }
}

// The run's test object lies in the block folder under a name no block
// can have: the checks, the forced backup's listing, the synchronisation
// into the local vault and the clean-up take it for no block, and nothing
// deletes it or says anything of it.
TEST_F(BlockWriteOverS3, TheTestObjectIsNoBlockToAnyListing) {
    Installation inst = install(true, false);
    ASSERT_FALSE(inst.engine.empty());
    data.add("a.txt", "alpha\n");
    data.add("b.txt", "bravo\n");
    ASSERT_EQ(inst.run({"-upload"}).status, 0) << inst.logs();
    std::string probe = inst.blockPrefix() + "noreplace.probe";
    bool found = false;
    peer->objectBytes(s3install::BUCKET, probe, &found);
    ASSERT_TRUE(found) << "the test is made in the block folder";

    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-upload", "1"}, {"-sync"}, {"-cleanupvaults"}}) {
        SCOPED_TRACE(words[0]);
        RunResult r = inst.run(words);
        EXPECT_EQ(r.status, 0) << r.out << r.err << inst.logs();
    }
    peer->objectBytes(s3install::BUCKET, probe, &found);
    EXPECT_TRUE(found) << "deleted";
    for (const char* level : {"Warning : ", "Error   : "})
        for (const std::string& line : linesAt(inst.logs(), level))
            EXPECT_EQ(line.find("noreplace.probe"), std::string::npos) << line;
    EXPECT_EQ(s3install::recordedButNotStored(inst, *peer), std::vector<std::string>{});
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inst.folder + "/vault", ec))
        EXPECT_NE(e.path().filename(), "noreplace.probe") << "copied into the local vault";
}

// ---- The provider's storage service ----------------------------------------------

constexpr const char* ACCOUNT = "acct-blockwrite";
constexpr const char* DOMAIN = "workgroup";
constexpr const char* COMPUTER = "testpc";
constexpr const char* PASSWORD = "service-secret-7731";

// The fault: the service writes any send over the name (its row had no
// send of its own), so a reinstall with another key whose vault holds the
// first installation's objects put back beside its own sent its object
// over the first one's when the file came back (the peer logged the PUT;
// exit 0, no word). Now the run looks at the name in its listing first.
TEST(BlockWriteIntoTheService, AReinstallNeverSendsOverAnObjectPutBackBesideItsOwn) {
    winsvctest::WinsvcPeer peer;
    if (!peer.ok() && getenv("CI") != nullptr) FAIL() << peer.why();
    if (!peer.ok()) GTEST_SKIP() << peer.why();
    TempDir dir{"krels3blockwritews"};
    peer.addAccount(std::string(ACCOUNT) + "\\" + DOMAIN + "\\" + COMPUTER, PASSWORD);
    std::string folder = dir.file("install"), data = dir.file("data");
    fs::create_directories(folder);
    fs::create_directories(data);
    std::string port = std::to_string(peer.port());
    Installation inst{folder, testsupport::makeInstallation(folder, "registrationhost = 127.0.0.1:" + port + "\n"),
                      ACCOUNT};
    auto run = [&](const std::vector<std::string>& words, const std::string& input = "") { return inst.run(words, input); };
    ASSERT_EQ(run({"-ident", ACCOUNT, COMPUTER, DOMAIN}).status, 0);
    s3install::trustTestCA(folder, peer.caFile());
    RunResult r = run({"-pwr", "win", "1", "Service", "127.0.0.1", ACCOUNT, "-", "127.0.0.1", "1", port, port},
                      std::string(PASSWORD) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    testsupport::writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data + "  /s\n");
    testsupport::writeFile(data + "/a.txt", "alpha, the reinstall's own\n");
    ASSERT_EQ(run({"-pwe", "-"}, "ReinstallKey2\n").status, 0);
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string comesBack = "the first installation's file, which comes back\n";
    std::string theirs = anotherKeysObject(dir, comesBack);
    ASSERT_FALSE(theirs.empty());
    std::string name = std::string("krels3/") + ACCOUNT + "/vault/" + DOMAIN + "/" + COMPUTER + "/" + hexOf(comesBack);
    peer.putObject(name, theirs);
    testsupport::writeFile(data + "/back.txt", comesBack);

    run({"-upload"});
    EXPECT_TRUE(holds(underNameOrKeptAside(peer.objectBytes(name), name), theirs))
        << "another key's object was written over\n" << inst.logs();
}

}  // namespace
