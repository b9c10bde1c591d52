// Engine installations whose vault is a bucket of the S3 test peer, and the
// checks the program tests make on them. Header only: it needs the peer
// (tests/storage/s3_test_peer.h), which only some test programs start.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/settings_load.h"
#include "tests/storage/s3_test_peer.h"
#include "support/test_support.h"

namespace s3install {

constexpr const char* SLOT_LABEL = "Cloud";
// The bucket every installation named krels3 uses, and the identity parts
// that makeInstallation gives it (the account is each test's own).
constexpr const char* BUCKET = "krel-krels3";
constexpr const char* DOMAIN = "workgroup";
constexpr const char* COMPUTER = "testpc";

struct Installation {
    std::string folder;
    std::string engine;
    std::string account;

    testsupport::RunResult run(const std::vector<std::string>& words, const std::string& input = "") const {
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return testsupport::runProgram(argv, {}, input);
    }
    // The folder of the bucket that holds this installation's blocks.
    std::string blockPrefix() const {
        return std::string("krels3/") + account + "/vault/" + DOMAIN + "/" + COMPUTER + "/";
    }
    // Every run log of the installation, one after the other.
    std::string logs() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder + "/logs", ec))
            all += testsupport::readFile(entry.path().string());
        return all;
    }
};

// The names in the installation's block folder of the bucket itself (no
// deeper key), sorted, without the object a run tests the store's
// condition with (noreplace.probe), which lies beside the blocks.
inline std::vector<std::string> blockFolderNames(s3test::S3Peer& peer, const Installation& inst) {
    std::vector<std::string> names;
    for (const std::string& key : peer.listKeys(BUCKET, inst.blockPrefix())) {
        std::string name = key.substr(inst.blockPrefix().size());
        if (name.find('/') == std::string::npos && name != "noreplace.probe") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Output of the sqlite3 shell for the statements (one row a line, columns
// split by "|"); empty when the shell failed.
inline std::string sql(const std::string& db, const std::string& statements) {
    auto r = testsupport::runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statements);
    return r.status == 0 ? r.out : std::string();
}

// "stage|retcode" of the installation's last session.
inline std::string lastSession(const Installation& inst) {
    std::string row = sql(inst.folder + "/status.db", "SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
    if (!row.empty() && row.back() == '\n') row.pop_back();
    return row;
}

// The retcode of the newest session, as the shell sees the exit status that
// agrees with it.
inline int lastSessionStatus(const Installation& inst) {
    std::string row = lastSession(inst);
    size_t bar = row.rfind('|');
    if (bar == std::string::npos) return -1;
    long code = std::strtol(row.c_str() + bar + 1, nullptr, 10);
    return code > 255 && code != 911 ? 255 : (int)(code & 0xff);
}

// The installation in `folder` trusts a test peer's CA: its CA bundle, with
// the peer's appended.
inline void trustTestCA(const std::string& folder, const std::string& caFile) {
    EngineContext names;
    names.brand = "krels3";
    names.path = folder;
    installCABundle(&names);
    std::string crt = folder + "/krels3.crt";
    testsupport::writeFile(crt, testsupport::readFile(crt) + testsupport::readFile(caFile));
}

// A complete installation in `folder` with its own account (so that tests
// sharing the bucket keep apart), the test CA appended to its CA bundle and
// slot 1 set to the store at `host` with -pwr, the secret on standard input.
// `settings` lines go into the settings file after the defaults.
inline Installation makeS3Installation(const std::string& folder, s3test::S3Peer& peer, const std::string& account,
                                       const std::string& host, const std::string& secret, bool local,
                                       const std::string& settings = "") {
    Installation inst;
    inst.folder = folder;
    inst.account = account;
    std::filesystem::create_directories(folder);
    inst.engine = testsupport::makeInstallation(folder, std::string("dolocal = ") + (local ? "1" : "0") + "\n" + settings);
    inst.run({"-ident", account, COMPUTER, DOMAIN});

    trustTestCA(folder, peer.caFile());

    auto r = inst.run({"-pwr", "s3", "1", SLOT_LABEL, host, peer.accessKey(), "-", "", "1", "0", "0"}, secret + "\n");
    if (r.status != 0) inst.engine.clear();  // the caller's ASSERT names the failure
    return inst;
}

// A set of files to back up, made under `root`, and the comparison of a
// restored copy with it.
struct DataSet {
    std::string root;
    std::map<std::string, std::string> files;  // path below root -> content

    void add(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
        testsupport::writeFile(root + "/" + name, content);
        files[name] = content;
    }
    // Names whose restored copy below `restored` (which mirrors absolute
    // paths) is missing or differs.
    std::vector<std::string> differences(const std::string& restored) const {
        std::vector<std::string> wrong;
        for (const auto& [name, content] : files) {
            std::string path = restored + root + "/" + name;
            if (!std::filesystem::is_regular_file(path) || testsupport::readFile(path) != content)
                wrong.push_back(name);
        }
        return wrong;
    }
};

// The names of the files that the catalogue of the installation in `folder`
// records as backed up although some block of theirs is not among `stored`
// (the block objects' names) according to the vault database `vaultDb` (no
// block rows, or an object missing). A name listed is a version that could
// never be restored.
inline std::vector<std::string> recordedButNotIn(const std::string& folder, const std::string& vaultDb,
                                                 const std::set<std::string>& stored) {
    std::istringstream rows(sql(folder + "/" + vaultDb,
                                "ATTACH '" + folder + "/fs.db' AS f;\n"
                                "SELECT d.name, IFNULL(i.blocknum, 'none'), IFNULL(b.i1, 'none'), b.i2, b.i3, b.i4 "
                                "FROM f.Files ff JOIN f.Dirs d ON d.fileID = ff.fileID AND d.type = 1 "
                                "LEFT JOIN Inodes i ON i.inodeID = ff.inodeID "
                                "LEFT JOIN Blocks b ON b.blockID = i.blockID "
                                "WHERE ff.inodeID NOT IN (0, -1, -2);\n"));
    std::set<std::string> wrong;
    for (std::string line; std::getline(rows, line);) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '|');) cols.push_back(col);
        if (cols.size() < 6 || cols[1] == "none" || cols[2] == "none") {
            wrong.insert(cols.empty() ? line : cols[0]);
            continue;
        }
        // The block's name: the digest bytes, each word little-endian.
        std::string hex;
        for (int w = 0; w < 4; w++) {
            uint64_t word = static_cast<uint64_t>(std::stoll(cols[2 + w]));
            for (int i = 0; i < 8; i++) {
                static const char digits[] = "0123456789abcdef";
                unsigned byte = (word >> (8 * i)) & 0xff;
                hex += digits[byte >> 4];
                hex += digits[byte & 15];
            }
        }
        if (!stored.count(hex)) wrong.insert(cols[0]);
    }
    return std::vector<std::string>(wrong.begin(), wrong.end());
}

// The same for the installation's bucket.
inline std::vector<std::string> recordedButNotStored(const Installation& inst, s3test::S3Peer& peer) {
    std::vector<std::string> keys = peer.listKeys(BUCKET, inst.blockPrefix());
    std::set<std::string> stored;
    for (const std::string& key : keys) stored.insert(key.substr(inst.blockPrefix().size()));
    return recordedButNotIn(inst.folder, "vault0101.db", stored);
}

using testsupport::randomBytes;

}  // namespace s3install
