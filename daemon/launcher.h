// The engine launcher: the daemon never backs up or restores itself; it
// starts the engine <install>/<name> with an argument vector (never a line
// split again at blanks), either detached (scheduled backups and long
// operations) or with its standard output captured until the engine closes
// it, and judges that output. Every run is followed to its end, its exit
// status and the line that says why it failed kept for the status page
// (last_engine_run_end); a backup the GUI starts is answered at its start
// and followed to its end by a thread of its own. Only a request that must
// tell a restore the engine refused or failed from one it made asks for its
// exit status itself. The wrappers below are what the GUI handlers and the
// remote management call for each engine operation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct GuiSettings;

// The most of an engine's standard output that is kept; the rest is read and
// dropped, so the engine never blocks on a full pipe.
constexpr size_t ENGINE_OUTPUT_LIMIT = 32766;

// One start of a program.
struct EngineLaunch {
    std::string program;             // the executable
    std::vector<std::string> words;  // its arguments (argv[0] is the program)
    bool detached = false;           // in a session of its own, not waited for
    bool quiet = false;              // no log line about the start and the output
    const std::string* input = nullptr;  // written to its standard input (a secret word)
    int* exitStatus = nullptr;           // captured: gets its exit status (waitForChild's)
};

// Starts the program. Captured: *output gets at most ENGINE_OUTPUT_LIMIT
// bytes of its standard output, read to its end. 0 when it started, -1 when
// it could not be started (logged with errno).
int spawn_process(const EngineLaunch& launch, std::string* output);

// The installation's engine (beside the daemon) with the words. -1 when it is
// missing or could not be started; else 0. Trailing LF, CR and TAB are
// removed from the output.
int run_engine_command(const GuiSettings& settings, const std::vector<std::string>& words, std::string* output,
                       bool detached, const std::string* input = nullptr);
// The same, captured, and *exitStatus gets the engine's exit status (0 to
// 255, 128 + the signal that ended it, -1 when it cannot be known).
int run_engine_for_status(const GuiSettings& settings, const std::vector<std::string>& words, std::string* output,
                          int* exitStatus);

// A run whose verdict comes long before its end (a backup): what it printed
// by the time its verdict was known.
enum EarlyVerdictKind {
    VERDICT_LINE,           // a line began with one of the verdicts: `line`
    VERDICT_ENDED,          // its output ended (it ended) without one: `output`
    VERDICT_STILL_RUNNING,  // the bound passed without one
    VERDICT_NOT_STARTED,    // the engine is missing or could not be started
};
struct EarlyVerdict {
    EarlyVerdictKind kind = VERDICT_NOT_STARTED;
    std::string line;    // the verdict line, without its line break
    std::string output;  // what it printed so far, trailing LF, CR and TAB removed
};
// Starts the installation's engine with the words, its output captured, and
// reads its lines until one begins with one of `verdicts`, the output ends,
// or `boundMs` passes. The rest of the run is not waited for: a thread reads
// its output to the end (so the engine never writes into a closed pipe) and
// collects its exit.
EarlyVerdict run_engine_until_verdict(const GuiSettings& settings, const std::vector<std::string>& words,
                                      const std::vector<std::string>& verdicts, int boundMs);
// The engine <install folder><engineName>, detached and quiet: 0; 0 after
// "ERROR: Can't find engine" when it is missing; -1 when it did not start.
int launch_engine(const std::string& engineName, const std::vector<std::string>& words);

// The scheduled backup: "-upgrade" first (captured) unless `blockupgrade`,
// then a wait of up to 600 seconds while an engine runs, then "-upload"
// detached. The upgrade run's result (0 when none ran).
int launch_automatic_backup(int blockupgrade);
int restart_automatic_backup(int blockupgrade);

// ---- How the last run ended -------------------------------------------------------
// Every engine run the daemon starts, captured or detached, is followed to
// its end: its exit status and the line of its output that says why it
// failed. A run that could not record its session (its disk full) is seen
// on the status page all the same.
struct EngineRunEnd {
    std::string command;  // the run's option word ("-upload"); "" while no run has ended
    std::string ended;    // the local time it ended, "YYYY-MM-DD hh:mm:ss"
    int status = -1;      // its exit status as the shell sees it; -1 when it could not be collected
    std::string why;      // the line of its output that says why it failed; "" for none
};
EngineRunEnd last_engine_run_end();
// The line of an engine's output that says why the run failed: the
// dispatcher's "Cannot run <option>: <why>", else the text of the first
// Fatal Error line the run log echoed (the log's markup taken off), else a
// backup's closing "Backup failed: ..." line with its first Error; "" for
// none.
std::string engine_failure_line(const std::string& output);

