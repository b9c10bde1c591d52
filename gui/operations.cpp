// The operation endpoints. Each engine run goes through the launcher's
// wrappers with an argument vector, and the request waits until the engine
// closes its output; its text is judged as the wrapper says.
#include "gui/operations.h"

#include <unistd.h>

#include <string>

#include "daemon/helpers.h"
#include "daemon/launcher.h"
#include "daemon/scheduler.h"
#include "daemon/servicelog.h"
#include "foundation/phrases.h"
#include "foundation/settings.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/version.h"
#include "gui/helpers.h"
#include "httpd/webserver.h"
#include "sysdeps/proctable.h"

namespace {

const char BUSY_REPLY[] = "{\"response\":\t\"An operation is currently running, Please try again later.\"}";
const char SELECTIONS_OK[] = "{\"response\":\t\"Successful test selections\"}";
const char SELECTIONS_PROBLEM[] = "{\"response\":\t\"Problem(s) encountered in testing selections\"}";
const char FIREWALL_OK[] = "Firewall and account validation test succeeded.";
const char FIREWALL_FAILED[] = "Firewall and account validation test failed.";
const char SYNC_OK[] = "Vault synchronization complete";
const char SYNC_PROBLEM[] = "Synchronization completed, please see log file for important details";
const char COMMANDS_OK[] =
    "Test of commands returned without indicating an error, but there may have still been a problem so please "
    "verify results are what you expect.";
const char FULL_DISK_ACCESS_NOTE[] =
    "Full Disk Access is a macOS permission: there is nothing to set on Linux, where the service reads what its "
    "account may read.";
// The service's own version text, as the status report gives it.
const char SERVICE_VERSION[] = "26.05.22.000000000.osx";
constexpr int GUI_MINIMUM_THREADS = 6;

// An engine command that its settings load stops (a settings file that
// refuses values) does not run: the engine records that in a session of
// its own (which the progress panel then shows), and the request answers
// FAIL with the engine's own reason. The settings the daemon holds are not
// asked: they may be older than the file the engine just read. True when
// it answered.
bool answeredNotRun(GuiRequest* request, const std::string& notRun) {
    if (notRun.empty()) return false;
    reply_response(request, "FAIL", notRun.c_str());
    return true;
}

// The answer is the engine's own start: FAIL with why it did not start
// (its settings load refused, another engine runs), or OK once it started;
// the backup goes on without the request.
int startBackup(GuiRequest* request, bool full) {
    const GuiSettings& s = *request->snapshot;
    EngineFigures figures;
    if (engine_running(s, &figures)) {
        if (s.debug)
            log_printf(nullptr, SLOG_DIAGNOSTIC, "engine[%s] path[%s] pid[%ld]\n", s.brand.c_str(), s.path.c_str(),
                       (long)get_engine_usage(s.brand, &figures));
        reply_text(request, BUSY_REPLY);
        return 200;
    }
    std::string notStarted;
    if (engine_cmd_upload(s, full, &notStarted) != 0)
        reply_response(request, "FAIL", notStarted.c_str());
    else
        reply_text(request, REPLY_OK_JSON);
    return 200;
}

// ---- The status report -------------------------------------------------------------------

std::string dayText(int year, int month, int day) {
    return strFormat("%04d-%02d-%02d", year, month, day);
}

void appendDayAndTime(std::string* out, const char* name, const std::string& day, const std::string& time,
                      const char* separator) {
    *out += "\"" + std::string(name) + "\":{";
    append_json_text(out, "Day", day, ", ");
    append_json_text(out, "Time", time, "}");
    if (separator) *out += separator;
}

// "YYYYMMDD-hhmmss" as its day and time texts.
void splitBootTime(const std::string& boot, std::string* day, std::string* time) {
    if (boot.size() < 15 || boot[8] != '-') {
        *day = boot;
        time->clear();
        return;
    }
    *day = boot.substr(0, 4) + "-" + boot.substr(4, 2) + "-" + boot.substr(6, 2);
    *time = boot.substr(9, 2) + ":" + boot.substr(11, 2) + ":" + boot.substr(13, 2);
}

// Memory (megabytes of resident size) and processor figures of a process.
void appendProcessFigures(std::string* out, uint64_t resident, int64_t cpu) {
    if (cpu < 0 || cpu > 100) cpu = 0;
    append_json_u64(out, "Memory_MB", resident / 1024 / 1024, ",\n");
    append_json_int(out, "CPU", (int32_t)cpu, ",\n");
    append_json_int(out, "ReadIO_MB", 0, ",\n");
    append_json_int(out, "WriteIO_MB", 0, "}");
}

void appendComputer(std::string* out) {
    SystemTime now;
    GetLocalTime(&now);
    *out += "\"Computer\":{";
    appendDayAndTime(out, "Now", dayText(now.year, now.month, now.day),
                     strFormat("%02d:%02d:%02d", now.hour, now.minute, now.second), ",\n");
    std::string computer, workgroup;
    getComputerName(&computer);
    GetWorkgroup(&workgroup);
    append_json_text(out, "Name", computer + ", " + workgroup, ",\n");
    int major = 0, minor = 0, flag = 0, bits = 0;
    std::string os;
    getOSVersion(&major, &minor, &flag, &os, &bits);
    append_json_text(out, "OS", os, ",\n");
    append_json_int(out, "Architecture", bits, ",\n");
    std::string boot, bootDay, bootTime;
    getBootTime(&boot);
    splitBootTime(boot, &bootDay, &bootTime);
    appendDayAndTime(out, "Restarted", bootDay, bootTime, ",\n");
    std::string cpu;
    getCpuBrand(&cpu);
    append_json_text(out, "CPU", cpu.substr(std::min(cpu.size(), cpu.find_first_not_of(" \t"))), ",\n");
    append_json_int(out, "Processors", (int32_t)sysconf(_SC_NPROCESSORS_ONLN), ",\n");
    uint64_t availRam = 0, totalRam = 0, availSwap = 0, totalSwap = 0;
    getMemoryStatus(&availRam, &totalRam, &availSwap, &totalSwap);
    *out += "\"Memory\":{";
    append_json_u64(out, "AvailRAM_MB", availRam, ", ");
    append_json_u64(out, "TotalRAM_MB", totalRam, ", ");
    append_json_u64(out, "AvailMemory_MB", availSwap, ", ");
    append_json_u64(out, "TotalMemory_MB", totalSwap, "}},");
}

// The settings as the daemon loaded them: why the settings file refuses
// values (empty when it refuses none), why they did not load at all, and
// the GUI's lock with why it is kept at its strictest when the files did
// not give it.
void appendSettings(std::string* out, const GuiSettings& s) {
    *out += "\n\"Settings\":{";
    append_json_text(out, "Refused", settings_refusal(s), ",\n");
    append_json_text(out, "NotLoaded", s.loadProblem, ",\n");
    append_json_int(out, "GUILock", guiLockLevel(s.lockGUI), ",\n");
    append_json_text(out, "GUILockKept", guiLockNote(&s), "},");
}

// Whether scheduled backups run, and if not why and until when.
void appendSchedule(std::string* out, const GuiSettings& s) {
    ScheduleHold hold = schedule_hold(s, is_registered(), (int64_t)time(nullptr));
    *out += "\n\"Schedule\":{";
    append_json_text(out, "Runs", hold.why.empty() ? "yes" : "no", ",\n");
    append_json_text(out, "Why", hold.why, ",\n");
    append_json_text(out, "Until", hold.until, "},");
}

// "none" before any run ended; "unknown" for a run whose exit could not
// be collected and that said nothing of a failure.
const char* lastRunResult(const EngineRunEnd& end) {
    if (end.command.empty()) return "none";
    if (end.status == 0) return "completed";
    if (end.status < 0 && end.why.empty()) return "unknown";
    return "failed";
}

// How the last engine run the daemon started ended, from its exit and its
// output: a run that could not record its session (a full disk) is seen
// here all the same.
void appendLastRun(std::string* out) {
    EngineRunEnd end = last_engine_run_end();
    const char* result = lastRunResult(end);
    *out += "\n\"LastRun\":{";
    append_json_text(out, "Command", end.command, ",\n");
    size_t blank = end.ended.find(' ');
    appendDayAndTime(out, "Ended", end.ended.substr(0, blank),
                     blank == std::string::npos ? std::string() : end.ended.substr(blank + 1), ",\n");
    append_json_int(out, "ExitStatus", end.status, ",\n");
    append_json_text(out, "Result", result, ",\n");
    append_json_text(out, "Why", end.why, "},");
}

void appendService(std::string* out, const GuiSettings& s) {
    *out += "\n\"Service\":{";
    std::string started = webserver_start_text();
    size_t blank = started.find(' ');
    appendDayAndTime(out, "Started", started.substr(0, blank),
                     blank == std::string::npos ? std::string() : started.substr(blank + 1), ",\n");
    append_json_text(out, "Brand", s.brand, ",\n");
    append_json_text(out, "Version", SERVICE_VERSION, ",\n");
    append_json_text(out, "RunningAs", s.loginUser, ",\n");
    append_json_int(out, "Threads", GUI_MINIMUM_THREADS, ",\n");
    // This daemon's own figures: another installation's daemon has the same name.
    appendProcessFigures(out, processResidentBytes(getpid()), getProcessorPercent(getpid()));
    *out += ",";
}

// The figures of this installation's engine only, found as the watchdog
// finds it: any process may be named like it.
void appendEngine(std::string* out, const GuiSettings& s) {
    EngineFigures figures;
    bool running = engine_running(s, &figures);
    *out += "\n\"Engine\":{";
    append_json_text(out, "Running", running ? "yes" : "no", ",\n");
    appendProcessFigures(out, figures.memory, (int64_t)figures.cpu);
}

}  // namespace

