// Vaults that lose what they hold, through the real krels3 binary: a local
// vault and a bucket of the S3 test peer (the fault proxy in front where a
// test needs faults). An old version's object that only the auxiliary
// mirror still holds comes back from it; a vault found empty is left out of
// the backup and filled again by -sync; the only vault of an installation
// that lost its contents for good backs up again after the one step its
// Error names; a vault disk that was only away, the step taken all the
// same, brings its history back once it is mounted again (a bucket whose
// objects come back likewise); every failed maintenance command exits
// non-zero; a store that fails every upload is left out of the
// synchronisation after ten blocks in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/maintenance_run_fixture.h"
#include "foundation/sha256.h"
#include "support/python_peer.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using s3install::recordedButNotStored;

namespace {

using namespace maintenancerun;

class VaultLossRun : public MaintenanceRunBase {
protected:
    // The installation's engine run with the words, a recording browser
    // first on PATH.
    std::function<RunResult(const std::vector<std::string>&)> runner(const Installation& inst);
};

// An installation's engine run with the words, a recording
// browser (made in `dir`) first on PATH.
std::function<RunResult(const std::vector<std::string>&)> localRunner(const std::string& engine,
                                                                       testsupport::TempDir& dir) {
    return [engine, env = testsupport::recordingBrowser(dir)](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return testsupport::runProgram(argv, env);
    };
}

std::function<RunResult(const std::vector<std::string>&)> VaultLossRun::runner(const Installation& inst) {
    return localRunner(inst.engine, dir);
}

// Three files below `dir`/src, the installation's selection, whose a.txt
// the caller changes between two backups: two versions of it.
void selectThreeFiles(testsupport::TempDir& dir, uint64_t seed, DataSet* data) {
    data->root = dir.file("src");
    std::mt19937_64 rng(seed);
    data->add("a.txt", "alpha\n");
    data->add("b.bin", randomBytes(rng, 70000));
    data->add("sub/c.txt", "gamma\n");
    testsupport::writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + data->root + "  /s\n");
}

// The line of the text that holds the part, or "".
std::string lineWith(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    if (at == std::string::npos) return std::string();
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// What a user is told first: a vault only away needs no step.
std::string onlyAwayText(bool local) {
    return local ? "A disk that is only away (not mounted) needs no step: run again once it is back"
                 : "A store that is only away (not reachable) needs no step: run again once it is back";
}

// What a user is told to do when a vault's contents are gone for good:
// rename its database to the set-aside name beside it, and the next backup
// starts the vault afresh.
std::string goneForGoodStep(const std::string& database, bool local) {
    return "If its contents are gone for good, rename [" + database + "] to [" + database +
           ".away]: the next backup " + (local ? "makes its folders, " : "") +
           "stores every current file in it again and names as lost each older version that no other vault holds; "
           "should the vault come back after all, a run takes their rows back from [" + database + ".away].";
}

// The text says that a vault only away needs no step, and then the step.
void expectAwayBeforeTheStep(const std::string& text, const std::string& step, bool local) {
    size_t away = text.find(onlyAwayText(local)), at = text.find(step);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_LT(away, at) << text;
}

// Each run fails on a vault that lost its contents, drops none of the rows
// of the vault's database, and names the step in an Error (a backup on the
// terminal too, where the run's last line says why it failed).
void expectEachRunNamesTheStep(const std::function<RunResult(const std::vector<std::string>&)>& run,
                               testsupport::NewLogLines* logs, const std::vector<std::vector<std::string>>& commands,
                               const std::string& database, const std::string& step) {
    const std::string rows = s3install::sql(database, "SELECT COUNT(*) FROM Blocks;");
    ASSERT_NE(rows, "0\n");
    for (const auto& words : commands) {
        SCOPED_TRACE(words[0]);
        RunResult r = run(words);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        std::string lines = logs->read();
        EXPECT_NE(lineWith(lines, step).find("Error"), std::string::npos) << lines;
        expectAwayBeforeTheStep(lineWith(lines, step), step, database.find("vault00") != std::string::npos);
        if (words[0] == "-upload") {
            EXPECT_NE(r.out.find(step), std::string::npos) << r.out;
            expectAwayBeforeTheStep(lineWith(r.out, step), step, database.find("vault00") != std::string::npos);
        }
        EXPECT_EQ(s3install::sql(database, "SELECT COUNT(*) FROM Blocks;"), rows);
    }
}

// The backup after the step: it stores every current file again and names
// the older version of the changed file as lost, and no other.
void expectTheNextBackupStartsAfresh(const std::function<RunResult(const std::vector<std::string>&)>& run,
                                     testsupport::NewLogLines* logs, const DataSet& data, const std::string& changed) {
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string lines = logs->read();
    for (const auto& entry : data.files) {
        std::string named = "The version of [" + data.root + "/" + entry.first + "] backed up [";
        if (entry.first == changed) {
            EXPECT_NE(lineWith(lines, named).find(") is lost: "), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines.find(named), std::string::npos) << lines;
        }
    }
}

// -rall of the data set's folder into `into` gives exactly these contents
// (sorted), as many of each, and exits 0.
void expectEveryVersionRestores(const std::function<RunResult(const std::vector<std::string>&)>& run,
                                const DataSet& data, const std::string& into, const std::vector<std::string>& expected) {
    RunResult restored = run({"-rall", into, data.root + "/", "1", "0"});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    std::vector<std::string> got;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(into, ec))
        if (e.is_regular_file()) got.push_back(testsupport::readFile(e.path().string()));
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == expected) << got.size() << " restored, " << expected.size() << " expected";
}

