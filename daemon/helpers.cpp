// The daemon's settings record and the helpers its threads share.
#include "daemon/helpers.h"

#include <atomic>
#include <ctime>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "catalogue/sqldb.h"
#include "daemon/guiaccess.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/text.h"

namespace {

GuiSettings globalSettings;
std::mutex globalSettingsMutex;
DbHandle sharedStatusDb;
std::atomic<int> serviceStop{0};
std::mutex threadFlagMutex;
bool threadRunning[2] = {false, false};

std::mutex refusalMutex;
std::string loggedRefusal;  // the installation's refusal last logged; under refusalMutex
// What the last load said of the settings, as last logged: why they were
// not read, or what the file refuses; under the settings mutex.
std::string loggedLoadProblem;
std::string loggedSettingsRefusal;

const char WIZARD_MARKER[] = "wizard_processing.txt";
const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

void appendEscapedByte(unsigned char c, std::string* out) {
    switch (c) {
        case '"': *out += "\\\""; return;
        case '/': *out += "\\/"; return;
        case '\\': *out += "\\\\"; return;
        case '\b': *out += "\\b"; return;
        case '\f': *out += "\\f"; return;
        case '\n': *out += "\\n"; return;
        case '\r': *out += "\\r"; return;
        case '\t': *out += "\\t"; return;
        default: break;
    }
    if (c < 0x20) {
        static const char hex[] = "0123456789abcdef";
        *out += "\\u00";
        *out += hex[c >> 4];
        *out += hex[c & 15];
        return;
    }
    *out += (char)c;
}

}  // namespace

GuiSettings& daemon_settings() {
    return globalSettings;
}

std::mutex& settings_mutex() {
    return globalSettingsMutex;
}

std::string installation_refusal() {
    std::string problem = installationProblem(geteuid());
    std::lock_guard<std::mutex> lock(refusalMutex);
    if (problem != loggedRefusal) {
        if (!problem.empty())
            log_printf(nullptr, SLOG_ERROR, "ERROR: %s. Until then this service loads no settings, serves only its status page and starts no engine.\n",
                       problem.c_str());
        else
            log_printf(nullptr, SLOG_INFO, "The installation's files are safe again: settings and engine runs resume\n");
        loggedRefusal = problem;
    }
    return problem;
}

namespace {

// A load that did not read the settings file says what happened instead,
// once: it judged no value of the file, so it says nothing of refusals.
// An installation not set up yet has no settings to read.
bool loggedLoadProblemChange(const GuiSettings& settings) {
    if (settings.loadProblem == loggedLoadProblem) return !settings.loadProblem.empty();
    if (!settings.loadProblem.empty() && is_registered())
        log_printf(nullptr, SLOG_ERROR,
                   "ERROR: the settings do not load: %s. Until it is mended every engine run stops there and "
                   "records why; the service schedules and serves with the settings it could read.\n",
                   settings.loadProblem.c_str());
    else if (!settings.loadProblem.empty())
        log_printf(nullptr, SLOG_INFO, "The settings are not loaded yet: %s\n", settings.loadProblem.c_str());
    else
        log_printf(nullptr, SLOG_INFO, "The settings are loaded again\n");
    loggedLoadProblem = settings.loadProblem;
    loggedSettingsRefusal.clear();
    return !settings.loadProblem.empty();
}

// Said once when it appears or changes, and once when it is gone.
void logSettingsRefusal(const GuiSettings& settings) {
    if (loggedLoadProblemChange(settings)) return;
    std::string refusal = settings_refusal(settings);
    if (refusal == loggedSettingsRefusal) return;
    if (!refusal.empty())
        log_printf(nullptr, SLOG_ERROR,
                   "ERROR: %s. Until it is mended every engine run records that it did not run; the other settings "
                   "are in force.\n",
                   refusal.c_str());
    else
        log_printf(nullptr, SLOG_INFO, "The settings file refuses no value any more: engine runs go ahead\n");
    loggedSettingsRefusal = refusal;
}

// The load went as far as an engine run's does before it judges the
// command: it loaded, refused values included.
bool settingsFileRead(int rc) {
    return rc == 0 || isSettingsRefusal(rc);
}

}  // namespace

