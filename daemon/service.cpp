// The daemon's entry, its installation options and its service run.
#include "daemon/service.h"

#include <execinfo.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/crashreports.h"
#include "daemon/guiaccess.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/rmgr.h"
#include "daemon/scheduler.h"
#include "daemon/servicelog.h"
#include "daemon/service_int.h"
#include "foundation/crashreport.h"
#include "foundation/daemonprobe.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/sysquery.h"
#include "foundation/testseam.h"
#include "foundation/testwaits.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "sysdeps/proctable.h"

namespace {

constexpr int MAX_GROUPS = 16;
const char* const ADMIN_GROUPS[] = {"admin", "sudo", "wheel"};

std::atomic<int> earlySignal{0};
std::atomic<bool> guiServerEnded{false};
std::atomic<bool> publishOnListen{false};  // the service run publishes the port the server listens on

// How long -i, -x and -s wait for the started service to name its GUI's
// port, and, under systemd, for its process to show at all; and how long
// they give it to take a connection and to answer its status request.
constexpr int PORT_WAIT_STEPS = 120;
constexpr int UNSEEN_WAIT_STEPS = 8;
constexpr useconds_t PORT_WAIT_STEP_US = 250000;
constexpr int PORT_CONNECT_SECONDS = 2;
constexpr int PORT_ANSWER_SECONDS = 5;

void printUsage(const char* program) {
    printConsole("\nUsage:\n\n");
    printConsole("%s <options>\n\n", program ? program : "");
    printConsole("Options:\n\n");
    printConsole("-e  to end (stop) the service\n");
    printConsole("-i  <user> <pass> <TCP_port> to install the service with a specific username/password/port\n");
    printConsole("-x  <user> <pass> <TCP_port> to install the service with a specific username/password/port\n");
    printConsole("-s  to start the service\n");
    printConsole("-u  to remove the service\n");
    fflush(stdout);
}

// "-x" and "/x" are the option x; anything else is 0.
char optionLetter(const char* word) {
    if (!word || (word[0] != '-' && word[0] != '/') || !word[1] || word[2]) return 0;
    return word[1];
}

int serviceStepFailed(const ServiceManagerOps* ops, const char* step, int code) {
    fprintf(stderr, "ERROR: %s service manager could not %s the service (code %d)\n", ops->kind, step, code);
    log_printf(nullptr, SLOG_ERROR, "ERROR: %s service manager could not %s the service (code %d)\n", ops->kind,
               step, code);
    return 1;
}

// Installs the definition when it is missing, then starts the service.
int installAndLoad(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    if (!ops->isInstalled(service)) {
        int rc = ops->install(service);
        if (rc != 0) return serviceStepFailed(ops, "install", rc);
    }
    int rc = ops->load(service);
    return rc == 0 ? 0 : serviceStepFailed(ops, "start", rc);
}

int loadService(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    int rc = ops->load(service);
    return rc == 0 ? 0 : serviceStepFailed(ops, "start", rc);
}

int unloadService(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    int rc = ops->unload(service);
    return rc == 0 ? 0 : serviceStepFailed(ops, "stop", rc);
}

// The installation's port file, named by its engine name.
std::string installationPortFile() {
    return port_file_folder() + service_identity().engineName;
}

// A stopped service's port file goes with it: the launcher would send the
// browser, and its tokens, to the port it names, which any program may
// take once the service is gone.
int stopService(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    int rc = unloadService(ops, service);
    if (rc != 0) return rc;
    int removed = remove_port_file(service_identity().engineName);
    if (removed == 0) return 0;
    fprintf(stderr, "ERROR: the service stopped, but its port file %s could not be removed (error %d)\n",
            installationPortFile().c_str(), removed);
    log_printf(nullptr, SLOG_ERROR, "ERROR: the service stopped, but its port file %s could not be removed (error %d)\n",
               installationPortFile().c_str(), removed);
    return 1;
}

// A process other than this one runs the service's executable.
bool serviceProcessRuns(const ServiceDefinition& service) {
    std::vector<ProcessRecord> table;
    if (listProcesses(&table) != 0) return false;
    for (const ProcessRecord& p : table)
        if (p.pid != getpid() && p.name == service_identity().serviceName &&
            processExecutable(p.pid) == service.executable)
            return true;
    return false;
}

// The port in the installation's port file, 0 while there is none.
int publishedPort(const std::string& portFile) {
    std::string text;
    if (!readWholeFile(portFile.c_str(), &text) || text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5)
        return 0;
    return atoi(text.c_str());
}

// Whether the started service still runs: our own start knows its process
// by the id it recorded; under systemd, a process of the service's
// executable.
bool serviceRuns(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    if (ops == ownServiceManager()) return recordedServicePid(service) != 0;
    return serviceProcessRuns(service);
}

// The daemon of this installation answers on the port: its status request,
// with the installation's own certificate as the only one trusted. That
// another program accepts connections there (one that took the port since
// a daemon named it) says nothing about the GUI.
bool daemonAnswersOn(int port) {
    return port > 0 && probeWebService(DAEMON_STATUS_URL, port, PORT_CONNECT_SECONDS,
                                       service_identity().pemPath.c_str(), PORT_ANSWER_SECONDS) == 0;
}

// After the service was started: where its GUI listens, once a port file
// names the port (the service writes it only after its own listen
// succeeded) and the service answers there; while the service runs, up to
// PORT_WAIT_STEPS pauses. A port file of an earlier run, which the new
// service has not removed yet, may name a port another program holds.
// 0; 1 when the service ended before its GUI listened (our own start's
// process is gone, or systemd's was seen and is gone), which the service
// log says why: a start that ended is no success. A service whose process
// systemd never showed may yet come: its port is not known yet.
int announceGuiPort(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    std::string portFile = installationPortFile();
    bool seen = false;
    for (int step = 0; step < PORT_WAIT_STEPS; step++) {
        int port = publishedPort(portFile);
        if (daemonAnswersOn(port)) {
            printConsole("The GUI listens on port %d: https://localhost:%d/\n", port, port);
            return 0;
        }
        bool runs = serviceRuns(ops, service);
        seen = seen || runs;
        if (!runs && (seen || ops == ownServiceManager())) {
            fprintf(stderr, "ERROR: the service ended before its GUI listened; its log %s says why\n",
                    service_identity().logPath.c_str());
            return 1;
        }
        if (!seen && step >= UNSEEN_WAIT_STEPS) break;
        usleep(PORT_WAIT_STEP_US);
    }
    printConsole("The GUI's port is not known yet: the service writes it to %s once its GUI listens\n",
                 portFile.c_str());
    return 0;
}

int removeService(const ServiceManagerOps* ops, const ServiceDefinition& service) {
    int rc = ops->remove(service);
    return rc == 0 ? 0 : serviceStepFailed(ops, "remove", rc);
}

// ---- The service run --------------------------------------------------------

std::string loginName() {
    char name[256] = {};
    if (getlogin_r(name, sizeof name) == 0 && name[0]) return name;
    struct passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "LocalSystem";
}

// Root, or a member of a group that administers this machine.
bool isAdministrator() {
    if (geteuid() == 0) return true;
    gid_t groups[MAX_GROUPS];
    int count = getgroups(MAX_GROUPS, groups);
    for (int i = 0; i < count; i++) {
        struct group* g = getgrgid(groups[i]);
        if (!g || !g->gr_name) continue;
        for (const char* admin : ADMIN_GROUPS)
            if (strcmp(g->gr_name, admin) == 0) return true;
    }
    return false;
}

void logEnvironment() {
    log_printf(nullptr, SLOG_INFO, isAdministrator() ? "Running as %s who is an Administrator\n"
                                                     : "Running as %s who is NOT an Administrator\n",
               loginName().c_str());
    uint64_t freeRam = 0, totalRam = 0, freeSwapKB = 0, totalSwapKB = 0;
    getMemoryStatus(&freeRam, &totalRam, &freeSwapKB, &totalSwapKB);
    log_printf(nullptr, SLOG_INFO, "Memory RAM: %lluMB of %lluMB available; VM: %lluMB of %lluMB available",
               (unsigned long long)freeRam, (unsigned long long)totalRam, (unsigned long long)(freeSwapKB / 1024),
               (unsigned long long)(totalSwapKB / 1024));
    int major = 0, minor = 0, flag = 0, bits = 0;
    std::string os, cpu, boot;
    getOSVersion(&major, &minor, &flag, &os, &bits);
    log_printf(nullptr, SLOG_INFO, "OS is %s (%d)\n", os.c_str(), bits);
    getCpuBrand(&cpu);
    log_printf(nullptr, SLOG_INFO, "CPU is %s\n", cpu.c_str());
    getBootTime(&boot);
    log_printf(nullptr, SLOG_INFO, "Computer up since %s\n", boot.c_str());
}

void onEarlyStopSignal(int signalNumber) {
    earlySignal.store(signalNumber);
}

// Until the server installs its own handler, a stop signal is noted here.
void noteStopSignalsEarly() {
    struct sigaction action {};
    action.sa_handler = onEarlyStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int recordedStopSignal() {
    int number = stop_signal_number();
    return number != 0 ? number : earlySignal.load();
}

[[noreturn]] void fatalApiError(const char* call, int err) {
    log_printf(nullptr, SLOG_ERROR, "FATAL ERROR in API = %s, error code = %d.  Exiting...", call, err);
    request_service_stop();
    _exit(1);
}

// A failed start of one of the daemon's threads ends the process.
void startThread(void* (*body)(void*), const char* call) {
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, body, nullptr);
    if (rc != 0) fatalApiError(call, rc);
    pthread_detach(thread);
}

void* schedulerThreadBody(void*) {
    scheduler_thread();
    return nullptr;
}

void* guiServerThreadBody(void*) {
    gui_server_thread();
    guiServerEnded = true;
    return nullptr;
}

// The name of the installation's port file: the engine name of the settings.
std::string portFileName() {
    std::lock_guard<std::mutex> lock(settings_mutex());
    const std::string& brand = daemon_settings().brand;
    return brand.empty() ? service_identity().engineName : brand;
}

// The port file names the GUI's port only once this daemon listens on it:
// a port that another user took first must never be named, since the
// launcher sends the browser, and its tokens, there.
void publishListeningPort(int port) {
    if (!publishOnListen.load()) return;
    std::string name = portFileName();
    int rc = write_port_file(name, port);
    if (rc != 0)
        log_printf(nullptr, SLOG_WARNING, "ERROR: cannot write the port file [%s%s], error %d\n",
                   port_file_folder().c_str(), name.c_str(), rc);
}

// A set-up installation whose settings cannot be loaded must not serve:
// the service manager starts the daemon again, and the load is retried.
// An installation that others could write stays up with its status page
// only (the refusal is logged), so that its owner sees why, and the
// scheduler loads the settings once the files are safe.
void loadSettingsOrExit(const std::string& settingsPath, bool* portFromSettings) {
    int rc;
    {
        std::lock_guard<std::mutex> lock(settings_mutex());
        rc = load_daemon_settings(1, portFromSettings);
    }
    if (rc == DAEMON_INSTALLATION_REFUSED) {
        log_printf(nullptr, SLOG_ERROR, "Not loaded \"%s\": the installation is refused\n", settingsPath.c_str());
        return;
    }
    log_printf(nullptr, SLOG_INFO, "Loaded \"%s\"\n", settingsPath.c_str());
    // Refused values leave the rest of the settings loaded: the service
    // runs on and says why (load_daemon_settings logged it; the GUI and
    // every engine run it starts say it too).
    if (rc == 0 || isSettingsRefusal(rc) || !is_registered()) return;
    log_printf(nullptr, SLOG_ERROR, "ERROR: the settings could not be loaded (error %d).  Exiting...\n", rc);
    fprintf(stderr, "ERROR: the settings [%s] could not be loaded (error %d)\n", settingsPath.c_str(), rc);
    request_service_stop();
    _exit(1);
}

// The main thread's watch: a stop signal ends the process; so does a GUI
// server or a service that stopped without one, so that the service
// manager starts a working daemon again instead of keeping a stopped one.
[[noreturn]] void waitForStop() {
    for (;;) {
        int signalNumber = recordedStopSignal();
        if (signalNumber != 0) handleSignalGracefully(signalNumber);
        if (guiServerEnded.load() || service_stop_requested()) {
            log_printf(nullptr, SLOG_ERROR, "ERROR: the %s stopped.  Exiting...\n",
                       guiServerEnded.load() ? "GUI server" : "service");
            exit_on_signal(1);
        }
        sleep(1);
    }
}

[[noreturn]] void serviceMain() {
    const ServiceIdentity& id = service_identity();
    noteStopSignalsEarly();
    // A crash leaves its backtrace in <install>/crashes, which the
    // crash-report thread posts to the management portal.
    installCrashReportHandlers();
    rotate_service_log();
    log_printf(nullptr, SLOG_INFO, "------------------------------------------\n");
    log_printf(nullptr, SLOG_INFO, "Begin %s\n", id.serviceName.c_str());
    log_printf(nullptr, SLOG_INFO, "Version, %s\n", BUILD_VERSION_TEXT);
    std::string settingsPath = installation_path(id.engineName + ".ini");
    logEnvironment();
    log_printf(nullptr, SLOG_INFO, "TCP port from registry is %d\n", id.guiPort.load());

    bool portFromSettings = false;
    loadSettingsOrExit(settingsPath, &portFromSettings);
    {
        std::lock_guard<std::mutex> lock(settings_mutex());
        choose_gui_port(&daemon_settings(), portFromSettings);
    }
    // A port file of an earlier run may name a port that is someone else's
    // by now: it goes, and the server writes the new one once it listens.
    remove_port_file(portFileName());
    publishOnListen = true;
    write_service_prefs();

    startThread(schedulerThreadBody, "CreateThread-0");
    log_printf(nullptr, SLOG_INFO, "Launching GUI server\n");
    startThread(guiServerThreadBody, "CreateThread-1");
    log_printf(nullptr, SLOG_INFO, "Web scheduling service successfully started\n");
    waitForStop();
}

// ---- Signals --------------------------------------------------------------------

enum SignalEnd { END_EXIT, END_BACKTRACE_EXIT, END_RETURN };
struct SignalRow {
    int number;
    const char* name;
    SignalEnd end;
    int status;
};
const SignalRow SIGNAL_TABLE[] = {
    {SIGHUP, "SIGHUP", END_EXIT, 1},          {SIGINT, "SIGINT", END_EXIT, 1},
    {SIGQUIT, "SIGQUIT", END_BACKTRACE_EXIT, 2}, {SIGILL, "SIGILL", END_BACKTRACE_EXIT, 2},
    {SIGTRAP, "SIGTRAP", END_BACKTRACE_EXIT, 2}, {SIGABRT, "SIGABRT", END_BACKTRACE_EXIT, 2},
    {SIGFPE, "SIGFPE", END_BACKTRACE_EXIT, 2},   {SIGKILL, "SIGKILL", END_EXIT, 1},
    {SIGBUS, "SIGBUS", END_BACKTRACE_EXIT, 2},   {SIGSEGV, "SIGSEGV", END_BACKTRACE_EXIT, 2},
    {SIGSYS, "SIGSYS", END_BACKTRACE_EXIT, 2},   {SIGTERM, "SIGTERM", END_EXIT, 1},
    {SIGSTOP, "SIGSTOP", END_EXIT, 3},           {SIGTSTP, "SIGTSTP", END_EXIT, 3},
    {SIGCONT, "SIGCONT", END_RETURN, 0},         {SIGUSR1, "SIGUSR1", END_EXIT, 1},
    {SIGUSR2, "SIGUSR2", END_EXIT, 1},
};

const SignalRow* signalRow(int number) {
    for (const SignalRow& row : SIGNAL_TABLE)
        if (row.number == number) return &row;
    return nullptr;
}

// A repeat of the signal while the process is already ending: only what is
// safe in a signal handler, then out.
void handleSignalDuringCurl(int signalNumber) {
    const SignalRow* row = signalRow(signalNumber);
    const char* name = row ? row->name : "signal";
    const char tail[] = " signal received during curl, exiting fast\n";
    writeFull(STDOUT_FILENO, name, strlen(name));
    writeFull(STDOUT_FILENO, tail, sizeof tail - 1);
    write_backtrace_to(STDERR_FILENO);
    _exit(1);
}

void rearm(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = handleSignalDuringCurl;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void printAlert(const std::string& text) {
    printf("%s\n", text.c_str());
    fflush(stdout);
    log_trace(("!!! " + text + " !!!").substr(0, 127).c_str());
    log_line(SLOG_INFO, text.c_str());
}

}  // namespace

// ---- Shared with the rest of the folder ---------------------------------------------

void write_backtrace_to(int fd) {
    void* frames[BACKTRACE_FRAMES];
    int n = backtrace(frames, BACKTRACE_FRAMES);
    backtrace_symbols_fd(frames, n, fd);
}

void log_backtrace() {
    void* frames[BACKTRACE_FRAMES];
    int n = backtrace(frames, BACKTRACE_FRAMES);
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; symbols && i < n; i++) {
        fprintf(stderr, "STACK-TRACE: [%s]\n", symbols[i]);
        log_trace(symbols[i]);
    }
    free(symbols);
}

