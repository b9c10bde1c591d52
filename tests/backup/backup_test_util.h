// A small installation for backup tests: a run context with a cache folder,
// a local vault with its layout folder, an encryption key, fs.db and vault
// databases held in memory, and helpers that mark files for backup the way
// the scan does and read a recorded version back out of a vault.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "support/test_support.h"

namespace backuptest {

// Folder and file ids in the tables are both made here: a folder is hashed with its trailing
// slash, a file by its full path. The call fills a digest as well, which is dropped.
inline int64_t textId(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

// Gives the first column of the first row, and -999 when the statement fails or finds no row, so
// callers can tell "no row" from a stored 0. A NULL column reads as 0.
inline int64_t sqlInt(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    int64_t v = -999;
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

// ASSERT_EQ leaves only this function, which must return void for it. The calling helper goes on
// after a failed statement, with the test marked as failed.
inline void sqlRun(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
}

// dir is declared first, so it is built before anything that needs a path in it and destroyed
// last, after the destructor has closed the databases.
struct BackupEnv {
    testsupport::TempDir dir{"krels3backup"};
    EngineContext ctx;
    std::string data;  // the folder the test's files live in
    // The pass alone: no vault maintenance after it.
    BackupOptions options = [] {
        BackupOptions o;
        o.closingSteps = false;
        return o;
    }();

    // vaultSlots sets only how many vault databases are opened, from slot 0 up. ctx.usableSlots
    // stays 1 whatever is passed, so a test that wants more slots used sets it itself.
    explicit BackupEnv(unsigned vaultSlots = 1) {
        ctx.brand = "krels3";
        ctx.account = "acme";
        ctx.domain = "dom";
        ctx.computer = "host";
        ctx.path = dir.path();
        ctx.cache = dir.file("cache");
        ctx.vault = dir.file("vault");
        ctx.layoutPath[LAYOUT_VAULT] = "krels3/acme/vault/dom/host";
        ctx.dolocal = 1;
        ctx.doremote = 1;
        ctx.compression = 1;
        ctx.threads = 1;
        ctx.usableSlots = 1;
        mkdir(ctx.cache.c_str(), 0700);
        createDirectories((ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]).c_str());
        data = dir.file("data");
        mkdir(data.c_str(), 0755);
        // EXPECT is used here because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(setProtectedField(&ctx, &ctx.EKey, "a-backup-test-key"), 0);
        // The logger is reached without a context and so outlives one environment: it is reset
        // before the new path is set, and again in the destructor.
        resetLogger();
        ctx.log = dir.file("run.html");
        setLogPath(ctx.log);
        logMessage(nullptr, LOG_INFO, "backup test");
        EXPECT_EQ(openFSDB(dir.file("fs.db").c_str(), &ctx.fsDb, 1, 0), 0);
        for (unsigned s = 0; s < vaultSlots; s++) openVault(s);
    }
    ~BackupEnv() {
        closeContextDBs(&ctx);
        resetLogger();
    }

    // The path depends on ctx.rmethod[slot] at the time of the call, so a test that changes the
    // method of a slot must do so before opening it.
    void openVault(unsigned slot) {
        EXPECT_EQ(openVaultDB(vaultDbPath(dir.path(), slot, ctx.rmethod[slot]).c_str(), &ctx.vaultDb[slot], 1, 0), 0);
    }

    sqlite3* fs() { return ctx.fsDb.connection; }
    sqlite3* vault(int slot = 0) { return ctx.vaultDb[(size_t)slot].connection; }

    // A folder row for the folder of `path` (created once).
    int64_t folderRow(const std::string& folder) {
        // The slash is part of both the hashed text and the path column: "/t/data" is stored as
        // "/t/data/".
        int64_t dirID = textId(folder + "/");
        if (sqlInt(fs(), "SELECT count(*) FROM Dirs WHERE dirID=" + std::to_string(dirID) + " AND type=0;") == 0)
            sqlRun(fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (" +
                             std::to_string(dirID) + ",0,0,0,'','" + folder + "/',0);");
        return dirID;
    }

    // Writes the file and marks it for backup as the scan does (a new
    // version with inodeID 0). Returns its fileID.
    int64_t addFile(const std::string& name, const std::string& content) {
        std::string path = data + "/" + name;
        testsupport::writeFile(path, content);
        return markFile(path);
    }

    // Every call adds another Files row, while the Dirs row is added once, so marking a path twice
    // makes two versions of one file. The path needs a slash: "/t/data/a" splits into "/t/data"
    // and "a". A negative bytes takes the size from disk; any other value is recorded as given.
    int64_t markFile(const std::string& path, int64_t bytes = -1) {
        size_t slash = path.rfind('/');
        std::string folder = path.substr(0, slash), leaf = path.substr(slash + 1);
        int64_t dirID = folderRow(folder);
        int64_t fileID = textId(path);
        if (sqlInt(fs(), "SELECT count(*) FROM Dirs WHERE fileID=" + std::to_string(fileID) + " AND type=1;") == 0)
            sqlRun(fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (" +
                             std::to_string(dirID) + "," + std::to_string(dirID) + "," + std::to_string(fileID) +
                             ",0,'" + leaf + "','',1);");
        if (bytes < 0) bytes = (int64_t)fileSize(path.c_str());
        // The scan records the device and inode of the file it found.
        struct stat st;
        // One string fills two columns, dev and ino, so the missing case must supply two NULLs.
        // lstat describes a symbolic link itself, not its target.
        std::string identity = lstat(path.c_str(), &st) == 0
                                   ? std::to_string((int64_t)st.st_dev) + "," + std::to_string((int64_t)st.st_ino)
                                   : "NULL,NULL";
        sqlRun(fs(), "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,"
                     "efs_encrypted,permission,delete_date,dev,ino) VALUES (" +
                         std::to_string(fileID) + ",-1,0,0," + std::to_string(dirID) + ",0," + std::to_string(bytes) +
                         ",1,0,0,0,0," + identity + ");");
        return fileID;
    }

    // The content of the file's last recorded version, joined from its
    // blocks in the vault: each block object read, decrypted and inflated.
    // Empty with ok false when any piece is missing.
    std::string restore(int64_t fileID, int slot, bool* ok, const std::string& objectRoot = "") {
        *ok = false;
        // Rows still waiting have inodeID 0 and are passed over, so a file marked again but not
        // yet backed up gives its earlier version. The highest rowid is the newest.
        int64_t inode = sqlInt(fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(fileID) +
                                         " AND inodeID!=0 ORDER BY rowid DESC LIMIT 1;");
        if (inode == -999) return "";
        sqlite3_stmt* stmt = nullptr;
        // Each Inodes row is one block of the version. Blocks holds the block's digest as four
        // 64-bit integers, and blocknum puts the pieces in file order.
        std::string sql = "SELECT b.i1,b.i2,b.i3,b.i4 FROM Inodes i JOIN Blocks b ON b.blockID=i.blockID WHERE "
                          "i.inodeID=" + std::to_string(inode) + " ORDER BY i.blocknum;";
        EXPECT_EQ(sqlite3_prepare_v2(vault(slot), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        std::string out;
        int blocks = 0;
        std::string root = objectRoot.empty() ? ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT] : objectRoot;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            uint8_t digest[32];
            for (int w = 0; w < 4; w++) {
                uint64_t v = (uint64_t)sqlite3_column_int64(stmt, w);
                // The lowest byte comes first: a first column of 0x0807060504030201 gives digest
                // bytes 01, 02 up to 08, and the second column fills bytes 8 to 15.
                for (int i = 0; i < 8; i++) digest[w * 8 + i] = (uint8_t)(v >> (8 * i));
            }
            std::string object;
            if (!readWholeFile((root + "/" + digestToHex(digest)).c_str(), &object)) {
                sqlite3_finalize(stmt);
                return "";
            }
            std::vector<uint8_t> plain;
            if (decryptFromMemory({.settings = &ctx, .identity = &ctx}, object.data(), object.size(), FILE_KEY_USER, 1 << 21, &plain) != 0) {
                sqlite3_finalize(stmt);
                return "";
            }
            uint8_t check[32];
            // The digest that names the object is that of the plain content, so it can be checked
            // only after decryption and inflation.
            sha256Buffer(plain.data(), plain.size(), check);
            if (memcmp(check, digest, 32) != 0) {
                sqlite3_finalize(stmt);
                return "";
            }
            out.append(plain.begin(), plain.end());
            blocks++;
        }
        // Blocks are counted because the length of the output proves nothing: a version without
        // any block rows leaves ok false.
        sqlite3_finalize(stmt);
        *ok = blocks > 0;
        return out;
    }

    // Counts versions, not files: a file marked twice before a pass counts as two.
    int64_t waitingRows() { return sqlInt(fs(), "SELECT count(*) FROM Files WHERE inodeID=0 OR force_backup!=0;"); }

    // Objects are told by the length of their names, 32 digest bytes as 64 hex digits, which also
    // leaves out "." and "..". Subfolders are not entered, and a folder that cannot be opened
    // counts as 0.
    size_t objectCount(const std::string& folder = "") {
        std::string f = folder.empty() ? ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT] : folder;
        size_t n = 0;
        if (DIR* d = opendir(f.c_str())) {
            while (dirent* e = readdir(d))
                if (strlen(e->d_name) == 64) n++;
            closedir(d);
        }
        return n;
    }

    std::string log() { return testsupport::readFile(ctx.log); }
};

}  // namespace backuptest
