// Another key's block object under the name of a block this installation
// writes next is never written over, whatever the path of the write and
// whatever the store: the synchronisation copy from the local vault into a
// bucket, the backup's send into the provider's storage service (which
// cannot refuse a name), and a bucket whose store ignores the condition a
// send puts on the name. Each test plants the object, runs the built
// engine, and finds the object's bytes under its name or kept aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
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

    Installation install(bool local, bool proxied) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Installation inst = makeS3Installation(dir.file("install"), *peer, "acct-bw-" + name,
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

// The fault: a store that ignores If-None-Match (npm s3rver answers 200
// and writes over the name) took the backup's sends over another key's
// object. Now the run tests the store once with an object of its own,
// names it in a Warning, and looks at each block's name before it sends.
TEST_F(BlockWriteOverS3, AStoreThatIgnoresTheConditionIsNamedAndLookedAtFirst) {
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    std::string theirs;
    std::string key = plantBeforeTheNextBlock(inst, "backed up later, sent to a store that ignores conditions\n",
                                              &theirs);
    ASSERT_FALSE(theirs.empty());
    peer->setFaults(R"([{"method": "PUT", "action": "strip-if-none-match", "count": 100000, "secret": ")" +
                    peer->secretKey() + R"("}])");

    inst.run({"-upload"});
    peer->setFaults("[]");
    std::string logs = inst.logs();
    EXPECT_NE(logs.find("Warning : The store of vault " + std::string(s3install::SLOT_LABEL) + " (" +
                        peer->proxyHost() + ") wrote an object over the one stored under its name although the "
                        "send asked it to leave that one alone"),
              std::string::npos)
        << logs;
    EXPECT_TRUE(holds(underNameOrKeptAside(bucketObjects(inst), key), theirs)) << "another key's object was written over";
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