// ---- Running engines ----------------------------------------------------------
struct EngineFigures {
    uint64_t memory = 0;  // KB (get_engine_stats) or bytes (get_engine_usage)
    uint64_t cpu = 0;     // percent
    uint64_t diskRead = 0, diskWrite = 0;  // always 0 here
};
// The first running process named like the engine: its id (0: none) and figures.
pid_t get_engine_stats(const std::string& engineName, EngineFigures* figures);
pid_t get_engine_usage(const std::string& engineName, EngineFigures* figures);

// True when the process runs this installation's engine executable.
bool is_installation_engine(pid_t pid);
// The engine's graceful stop (SIGUSR1) to the process, when it runs this
// installation's engine: 0, or the error number (ESRCH for anything else).
int signal_engine(pid_t pid);
// SIGKILL, on the same condition: for an engine that did not stop.
int kill_engine(pid_t pid);
// SIGUSR1 to every running process of this installation's engine; the id
// of the last one found, 0 for none.
pid_t stop_engine_processes();
pid_t stop_engine_tasks();

// ---- Wrappers -------------------------------------------------------------------
// Each runs the engine captured and judges its output; *text gets what the
// caller shows (see each). Results as the GUI expects them.

// The code of a "<code> <text>" output: the leading decimal number and the
// text after the blanks that follow it; -1 and the whole output when it does
// not start with a digit. `skipLeadingSpace` first skips blanks, TABs, CRs
// and LFs (the sync reader does).
int leading_code(const std::string& output, bool skipLeadingSpace, std::string* text);

// Why an engine run did not run its command `option`, in the engine's own
// words: the text after PHRASE_COMMAND_NOT_RUN's "Cannot run <option>: " on
// a line of the output (its settings load refused values or failed).
// Empty when it ran. The wrappers below that take `notRun` fill it so.
std::string engine_not_run_reason(const std::string& output, const std::string& option);

int engine_cmd_connect(const GuiSettings& s, std::string* text,   // the run's result; the output
                       std::string* notRun = nullptr);
int engine_cmd_email(const GuiSettings& s, std::string* text);     // 0 on "please check your inbox", else 1
int engine_cmd_support(const GuiSettings& s, const std::string& message, std::string* text);
int engine_cmd_sel(const GuiSettings& s, std::string* text,        // 0 on "return code is 0", else 1
                   std::string* notRun = nullptr);
// The restore words prepared by the caller; 0; the output, cut to `limit`.
int engine_cmd_restore(const GuiSettings& s, const std::vector<std::string>& words, size_t limit,
                       std::string* text);
// The backup, "-upload" ("-upload 1" full), answered from the engine's own
// start rather than from the settings the daemon holds: 0 once the engine
// says it started (PHRASE_BACKUP_STARTED), or is still at its start after
// a minute, or ended without a word of it (a stand-in); the backup goes on
// without the caller. 1 when it did not start: *text is why, in its words
// (PHRASE_COMMAND_NOT_RUN's reason, another engine running, ...), or that
// the engine could not be started.
int engine_cmd_upload(const GuiSettings& s, bool full, std::string* text);
int engine_cmd_testcommands(const GuiSettings& s, std::string* text);
int engine_cmd_plugins(const GuiSettings& s, std::string* text, std::string* notRun = nullptr);
// "-firewall 1" on the first call of the process, "-firewall 0" later: 1 when
// the output's last verdict line is PHRASE_FIREWALL_PASSED, else 0.
int engine_cmd_firewall(const GuiSettings& s, std::string* text);
int engine_cmd_sync(const GuiSettings& s, std::string* text,  // leading code, blanks skipped
                    std::string* notRun = nullptr);
int engine_cmd_impersonate(const GuiSettings& s, const std::string& domain, const std::string& computer,
                           std::string* text);
int engine_cmd_retrievehistory(const GuiSettings& s, std::string* text);  // the text only with debug on
int engine_cmd_querymachines(const GuiSettings& s, std::string* text);
// "-register <slot>", and after a 0 "-storage 1" (its output dropped).
int engine_cmd_register(const GuiSettings& s, int slot, std::string* text);
// "-ident", "-ini" and "-pwe" in turn, each needing a result of 0 and an
// empty output; the password goes to the engine on its standard input. The
// computer name and domain are filled and lower-cased in `s` when empty. 0
// when all three succeeded, else 1; the last run's output.
int engine_cmd_set_identity(GuiSettings* s, const std::string& password, std::string* text);
