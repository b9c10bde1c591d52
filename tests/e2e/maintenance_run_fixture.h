// The fixture of the vault maintenance runs: installations whose vaults
// are a local folder and a bucket of the S3 test peer (the fault proxy in
// front where a test needs faults), the data set they back up, and the
// checks of what each vault holds and restores.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/s3_installation.h"
#include "support/test_support.h"

namespace maintenancerun {

using s3install::DataSet;
using s3install::Installation;
using s3install::makeS3Installation;
using s3install::randomBytes;
using testsupport::RunResult;
using testsupport::TempDir;

namespace fs = std::filesystem;

constexpr size_t MIB = 1048576;

// The block objects below a local folder, by name.
inline std::vector<std::string> localObjects(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class MaintenanceRunBase : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
        data.root = dir.file("data");
        std::mt19937_64 rng(21);
        data.add("big.bin", randomBytes(rng, 3 * MIB + 4321));
        data.add("notes/a.txt", "alpha\n");
        data.add("notes/b.bin", randomBytes(rng, 90000));
    }

    // tag: an installation of its own (folder and account) beside others
    // of the same test.
    Installation install(bool local, bool proxied = false, const std::string& settings = "",
                         const std::string& tag = "") {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Installation inst = makeS3Installation(dir.file("install" + tag), *peer, "acct-m-" + name + tag,
                                               proxied ? peer->proxyHost() : peer->host(), peer->secretKey(), local,
                                               settings);
        testsupport::writeFile(dir.file("install" + tag + "/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
        return inst;
    }

    // The objects of the bucket's block folder itself, by name.
    std::vector<std::string> bucketObjects(const Installation& inst) { return s3install::blockFolderNames(*peer, inst); }

    std::string localFolder(const Installation& inst) {
        return inst.folder + "/vault/krels3/" + inst.account + "/vault/" + s3install::DOMAIN + "/" + s3install::COMPUTER;
    }

    void setting(const Installation& inst, const std::string& key, const std::string& value) {
        ASSERT_EQ(inst.run({"-settings", key, value}).status, 0);
    }

    // Restores everything from the one vault (the other switched off for
    // the restore) and expects every file back whole.
    void expectRestoresFrom(const Installation& inst, bool fromLocal) {
        SCOPED_TRACE(fromLocal ? "from the local vault" : "from the bucket");
        setting(inst, fromLocal ? "doremote" : "dolocal", "0");
        std::string into = dir.file(std::string("restored-") + (fromLocal ? "local" : "bucket") + std::to_string(++restores));
        RunResult r = inst.run({"-r", into, data.root + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(data.differences(into), std::vector<std::string>{});
        setting(inst, fromLocal ? "doremote" : "dolocal", "1");
    }

    // Restores every version of every file (-rall) from the one vault and
    // expects exactly these contents, as many of each.
    void expectVersionsRestoreFrom(const Installation& inst, bool fromLocal, std::vector<std::string> expected) {
        SCOPED_TRACE(fromLocal ? "every version from the local vault" : "every version from the bucket");
        setting(inst, fromLocal ? "doremote" : "dolocal", "0");
        std::string into = dir.file(std::string("versions-") + (fromLocal ? "local" : "bucket") + std::to_string(++restores));
        RunResult r = inst.run({"-rall", into, data.root + "/", "1", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> got = restoredContents(into);
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << got.size() << " restored, " << expected.size() << " expected";
        setting(inst, fromLocal ? "doremote" : "dolocal", "1");
    }

    // The contents of the files restored below `into`, sorted.
    static std::vector<std::string> restoredContents(const std::string& into) {
        std::vector<std::string> got;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(into, ec))
            if (e.is_regular_file()) got.push_back(testsupport::readFile(e.path().string()));
        std::sort(got.begin(), got.end());
        return got;
    }

    // The contents of the data set's files.
    std::vector<std::string> contents() const {
        std::vector<std::string> all;
        for (const auto& entry : data.files) all.push_back(entry.second);
        return all;
    }

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3maint"};
    DataSet data;
    int restores = 0;
};

}  // namespace maintenancerun
