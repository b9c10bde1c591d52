// Full restore of a data set (one large file and many small ones) from a
// local vault, beside `restic restore` of the same data when restic is
// installed. Run: cmake --build build --target bench &&
// build/bench/bench --benchmark_filter=Restore
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "restore/restore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// add() cuts every file at this size: a file of 4157 bytes is one short block, the large file is
// 192 full ones.
constexpr size_t BLOCK = 1u << 20;
// BM_RestoreDataSet also uses this to split the byte count between its parts, so dataSet() must
// keep the default shape.
constexpr size_t LARGE_FILE = 192u << 20;
constexpr int SMALL_FILES = 1000;

// A xorshift generator fills the string 8 bytes at a time. The + 1 keeps seed 0 from giving state
// 0, which xorshift never leaves. Different seeds give different first words, so files made from
// them differ. A tail shorter than 8 bytes stays zero: at size 4157 the last 5 bytes do.
std::string content(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&s[i], &x, 8);
    }
    return s;
}

// Binds the integers in order and puts the text at the 1-based position textAt; 0 means no text.
// With three integers and textAt 4, the loop fills 1 to 3 and the check after it binds the text. A
// text between integers is bound inside the loop, which moves i past textAt, so it isn't bound
// twice.
void exec(sqlite3* db, const char* sql, std::initializer_list<int64_t> ints, const std::string* text = nullptr,
          int textAt = 0) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    int i = 1;
    for (int64_t v : ints) {
        if (i == textAt && text) sqlite3_bind_text(st, i++, text->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, i++, v);
    }
    if (textAt == i && text) sqlite3_bind_text(st, i, text->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

// Ids come from the text itself, so add() can work out the id of a folder that addFolders() stored
// without a query. The full digest is not needed here.
int64_t idOf(const std::string& text) {
    uint8_t d[32];
    return hashTextToId(text.c_str(), d);
}

// Starts args[0] and waits for it to end. posix_spawn does not search PATH, so args[0] must be a
// path. Standard output is thrown away, while standard error stays visible. Returns the exit code,
// or -1 when the start failed or a signal ended the process.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    // These arrays point into the strings of args and env, so env must be complete before the
    // first pointer is taken: growing it later could move the strings.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files of a data set: one large file (none when 0) and many small ones.
struct DataShape {
    size_t largeFile = LARGE_FILE;
    int smallFiles = SMALL_FILES;
    // File i has smallBase + (i * 61) % smallSpread bytes. With the defaults, file 983 has 4096 +
    // 59963 = 64059 bytes, and file 984 wraps round to 4096 + 24 = 4120.
    size_t smallBase = 4096, smallSpread = 60000;
    const char* name = "";
};

// The data set on disk, catalogued and stored in a local vault.
struct DataSet {
    std::string root, source;
    EngineContext ctx;
    uint64_t bytes = 0;

    explicit DataSet(const DataShape& shape = DataShape()) {
        // The process id keeps parallel runs apart; the shape's name keeps two data sets of one
        // process apart.
        root = fs::temp_directory_path() / ("krels3bench" + std::string(shape.name) + std::to_string(getpid()));
        source = root + "/data";
        fs::create_directories(source + "/small");
        ctx.brand = "krels3";
        ctx.account = "bench";
        setProtectedField(&ctx, &ctx.EKey, "a-stored-encryption-key-for-the-bench");
        ctx.cache = root + "/cache";
        ctx.vault = root + "/vault";
        ctx.layoutPath[LAYOUT_VAULT] = "krels3/bench/vault/dom/comp";
        fs::create_directories(ctx.cache);
        // add() writes its blocks straight into this folder, and an ofstream does not create
        // missing folders.
        fs::create_directories(ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]);
        ctx.dolocal = 1;
        ctx.threads = 1;
        ctx.restoremodifydate = 1;
        // Both databases must be open before addFolders() and add(), which insert through their
        // connections.
        openFSDB((root + "/fs.db").c_str(), &ctx.fsDb, 0, 0);
        openVaultDB(vaultDbPath(root, 0, 0).c_str(), &ctx.vaultDb[0], 0, 0);
        addFolders(source + "/small/");
        // The large file has seed 1 and the small ones start at 100, so no two files begin with
        // the same bytes and share a first block.
        if (shape.largeFile) add(source + "/large.bin", content(shape.largeFile, 1));
        for (int i = 0; i < shape.smallFiles; i++)
            add(source + "/small/f" + std::to_string(i),
                content(shape.smallBase + (size_t)(i * 61) % shape.smallSpread, 100 + i));
    }

    // The database handles go before the folder that holds their files. A failed removal is
    // reported in ec instead of thrown, as a destructor must not throw.
    ~DataSet() {
        discardDbHandle(&ctx.fsDb);
        discardDbHandle(&ctx.vaultDb[0]);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Adds one row per level, each pointing to the one above: "/a/b/" gives "/", "/a/" and
    // "/a/b/", the first with parent 0. The path must end in a slash; without it the last find()
    // returns npos, pos wraps to 0 and the loop never ends.
    void addFolders(const std::string& folder) {
        int64_t parent = 0;
        for (size_t pos = 0; pos < folder.size();) {
            size_t slash = folder.find('/', pos);
            std::string level = folder.substr(0, slash + 1);
            int64_t id = idOf(level);
            exec(ctx.fsDb.connection, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,path,type) VALUES (?,?,0,0,?,0);",
                 {id, parent}, &level, 3);
            parent = id;
            pos = slash + 1;
        }
    }

    // Writes the source file, then does by hand what a backup would leave behind: a Dirs row and a
    // Files row, and for each block an encrypted object in the vault, its entry in the vault
    // database and an Inodes row that gives its place in the file.
    void add(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
        bytes += data.size();
        // The folder keeps its trailing slash, because addFolders() hashed it that way and the ids
        // must agree.
        std::string folder = path.substr(0, path.rfind('/') + 1), name = path.substr(path.rfind('/') + 1);
        int64_t dirID = idOf(folder), fileID = idOf(path);
        exec(ctx.fsDb.connection, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type) VALUES (?,?,?,0,?,1);",
             {dirID, dirID, fileID}, &name, 4);
        uint8_t whole[32];
        sha256Buffer(data.data(), data.size(), whole);
        // The inode id comes from the hash of the whole content, and both the Inodes rows and the
        // Files row carry it; that is how a file leads to its blocks.
        int64_t inode = digestToId(whole);
        int64_t n = 0;
        for (size_t at = 0; at < data.size(); at += BLOCK, n++) {
            std::string block = data.substr(at, BLOCK);
            uint8_t digest[32];
            // The digest is taken from the plain block, before encryption. It names the object in
            // the vault and also yields the block id.
            sha256Buffer(block.data(), block.size(), digest);
            std::vector<uint8_t> image;
            encryptToMemory({.settings = &ctx, .identity = &ctx}, block.data(), block.size(), 6, FILE_KEY_USER, &image, nullptr, nullptr);
            std::ofstream(ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/" + digestToHex(digest), std::ios::binary)
                .write((const char*)image.data(), (std::streamsize)image.size());
            // The size recorded is that of the encrypted image, not of the plain block.
            insertBlockInVDBV2(&ctx, digest, digestToId(digest), -1, (int64_t)image.size(), 0);
            exec(ctx.vaultDb[0].connection, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?,?,?);",
                 {inode, digestToId(digest), n});
        }
        exec(ctx.fsDb.connection,
             "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date,permission,ver,mtime) "
             "VALUES (?,?,?,?,?,?,33188,1,0);",
             {fileID, inode, dirID, (int64_t)data.size(), 133000000000000000LL, 133000000000000000LL});
    }
};