[[noreturn]] void exit_on_signal(int status) {
    request_service_stop();
    end_service_run();
    printf("Signal: (exiting)\n");
    fflush(stdout);
    _exit(status);
}

int gui_server_thread() {
    const ServiceIdentity& id = service_identity();
    set_thread_running(DAEMON_THREAD_GUI_SERVER, true);
    std::string tmp = installation_path("tmp");
    createDirectories(tmp.c_str());
    std::vector<std::string> words = {installation_path(id.serviceName),
                                      "-p",
                                      strFormat("%ds", id.guiPort.load()),
                                      "-d",
                                      "no",
                                      "-r",
                                      tmp,
                                      "-s",
                                      id.pemPath};
    std::string line = "LAUNCH: ";
    for (const std::string& w : words) line += w + " ";
    printf("%s\n", line.c_str());
    fflush(stdout);
    log_line(SLOG_INFO, line.c_str());

    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int status = webserver_main((int)words.size(), argv.data());
    set_thread_running(DAEMON_THREAD_GUI_SERVER, false);
    return status;
}

// The pauses that the test which started this program shortened.
void take_test_waits() {
    int second = testWaitsFromEnvironment().daemonSecondMs;
    if (second <= 0) return;
    set_rmgr_second(second);
    set_crash_scan_second(second);
}

