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
#include <iterator>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "e2e/maintenance_run_fixture.h"
#include "foundation/keepaside.h"
#include "foundation/sha256.h"
#include "support/installation_copy.h"
#include "support/planted_object.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using s3install::lastSession;
using s3install::recordedButNotStored;

namespace {

using namespace maintenancerun;

class MaintenanceRun : public MaintenanceRunBase {};
using testsupport::copyInstallationFiles;
using testsupport::putInstallationFilesBack;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

std::vector<std::string> without(const std::vector<std::string>& all, const std::vector<std::string>& gone) {
    std::vector<std::string> left;
    std::set_difference(all.begin(), all.end(), gone.begin(), gone.end(), std::back_inserter(left));
    return left;
}

std::string objectName(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return digestToHex(digest);
}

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
    for (char name : {'e', 'f'}) {
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + std::string(64, name), own));
        ASSERT_TRUE(testsupport::recordDroppedIn(inst.folder + "/vault0101.db", std::string(64, name)));
    }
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
        ASSERT_TRUE(testsupport::recordDroppedIn(inst.folder + "/vault0101.db", name));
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

// The fault: an older copy of the installation's databases put back (a
// restore of the system disk, a snapshot rolled back) names nothing of the
// newer history, and the clean-up deleted every object of it, since they
// decipher with this key and no database names them. Now an object no
// database names goes only where this installation recorded dropping it:
// the newer history stays in both vaults, counted in one Warning each, and
// with the newer databases back every version of both runs restores.
TEST_F(MaintenanceRun, AnOlderCopyOfTheDatabasesPutBackDeletesNothingOfTheNewerHistory) {
    Installation inst = install(true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> first = localObjects(localFolder(inst));
    std::vector<std::string> versions = contents();
    copyInstallationFiles(inst.folder, dir.file("older"));

    data.add("notes/a.txt", "alpha, changed\n");
    for (const char* name : {"new/one.txt", "new/two.txt", "new/three.txt"})
        data.add(name, std::string("only the newer history has ") + name + "\n");
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> second = localObjects(localFolder(inst));
    ASSERT_EQ(without(second, first).size(), 4u);
    ASSERT_EQ(bucketObjects(inst), second);
    for (const char* name : {"notes/a.txt", "new/one.txt", "new/two.txt", "new/three.txt"})
        versions.push_back(data.files[name]);
    copyInstallationFiles(inst.folder, dir.file("newer"));

    putInstallationFilesBack(dir.file("older"), inst.folder);
    RunResult r = inst.run({"-cleanupvaults"});
    EXPECT_EQ(localObjects(localFolder(inst)), second) << r.out;
    EXPECT_EQ(bucketObjects(inst), second);
    for (const char* vault : {"Local", "Cloud"})
        EXPECT_EQ(occurrences(inst.logs(), std::string("Warning : 4 block objects of this encryption key that no "
                                                       "database of this installation names were left in vault ") +
                                               vault + ": this installation never recorded dropping them"),
                  1u)
            << vault << "\n"
            << inst.logs();

    putInstallationFilesBack(dir.file("newer"), inst.folder);
    expectVersionsRestoreFrom(inst, true, versions);
    expectVersionsRestoreFrom(inst, false, versions);
}

// Files even root cannot delete while they live (the immutable attribute),
// as a vault folder that cannot be written keeps its objects.
struct Undeletable {
    std::vector<std::string> paths;
    explicit Undeletable(std::vector<std::string> files) : paths(std::move(files)) {
        for (const std::string& path : paths) EXPECT_EQ(testsupport::runProgram({"/usr/bin/chattr", "+i", path}).status, 0);
    }
    ~Undeletable() {
        for (const std::string& path : paths) testsupport::runProgram({"/usr/bin/chattr", "-i", path});
    }
};

// Retention drops the rows of what aged away and records the drop; the
// vault refuses the deletions. The run warns, naming the clean-up, and
// ends as a run without an Error (its deletions' failure was exit 255,
// "see the run's log", with no Error in the log); the next clean-up finds
// the record and deletes the objects.
TEST_F(MaintenanceRun, ARetentionWhoseDeletionsAreRefusedWarnsAndTheNextCleanupDeletesWhatItDropped) {
    Installation inst = install(true, false, "doremote = 0\nversions = 1\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> aged = {objectName(data.files["notes/a.txt"]), objectName(data.files["notes/b.bin"])};
    std::sort(aged.begin(), aged.end());
    data.add("notes/a.txt", "alpha, changed\n");
    std::mt19937_64 rng(5);
    data.add("notes/b.bin", randomBytes(rng, 80000));
    std::vector<std::string> second;
    {
        Undeletable refused({localFolder(inst) + "/" + aged[0], localFolder(inst) + "/" + aged[1]});
        RunResult r = inst.run({"-upload"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lastSession(inst), "completed|0");
        EXPECT_EQ(r.out.find("see the run's log"), std::string::npos) << r.out;
        EXPECT_NE(inst.logs().find("Warning : Retention could not delete 2 block objects from vault Local (the last "
                                   "answer: "),
                  std::string::npos)
            << inst.logs();
        EXPECT_NE(inst.logs().find("their rows are gone, so nothing needs them, and a cleanup (-cleanupvaults) "
                                   "removes them"),
                  std::string::npos);
        second = localObjects(localFolder(inst));
        ASSERT_EQ(without(aged, second), std::vector<std::string>{}) << "the refused deletions left them";
    }

    RunResult r = inst.run({"-cleanupvaults"});
    EXPECT_NE(r.out.find("0 Storage vault cleanup complete.  Please see log for details.\n"), std::string::npos) << r.out;
    EXPECT_NE(inst.logs().find("Cleanup of vault Local resulted in deletion of 2 blocks"), std::string::npos);
    EXPECT_EQ(localObjects(localFolder(inst)), without(second, aged));
    EXPECT_EQ(inst.logs().find("never recorded dropping"), std::string::npos);
    expectRestoresFrom(inst, true);
}

// The same in a bucket whose store refuses every DELETE (403): the S3
// client logged each refusal as an Error of its own, so the backup exited
// non-zero where the local vault's exits 0. The refusal is the retention's
// to weigh: one Warning naming the store's answer, the objects stay, the
// backup completes, and the next clean-up deletes them.
TEST_F(MaintenanceRun, ARetentionWhoseDeletionsTheStoreRefusesWarnsAndTheBackupCompletes) {
    Installation inst = install(false, true, "versions = 1\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> aged = {objectName(data.files["notes/a.txt"]), objectName(data.files["notes/b.bin"])};
    std::sort(aged.begin(), aged.end());
    data.add("notes/a.txt", "alpha, changed\n");
    std::mt19937_64 rng(6);
    data.add("notes/b.bin", randomBytes(rng, 80000));

    peer->setFaults(R"([{"method": "DELETE", "action": "403", "count": 100000}])");
    RunResult r = inst.run({"-upload"});
    peer->setFaults("[]");
    std::string logs = inst.logs();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    EXPECT_EQ(logs.find("Error   :"), std::string::npos) << logs;
    size_t at = logs.find("Warning : Retention could not delete ");
    ASSERT_NE(at, std::string::npos) << logs;
    std::string warning = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(warning.find(" block objects from vault Cloud (the last answer: "), std::string::npos) << warning;
    EXPECT_NE(warning.find("HTTP status 403"), std::string::npos) << warning;
    std::vector<std::string> second = bucketObjects(inst);
    ASSERT_EQ(without(aged, second), std::vector<std::string>{}) << "the refused deletions left them";

    r = inst.run({"-cleanupvaults"});
    EXPECT_NE(r.out.find("0 Storage vault cleanup complete.  Please see log for details.\n"), std::string::npos) << r.out;
    EXPECT_EQ(bucketObjects(inst), without(second, aged));
    expectRestoresFrom(inst, false);
}

// The fault: retention deleted every object whose rows it dropped unread,
// so another key's objects put under those names (same content, same
// name) went with no word. Now each is read first: those the run's key
// check read are kept aside as damage, the others stay where they are,
// counted in one Warning each vault; this installation's own aged objects
// go.
TEST_F(MaintenanceRun, RetentionDeletesNoObjectOfAnotherKeyPutUnderANameItsRowsNamed) {
    for (int n = 0; n < 40; n++) data.add("many/f" + std::to_string(n) + ".txt", "file " + std::to_string(n) + "\n");
    Installation inst = install(true, false, "versions = 1\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::map<std::string, std::string> planted;  // name -> another key's object
    std::vector<std::string> own;                // this installation's objects that age away
    for (int n = 0; n < 40; n++) {
        std::string content = data.files["many/f" + std::to_string(n) + ".txt"];
        std::string name = objectName(content);
        if (n % 5 != 2) {
            own.push_back(name);
            continue;
        }
        planted[name] = testsupport::objectOfAnotherKey(content);
        ASSERT_FALSE(planted[name].empty());
        testsupport::writeFile(localFolder(inst) + "/" + name, planted[name]);
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + name, planted[name]));
    }
    for (int n = 0; n < 40; n++) data.add("many/f" + std::to_string(n) + ".txt", "file " + std::to_string(n) + " now\n");
    inst.run({"-upload"});

    // Every planted object still stands under its name or kept aside
    // beside it, in both vaults; those under their names are counted.
    std::multiset<std::string> keptLocally = testsupport::keptAsideContents(localFolder(inst));
    std::multiset<std::string> keptInBucket;
    for (const std::string& name : bucketObjects(inst))
        if (isKeptAsideName(name)) keptInBucket.insert(peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + name));
    size_t leftLocally = 0, leftInBucket = 0;
    for (const auto& [name, bytes] : planted) {
        bool local = testsupport::readFile(localFolder(inst) + "/" + name) == bytes;
        bool bucket = peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + name) == bytes;
        leftLocally += local;
        leftInBucket += bucket;
        EXPECT_TRUE(local || keptLocally.count(bytes)) << name << " in the local vault";
        EXPECT_TRUE(bucket || keptInBucket.count(bytes)) << name << " in the bucket";
    }
    EXPECT_GT(leftLocally + leftInBucket, 0u) << "the key check read every planted object: retention met none";
    for (const auto& [vault, left] : {std::pair<std::string, size_t>{"Local", leftLocally}, {"Cloud", leftInBucket}}) {
        std::string warning = "Warning : Retention left " + std::to_string(left) + " block objects in vault " + vault +
                              " whose rows it dropped";
        EXPECT_EQ(occurrences(inst.logs(), warning), left > 0 ? 1u : 0u) << warning << "\n" << inst.logs();
    }
    std::vector<std::string> local = localObjects(localFolder(inst)), bucket = bucketObjects(inst);
    for (const std::string& name : own) {
        EXPECT_FALSE(std::binary_search(local.begin(), local.end(), name)) << name;
        EXPECT_FALSE(std::binary_search(bucket.begin(), bucket.end(), name)) << name;
    }
    expectRestoresFrom(inst, true);
    expectRestoresFrom(inst, false);
}

// The vault of one case: its installation's only vault, a local folder
// or the bucket.
struct OnlyVault {
    const char* name;
    bool local;
    const char* database;  // the vault database's file in the installation folder
};

// The rows the vault database gives the block of `content`.
std::string blockRows(const Installation& inst, const OnlyVault& vault, const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return s3install::sql(inst.folder + "/" + vault.database,
                          "SELECT count(*) FROM Blocks WHERE blockID = " + std::to_string(digestToId(digest)) + ";");
}

// The fault: another key taking its turn in the vault kept this key's
// object of an older version's block aside beside its name and stored its
// own there; -sync's key check found that object undeciphered in this
// key's vault, kept it aside (rightly) and dropped the block's row,
// although this key's kept copy beside the name still held the block, so
// the older version was named lost and did not restore. Now the row
// stays, as the validation keeps it, and every version restores, the
// older one from the kept copy; both objects stay beside the name.
TEST_F(MaintenanceRun, SyncKeepsTheRowOfABlockThisKeysKeptCopyHolds) {
    const std::string older = data.files["notes/a.txt"];
    for (const OnlyVault& vault : {OnlyVault{"local folder", true, "vault0000.db"},
                                   OnlyVault{"bucket", false, "vault0101.db"}}) {
        SCOPED_TRACE(vault.name);
        data.add("notes/a.txt", older);
        Installation inst = install(vault.local, false, vault.local ? "doremote = 0\n" : "", vault.local ? "-l" : "-b");
        ASSERT_FALSE(inst.engine.empty());
        ASSERT_EQ(inst.run({"-upload"}).status, 0);
        std::vector<std::string> versions = contents();
        data.add("notes/a.txt", "alpha, changed\n");
        versions.push_back(data.files["notes/a.txt"]);
        ASSERT_EQ(inst.run({"-upload"}).status, 0);

        const std::string name = objectName(older);
        const std::string kept = name + ".kept-20200101-000000-0123456789abcdef";
        const std::string theirs = testsupport::objectOfAnotherKey(older);
        ASSERT_FALSE(theirs.empty());
        std::string own;
        if (vault.local) {
            own = testsupport::readFile(localFolder(inst) + "/" + name);
            testsupport::writeFile(localFolder(inst) + "/" + kept, own);
            testsupport::writeFile(localFolder(inst) + "/" + name, theirs);
        } else {
            own = peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + name);
            ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + kept, own));
            ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + name, theirs));
        }
        ASSERT_FALSE(own.empty());
        ASSERT_EQ(blockRows(inst, vault, older), "1\n");

        RunResult r = inst.run({"-sync"});
        std::string logs = inst.logs();
        EXPECT_NE(logs.find("Its block stays stored: this key's copy kept aside beside the name as ["), std::string::npos)
            << logs;
        EXPECT_EQ(blockRows(inst, vault, older), "1\n") << r.out << logs;
        std::multiset<std::string> keptCopies;
        if (vault.local) {
            keptCopies = testsupport::keptAsideContents(localFolder(inst));
        } else {
            for (const std::string& object : bucketObjects(inst))
                if (isKeptAsideName(object))
                    keptCopies.insert(peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + object));
        }
        EXPECT_EQ(keptCopies, (std::multiset<std::string>{own, theirs})) << "both keys' objects stay";

        std::string into = dir.file(std::string("versions-") + (vault.local ? "local" : "bucket"));
        r = inst.run({"-rall", into, data.root + "/", "1", "0"});
        EXPECT_EQ(r.status, 0) << r.out << inst.logs();
        std::vector<std::string> got = restoredContents(into);
        std::sort(versions.begin(), versions.end());
        EXPECT_TRUE(got == versions) << got.size() << " restored, " << versions.size() << " expected\n"
                                     << r.out << inst.logs();
        EXPECT_NE(inst.logs().find("block [" + name + "] came from its copy kept aside as [" + kept + "]"),
                  std::string::npos);
    }
}

