// The scan of a tree of small files into fs.db: a first scan (every file
// new) and a rescan of the unchanged tree (every file matched).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/fsdb.h"
#include "catalogue/scan.h"
#include "catalogue/sqldb_int.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

namespace {

// folders x files per folder under a fresh temporary folder.
std::string makeTree(int folders, int files) {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bench_scan_XXXXXX";
    std::string root = mkdtemp(pattern);
    for (int d = 0; d < folders; d++) {
        std::string folder = root + "/d" + std::to_string(d);
        mkdir(folder.c_str(), 0755);
        for (int f = 0; f < files; f++) {
            FILE* out = fopen((folder + "/f" + std::to_string(f) + ".dat").c_str(), "w");
            if (out) {
                fputs("data", out);
                fclose(out);
            }
        }
    }
    return root;
}

void removeTree(const std::string& root) {
    deleteTree(root.c_str());
}

// Times one doSelections() per pass; building the context and opening and closing the database
// stay off the clock. An argument of 10000 gives 50 folders of 200 files.
void scanTree(benchmark::State& state, bool rescan) {
    const int folders = 50, files = (int)state.range(0) / folders;
    std::string root = makeTree(folders, files);
    // Lies beside the tree, not in it, so the scan does not meet its own database.
    std::string db = root + ".fs.db";
    for (auto _ : state) {
        state.PauseTiming();
        EngineContext ctx;
        SelectionEntry e;
        e.kind = SEL_INCLUDE;
        e.text = root;
        e.source = "/bench.sel";
        e.recursive = 1;
        ctx.selectionDays[DAY_EVERYDAY].entries.push_back(e);
        // Every pass starts without a database, or the first scan would find the rows of the pass
        // before.
        unlink(db.c_str());
        openFSDB(db.c_str(), &ctx.fsDb, 3, 1);
        // An untimed scan fills the database, then every row gets an inode id and a backup date,
        // as files already backed up have. Reopening makes the timed scan start on a fresh handle.
        if (rescan) {
            doSelections({.settings = &ctx, .run = &ctx, .dbs = &ctx}, 0);
            execSQLRetry(ctx.fsDb.connection, "UPDATE Files SET inodeID=fileID, backup_date=1;", 0);
            closeDbHandle(&ctx.fsDb);
            openFSDB(db.c_str(), &ctx.fsDb, 3, 1);
        }
        state.ResumeTiming();
        doSelections({.settings = &ctx, .run = &ctx, .dbs = &ctx}, 0);
        state.PauseTiming();
        closeDbHandle(&ctx.fsDb);
        // The next pass begins with PauseTiming(), which needs a running timer.
        state.ResumeTiming();
    }
    // Multiplied out again because the division above may round down.
    state.SetItemsProcessed(state.iterations() * folders * files);
    unlink(db.c_str());
    removeTree(root);
}

void BM_FirstScan(benchmark::State& state) {
    scanTree(state, false);
}
void BM_Rescan(benchmark::State& state) {
    scanTree(state, true);
}

}  // namespace

BENCHMARK(BM_FirstScan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rescan)->Arg(10000)->Unit(benchmark::kMillisecond);