// An old version's object lost from the local vault and from the bucket,
// still in the auxiliary mirror: the next backup takes it back from the
// mirror (its row is never dropped, the mirror's copy never pruned), and
// every version restores from each vault alone.
TEST_F(VaultLossRun, TheMirrorGivesBackAnOldVersionsObjectThatOnlyItStillHolds) {
    std::string aux = dir.file("aux");
    Installation inst = install(true, false, "doauxiliary = 1\nauxiliary = " + aux + "\n");
    ASSERT_FALSE(inst.engine.empty());
    std::mt19937_64 rng(35);
    std::string first = randomBytes(rng, 70000);
    data.add("old.bin", first);
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    data.add("old.bin", randomBytes(rng, 70000));
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string mirrored = aux + "/krels3/" + inst.account + "/vault/" + s3install::DOMAIN + "/" + s3install::COMPUTER;
    ASSERT_EQ(localObjects(mirrored), localObjects(localFolder(inst)));
    uint8_t digest[32];
    sha256Buffer(first.data(), first.size(), digest);
    std::string lost = digestToHex(digest);
    ASSERT_TRUE(fs::exists(localFolder(inst) + "/" + lost));
    std::string object = testsupport::readFile(mirrored + "/" + lost);

    fs::remove(localFolder(inst) + "/" + lost);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + lost));
    r = inst.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::readFile(localFolder(inst) + "/" + lost), object);
    EXPECT_EQ(testsupport::readFile(mirrored + "/" + lost), object);
    std::vector<std::string> inBucket = bucketObjects(inst);
    EXPECT_TRUE(std::binary_search(inBucket.begin(), inBucket.end(), lost));
    EXPECT_EQ(inst.logs().find("removing reference"), std::string::npos);
    std::vector<std::string> versions = contents();
    versions.push_back(first);
    expectVersionsRestoreFrom(inst, true, versions);
    expectVersionsRestoreFrom(inst, false, versions);
}

