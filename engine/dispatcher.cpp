// The command dispatcher: sorts the option, loads the settings, makes sure
// no other engine runs, runs the preamble of the engine commands, selects
// the handler by word count and option, and ends every run the same way.
#include "engine/dispatcher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/finisher.h"
#include "engine/handlers.h"
#include "engine/options.h"
#include "engine/services.h"
#include "engine/signals.h"
#include "engine/usage.h"
#include "foundation/context.h"
#include "foundation/crashreport.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "monitor/monitor.h"
#include "storage/s3.h"
#include "storage/slots.h"

extern char** environ;

namespace {

constexpr size_t TEXT_AREA_TEXTS = 31;
constexpr size_t SCRATCH_AREA_BYTES = 66558;
constexpr double UNMEASURED_MBITS = 0.1;
const char* const HIDDEN_WORD = "********";
// The settings load's codes of an installation not set up yet.
constexpr int KEYCHAIN_MISSING = -50;      // the key chain cannot be opened
constexpr int SETTINGS_FILE_MISSING = -1;  // with no settings file there

#define ANOTHER_INSTANCE_TEXT \
    "%d instance(s) of same backup/restore engine is already running.  There should only every be at most 1 instance."
#define TRAILER_REFUSED_TEXT \
    "Restore for another computer refused: domain [%s] and computer [%s] must each be a plain folder name\n"
#define SHUTDOWN_MESSAGE "System shutting down in 2 minutes as backup has completed."
#define LOCK_UNUSABLE_TEXT                                                                                        \
    "The lock file [%s] cannot be used (%s): this run goes on without the lock that keeps a second engine of "  \
    "this installation from running beside it, and the session of an earlier run that was killed is not found " \
    "to be closed. Remove what stands at that name; the next run makes the lock file again."
#define SET_UP_NOTE_TEXT \
    "Not set up yet: %s. Set up with %s-ident account computer domain, then -pwe key (see README.md).\n"
#define SETTINGS_STEP_TEXT "a settings file (chmod 600), "
#define LOAD_PROBLEM_NOTE_TEXT "The settings did not load: %s.\n"

void cleanse(std::string* text) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

int allocateWorkAreas(CommandRun* run) {
    try {
        run->texts.assign(TEXT_AREA_TEXTS, std::string());
    } catch (const std::bad_alloc&) {
        logMessage(nullptr, LOG_FATAL, "Global memory allocation failed for %lld bytes",
                   (long long)(TEXT_AREA_TEXTS * TEXT_LIMIT));
        return ENGINE_TEXT_AREA_FAILED;
    }
    try {
        run->scratch.assign(SCRATCH_AREA_BYTES, 0);
    } catch (const std::bad_alloc&) {
        run->texts.clear();
        logMessage(nullptr, LOG_FATAL, "Global memory allocation failed for %lld bytes", (long long)SCRATCH_AREA_BYTES);
        return ENGINE_SCRATCH_AREA_FAILED;
    }
    return 0;
}

// The words and texts may hold keys and passwords.
void freeWorkAreas(CommandRun* run) {
    for (std::string& text : run->texts) cleanse(&text);
    for (std::string& word : run->words) cleanse(&word);
    if (!run->scratch.empty()) OPENSSL_cleanse(run->scratch.data(), run->scratch.size());
    run->texts.clear();
    run->scratch.clear();
}

// Another engine of this installation holds the lock, or (when the lock
// cannot be had at all) more than one process runs this installation's
// engine. Engines of other installations on the computer do not count.
bool anotherInstanceRuns(InstanceLock* lock, int* instances) {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    int locked = lock->acquire(folder, name);
    if (locked == 1) return false;
    int count = countProcessesRunning(folder + "/" + name);
    if (locked == 0) {
        // The holder may carry another name; it is one more engine all the same.
        *instances = count < 2 ? 2 : count;
        return true;
    }
    *instances = count;
    return count >= 2;
}

// The Warning of a lock file that could not be opened (a folder or a link
// at its name), for the run's log and, through the preamble, its session;
// empty when the lock file opened.
std::string lockProblemText(const InstanceLock& lock) {
    if (lock.openError() == 0) return std::string();
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    return strFormat(LOCK_UNUSABLE_TEXT, loggedName(folder + "/" + name + ".lock").c_str(),
                     systemErrorText(lock.openError()).c_str());
}

// With the throughput tests skipped, every enabled remote slot starts with
// the figure below which a measurement counts as missing.
void presetUnmeasuredThroughput(EngineContext* ctx) {
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (!(remoteSlotsNow(ctx) & (1u << (slot - 1))) || !(ctx->rflags[slot] & 1)) continue;
        ctx->throughputUp[slot] = UNMEASURED_MBITS;
        ctx->throughputDown[slot] = UNMEASURED_MBITS;
    }
}