void set_daemon_services(const DaemonStart& start) {
    take_test_waits();
    HttpdServices services;
    services.processRequest = start.processRequest;
    services.logLine = [](int level, const char* text) { append_log_line(level, text); };
    services.traceEnabled = [] { return service_identity().trace.load(); };
    services.pemPath = [] { return service_identity().pemPath.c_str(); };
    services.serviceStopRequested = [] { return service_stop_requested() ? 1 : 0; };
    services.managementThread = checkPortalThread;
    services.crashReportThread = checkCrashesThread;
    services.userMayConnect = gui_user_may_connect;
    services.listening = publishListeningPort;
    set_management_restore(start.managementRestore);
    setHttpdServices(&services);
}

// ---- Public -------------------------------------------------------------------------

ServiceDefinition service_definition() {
    const ServiceIdentity& id = service_identity();
    ServiceDefinition service;
    service.label = "com." + id.engineName + ".tarvola";
    service.description =
        strFormat("Scheduling service (%s) for %s online backup", id.serviceName.c_str(), id.engineName.c_str());
    service.executable = installation_path(id.serviceName);
    service.pidFile = installation_path(id.serviceName + ".pid");
    return service;
}

int run_service_option(char option, const ServiceManagerOps* ops) {
    ServiceDefinition service = service_definition();
    switch (option) {
        case 'i': {
            int rc = installAndLoad(ops, service);
            return rc != 0 ? rc : loadService(ops, service);
        }
        case 'x': {
            int rc = removeService(ops, service);
            if (rc == 0) rc = installAndLoad(ops, service);
            return rc != 0 ? rc : loadService(ops, service);
        }
        case 'e': return stopService(ops, service);
        case 's': return loadService(ops, service);
        case 'u': return removeService(ops, service);
        default: return -1;
    }
}

