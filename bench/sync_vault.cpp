// Vault synchronisation of a filled local vault into an empty second vault
// that lies in a folder on the same disk, for bench/sync_bench.sh.
//
//   bench_sync <installation> <local vault folder> <layout> <second vault>
//
// The installation is one that `krels3 -upload` has filled: its fs.db and
// vault0000.db describe the local vault <local vault folder>/<layout>. The
// second vault is a vault of the provider's storage service whose
// operations copy into, list and delete from <second vault> (the folder
// stands in for the service, as in the maintenance tests), so the run
// measures the synchronisation itself: the validation of both vaults, the
// comparison of their databases, the copy by the sync workers and the
// recording of every block and block list. The script compares the two
// folders afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "vaults/maintenance.h"
#include "storage/slots.h"
#include "tests/support/storage_rows.h"

namespace fs = std::filesystem;

namespace {

constexpr int SECOND = 1;
std::string secondRoot;

std::string secondPath(const char* name) {
    return secondRoot + "/" + name;
}

int folderUpload(const SlotCall&, const char* local, const char* remote) {
    std::string target = secondPath(remote);
    createDirectories(target.substr(0, target.rfind('/')).c_str());
    return CopyFile(local, target.c_str(), 0) ? 0 : 1;
}

int folderDownload(const SlotCall&, const char* local, const char* remote) {
    return CopyFile(secondPath(remote).c_str(), local, 0) ? 0 : 1;
}

int folderDelete(const SlotCall&, const char* remote) {
    return unlink(secondPath(remote).c_str()) == 0 ? 0 : errno;
}

int folderQuery(const SlotCall&, NameList* list, const char* folder, uint64_t, uint64_t) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(secondPath(folder), ec))
        if (e.is_regular_file()) addToNameList(list, e.path().filename().c_str(), (uint64_t)e.file_size());
    return 0;
}

int noCredentials(const SlotCall&) {
    return 0;
}

void serveSecondVaultFromFolder(const std::string& root) {
    secondRoot = root;
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.upload = folderUpload;
    row.download = folderDownload;
    row.remove = folderDelete;
    row.listWithProgress = folderQuery;
    row.credentials = noCredentials;
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: bench_sync <installation> <local vault folder> <layout> <second vault>\n");
        return 2;
    }
    std::string install = fs::absolute(argv[1]).string();
    EngineContext ctx;
    ctx.brand = "krels3";
    ctx.path = install;
    ctx.cache = install + "/bench-sync-cache";
    ctx.vault = fs::absolute(argv[2]).string();
    ctx.layoutPath[LAYOUT_VAULT] = argv[3];
    ctx.dolocal = 1;
    ctx.doremote = 1;
    ctx.sync = 1;
    ctx.maxdeletepercent = DEFAULT_MAX_DELETE_PERCENT;
    ctx.rmethod[SECOND] = METHOD_WINSVC;
    ctx.rflags[SECOND] = 1;
    ctx.rname[SECOND] = "Second";
    ctx.rindices = 1u << (SECOND - 1);
    createDirectories(ctx.cache.c_str());
    createDirectories(argv[4]);
    serveSecondVaultFromFolder(fs::absolute(argv[4]).string());
    ctx.log = install + "/bench-sync.html";
    setLogPath(ctx.log);

    std::string secondDb = vaultDbPath(install, SECOND, METHOD_WINSVC);
    unlink(secondDb.c_str());
    if (openFSDB((install + "/fs.db").c_str(), &ctx.fsDb, 1, 1) != 0 ||
        openVaultDB(vaultDbPath(install, 0, METHOD_LOCAL).c_str(), &ctx.vaultDb[0], 1, 1) != 0 ||
        openVaultDB(secondDb.c_str(), &ctx.vaultDb[SECOND], 1, 1) != 0 ||
        openStatusDB((install + "/bench-sync-status.db").c_str(), &ctx.statusDb) != 0) {
        fprintf(stderr, "bench_sync: cannot open the databases of %s\n", install.c_str());
        return 1;
    }

    double start = getMicroseconds();
    uint8_t noReport = 0;
    int rc = syncResultCode(syncVaults(&ctx, 1, 0, &noReport, 0));
    double seconds = (getMicroseconds() - start) / 1e6;
    closeContextDBs(&ctx);
    printf("bench_sync: result %d in %.2f s\n", rc, seconds);
    return rc == 0 ? 0 : 1;
}
