// Vault maintenance through the real krels3 binary: a local vault and a
// bucket of the S3 test peer (moto over TLS with signatures checked, the
// fault proxy in front where a test needs faults). Objects removed behind
// the databases' backs are healed by -sync and by the self-healing check of
// a backup; a vault enabled later is filled by -sync; -cleanupvaults deletes
// only what no database names and refuses a mass deletion and a listing cut
// short; the auxiliary mirror follows the local vault. After every run that
// keeps versions, the files are restored from each vault alone and compared
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e/maintenance_run_fixture.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using s3install::lastSession;
using s3install::recordedButNotStored;

namespace {

using namespace maintenancerun;

class MaintenanceRun : public MaintenanceRunBase {};

// Local first: the pass fills the local vault and its closing
// synchronisation the bucket. Objects lost behind the databases' backs, one
// in each vault, come back from the other: by -sync, and by the
// self-healing check at the start of the next backup.
TEST_F(MaintenanceRun, ObjectsLostFromEitherVaultAreHealedFromTheOther) {
    Installation inst = install(true);
    ASSERT_FALSE(inst.engine.empty());
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    std::vector<std::string> names = localObjects(localFolder(inst));
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(bucketObjects(inst), names);
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    EXPECT_NE(inst.logs().find("Performing local backup first"), std::string::npos);

    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + names[0]));
    fs::remove(localFolder(inst) + "/" + names[1]);
    r = inst.run({"-sync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 Storage vault synchronization complete.  Please see log for details.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(bucketObjects(inst), names);
    EXPECT_EQ(localObjects(localFolder(inst)), names);

    // The same damage found by the next backup.
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + names[2]));
    fs::remove(localFolder(inst) + "/" + names[3]);
    r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    EXPECT_EQ(bucketObjects(inst), names);
    EXPECT_EQ(localObjects(localFolder(inst)), names);
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    expectRestoresFrom(inst, true);
    expectRestoresFrom(inst, false);
}