// A vault that holds none of its objects (the local vault folder of a disk
// not mounted, a bucket wiped) is left out of the backup with an Error
// naming it: the new file reaches the other vault, nothing is deleted on
// that vault's word, and the run exits non-zero. A local vault folder that
// is gone is not made again by the backup (on a bare mount point it would
// take the backup's blocks). -sync makes it and fills it again.
TEST_F(VaultLossRun, AVaultFoundEmptyIsLeftOutOfTheBackupAndFilledAgainBySync) {
    for (bool localEmptied : {true, false}) {
        SCOPED_TRACE(localEmptied ? "local vault folder emptied" : "bucket wiped");
        std::string tag = localEmptied ? "-local" : "-bucket";
        Installation inst = install(true, false, "", tag);
        ASSERT_FALSE(inst.engine.empty());
        data.add("notes/a.txt", "alpha\n");
        ASSERT_EQ(inst.run({"-upload"}).status, 0);
        std::vector<std::string> names = localObjects(localFolder(inst));
        ASSERT_EQ(bucketObjects(inst), names);
        std::string rowsBefore = s3install::sql(inst.folder + (localEmptied ? "/vault0000.db" : "/vault0101.db"),
                                                "SELECT COUNT(*) FROM Blocks;");
        if (localEmptied)
            fs::remove_all(inst.folder + "/vault/krels3");
        else
            for (const std::string& n : names) ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + n));
        data.add("notes/a.txt", "alpha, changed " + tag + "\n");

        RunResult r = inst.run({"-upload"});
        EXPECT_NE(r.status, 0) << r.out;
        std::string logs = inst.logs();
        if (localEmptied) {
            EXPECT_FALSE(fs::exists(inst.folder + "/vault/krels3"));
            EXPECT_NE(logs.find("Error   : Turning off Local vault backup since Microsoft System Error encountered for "
                                "User ["),
                      std::string::npos)
                << logs;
        } else {
            EXPECT_NE(logs.find("Error   : Leaving vault Cloud out of this run: it holds none of the"),
                      std::string::npos)
                << logs;
        }
        EXPECT_EQ(logs.find("Fatal"), std::string::npos);
        EXPECT_EQ(s3install::sql(inst.folder + (localEmptied ? "/vault0000.db" : "/vault0101.db"),
                                 "SELECT COUNT(*) FROM Blocks;"),
                  rowsBefore);
        if (localEmptied) {
            EXPECT_TRUE(localObjects(localFolder(inst)).empty());
            std::vector<std::string> inBucket = bucketObjects(inst);
            EXPECT_GT(inBucket.size(), names.size());  // the changed file reached the bucket
            EXPECT_TRUE(std::includes(inBucket.begin(), inBucket.end(), names.begin(), names.end()));
        } else {
            EXPECT_TRUE(bucketObjects(inst).empty());
            EXPECT_GT(localObjects(localFolder(inst)).size(), names.size());
        }

        r = inst.run({"-sync"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("0 Storage vault synchronization complete."), std::string::npos) << r.out;
        EXPECT_EQ(bucketObjects(inst), localObjects(localFolder(inst)));
        EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
        expectRestoresFrom(inst, true);
        expectRestoresFrom(inst, false);
    }
}