// A hostile local vault: what stands beside the name as a kept copy is a
// link to a file outside the vault that holds this key's object. The link
// is no copy the vault holds: it is not followed, the row goes as it did
// before kept copies counted (the block is stored again), and neither the
// link nor the file it points to is touched.
TEST_F(MaintenanceRun, SyncTakesNoLinkBesideTheNameForThisKeysKeptCopy) {
    const std::string older = data.files["notes/a.txt"];
    Installation inst = install(true, false, "doremote = 0\n", "-l");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    data.add("notes/a.txt", "alpha, changed\n");
    ASSERT_EQ(inst.run({"-upload"}).status, 0);

    const OnlyVault vault{"local folder", true, "vault0000.db"};
    const std::string name = objectName(older);
    const std::string kept = name + ".kept-20200101-000000-0123456789abcdef";
    const std::string theirs = testsupport::objectOfAnotherKey(older);
    ASSERT_FALSE(theirs.empty());
    const std::string own = testsupport::readFile(localFolder(inst) + "/" + name);
    ASSERT_FALSE(own.empty());
    const std::string outside = dir.file("outside-the-vault");
    testsupport::writeFile(outside, own);
    ASSERT_EQ(symlink(outside.c_str(), (localFolder(inst) + "/" + kept).c_str()), 0);
    testsupport::writeFile(localFolder(inst) + "/" + name, theirs);
    ASSERT_EQ(blockRows(inst, vault, older), "1\n");

    RunResult r = inst.run({"-sync"});
    std::string logs = inst.logs();
    EXPECT_EQ(logs.find("Its block stays stored"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Its block is stored again"), std::string::npos) << r.out << logs;
    EXPECT_EQ(blockRows(inst, vault, older), "0\n");
    struct stat st;
    ASSERT_EQ(lstat((localFolder(inst) + "/" + kept).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(testsupport::readFile(outside), own) << "what it points to is untouched";
}

// A clean-up that cannot read an orphan (its download refused, 403)
// leaves it, counted as unread: a read the store refuses is no evidence.
TEST_F(MaintenanceRun, ACleanupLeavesAnOrphanItCouldNotRead) {
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> stored = bucketObjects(inst);
    std::string orphan(64, 'e');
    ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + orphan,
                                peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + stored[0])));
    peer->setFaults(R"([{"method": "GET", "path": ")" + orphan + R"(", "action": "403", "count": 1000}])");
    RunResult r = inst.run({"-cleanupvaults"});
    peer->setFaults("[]");
    std::vector<std::string> expected = stored;
    expected.push_back(orphan);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bucketObjects(inst), expected) << r.out;
    EXPECT_NE(inst.logs().find("Warning : 1 block objects that no database of this installation names do not "
                               "decipher with its encryption key and were left in vault Cloud (1 of them could not "
                               "be read)"),
              std::string::npos)
        << inst.logs();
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
