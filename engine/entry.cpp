// The engine's process entry: start-up, one dispatch, tear-down.
#include "engine/entry.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include "engine/dispatcher.h"
#include "engine/handlers.h"
#include "engine/options.h"
#include "engine/services.h"
#include "foundation/curlutil.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings_load.h"
#include "foundation/sysquery.h"
#include "foundation/testseam.h"
#include "foundation/testwaits.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "report/portal.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "storage/winsvc_status.h"
#include "vaults/keycheck.h"

namespace {

constexpr int ENGINE_STACK_MB = 12;
constexpr int ENGINE_MALLOC_ARENAS = 4;

// The daemon restarts itself when it finds this key set after an upgrade.
void tellDaemonAboutUpgrade() {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    std::string prefs = strFormat("%s/%s.prefs", folder.c_str(), name.c_str());
    prefsSetInt("Upgraded", 1, prefs.c_str());
}

// The waits that the test which started this program shortened.
void takeTestWaits() {
    const TestWaits& waits = testWaitsFromEnvironment();
    if (waits.s3RetryMs > 0) s3RetryWaitMs = waits.s3RetryMs;
    if (waits.keyCheckReadMs > 0) keyCheckReadTryMs = waits.keyCheckReadMs;
    if (waits.sqlBusyMs > 0) setSqlRetryWindows(waits.sqlBusyMs, waits.sqlBusyMs);
}

}  // namespace

std::vector<std::string> copyArguments(int argc, char** argv) {
    int n = argc < MAX_COMMAND_WORDS ? argc : MAX_COMMAND_WORDS;
    std::vector<std::string> copies(n > 0 ? (size_t)n : 0);
    for (int i = 0; i < n; i++) {
        if (!argv[i] || !*argv[i]) continue;
        copies[(size_t)i] = argv[i];
        if (copies[(size_t)i].size() > WORD_TEXT_LIMIT) copies[(size_t)i].resize(WORD_TEXT_LIMIT);
    }
    return copies;
}

void hideSecretArguments(int argc, char** argv) {
    if (argc < 2 || !argv || !argv[1]) return;
    std::string option = argv[1];
    for (int i = 2; i < argc && argv[i]; i++) {
        size_t length = strlen(argv[i]);
        // "-" (read from the standard input) is no secret.
        if (length == 0 || strcmp(argv[i], "-") == 0 || !isSecretWord(option, i - 1)) continue;
        OPENSSL_cleanse(argv[i], length);
        argv[i][0] = '*';
    }
}

bool isStorageRun(int argc, char** argv) {
    return argc >= 2 && argv[1] && optionEquals(argv[1], "-storage");
}

int engineMain(int argc, char** argv) {
    recordStartTime();
    // The standard output is often a pipe of the daemon, which may end
    // before the run does (it restarts after an upgrade): a line written
    // then is lost, not the run.
    signal(SIGPIPE, SIG_IGN);
    installRunServices();
    takeTestWaits();
    std::vector<std::string> copies = copyArguments(argc, argv);
    // Others may read a process's arguments (/proc/<pid>/cmdline) for as
    // long as it runs: the secrets stay only in the copies.
    hideSecretArguments(argc, argv);
    setThreadStackSize(0, ENGINE_STACK_MB);
    // The allocator gives each thread that meets a busy arena one more, up
    // to eight a core, and keeps what each frees: a backup's threads freed
    // a buffer per file into arenas of their own, a third of the run's peak
    // memory. Four arenas hold the peak down as two did, and the backup's
    // threads do not queue for them on a loaded machine as they did for two
    // (bench/README.md).
    mallopt(M_ARENA_MAX, ENGINE_MALLOC_ARENAS);
    // The process's mutexes are constant-initialised std::mutex objects
    // beside the data they guard: they exist before main() and need neither
    // set-up nor destruction.
    {
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        curl_global_init(CURL_GLOBAL_ALL);
    }

    std::vector<char*> words;
    for (std::string& copy : copies) words.push_back(copy.data());
    words.push_back(nullptr);
    int result = runCommandLine((int)copies.size(), words.data());

    sftp_shutdown();
    close_post_threads(true);
    if (!isStorageRun(argc, argv)) close_winsvc_threads(true);
    // The workers have ended and freed their own clients; these are the
    // main thread's.
    s3ReleaseClients();
    {
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        curl_global_cleanup();
    }
    if (upgradeReplacedExecutables()) tellDaemonAboutUpgrade();

    for (std::string& copy : copies)
        if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
    return result;
}
