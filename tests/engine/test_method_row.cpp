// A storage method is its two rows and nothing else: a method the build
// does not have, put in through the test seam with its facts and its
// operations, is stored with -pwr, passes the preamble, is named by the
// settings dump and takes a backup that a restore from it alone gives back.
// Whole engine runs inside this process, in a fresh installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "storage/slots.h"
#include "support/engine_here.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The number past the build's own methods.
constexpr unsigned STUB_METHOD = STORAGE_METHOD_ROWS;

// The stub keeps every object as a file below this folder.
std::string stubRoot;
// What the stub was asked to do, in order.
std::vector<std::string> stubCalls;

// A null name gives the stub's root with a trailing slash, so a listing asked for without a folder
// reads the root; "a/b" gives stubRoot + "/a/b".
std::string objectPath(const char* name) {
    return stubRoot + "/" + (name ? name : "");
}

// Uses the error-code forms, so a failure comes back as false instead of an exception. The copy
// overwrites the code left by creating the folders; a folder that could not be made shows up as a
// copy that fails.
bool copyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// The call is recorded before the copy is tried, so stubCalls holds failed attempts as well.
int stubUpload(const SlotCall&, const char* localPath, const char* remoteName) {
    stubCalls.push_back(std::string("upload ") + remoteName);
    return copyFile(localPath, objectPath(remoteName)) ? STORAGE_OK : STORAGE_FAILED;
}

int stubDownload(const SlotCall&, const char* localPath, const char* remoteName) {
    stubCalls.push_back(std::string("download ") + remoteName);
    return copyFile(objectPath(remoteName), localPath) ? STORAGE_OK : STORAGE_FAILED;
}

// Removing a name that does not exist still answers STORAGE_OK, as the error code is dropped.
int stubRemove(const SlotCall&, const char* name) {
    stubCalls.push_back(std::string("remove ") + name);
    std::error_code ec;
    fs::remove(objectPath(name), ec);
    return STORAGE_OK;
}

// A missing folder is an empty listing: the iterator starts at its end and the list stays as it
// was. Names are added without their folder, subfolders are passed over, and the call is not
// recorded in stubCalls.
int stubList(const SlotCall&, NameList* list, const char* folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(objectPath(folder), ec))
        if (e.is_regular_file()) addToNameList(list, e.path().filename().c_str(), (uint64_t)e.file_size());
    return STORAGE_OK;
}

int stubLogin(const SlotCall&) {
    stubCalls.push_back("login");
    return STORAGE_OK;
}

int stubBandwidth(const SlotCall&, double* up, double* down) {
    *up = 100;
    *down = 100;
    return STORAGE_OK;
}

class MethodRow : public ::testing::Test {
protected:
    // Facts and operations go in under the same number, STUB_METHOD, before the first run, since
    // each run looks the method up inside this process.
    void SetUp() override {
        folder = dir.file("install");
        fs::create_directories(folder);
        testsupport::makeInstallation(folder, "dolocal = 0\ndoremote = 1\n");
        setInstallLocation("krels3", folder);
        stubRoot = dir.file("stub");
        fs::create_directories(stubRoot);
        stubCalls.clear();

        StorageMethodFacts facts;
        // The word -pwr is given; the test types it as STUB, so it has to match without regard to
        // case.
        facts.word = "stub";
        facts.dumpName = "stub_folder";
        facts.portalBit = 5;
        setStorageMethodFactsForTests(STUB_METHOD, &facts);
        StorageMethodOps ops;
        ops.upload = stubUpload;
        ops.download = stubDownload;
        ops.remove = stubRemove;
        ops.list = stubList;
        ops.credentials = stubLogin;
        ops.bandwidth = stubBandwidth;
        ops.movesData = true;
        ops.throughputNamesHost = true;
        setStorageMethodOpsForTests(STUB_METHOD, &ops);

        data = dir.file("data");
        // Selects the data folder, which does not exist yet; the test fills it before its upload.
        testsupport::writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data + "  /s\n");
    }

    // The seams and the install location belong to the whole process, so they are put back or
    // later tests would see the stub.
    void TearDown() override {
        resetStorageMethodOpsForTests();
        resetStorageMethodFactsForTests();
        setInstallLocation("", "");
    }

    testsupport::EngineHereRun run(std::vector<std::string> words) {
        return testsupport::runEngineHere(folder, std::move(words));
    }

    // Files are joined in directory order, which is unspecified: search the result for text, but
    // do not rely on the order of lines from different files. Without a logs folder it is empty.
    std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder + "/logs", ec)) all += testsupport::readFile(e.path());
        return all;
    }

    testsupport::TempDir dir{"krels3row"};
    std::string folder, data;
};

TEST_F(MethodRow, ANewMethodIsStoredNamedTestedAndCarriesABackupAndItsRestore) {
    testsupport::EngineHereRun r = run({"-pwr", "STUB", "1", "Stubbed", "stub-host", "", "", "", "1", "0", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Unknown method"), std::string::npos) << r.out;

    r = run({"-dump", "krels3#"});
    EXPECT_NE(r.out.find("rmethod[1]:      [stub_folder]"), std::string::npos) << r.out;

    fs::create_directories(data + "/notes");
    testsupport::writeFile(data + "/a.txt", "alpha\n");
    // 200004 bytes with a distinct ending, so a restore that loses the end cannot compare equal.
    testsupport::writeFile(data + "/notes/b.bin", std::string(200000, 'b') + "tail");
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log = logs();
    // Either text would mean that the preamble had left the slot out of the run.
    EXPECT_EQ(log.find("illegal method"), std::string::npos);
    EXPECT_EQ(log.find("moves no data"), std::string::npos);
    EXPECT_NE(log.find("Stubbed: throughput upload (write): 100.000 Mbs, download (read): 100.000 Mbs to stub-host"),
              std::string::npos);
    ASSERT_FALSE(stubCalls.empty());
    // The login has to come before any transfer. The bandwidth and list operations record nothing,
    // so they cannot appear here.
    EXPECT_EQ(stubCalls.front(), "login");
    // Block objects went to the stub's vault folder.
    std::string blocks = stubRoot + "/krels3/test-account/vault/workgroup/testpc";
    // Counts names of exactly 64 characters directly in this folder; other files there are
    // ignored.
    size_t objects = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blocks, ec))
        if (e.path().filename().string().size() == 64) objects++;
    EXPECT_GE(objects, 2u);

    // Forgets the backup's calls, so that a download found below can only come from the restore.
    stubCalls.clear();
    std::string out = dir.file("out");
    r = run({"-r", out, data + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The restore appends the full source path to the target: data "/t/data" comes back as out +
    // "/t/data/a.txt".
    EXPECT_EQ(testsupport::readFile(out + data + "/a.txt"), "alpha\n");
    EXPECT_EQ(testsupport::readFile(out + data + "/notes/b.bin"), std::string(200000, 'b') + "tail");
    // rfind at position 0 is a prefix test. With dolocal = 0, a vault download shows that the data
    // came back through the stub.
    bool downloaded = false;
    for (const std::string& call : stubCalls)
        if (call.rfind("download krels3/test-account/vault/", 0) == 0) downloaded = true;
    EXPECT_TRUE(downloaded);
}

}  // namespace
