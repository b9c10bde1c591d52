// A small vault for the restore tests: a run context with an encryption
// key, a local vault folder whose block objects are written with the real
// encryption, and fs.db and vault rows made through the real catalogue.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "foundation/timeutil.h"
#include "restore/restore.h"
#include "support/keychain_files.h"
#include "support/test_support.h"

namespace vaulttest {

// A bound value: an integer, a text or NULL.
struct Value {
    // Only the member that kind names is meaningful; the other keeps its default.
    enum Kind { INTEGER, TEXT, NUL } kind;
    int64_t integer = 0;
    std::string text;
    Value(int64_t v) : kind(INTEGER), integer(v) {}
    // An exact match for plain ints. With int64_t alone, a literal 0 would convert equally well to
    // a null pointer and the call would be ambiguous. Unsigned 64-bit values have no exact match,
    // so callers cast them to int64_t.
    Value(int v) : kind(INTEGER), integer(v) {}
    Value(const std::string& v) : kind(TEXT), text(v) {}
    // The pointer must not be null, since a std::string cannot be built from one. A NULL is bound
    // by passing nullptr itself, which picks the next constructor.
    Value(const char* v) : kind(TEXT), text(v) {}
    Value(std::nullptr_t) : kind(NUL) {}
};

// Runs one statement with bound values.
inline void execBound(sqlite3* db, const char* sql, std::initializer_list<Value> values) {
    sqlite3_stmt* stmt = nullptr;
    // A statement that does not prepare ends this helper only; the caller goes on with the failure
    // recorded.
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    // SQLite numbers bound parameters from 1.
    int i = 1;
    for (const Value& v : values) {
        if (v.kind == Value::INTEGER) sqlite3_bind_int64(stmt, i, v.integer);
        else if (v.kind == Value::TEXT) sqlite3_bind_text(stmt, i, v.text.c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(stmt, i);
        i++;
    }
    // A step must finish the statement, so one that returns a row counts as a failure. EXPECT
    // rather than ASSERT lets the finalize below still run.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
}

// The id comes from the text alone, so a path's rows can be found again without keeping the id.
// The digest itself is dropped.
inline int64_t idOf(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

// A FileTime of a calendar second (UTC).
inline FileTime ticksOf(int year, int month, int day, int hour, int minute, int second) {
    SystemTime t = makeSystemTime(year, month, day, hour, minute, second);
    FileTime ft = 0;
    SystemTimeToFileTime(&t, &ft);
    return ft;
}

// Content that does not repeat and compresses a little.
inline std::string contentOf(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; i++) {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on every run, and a
        // longer content begins with the shorter one of that seed.
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. The bytes may include NUL, so the content must be handled by its size and not
        // as a C string.
        s[i] = (i % 7 == 0) ? 'a' : (char)(x >> 24);
    }
    return s;
}

// Tests fill this by position as content, date, backupDate, so the order of the leading fields
// matters.
struct FileVersion {
    std::string content;
    FileTime date = 0, backupDate = 0;
    uint64_t permission = 0;
    int64_t uid = -1, gid = -1;  // -1: not recorded (NULL)
    // Zero is written to the row as 0, not as NULL, unlike an absent uid or gid.
    FileTime mtime = 0;
    FileTime btime = 0;  // the exact backup time (0: not recorded)
    // Must be above zero, as addVersion advances through the content by this amount.
    size_t blockSize = 1u << 20;
};

// Each test gets its own instance, with a fresh folder, context and databases. The add methods
// write catalogue rows and enciphered blocks directly, so a test can restore without running a
// backup first.
class VaultFixture : public ::testing::Test {
protected:
    testsupport::TempDir dir{"krels3restore"};
    EngineContext ctx;
    std::string out;  // a restore location

    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        setLogDebug(true);
        ctx.brand = "krels3";
        ctx.account = "acme";
        // Must be set before blocks are stored, because objectUnderKeyOf enciphers with the key
        // held in the context.
        ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "a-stored-encryption-key"), 0);
        ctx.cache = dir.file("cache");
        ctx.vault = dir.file("vault");
        ctx.layoutPath[LAYOUT_VAULT] = "krels3/acme/vault/dom/comp";
        std::filesystem::create_directories(ctx.cache);
        std::filesystem::create_directories(ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]);
        ctx.dolocal = 1;
        ctx.threads = 1;
        ctx.restoremodifydate = 1;
        ASSERT_EQ(openFSDB(dir.file("fs.db").c_str(), &ctx.fsDb, 0, 0), 0);
        ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), 0, 0).c_str(), &ctx.vaultDb[0], 0, 0), 0);
        // Ends in a slash because tests append relative names directly. The folder is not created
        // here.
        out = dir.file("out") + "/";
    }

    void TearDown() override {
        // gtest calls this even when an assertion stopped SetUp, so a handle may never have been
        // opened.
        discardDbHandle(&ctx.fsDb);
        for (DbHandle& h : ctx.vaultDb) discardDbHandle(&h);
        resetLogger();
    }

    // Test code can still write fs:: for a namespace alias, since name lookup before :: ignores
    // functions.
    sqlite3* fs() { return ctx.fsDb.connection; }

    std::string objectPath(const std::string& hex) {
        return ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/" + hex;
    }

    // Folder rows for every level of the folder path (ending in "/").
    int64_t addFolder(const std::string& folder, uint64_t permission = 0) {
        int64_t parent = 0;
        size_t pos = 0;
        int64_t id = 0;
        // Walks from the root down: "/v/" gives "/" and then "/v/", each row naming the one before
        // as parent, and the root has parent 0. Without the final slash, find would return npos,
        // pos would wrap back to 0 and the loop would not end.
        while (pos < folder.size()) {
            size_t slash = folder.find('/', pos);
            std::string level = folder.substr(0, slash + 1);
            id = idOf(level);
            std::string name = level == "/" ? "" : level.substr(0, level.size() - 1);
            // For "/v/" the slash was cut off above, leaving "/v" and here "v". The root's empty
            // name stays empty, as npos + 1 is 0.
            name = name.substr(name.rfind('/') + 1);
            // A level already recorded keeps its row and its permission, so a folder's permission
            // must be given before a file or link is added beneath it. File rows carry a dirID
            // too, hence the test on type.
            if (!rowExists("SELECT COUNT(*) FROM Dirs WHERE dirID=? AND type=0;", id))
                execBound(fs(),
                          "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type,permission) "
                          "VALUES (?,?,0,0,?,?,0,?);",
                          {id, parent, name, level, (int64_t)(level == folder ? permission : 0)});
            parent = id;
            pos = slash + 1;
        }
        return id;
    }

    bool rowExists(const char* sql, int64_t id) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(fs(), sql, -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, id);
        // A COUNT query yields a row even when nothing matches, so the count decides.
        bool found = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0;
        sqlite3_finalize(stmt);
        return found;
    }

    // The content enciphered as a block object under another
    // installation's key.
    std::string objectUnderAnotherKey(const std::string& content) {
        // The key is replaced in a copy, so ctx keeps the one its own blocks are enciphered with.
        EngineContext other = ctx;
        EXPECT_EQ(setProtectedField(&other, &other.EKey, "another-installation-key"), 0);
        return objectUnderKeyOf(other, content);
    }

    // The content enciphered as a block object under this installation's
    // key, and the block's name in `hex`.
    std::string objectOfThisKey(const std::string& content, std::string* hex = nullptr) {
        if (hex) *hex = hexNameOf(content);
        return objectUnderKeyOf(ctx, content);
    }

    // The name hashes the plain content, so it is the same under either key and an object of
    // another key can be placed at the path expected for this one.
    static std::string hexNameOf(const std::string& content) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        return digestToHex(digest);
    }

    static std::string objectUnderKeyOf(const EngineContext& keys, const std::string& content) {
        std::vector<uint8_t> image;
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded and
        // the image returned as it stands.
        EXPECT_EQ(encryptToMemory({.settings = &keys, .identity = &keys}, content.data(), content.size(), 6,
                                  FILE_KEY_USER, &image, nullptr, nullptr),
                  0);
        return std::string(image.begin(), image.end());
    }

    // Stores one block in the local vault and its row; returns its id.
    int64_t storeBlock(const std::string& bytes, std::string* hexOut = nullptr) {
        uint8_t digest[32];
        sha256Buffer(bytes.data(), bytes.size(), digest);
        int64_t id = digestToId(digest);
        std::string hex = digestToHex(digest);
        std::string object = objectUnderKeyOf(ctx, bytes);
        testsupport::writeFile(objectPath(hex), object);
        // The name and id come from the plain bytes, but the size recorded is that of the
        // enciphered object.
        EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, id, -1, (int64_t)object.size(), 0), 0);
        if (hexOut) *hexOut = hex;
        return id;
    }

    // Stores a version of the file at `path` and catalogues it. Returns
    // its inodeID.
    int64_t addVersion(const std::string& path, const FileVersion& v) {
        std::string folder = path.substr(0, path.rfind('/') + 1);
        std::string name = path.substr(path.rfind('/') + 1);
        int64_t dirID = addFolder(folder);
        int64_t fileID = idOf(path);
        // Versions of a path share one Dirs row and one fileID; each further call adds only a
        // Files row, and the order of calls is the order of recording.
        if (!rowExists("SELECT COUNT(*) FROM Dirs WHERE fileID=? AND type=1;", fileID))
            execBound(fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (?,?,?,0,?,NULL,1);",
                      {dirID, dirID, fileID, name});
        // Empty content keeps these values and gets no Sums row, Inodes rows or blocks.
        int64_t inode = -2, sumID = 0;
        if (!v.content.empty()) {
            uint8_t whole[32];
            sha256Buffer(v.content.data(), v.content.size(), whole);
            inode = sumID = digestToId(whole);
            int64_t words[4];
            for (int w = 0; w < 4; w++) {
                uint64_t x = 0;
                // Byte 0 of each group of eight becomes the lowest: 01 02 followed by zeros gives
                // 0x0201, or 513, whatever the host's byte order.
                for (int i = 7; i >= 0; i--) x = (x << 8) | whole[w * 8 + i];
                words[w] = (int64_t)x;
            }
            execBound(fs(), "INSERT INTO Sums (sumID,i1,i2,i3,i4) VALUES (?,?,?,?,?);",
                      {sumID, words[0], words[1], words[2], words[3]});
            int64_t n = 0;
            // Ten bytes with a blockSize of 4 give blocks 0, 1 and 2 of 4, 4 and 2 bytes.
            for (size_t at = 0; at < v.content.size(); at += v.blockSize, n++) {
                int64_t block = storeBlock(v.content.substr(at, v.blockSize));
                execBound(ctx.vaultDb[0].connection, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?,?,?);",
                          {inode, block, n});
            }
        }
        // Id 0 is a real owner and is recorded; only negative values become NULL.
        Value uid = v.uid >= 0 ? Value(v.uid) : Value(nullptr);
        Value gid = v.gid >= 0 ? Value(v.gid) : Value(nullptr);
        execBound(fs(),
                  "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,vssID,bytes,date,backup_date,share_date,"
                  "compress,efs_encrypted,delete_date,permission,ver,uid,gid,mtime,btime) "
                  "VALUES (?,?,-1,?,?,0,?,?,?,0,0,0,0,?,1,?,?,?,?);",
                  {fileID, inode, sumID, dirID, (int64_t)v.content.size(), v.date, v.backupDate,
                   (int64_t)v.permission, uid, gid, v.mtime, v.btime});
        return inode;
    }

    void addLink(const std::string& path, const std::string& target, int type, FileTime date, FileTime backupDate,
                 uint64_t permission = 0, FileTime mtime = 0, FileTime btime = 0) {
        std::string folder = path.substr(0, path.rfind('/') + 1);
        std::string name = path.substr(path.rfind('/') + 1);
        int64_t dirID = addFolder(folder);
        int64_t linkID = idOf(path);
        // Type 2 here marks a link among the Dirs rows; the type argument goes to the Links row
        // and is a separate value.
        if (!rowExists("SELECT COUNT(*) FROM Dirs WHERE linkID=? AND type=2;", linkID))
            execBound(fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (?,?,0,?,?,NULL,2);",
                      {dirID, dirID, linkID, name});
        execBound(fs(),
                  "INSERT INTO Links (linkID,target,dirID,date,backup_date,type,permission,delete_date,mtime,btime) "
                  "VALUES (?,?,?,?,?,?,?,0,?,?);",
                  {linkID, target, dirID, date, backupDate, (int64_t)type, (int64_t)permission, mtime, btime});
    }

    // The key chain archived at the top of the local vault's settings
    // folder, as a backup archives it: with the context's encryption key,
    // or with `key`.
    void archiveKeyChain(const char* key = nullptr) {
        // A settings path that a test has already chosen is kept.
        if (ctx.layoutPath[LAYOUT_SETTINGS].empty()) ctx.layoutPath[LAYOUT_SETTINGS] = "krels3/acme/settings/dom/comp";
        std::string folder = ctx.vault + "/" + ctx.layoutPath[LAYOUT_SETTINGS];
        std::filesystem::create_directories(folder);
        testsupport::writeFile(folder + "/krels3.rkey", testsupport::archivedKeyChainOf(ctx, key, dir.path()));
    }

    std::string logText() { return testsupport::readFile(dir.file("run.html")); }
};