// A restore for another computer decrypts with that computer's key, which
// the history retrieval keeps under the cache; without it the run keeps
// its own.
void useRestoreComputerKey(EngineContext* ctx, CommandRun* run) {
    const RestoreTrailer& t = run->trailer;
    std::string path = strFormat("%s/restore/%s/settings/%s/%s/%s.key", cacheFolderNow(ctx).c_str(),
                                 ctx->account.c_str(), t.domain.c_str(), t.computer.c_str(), ctx->brand.c_str());
    if (readForeignKeyChain({.own = ctx,
                             .settings = run->scratchContext,
                             .identity = run->scratchContext,
                             .path = path.c_str()}) != 0) return;
    ctx->EKey = run->scratchContext->EKey;
    OPENSSL_cleanse(&run->scratchContext->EKey, sizeof run->scratchContext->EKey);
    logMessage(nullptr, LOG_DEBUG, "Updated EKEY for restoreComputer=[%s] restoreDomain=[%s]", t.computer.c_str(),
               t.domain.c_str());
}

std::string readInputLine() {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&line, &capacity, stdin);
    std::string text;
    if (n > 0) {
        text.assign(line, (size_t)n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.size() > WORD_TEXT_LIMIT) text.resize(WORD_TEXT_LIMIT);
    }
    if (line) {
        OPENSSL_cleanse(line, capacity);
        free(line);
    }
    return text;
}

// Whether the run ends right after a failed settings load. An engine
// command goes on only past an unusable logs or cache folder (the preamble
// ends that run itself): any other failure leaves it without its settings,
// its key chain or its databases. A tool goes on, as it may be the repair
// (-pw*, -ident make a missing key chain), except after a key chain that
// does not decrypt: what a tool stored or encrypted then would lose or
// misuse the credentials, and only -settings, which can put the key
// material back, runs.
bool loadStopsCommand(const EngineContext* ctx, const CommandRun& run, int loaded) {
    if (loaded == 0) return false;
    if (!run.toolCommand) return stopRequested(ctx) || loaded != SETTINGS_LOAD_FOLDER_PROBLEM;
    return loaded == KEYCHAIN_UNDECIPHERABLE && !optionEquals(run.option, "-settings");
}

// The result of a run whose words no handler takes. The program alone
// asks for the usage text and has it (the settings load's result); an
// option word that is unknown, or given with a word count no command takes,
// asked for an operation that did not run.
int usageResult(const CommandRun& run) {
    if (run.words.size() < 2) return (int)run.carried;
    return ENGINE_USAGE;
}

// The usage text for words no handler takes, after the line that names
// the option (when one was given).
void printUsageFor(const CommandRun& run) {
    if (run.words.size() >= 2) {
        std::string line = optionNotTakenLine(run.option, run.wordsAfterOption());
        fputs(line.c_str(), stdout);
    }
    printUsage();
}

// What stopped the settings load, in words; for a database it could not
// open, the file and why (a full disk with its free space, say).
std::string loadProblemText(const EngineContext* ctx, int loaded) {
    std::string text = settingsLoadProblem(ctx, loaded);
    if (!ctx->databaseProblem.empty()) text += ": " + ctx->databaseProblem;
    return text;
}

// The line under the usage text when the settings did not load: what an
// installation not set up yet lacks (the settings file, the key chain,
// each named) and how to set it up, else what stopped the load.
void printUsageNote(const EngineContext* ctx, int loaded) {
    std::string settings = ctx->path + "/" + ctx->brand + ".ini";
    bool noSettings = !fileExists(settings.c_str());
    bool notSetUp = loaded == KEYCHAIN_MISSING || (loaded == SETTINGS_FILE_MISSING && noSettings);
    if (!notSetUp) {
        printf(LOAD_PROBLEM_NOTE_TEXT, loadProblemText(ctx, loaded).c_str());
        fflush(stdout);
        return;
    }
    std::string missing;
    if (noSettings) missing = settingsLoadProblem(ctx, SETTINGS_FILE_MISSING);
    if (loaded == KEYCHAIN_MISSING)
        missing += (missing.empty() ? "" : "; ") + settingsLoadProblem(ctx, KEYCHAIN_MISSING);
    printf(SET_UP_NOTE_TEXT, missing.c_str(), noSettings ? SETTINGS_STEP_TEXT : "");
    fflush(stdout);
}