// Months of backups into the local vault alone, then the bucket is turned
// on: -sync gives it every block and every file's list.
TEST_F(MaintenanceRun, AVaultTurnedOnLaterIsFilledBySync) {
    Installation inst = install(true, false, "doremote = 0\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    data.add("notes/c.txt", "charlie\n");
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    EXPECT_TRUE(bucketObjects(inst).empty());

    setting(inst, "doremote", "1");
    RunResult r = inst.run({"-sync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bucketObjects(inst), localObjects(localFolder(inst)));
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    expectRestoresFrom(inst, false);
}

// The clean-up of a bucket that holds objects no database names: refused
// as a mass deletion, refused when its listing is cut short, done when the
// setting allows it (this installation's own orphans go; objects that do
// not decipher with its key stay, counted in a Warning), and every stored
// file still restores.
TEST_F(MaintenanceRun, CleanupDeletesOnlyWhatNoDatabaseNamesAndRefusesMassDeletionAndACutListing) {
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> stored = bucketObjects(inst);
    // Objects below the block folder that are no block objects of its own
    // make every listing two pages long; twenty unnamed block objects.
    ASSERT_TRUE(peer->seed(s3install::BUCKET, inst.blockPrefix() + "x/", 1001));
    ASSERT_TRUE(peer->seed(s3install::BUCKET, inst.blockPrefix(), 20));
    std::vector<std::string> seeded = bucketObjects(inst);
    // Two orphans of this installation's own: its objects under names no
    // database names.
    std::string own = peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + stored[0]);
    for (char name : {'e', 'f'})
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + std::string(64, name), own));
    size_t listed = stored.size() + 22;
    ASSERT_EQ(bucketObjects(inst).size(), listed);

    RunResult r = inst.run({"-cleanupvaults"});
    EXPECT_NE(r.out.find("1 Problem(s) encountered when cleaning up storage vaults."), std::string::npos) << r.out;
    EXPECT_NE(inst.logs().find("Refusing to delete 22 of " + std::to_string(listed) + " objects in Cloud"),
              std::string::npos);
    EXPECT_EQ(bucketObjects(inst).size(), listed);

    setting(inst, "maxdeletepercent", "100");
    // The second page of every listing refused: no listing is whole.
    peer->setFaults(R"([{"method": "GET", "path": "continuation-token", "action": "403", "count": 1000}])");
    r = inst.run({"-cleanupvaults"});
    EXPECT_EQ(r.out.rfind("0 ", 0), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Problem(s) encountered"), std::string::npos) << r.out;
    EXPECT_EQ(bucketObjects(inst).size(), listed);

    peer->setFaults("[]");
    r = inst.run({"-cleanupvaults"});
    EXPECT_NE(r.out.find("0 Storage vault cleanup complete.  Please see log for details.\n"), std::string::npos) << r.out;
    EXPECT_EQ(bucketObjects(inst), seeded);
    EXPECT_EQ(peer->listKeys(s3install::BUCKET, inst.blockPrefix() + "x/").size(), 1001u);
    EXPECT_NE(inst.logs().find("Cleanup of vault Cloud resulted in deletion of 2 blocks"), std::string::npos);
    EXPECT_NE(inst.logs().find("Warning : 20 block objects that no database of this installation names do not "
                               "decipher with its encryption key and were left in vault Cloud"),
              std::string::npos)
        << inst.logs();
    expectRestoresFrom(inst, false);
}

// The fault: a store that refused every DELETE was asked each object's
// delete, each with its retries, 64 at a time, in every run. Now the run's
// first delete there goes alone, and once it failed the run asks that store
// for no more: a few requests, one Warning naming the store's answer, every
// object still there, and the exit its session records.
TEST_F(MaintenanceRun, AStoreThatRefusesEveryDeleteIsAskedOneDeleteARun) {
    Installation inst = install(false, true, "maxdeletepercent = 100\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> stored = bucketObjects(inst);
    // Thirty orphans of this installation's own, which a clean-up deletes.
    std::string own = peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + stored[0]);
    for (int i = 0; i < 30; i++) {
        std::string name = std::string(62, 'c') + (char)('a' + i / 16) + "0123456789abcdef"[i % 16];
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + name, own));
    }
    std::vector<std::string> planted = bucketObjects(inst);
    ASSERT_EQ(planted.size(), stored.size() + 30);

    peer->setFaults(R"([{"method": "DELETE", "action": "403", "count": 100000}])");
    RunResult r = inst.run({"-cleanupvaults"});
    std::vector<std::string> log = peer->proxyLog();
    // The block folder's deletes: the one delete and its retry of a
    // refusal.
    std::string blockDeletes;
    size_t deletes = 0;
    for (const std::string& line : log)
        if (line.rfind("DELETE ", 0) == 0 && line.find(inst.blockPrefix()) != std::string::npos) {
            deletes++;
            blockDeletes += line + "\n";
        }
    EXPECT_GE(deletes, 1u) << blockDeletes;
    EXPECT_LE(deletes, 2u) << blockDeletes;
    std::string logs = inst.logs();
    size_t warnings = 0;
    for (size_t at = logs.find("failed a delete after its retries"); at != std::string::npos;
         at = logs.find("failed a delete after its retries", at + 1))
        warnings++;
    EXPECT_EQ(warnings, 1u) << logs;
    EXPECT_NE(logs.find("The store of vault Cloud failed a delete after its retries ("), std::string::npos) << logs;
    EXPECT_NE(logs.find("HTTP status 403"), std::string::npos) << logs;
    EXPECT_EQ(bucketObjects(inst), planted);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.status, s3install::lastSessionStatus(inst)) << r.out << lastSession(inst);

    peer->setFaults("[]");
    r = inst.run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(bucketObjects(inst), stored);
    expectRestoresFrom(inst, false);
}

// The auxiliary folder follows the local vault at the end of each backup.
TEST_F(MaintenanceRun, TheAuxiliaryFolderMirrorsTheLocalVault) {
    std::string aux = dir.file("aux");
    Installation inst = install(true, false, "doremote = 0\ndoauxiliary = 1\nauxiliary = " + aux + "\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string mirrored = aux + "/krels3/" + inst.account + "/vault/" + s3install::DOMAIN + "/" + s3install::COMPUTER;
    EXPECT_EQ(localObjects(mirrored), localObjects(localFolder(inst)));
    for (const std::string& name : localObjects(mirrored))
        EXPECT_EQ(testsupport::readFile(mirrored + "/" + name), testsupport::readFile(localFolder(inst) + "/" + name));
    // An orphan of this installation's own goes; an object that does not
    // decipher with its key stays.
    std::vector<std::string> names = localObjects(localFolder(inst));
    testsupport::writeFile(mirrored + "/" + std::string(64, 'f'),
                           testsupport::readFile(localFolder(inst) + "/" + names[0]));
    testsupport::writeFile(mirrored + "/" + std::string(64, 'e'), "not this key's");
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    names.push_back(std::string(64, 'e'));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(localObjects(mirrored), names);
}

}  // namespace