// ---- Tests -------------------------------------------------------------------------------

int handle_throughput_test(GuiRequest* request) {
    const GuiSettings& g = daemon_settings();
    if (engine_running(g)) {
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    std::string output, notRun;
    // The engine ran is not enough: the test passed only when it says so.
    // (the launcher trims the output's last line feed, which the phrase has)
    std::string_view phrase(PHRASE_CONNECTION_OK, sizeof PHRASE_CONNECTION_OK - 2);
    bool passed = engine_cmd_connect(g, &output, &notRun) == 0 && output.find(phrase) != std::string::npos;
    if (g.debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, passed ? "Test brandwidth after actual function.  succeed\n"
                                                    : "Test brandwidth after actual function.  Fail\n");
    if (!answeredNotRun(request, notRun)) reply_text(request, passed ? REPLY_OK_JSON : REPLY_FAIL_JSON);
    return 200;
}

int handle_CPU_utilization(GuiRequest* request) {
    EngineFigures figures;
    JsonPtr reply(cJSON_CreateObject());
    if (engine_running(*request->snapshot, &figures))
        cJSON_AddStringToObject(reply.get(), "response",
                                strFormat("cpu:%3llu%%", (unsigned long long)figures.cpu).c_str());
    reply_json(request, reply.get());
    return 200;
}

int handle_selection_test(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    if (engine_running(s)) return 200;
    std::string output, notRun;
    int problems = engine_cmd_sel(s, &output, &notRun);
    if (!answeredNotRun(request, notRun)) reply_text(request, problems != 0 ? SELECTIONS_PROBLEM : SELECTIONS_OK);
    return 200;
}

int handle_firewall_test(GuiRequest* request) {
    std::string output;
    int passed = engine_cmd_firewall(*request->snapshot, &output);
    reply_response(request, passed == 1 ? FIREWALL_OK : FIREWALL_FAILED, output.c_str());
    return 200;
}

int handle_sync_remote_to_local(GuiRequest* request) {
    std::string output, notRun;
    int code = engine_cmd_sync(*request->snapshot, &output, &notRun);
    if (!answeredNotRun(request, notRun)) reply_response(request, code == 0 ? SYNC_OK : SYNC_PROBLEM);
    return 200;
}

int handle_test_commands(GuiRequest* request) {
    std::string output;
    if (engine_cmd_testcommands(*request->snapshot, &output) == 0) {
        reply_response(request, COMMANDS_OK);
        return 200;
    }
    reply_response(request, "Error");
    return 400;
}

int handle_send_test_email(GuiRequest* request) {
    std::string output;
    reply_text(request, engine_cmd_email(*request->snapshot, &output) == 0 ? REPLY_OK_JSON : REPLY_FAIL_JSON);
    return 200;
}

int handle_send_email_logs(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string address, output;
    if (!json_text(body.get(), "email_address", &address) || !is_engine_word_safe(address)) {
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    reply_text(request,
               engine_cmd_support(*request->snapshot, address, &output) == 0 ? REPLY_OK_JSON : REPLY_FAIL_JSON);
    return 200;
}

int handle_refresh_vss(GuiRequest* request) {
    std::string output, notRun;
    engine_cmd_plugins(*request->snapshot, &output, &notRun);
    if (!answeredNotRun(request, notRun)) reply_text(request, REPLY_OK_JSON);
    return 200;
}

int handle_validate_credentials(GuiRequest* request) {
    reply_text(request, REPLY_FAIL_JSON);
    return 200;
}

// ---- Backups and the engine stop -------------------------------------------------------------

int handle_backup_now(GuiRequest* request) {
    return startBackup(request, false);
}

int handle_backup_full_now(GuiRequest* request) {
    return startBackup(request, true);
}

int handle_monitor_stop_button(GuiRequest* request) {
    stop_engine_tasks();
    if (request->snapshot->debug) log_printf(nullptr, SLOG_DIAGNOSTIC, "killed tasks \n");
    return 200;
}

// ---- Reports and fixed answers ------------------------------------------------------------------

int handle_json_service(GuiRequest* request) {
    std::string out = "\n{\n";
    appendComputer(&out);
    appendSettings(&out, *request->snapshot);
    appendSchedule(&out, *request->snapshot);
    appendLastRun(&out);
    appendService(&out, *request->snapshot);
    appendEngine(&out, *request->snapshot);
    out += "\n}";
    reply_text(request, out);
    return 200;
}

// Linux has no Full Disk Access: the service reads what its account may.
int handle_hasFullDiskAccess(GuiRequest* request) {
    reply_text(request, "{\"fullDiskAccess\":true}");
    return 200;
}

int handle_generateFullDiskAccess(GuiRequest* request) {
    reply_response(request, "OK", FULL_DISK_ACCESS_NOTE);
    return 200;
}

int handle_json_image_state(GuiRequest*) {
    return 200;
}

int handle_json_loadtreeViewSelections_vss(GuiRequest*) {
    return 200;
}