int choose_gui_port(GuiSettings* settings, bool portFromSettings) {
    ServiceIdentity& id = service_identity();
    if (portFromSettings && settings->GUITCP != 0) {
        id.guiPort = settings->GUITCP;
        log_printf(nullptr, SLOG_INFO, "Using TCPport from INI = %d\n", settings->GUITCP);
        return settings->GUITCP;
    }
    int first = id.guiPort.load() > 0 ? id.guiPort.load() : GUI_PORT_FIRST;
    log_printf(nullptr, SLOG_INFO, "Using registry TCPport = %d\n", first);
    // When every candidate is in use the first one stays: the server then
    // says that it cannot listen, and no port file is written.
    bool allBusy = false;
    int chosen = first_free_port(first, true, &allBusy);
    id.guiPort = chosen;
    settings->GUITCP = chosen;
    log_printf(nullptr, SLOG_INFO, "Using TCPport %d\n", chosen);
    return chosen;
}

void handleSignalGracefully(int signalNumber) {
    rearm(signalNumber);
    printf("\nSignal: received\n");
    fflush(stdout);
    const SignalRow* row = signalRow(signalNumber);
    if (!row) {
        log_printf(nullptr, SLOG_INFO, "Unexpected signal %d received, exiting gracefully", signalNumber);
        log_backtrace();
        return;
    }
    printAlert(strFormat("%s signal received, exiting gracefully", row->name));
    if (row->end == END_RETURN) return;
    if (row->end == END_BACKTRACE_EXIT) log_backtrace();
    exit_on_signal(row->status);
}

