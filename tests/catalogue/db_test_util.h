// Helpers of the catalogue tests: the sqlite3 shell as an outside checker,
// identities of texts, damage done to database pages, captured log lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/services.h"
#include "support/test_support.h"

extern char** environ;

namespace dbtest {

// Runs SQL through the sqlite3 shell and gives its output without the last
// line end.
inline std::string shell(const std::string& db, const std::string& sql) {
    testsupport::RunResult r = testsupport::runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db, sql});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Builds a database from a fixture script of tests/catalogue/fixtures.
inline void buildFromFixture(const std::string& db, const std::string& fixture) {
    std::string script = testsupport::readFile(std::string(KRELS3_SOURCE_DIR) + "/tests/catalogue/fixtures/" + fixture);
    testsupport::runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, script);
}

inline long long shellCount(const std::string& db, const std::string& sql) {
    return std::stoll(shell(db, sql));
}

// The identity of a text as fs.db stores it (last eight digest bytes,
// big-endian).
inline int64_t textId(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
    uint64_t v = 0;
    for (int i = 24; i < 32; i++) v = (v << 8) | d[i];
    return (int64_t)v;
}

// The detail lines of the statement's query plan ("SEARCH Dirs USING INDEX
// ix3_dirID (dirID=? AND name=? AND type=?)"), with SQLite's "COVERING"
// left out; one line "prepare failed: <message>" when it does not prepare.
inline std::vector<std::string> queryPlan(sqlite3* db, const std::string& sql) {
    std::vector<std::string> lines;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return {std::string("prepare failed: ") + sqlite3_errmsg(db)};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        size_t covering = detail.find("COVERING ");
        if (covering != std::string::npos) detail.erase(covering, 9);
        lines.push_back(detail);
    }
    sqlite3_finalize(stmt);
    return lines;
}

// How often SQLite prepared the statement again over three steps with new
// values bound to every parameter (integers). A statement whose bound
// value can choose its plan is prepared again at every step: for a look-up
// made once per file, a parse per file.
inline int repreparesOverSteps(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    for (int round = 1; round <= 3; round++) {
        for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); i++) sqlite3_bind_int64(stmt, i, round * 7 + i);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
    }
    int count = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    sqlite3_finalize(stmt);
    return count;
}

// The first line of "PRAGMA quick_check;" on the connection ("ok" for a
// whole database), empty when it cannot run.
inline std::string quickCheck(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    std::string answer;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return answer;
}

// Overwrites the start of a page (1-based, 4,096 bytes) with 0xff bytes.
inline void damagePage(const std::string& db, long long page) {
    int fd = open(db.c_str(), O_WRONLY);
    std::string junk(64, '\xff');
    pwrite(fd, junk.data(), junk.size(), (off_t)((page - 1) * 4096));
    close(fd);
}

// Log lines forwarded to the message rows (Fatal Error, Error, Warning).
struct CapturedLine {
    int level;
    std::string text;
};
inline std::vector<CapturedLine>& capturedLines() {
    static std::vector<CapturedLine> lines;
    return lines;
}
inline void captureLine(int level, const char* text, const char*, int) {
    capturedLines().push_back({level, text});
}
// Starts capturing; the lines also go to the log file given.
inline void startCapture(const std::string& logPath) {
    capturedLines().clear();
    resetLogger();
    setLogPath(logPath);
    RunServices s;
    s.status.logLine = captureLine;
    setRunServices(s);
}
inline void stopCapture() {
    resetRunServices();
    resetLogger();
}
inline bool captured(int level, const std::string& part) {
    for (const CapturedLine& l : capturedLines())
        if (l.level == level && l.text.find(part) != std::string::npos) return true;
    return false;
}

// A second process that holds an exclusive lock on a database until told to
// let go.
class LockHolder {
public:
    explicit LockHolder(const std::string& db) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testsupport::spawnProgram(&pid_, "/usr/bin/sqlite3", &fa, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toShell_ = in[1];
        fromShell_ = out[0];
        say("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        char buf[16] = {};
        EXPECT_GT(read(fromShell_, buf, sizeof buf - 1), 0);  // the lock is held
    }
    pid_t pid() const { return pid_; }
    void release() {
        if (toShell_ < 0) return;
        say("COMMIT;\n");
        close(toShell_);
        toShell_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ~LockHolder() {
        release();
        close(fromShell_);
    }

private:
    void say(const std::string& text) { EXPECT_EQ(write(toShell_, text.data(), text.size()), (ssize_t)text.size()); }
    pid_t pid_ = -1;
    int toShell_ = -1, fromShell_ = -1;
};

}  // namespace dbtest