// The only vault of an installation, a bucket, wiped: each backup leaves it
// out and names, after the words for a store only away, the step for
// contents gone for good (the database to set aside; moved elsewhere, as
// here, it is as gone); after it the next backup stores every current file
// again, names the older version that is lost, and a restore gives every
// current file.
TEST_F(VaultLossRun, TheOnlyBucketWipedBacksUpAgainAfterTheStepItsErrorNames) {
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    const auto run = runner(inst);
    ASSERT_EQ(run({"-upload"}).status, 0);
    data.add("notes/a.txt", "alpha, changed\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    for (const std::string& n : bucketObjects(inst))
        ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + n));

    testsupport::NewLogLines logs(inst.folder + "/logs");
    const std::string database = inst.folder + "/vault0101.db";
    expectEachRunNamesTheStep(run, &logs, {{"-upload"}, {"-sync", "1"}, {"-upload"}}, database,
                              goneForGoodStep(database, false));
    fs::rename(database, inst.folder + "/vault0101.db.lost");
    expectTheNextBackupStartsAfresh(run, &logs, data, "notes/a.txt");
    EXPECT_FALSE(bucketObjects(inst).empty());
    RunResult r = run({"-r", dir.file("restored"), data.root + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(data.differences(dir.file("restored")), std::vector<std::string>{});
}

// The only vault, a bucket, whose block objects are away (a store only
// unreachable, a bucket restored later from a copy): the step taken all
// the same as its Error says, the next backup stores every current file
// again; the objects back beside the new ones, the next run takes the
// set-aside rows back: every older version restores again, and a clean-up
// deletes none of their objects.
TEST_F(VaultLossRun, ABucketWhoseObjectsComeBackBringsItsHistoryBack) {
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    const auto run = runner(inst);
    const std::string first = data.files["notes/a.txt"];
    ASSERT_EQ(run({"-upload"}).status, 0);
    data.add("notes/a.txt", "alpha, changed\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> expected = contents();
    expected.push_back(first);
    std::sort(expected.begin(), expected.end());
    std::map<std::string, std::string> away;
    for (const std::string& n : bucketObjects(inst)) {
        bool found = false;
        away[n] = peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + n, &found);
        ASSERT_TRUE(found) << n;
        ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + n));
    }
    ASSERT_FALSE(away.empty());

    testsupport::NewLogLines logs(inst.folder + "/logs");
    const std::string database = inst.folder + "/vault0101.db";
    expectEachRunNamesTheStep(run, &logs, {{"-upload"}}, database, goneForGoodStep(database, false));
    fs::rename(database, database + ".away");
    expectTheNextBackupStartsAfresh(run, &logs, data, "notes/a.txt");

    // The objects back; a name the new backup stored again keeps its new
    // object. Those left are the older version's alone.
    std::vector<std::string> current = bucketObjects(inst), older;
    for (const auto& [name, bytes] : away) {
        if (std::binary_search(current.begin(), current.end(), name)) continue;
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, inst.blockPrefix() + name, bytes));
        older.push_back(name);
    }
    ASSERT_FALSE(older.empty());
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string lines = logs.read();
    EXPECT_NE(lineWith(lines, "Cloud holds again objects that the set-aside database [" + database + ".away]")
                  .find("Warning"),
              std::string::npos)
        << lines;
    EXPECT_FALSE(fs::exists(database + ".away"));

    expectEveryVersionRestores(run, data, dir.file("versions1"), expected);

    r = run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& name : older) {
        bool found = false;
        EXPECT_EQ(peer->objectBytes(s3install::BUCKET, inst.blockPrefix() + name, &found), away[name]) << name;
        EXPECT_TRUE(found) << name;
    }
    expectEveryVersionRestores(run, data, dir.file("versions2"), expected);
}

