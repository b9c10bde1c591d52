// The backup pass over a whole folder, standing in for `krels3 -upload` in
// the benchmark until the run sequence exists.
//
//   bench_backup <state folder> <data folder>
//
// The state folder holds what an installation would: the local vault
// ("vault/"), the cache, fs.db and the vault database. Each run marks the
// files of the data folder as the scan does (a new version, inodeID 0, for
// every file whose size or modification date no catalogued version has;
// unchanged files are not read again), then runs backupV2: cut, compress
// and encrypt at the `compression` level (BENCH_COMPRESSION, default 5,
// the settings' default), store in the local vault, record in the
// databases.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "backup/backup.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/vaultdb.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"

namespace fs = std::filesystem;

namespace {

int64_t idOf(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

int64_t catalogueDate(const struct timespec& t) {
    int64_t seconds = (int64_t)t.tv_sec * 10000000 + 116444736000000000LL;
    return (int64_t)(((uint64_t)seconds & 0xFFFFFFFF00000000ULL) | (uint32_t)t.tv_nsec);
}

struct Marker {
    sqlite3* db;
    sqlite3_stmt* known = nullptr;
    sqlite3_stmt* addDir = nullptr;
    sqlite3_stmt* addFile = nullptr;
    std::unordered_set<int64_t> dirs, names;

    explicit Marker(sqlite3* connection) : db(connection) {
        sqlite3_prepare_v2(db, "SELECT 1 FROM Files WHERE fileID=?1 AND bytes=?2 AND date=?3 LIMIT 1;", -1, &known,
                           nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (?1,?2,?3,0,?4,?5,?6);",
                           -1, &addDir, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,"
                           "efs_encrypted,permission,delete_date,mtime) VALUES (?1,-1,0,0,?2,0,?3,?4,1,0,0,0,?5);",
                           -1, &addFile, nullptr);
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, "SELECT dirID,type,fileID FROM Dirs;", -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            if (sqlite3_column_int(rows, 1) == 0)
                dirs.insert(sqlite3_column_int64(rows, 0));
            else
                names.insert(sqlite3_column_int64(rows, 2));
        }
        sqlite3_finalize(rows);
    }
    ~Marker() {
        sqlite3_finalize(known);
        sqlite3_finalize(addDir);
        sqlite3_finalize(addFile);
    }

    void dirRow(int64_t dirID, int64_t parent, int64_t fileID, const std::string& name, const std::string& path,
                int type) {
        sqlite3_reset(addDir);
        sqlite3_bind_int64(addDir, 1, dirID);
        sqlite3_bind_int64(addDir, 2, parent);
        sqlite3_bind_int64(addDir, 3, fileID);
        sqlite3_bind_text(addDir, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(addDir, 5, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(addDir, 6, type);
        sqlite3_step(addDir);
    }

    // 1 when the file was marked for backup.
    int mark(const fs::path& file) {
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        std::string folder = file.parent_path().string() + "/";
        std::string path = file.string();
        int64_t dirID = idOf(folder), fileID = idOf(path), date = catalogueDate(st.st_mtim);
        if (dirs.insert(dirID).second) dirRow(dirID, 0, 0, "", folder, 0);
        if (names.insert(fileID).second) dirRow(dirID, dirID, fileID, file.filename().string(), "", 1);
        sqlite3_reset(known);
        sqlite3_bind_int64(known, 1, fileID);
        sqlite3_bind_int64(known, 2, st.st_size);
        sqlite3_bind_int64(known, 3, date);
        if (sqlite3_step(known) == SQLITE_ROW) return 0;
        sqlite3_reset(addFile);
        sqlite3_bind_int64(addFile, 1, fileID);
        sqlite3_bind_int64(addFile, 2, dirID);
        sqlite3_bind_int64(addFile, 3, st.st_size);
        sqlite3_bind_int64(addFile, 4, date);
        sqlite3_bind_int64(addFile, 5, (int64_t)st.st_mtim.tv_sec * 10000000 + st.st_mtim.tv_nsec / 100 + 116444736000000000LL);
        sqlite3_step(addFile);
        return 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_backup <state folder> <data folder>\n");
        return 2;
    }
    std::string state = fs::absolute(argv[1]).string(), data = fs::absolute(argv[2]).string();
    EngineContext ctx;
    ctx.brand = "krels3";
    ctx.account = "bench";
    ctx.domain = "bench";
    ctx.computer = "bench";
    ctx.path = state;
    ctx.cache = state + "/cache";
    ctx.vault = state + "/vault";
    ctx.layoutPath[LAYOUT_VAULT] = "krels3/bench/vault/bench/bench";
    ctx.dolocal = 1;
    ctx.threads = 1;
    ctx.usableSlots = 1;
    const char* level = getenv("BENCH_COMPRESSION");
    ctx.compression = level ? atoi(level) : 5;
    createDirectories((ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]).c_str());
    createDirectories(ctx.cache.c_str());
    setProtectedField(&ctx, &ctx.EKey, "a-benchmark-key");
    ctx.log = state + "/run.html";
    setLogPath(ctx.log);
    logMessage(nullptr, LOG_INFO, "bench_backup %s", data.c_str());
    if (openFSDB((state + "/fs.db").c_str(), &ctx.fsDb, 1, 0) != 0 ||
        openVaultDB(vaultDbPath(state, 0, 0).c_str(), &ctx.vaultDb[0], 1, 0) != 0) {
        fprintf(stderr, "bench_backup: cannot open the databases in %s\n", state.c_str());
        return 1;
    }

    uint64_t marked = 0;
    {
        Marker marker(ctx.fsDb.connection);
        execSQL(ctx.fsDb.connection, "BEGIN;", 0, 1);
        for (const auto& entry : fs::recursive_directory_iterator(data))
            if (entry.is_regular_file()) marked += marker.mark(entry.path());
        execSQL(ctx.fsDb.connection, "END;", 0, 1);
    }
    int64_t quota = -1;
    BackupOutcome outcome;
    // The pass alone, as it is measured: no vault maintenance after it.
    BackupOptions passAlone;
    passAlone.closingSteps = false;
    int rc = backupV2(&ctx, &quota, &outcome, passAlone);
    rc = backupResult(rc, outcome);
    closeContextDBs(&ctx);
    printf("bench_backup: %llu files marked, result %d\n", (unsigned long long)marked, rc);
    return rc == 0 ? 0 : 1;
}