// A permission word: owner, group and mode.
inline uint64_t permissionWord(uint32_t uid, uint32_t gid, uint32_t mode) {
    // Owner 1, group 2 and mode 0644 give 0x00010002000001A4. Both ids must fit in 16 bits: a
    // larger group would run into the owner's bits, and a larger owner would lose its high ones.
    return ((uint64_t)uid << 48) | ((uint64_t)gid << 32) | mode;
}

// Standard output of a call.
template <typename Fn>
std::string captureStdout(Fn fn) {
    // Text buffered earlier must reach the real output before descriptor 1 is redirected.
    fflush(stdout);
    char name[] = "/tmp/krels3stdoutXXXXXX";
    int fd = mkstemp(name);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Without this flush, text still buffered from the call would go to the real output once it is
    // back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string text = testsupport::readFile(name);
    unlink(name);
    return text;
}

// A restore's result as the run takes it: the code of one that had to end,
// else the number of files and links that failed.
inline int restoreResult(EngineContext* ctx, const RestoreRequest* request, const char* dateColumn, int overwrite) {
    RestoreOutcome outcome;
    int code = restoreFiles(ctx, request, dateColumn, overwrite, &outcome);
    // Zero means that the restore ran to its end and nothing failed. A nonzero result alone does
    // not tell a code from a count.
    return code != 0 ? code : (int)outcome.failed;
}

}  // namespace vaulttest