// Each way a maintenance command fails exits non-zero with the problem
// count it prints: a validation the deletion guard refused (after what a
// vault could give back was taken back), a refused clean-up, and a -sync
// whose only other vault the store's 500s left out, which is not said to
// be a wrong key.
TEST_F(VaultLossRun, EveryFailedMaintenanceCommandExitsNonZero) {
    for (int i = 0; i < 40; i++) data.add("many/f" + std::to_string(i), "small file number " + std::to_string(i) + "\n");
    Installation inst = install(true, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> names = localObjects(localFolder(inst));
    ASSERT_GE(names.size(), 43u);

    // More than half the local vault gone, the bucket whole: healed.
    for (size_t i = 0; i < 25; i++) fs::remove(localFolder(inst) + "/" + names[i]);
    RunResult r = inst.run({"-sync"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(localObjects(localFolder(inst)), names);

    // Every request to the store answered 500: left out of -sync.
    peer->setFaults(R"([{"action": "500", "count": 100000}])");
    r = inst.run({"-sync"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Problem(s) encountered when synchronizing storage vaults."), std::string::npos) << r.out;
    std::string logs = inst.logs();
    EXPECT_NE(logs.find("Cannot access Cloud, the store failed every attempt with a server error or no connection"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("invalid account/secret key"), std::string::npos);
    peer->setFaults("[]");

    // Gone from both: the guard refuses in each vault, and says so.
    for (size_t i = 0; i < 25; i++) {
        fs::remove(localFolder(inst) + "/" + names[i]);
        ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + names[i]));
    }
    r = inst.run({"-sync"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("2 Problem(s) encountered when synchronizing storage vaults."), std::string::npos) << r.out;
    EXPECT_NE(inst.logs().find("Refusing to delete 25 of"), std::string::npos);

    // A clean-up refused for its share of unnamed objects.
    Installation clean = install(false, false, "", "-clean");
    ASSERT_FALSE(clean.engine.empty());
    ASSERT_EQ(clean.run({"-upload"}).status, 0);
    ASSERT_TRUE(peer->seed(s3install::BUCKET, clean.blockPrefix(), 200));
    r = clean.run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("1 Problem(s) encountered when cleaning up storage vaults."), std::string::npos) << r.out;
}

// A store that refuses every upload of a block: after ten blocks in a row
// the synchronisation leaves it out and ends non-zero. A refusal is not
// waited out as a network failure is (sixty tries five seconds apart): each
// block is tried twice at most, most never.
TEST_F(VaultLossRun, AStoreThatFailsEveryUploadIsLeftOutOfTheSync) {
    for (int i = 0; i < 150; i++) data.add("puts/f" + std::to_string(i), "refused upload " + std::to_string(i) + "\n");
    Installation inst = install(true, true, "doremote = 0\n");
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    size_t blocks = localObjects(localFolder(inst)).size();
    ASSERT_GE(blocks, 150u);  // more than the requests kept in flight
    setting(inst, "doremote", "1");
    peer->setFaults(R"([{"method": "PUT", "path": "/vault/", "action": "403", "count": 100000}])");

    RunResult r = inst.run({"-sync"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Problem(s) encountered when synchronizing storage vaults."), std::string::npos) << r.out;
    EXPECT_NE(inst.logs().find("Cloud: 10 block transfers in a row failed; leaving this vault out of the rest of the run"),
              std::string::npos);
    size_t puts = 0;
    for (const std::string& line : peer->proxyLog())
        if (line.rfind("PUT ", 0) == 0 && line.find("/vault/") != std::string::npos) puts++;
    EXPECT_LT(puts, blocks * 2);
    EXPECT_GE(puts, 10u);
}

// A local vault whose folder is gone (its disk not mounted) while its
// database lists blocks: no command that reads or tests the vault, and no
// tool, nor -test, -storage or a clean-up, makes its empty tree again (on
// a bare mount point it would pass for the vault), and -connect reports no
// success on a vault folder gone or found empty: it names the vault and
// why on its standard output.
TEST(VaultGoneRun, NoCommandThatReadsOrTestsTheVaultMakesItsTreeAgain) {
    testsupport::TempDir dir("krels3vaultgone");
    std::string engine = testsupport::makeInstallation(dir.path());
    fs::create_directories(dir.file("bin"));
    testsupport::writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\necho \"$@\" >> '" + dir.file("opened") + "'\n");
    fs::permissions(dir.file("bin/xdg-open"), fs::perms::owner_all);
    const std::vector<std::string> env = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin"};
    std::string src = dir.file("src"), out = dir.file("out");
    fs::create_directories(src);
    testsupport::writeFile(src + "/a.txt", "alpha\n");
    testsupport::writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    testsupport::RunResult r = testsupport::runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string tree = dir.file("vault/krels3"), blocks = tree + "/test-account/vault/workgroup/testpc";
    ASSERT_TRUE(fs::exists(blocks));
    fs::remove_all(tree);

    const std::vector<std::vector<std::string>> commands = {
        {"-sel"},
        {"-connect"},
        {"-history"},
        {"-r", out, src + "/", "1", "M", "0"},
        {"-rall", out, src + "/", "1", "0"},
        {"-settings", "logdays", "30"},
        {"-contains", "a.txt"},
        {"-legal"},
        {"-test"},
        {"-storage"},
        {"-cleanupvaults"},
        {"-checkDBs"},
    };
    for (const auto& words : commands) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        r = testsupport::runProgram(argv, env);
        EXPECT_FALSE(fs::exists(tree)) << r.out << r.err;
        EXPECT_EQ(r.out.find("Connection test(s) completed successfully"), std::string::npos) << r.out;
        if (words[0] == "-connect") {
            std::string named = "FAILED: vault Local: system error " + std::to_string(ENOENT) + " (" +
                                strerror(ENOENT) + ") at [" + blocks + "]\n";
            EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
        }
    }

    // The folder there, empty: the connection test says what is wrong.
    fs::create_directories(blocks);
    r = testsupport::runProgram({engine, "-connect"}, env);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Connection test(s) completed successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trying: Local\nFAILED: vault Local: holds none of the "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.file("opened")));
    std::string logs;
    for (const auto& entry : fs::directory_iterator(dir.file("logs"))) logs += testsupport::readFile(entry.path());
    EXPECT_NE(logs.find("Local holds none of the "), std::string::npos) << logs;
}

// The only vault of an installation, a local folder (the README's own
// set-up), loses its contents: its disk replaced by an empty one, or not
// mounted. Every run that meets it (the backup, -sync, the backup after
// -sync) keeps the rows of its database, as the folder may be a disk not
// mounted, and names in an Error, after the words for a disk only away,
// the step for contents gone for good: the vault's database to set aside
// (moved elsewhere, as here, it is as gone). After that the next backup
// makes the vault's folders, stores every current file again and names the
// older version that is lost; a restore gives every current file.
TEST(VaultGoneRun, TheOnlyLocalVaultLostForGoodBacksUpAgainAfterTheStepItsErrorNames) {
    for (bool folderGone : {false, true}) {
        SCOPED_TRACE(folderGone ? "the vault folder gone" : "the vault folder emptied");
        testsupport::TempDir dir("krels3vaultlost");
        std::string engine = testsupport::makeInstallation(dir.path());
        const auto run = localRunner(engine, dir);
        DataSet data;
        selectThreeFiles(dir, 41, &data);
        ASSERT_EQ(run({"-upload"}).status, 0);
        data.add("a.txt", "alpha, changed\n");
        ASSERT_EQ(run({"-upload"}).status, 0);
        fs::remove_all(folderGone ? dir.file("vault") : dir.file("vault/krels3"));

        testsupport::NewLogLines logs(dir.file("logs"));
        const std::string database = dir.file("vault0000.db");
        expectEachRunNamesTheStep(run, &logs, {{"-upload"}, {"-sync"}, {"-upload"}}, database,
                                  goneForGoodStep(database, true));
        fs::rename(database, dir.file("vault0000.db.lost"));
        expectTheNextBackupStartsAfresh(run, &logs, data, "a.txt");
        std::string blocks = dir.file("vault/krels3/test-account/vault/workgroup/testpc");
        EXPECT_FALSE(localObjects(blocks).empty());
        RunResult r = run({"-r", dir.file("restored"), data.root + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(data.differences(dir.file("restored")), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir.file("opened")));
    }
}

// Every regular file below `from` moved to the same place below `into`
// where none is there: a disk mounted again over a mount point that a
// backup wrote into meanwhile, its objects beside the new ones.
void putBack(const std::string& from, const std::string& into) {
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        fs::path target = fs::path(into) / fs::relative(e.path(), from);
        if (fs::exists(target)) continue;
        fs::create_directories(target.parent_path());
        fs::rename(e.path(), target);
    }
}

// The newest mail the SMTP peer took, or "".
std::string newestMail(const std::string& folder) {
    std::string newest;
    fs::file_time_type at{};
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".eml" && (newest.empty() || e.last_write_time() >= at)) {
            newest = e.path().string();
            at = e.last_write_time();
        }
    return newest.empty() ? std::string() : testsupport::readFile(newest);
}

// The only vault's disk not mounted (its folder an empty mount point): the
// backup's Fatal on the terminal, in the session's messages and in the mail
// says first that a disk only away needs no step, then the step; -test and
// -storage make nothing on the mount point. The step taken one mount too
// early (the database renamed as the text says), a backup starts a new
// vault there; the disk back, its objects beside the new ones, the next
// run takes the set-aside rows back: every older version restores again,
// and a clean-up deletes none of their objects.
TEST(VaultGoneRun, AVaultDiskThatComesBackBringsItsHistoryBack) {
    testsupport::TempDir dir("krels3vaultback");
    fs::create_directories(dir.file("mail"));
    testsupport::PythonPeer smtp("smtp_peer.py", {"--out", dir.file("mail")}, dir.file("smtp.err"));
    ASSERT_NE(smtp.port(), 0) << testsupport::readFile(dir.file("smtp.err"));
    std::string engine = testsupport::makeInstallation(
        dir.path(), "smtp_host = 127.0.0.1\nsmtp_port = " + std::to_string(smtp.port()) +
                        "\nemail_from = backup@example.test\nemail_to = owner@example.test\nemaillogs = 1\n");
    const auto run = localRunner(engine, dir);
    DataSet data;
    selectThreeFiles(dir, 43, &data);
    ASSERT_EQ(run({"-upload"}).status, 0);
    data.add("a.txt", "alpha, changed\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    const std::string mountPoint = dir.file("vault"), disk = dir.file("disk");
    const std::string blocks = mountPoint + "/krels3/test-account/vault/workgroup/testpc";
    const std::vector<std::string> oldObjects = localObjects(blocks);
    ASSERT_FALSE(oldObjects.empty());
    fs::rename(mountPoint, disk);
    fs::create_directories(mountPoint);

    const std::string database = dir.file("vault0000.db");
    const std::string step = goneForGoodStep(database, true);
    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0) << r.out;
    expectAwayBeforeTheStep(lineWith(r.out, step), step, true);
    std::string fatal = s3install::sql(dir.file("status.db"),
                                       "SELECT msg FROM Message WHERE type LIKE 'Fatal%' ORDER BY rowid DESC LIMIT 1;");
    expectAwayBeforeTheStep(fatal, step, true);
    std::string mail = newestMail(dir.file("mail"));
    EXPECT_NE(mail.find("needs no step"), std::string::npos) << mail.substr(0, 4000);
    EXPECT_LT(mail.find("needs no step"), mail.find("If its contents are gone for good")) << mail.substr(0, 4000);

    for (const char* tool : {"-test", "-storage"}) {
        r = run({tool});
        EXPECT_TRUE(fs::is_empty(mountPoint)) << tool << "\n" << r.out;
    }

    // The step, one mount too early: a new vault on the mount point.
    fs::rename(database, database + ".away");
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(localObjects(blocks).empty());

    // The disk back: the next run takes the rows back and keeps the file.
    putBack(disk, mountPoint);
    testsupport::NewLogLines logs(dir.file("logs"));
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string lines = logs.read();
    EXPECT_NE(lines.find("holds again objects that the set-aside database [" + database + ".away]"), std::string::npos)
        << lines;
    EXPECT_FALSE(fs::exists(database + ".away"));
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
        kept = kept || e.path().filename().string().rfind("vault0000.db.away.taken-", 0) == 0;
    EXPECT_TRUE(kept);

    std::vector<std::string> expected = {"alpha\n"};
    for (const auto& entry : data.files) expected.push_back(entry.second);
    std::sort(expected.begin(), expected.end());
    auto expectEveryVersion = [&](const std::string& into) { expectEveryVersionRestores(run, data, into, expected); };
    expectEveryVersion(dir.file("versions1"));

    r = run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> after = localObjects(blocks);
    for (const std::string& name : oldObjects)
        EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name;
    expectEveryVersion(dir.file("versions2"));
    EXPECT_FALSE(fs::exists(dir.file("opened")));
}

}  // namespace