int scheduler_main(int argc, char** argv, const DaemonStart& start) {
    char option = argc < 2 ? 0 : optionLetter(argv[1]);
    // Only the options that serve the GUI need its port. The service run
    // takes the settings' GUITCP first and seeks a free one only without it
    // (choose_gui_port), so that a daemon given its port probes no other;
    // -w loads no settings and seeks one here when the prefs name none.
    init_service_names(option == 'w');
    setLogSink(service_log_sink);
    if (argc < 2) {
        printUsage(argv[0]);
        return 0;
    }
    const ServiceManagerOps* ops = start.serviceManager ? start.serviceManager : platformServiceManager();
    switch (option) {
        case 'i':
        case 'x':
        case 's': {
            int rc = run_service_option(option, ops);
            return rc != 0 ? rc : announceGuiPort(ops, service_definition());
        }
        case 'e':
        case 'u': return run_service_option(option, ops);
        case '?': printUsage(argv[0]); return 0;
        case 'w':
            set_daemon_services(start);
            return gui_server_thread();
        case 'r':
            set_daemon_services(start);
            serviceMain();
        default:
            printConsole("\nERROR: Unrecognized option: %s\n", quotedInput(argv[1]).c_str());
            printUsage(argv[0]);
            // Nothing was done: a script must not take it for success. The
            // status is the engine's for words it does not take.
            return ENGINE_USAGE;
    }
}