// The end of every run whose handler did not end it itself.
int commonEnd(EngineContext* ctx, CommandRun* run, int result) {
    if (!run->toolCommand) result = runExitStatus(ctx, result);
    signalRunEnded();
    logMessage(nullptr, LOG_DEBUG,
               run->shutdownRequested ? "calling freeINI() and then will shutdown/restart"
                                      : "calling freeINI() -- not shutdown/restart");
    const std::string& cache = cacheFolderNow(ctx);
    if (!cache.empty()) {
        clearFolder(cache.c_str());
        emptyFolder(cache.c_str());
    }
    freeINI(ctx);
    destroyLogMutex();
    if (run->shutdownRequested) runShutdownCommand();
    return result;
}

int dispatch(EngineContext* ctx, CommandRun* run) {
    initLogMutex();
    run->option = run->words.size() > 1 ? run->words[1] : std::string();
    run->toolCommand = isToolCommand(run->option);
    clearS3BucketNameCache();

    if (takeRestoreTrailer(&run->words, &run->trailer) < 0) {
        size_t n = run->words.size();
        printf(TRAILER_REFUSED_TEXT, run->words[n - 3].c_str(), run->words[n - 2].c_str());
        fflush(stdout);
    }
    setOptionRunValues(run->option, run->toolCommand);
    const RestoreTrailer& trailer = run->trailer;
    if (trailer.given)
        logMessage(nullptr, LOG_DEBUG, "Calling readINI with restoreComputer=[%s] restoreDomain=[%s]",
                   trailer.computer.c_str(), trailer.domain.c_str());

    // As root, nothing is read from an installation that others could
    // change: its before and after commands would run as root.
    std::string unsafe = installationProblem(geteuid());
    if (!unsafe.empty()) {
        logMessage(nullptr, LOG_FATAL, "%s", unsafe.c_str());
        printf("%s\n", unsafe.c_str());
        fflush(stdout);
        destroyLogMutex();
        return ENGINE_UNSAFE_INSTALLATION;
    }

    // A crash from here on (the settings load, a full disk) leaves a report.
    installCrashReportHandlers();

    // One engine at a time, decided before the settings load opens any
    // database.
    InstanceLock lock;
    int instances = 0;
    if (anotherInstanceRuns(&lock, &instances)) {
        // No log file exists yet: the logger writes the line to the standard
        // error, and the standard output, which the daemon captures, gets
        // the text as a logged Fatal Error would have put it there.
        logMessage(nullptr, LOG_FATAL, ANOTHER_INSTANCE_TEXT, instances);
        printf(ANOTHER_INSTANCE_TEXT "\n", instances);
        fflush(stdout);
        destroyLogMutex();
        return ENGINE_ALREADY_RUNNING;
    }

    // The load exchanges these with the context's own names in restore mode.
    std::string restoreDomain = trailer.domain, restoreComputer = trailer.computer;
    listLocalVaultWhileOpening(sessionKindOf(run->option).backupRun && !run->toolCommand);
    leaveGoneLocalVaultOut(leavesGoneLocalVault(run->option));
    int loaded = readINI(ctx, run->toolCommand ? 1 : 0, trailer.given ? trailer.databaseFolder.c_str() : nullptr,
                         trailer.given ? &restoreDomain : nullptr, trailer.given ? &restoreComputer : nullptr,
                         &run->criticalFolderFlag, &run->localOffFlag);
    run->carried = loaded;
    registerLogContext(ctx);
    // A tool has no session: its log alone has the Warning. An engine
    // command's preamble logs it once the session has begun.
    run->lockProblem = lockProblemText(lock);
    if (run->toolCommand && !run->lockProblem.empty())
        logMessage(nullptr, LOG_WARNING, "%s", run->lockProblem.c_str());
    const OptionRow* row = findOptionRow(run->option, run->wordsAfterOption());
    // An engine command on a settings file that refuses a value does not
    // run, but is seen: the preamble records the refusal where the user
    // looks.
    run->settingsRefused = row && !run->toolCommand && isSettingsRefusal(loaded);
    // So does one whose databases could not all be opened: nothing of it
    // may go to disk (the disk may be full), but the mail and the portals
    // need none.
    run->databaseUnopened = row && !run->toolCommand && isDatabaseLoadFailure(loaded) && !ctx->interruptedFlag;
    if (run->databaseUnopened) leaveEveryVaultOut(ctx);
    bool stops = !run->settingsRefused && !run->databaseUnopened && loadStopsCommand(ctx, *run, loaded);
    if (stops && !row) {
        // No handler takes these words: the usage text, whatever the load
        // said, so that a first run in a new folder shows where to start.
        printUsageFor(*run);
        printUsageNote(ctx, loaded);
        freeINI(ctx);
        destroyLogMutex();
        return loaded;
    }
    if (loaded != 0 && !run->toolCommand) printf(PHRASE_READINI_FAILED, loaded);
    if (run->settingsRefused || run->databaseUnopened) printCommandNotRun(ctx, *run, loaded);
    if (stops) {
        printCommandNotRun(ctx, *run, loaded);
        printf(PHRASE_EXITING);
        fflush(stdout);
        freeINI(ctx);
        destroyLogMutex();
        return loaded;
    }
    // Only a backup that will run says it started: words no handler takes
    // print the usage text instead, and a refused load has said why above.
    if (row && !run->settingsRefused && !run->databaseUnopened && optionEquals(run->option, "-upload"))
        printf(PHRASE_BACKUP_STARTED);
    fflush(stdout);

    installSignalHandlers(true);
    if (throughputTestMB == 0) presetUnmeasuredThroughput(ctx);
    if (trailer.given) useRestoreComputerKey(ctx, run);

    if (!run->toolCommand && !runPreamble(ctx, run)) return (int)run->carried;

    logCommandWords(*run);
    int result;
    if (row) {
        readSecretWordsFromInput(run);
        result = row->handler(ctx, run);
    } else {
        printUsageFor(*run);
        result = usageResult(*run);
    }
    if (run->runEnded) return result;
    return commonEnd(ctx, run, result);
}

}  // namespace