std::string settings_refusal(const GuiSettings& settings) {
    return settingsRefusalText(&settings);
}

int load_daemon_settings(int mustExist, bool* portFromSettings) {
    if (!installation_refusal().empty()) {
        reset_daemon_settings();
        set_gui_access(globalSettings);
        if (portFromSettings) *portFromSettings = false;
        return DAEMON_INSTALLATION_REFUSED;
    }
    int rc = readDaemonINI(&globalSettings, &globalSettings, mustExist, portFromSettings);
    globalSettings.loadProblem = settingsFileRead(rc) ? std::string() : settingsLoadProblem(&globalSettings, rc);
    service_identity().debug = globalSettings.debug != 0;
    set_gui_access(globalSettings);
    logSettingsRefusal(globalSettings);
    return rc;
}

void reset_daemon_settings() {
    reset_gui_settings(&globalSettings);
    service_identity().debug = 0;
}

std::unique_ptr<GuiSettings> settings_snapshot(const GuiSettings& global) {
    std::unique_ptr<GuiSettings> copy(new (std::nothrow) GuiSettings(global));
    if (!copy) return nullptr;
    // The compiled patterns are shared with the global lists; the handlers
    // that edit selections work on those under the mutex.
    for (SelectionDay& day : copy->selectionDays) day.entries.clear();
    return copy;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    const unsigned char* p = (const unsigned char*)text.data();
    size_t left = text.size();
    while (left > 0) {
        size_t n = wellFormedUTF8Length(std::string_view((const char*)p, left), 0);
        if (n == 0) {
            out += REPLACEMENT_CHARACTER;
            n = 1;
        } else if (n == 1) {
            appendEscapedByte(*p, &out);
        } else {
            out.append((const char*)p, n);
        }
        p += n;
        left -= n;
    }
    return out;
}

int utc_ticks_to_local(FileTime value, FileTime* local) {
    time_t when = (time_t)fileTimeToTime(&value);
    struct tm t {};
    long offset = localtime_r(&when, &t) ? t.tm_gmtoff : 0;
    *local = value + (FileTime)offset * TICKS_PER_SECOND;
    return 1;
}

bool is_registered() {
    const ServiceIdentity& id = service_identity();
    std::string settings = installation_path(id.engineName + ".ini");
    std::string marker = installation_path(WIZARD_MARKER);
    return PathFileExists(settings.c_str()) && !PathFileExists(marker.c_str());
}

namespace {

// True when `folder` is a folder (not a link) of the daemon's own user that
// no other user may write, made 0700 when missing.
bool isPrivateFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string default_restore_root(const GuiSettings& s) {
    const std::string& name = s.brand.empty() ? service_identity().engineName : s.brand;
    std::string root = "/var/tmp/" + name + "-restore";
    // /var/tmp is every user's: a folder or link that another user put
    // under this name first would receive the restored files (a root
    // restore follows the path down to the folder it is given). Once the
    // daemon's user owns the folder, the sticky /var/tmp keeps it so.
    if (isPrivateFolder(root)) return root;
    log_printf(nullptr, SLOG_WARNING, "The restore folder [%s] is not a folder of this service's own user: restores are offered below the installation folder",
               root.c_str());
    return installation_path("restore");
}

void request_service_stop() {
    serviceStop = 1;
}

bool service_stop_requested() {
    return serviceStop.load() != 0;
}

void set_thread_running(DaemonThread thread, bool running) {
    std::lock_guard<std::mutex> lock(threadFlagMutex);
    threadRunning[thread] = running;
}

bool thread_running(DaemonThread thread) {
    std::lock_guard<std::mutex> lock(threadFlagMutex);
    return threadRunning[thread];
}

DbHandle* gui_status_db() {
    return &sharedStatusDb;
}

int daemon_close_db_handle(DbHandle* handle) {
    if (handle == &sharedStatusDb) return 0;
    return closeDbHandle(handle);
}