// Built on the first call, so a run whose filter leaves out these benchmarks doesn't pay for it.
// The benchmarks that call this share one set, which is deleted at exit.
DataSet& dataSet() {
    static DataSet set;
    return set;
}

void BM_RestoreDataSet(benchmark::State& state) {
    DataSet& set = dataSet();
    resetLogger();
    set.ctx.threads = (int)state.range(0);
    std::string target = set.root + "/out/";
    RestoreRequest request;
    request.location = target;
    const char* part[] = {"/", "/large.bin", "/small/"};
    request.selections.push_back({set.source + part[state.range(1)], 1});
    for (auto _ : state) {
        RestoreOutcome outcome;
        int rc = restoreFiles(&set.ctx, &request, "date", 1, &outcome);
        if (rc != 0 || outcome.failed != 0) state.SkipWithError("restore failed");
        // The output is removed off the clock, so every pass restores into an empty target and
        // deleting costs it nothing.
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    // Part 2 is what remains of the set once the large file is taken off.
    uint64_t bytes = state.range(1) == 0 ? set.bytes : state.range(1) == 1 ? LARGE_FILE : set.bytes - LARGE_FILE;
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
}
// Arguments: the threads setting (0: on the calling thread); the part of
// the data set (0 all, 1 the large file, 2 the small files).
BENCHMARK(BM_RestoreDataSet)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// 15,000 small files (1 to 3 KiB) restored with the run log written, two
// lines a file: what the log's writing costs a restore of many files.
DataSet& manySmallFiles() {
    DataShape shape;
    shape.largeFile = 0;
    shape.smallFiles = 15000;
    shape.smallBase = 1024;
    shape.smallSpread = 2048;
    shape.name = "small";
    // The shape is read only on the first call; later calls return the same set.
    static DataSet set(shape);
    return set;
}

void BM_RestoreManySmallFilesWithLog(benchmark::State& state) {
    DataSet& set = manySmallFiles();
    resetLogger();
    std::string log = set.root + "/run.html";
    setLogPath(log);
    set.ctx.threads = (int)state.range(0);
    std::string target = set.root + "/out/";
    RestoreRequest request;
    request.location = target;
    request.selections.push_back({set.source + "/small/", 1});
    for (auto _ : state) {
        RestoreOutcome outcome;
        int rc = restoreFiles(&set.ctx, &request, "date", 1, &outcome);
        if (rc != 0 || outcome.failed != 0) state.SkipWithError("restore failed");
        state.PauseTiming();
        fs::remove_all(target);
        // Empties the log between passes, so that each one starts with a log of the same length.
        // truncate() doesn't create a file, so it also fails if no log was written.
        if (truncate(log.c_str(), 0) != 0) state.SkipWithError("the log is gone");
        state.ResumeTiming();
    }
    resetLogger();
    // Must equal smallFiles in manySmallFiles().
    state.SetItemsProcessed(state.iterations() * 15000);
}
BENCHMARK(BM_RestoreManySmallFilesWithLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ResticRestoreDataSet(benchmark::State& state) {
    if (access("/usr/bin/restic", X_OK) != 0) {
        state.SkipWithError("restic is not installed");
        return;
    }
    DataSet& set = dataSet();
    std::string repo = set.root + "/restic";
    std::vector<std::string> env = {"RESTIC_PASSWORD=bench", "RESTIC_REPOSITORY=" + repo, "RESTIC_CACHE_DIR=" + set.root + "/restic-cache"};
    // The repository is made once and lies under the data set's root, so it is deleted with it.
    // Creating and filling it happens before the timed loop.
    if (!fs::exists(repo)) {
        if (run({"/usr/bin/restic", "init"}, env) != 0 || run({"/usr/bin/restic", "backup", set.source}, env) != 0) {
            state.SkipWithError("restic backup failed");
            return;
        }
    }
    std::string target = set.root + "/restic-out";
    for (auto _ : state) {
        if (run({"/usr/bin/restic", "restore", "latest", "--target", target}, env) != 0)
            state.SkipWithError("restic restore failed");
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    // Restic restores the whole set, so compare this with part 0 of BM_RestoreDataSet.
    state.SetBytesProcessed(state.iterations() * (int64_t)set.bytes);
}
// Real time is needed here: the work is done in a child process, whose CPU time would not show up
// in this one's.
BENCHMARK(BM_ResticRestoreDataSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