const std::string& CommandRun::word(int position) const {
    static const std::string none;
    size_t index = (size_t)position + 1;
    return position >= 1 && index < words.size() ? words[index] : none;
}

int runCommandLine(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++) words.emplace_back(argv[i] ? argv[i] : "");

    if (words.size() == 2 && optionEquals(words[1], "-ostrel_pmon")) {
        InitMonitorMutexes();
        int monitored = RunProcessMonitor();
        DestroyMonitorMutexes();
        return monitored;
    }

    resetRunValues();
    CommandRun run;
    int allocated = allocateWorkAreas(&run);
    if (allocated != 0) return allocated;
    run.words = std::move(words);

    auto ctx = std::make_unique<EngineContext>();
    auto scratchContext = std::make_unique<EngineContext>();
    run.scratchContext = scratchContext.get();
    int result = dispatch(ctx.get(), &run);
    signalRunEnded();
    freeWorkAreas(&run);
    return result;
}

void printUsage() {
    const std::string& text = usageText();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void printCommandNotRun(const EngineContext* ctx, const CommandRun& run, int loaded) {
    printf(PHRASE_COMMAND_NOT_RUN, run.option.c_str(), loadProblemText(ctx, loaded).c_str());
    fflush(stdout);
}

void logCommandWords(const CommandRun& run) {
    logMessage(nullptr, LOG_DEBUG, "continuing with [%s] %d", run.option.c_str(), (int)run.words.size());
    bool hidden = hasSecretWords(run.option);
    for (size_t i = 0; i < run.words.size(); i++)
        logMessage(nullptr, LOG_DEBUG, "argv[%d] == [%s]", (int)i, hidden && i >= 2 ? HIDDEN_WORD : run.words[i].c_str());
}

void readSecretWordsFromInput(CommandRun* run) {
    for (int position = 1; position <= run->wordsAfterOption(); position++) {
        std::string& word = run->words[(size_t)position + 1];
        if (word == "-" && isSecretWord(run->option, position)) word = readInputLine();
    }
}

int runShutdownCommand() {
    char* const args[] = {const_cast<char*>("shutdown"), const_cast<char*>("-h"), const_cast<char*>("+2"),
                          const_cast<char*>(SHUTDOWN_MESSAGE), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "shutdown", nullptr, nullptr, args, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

