// The crash-report upload (see crashreports.h).
#include "daemon/crashreports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/rmgr.h"
#include "daemon/servicelog.h"
#include "foundation/aes.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

constexpr const char* LATEST_KEY = "latest_mac_crash";
// Used both to write and to parse the stored time, so the two must change together. It keeps whole
// seconds in UTC with a two-digit year, as in "25-01-31T08:05:09Z".
constexpr const char* TIME_FORMAT = "%y-%m-%dT%TZ";
constexpr long FIRST_SCAN_PAUSE_S = 15;
constexpr long SECOND_SCAN_PAUSE_S = 30;
constexpr long SCAN_INTERVAL_S = 3600;

// The length of one "second" of the pauses, in milliseconds; atomic because the setter may run
// while the scan thread reads it.
std::atomic<int> scanSecondMs{1000};

void pauseSeconds(long seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds((int64_t)seconds * scanSecondMs.load()));
}

struct Report {
    std::string name;
    time_t modified = 0;
};

// A report of this installation: named after the engine (the daemon's
// reports too), ending in ".crash" or ".ips" after its last ".".
bool is_report_name(const std::string& name, const std::string& brand) {
    // An empty brand is turned away first, because every name begins with the empty string.
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (brand.empty() || name.rfind(brand, 0) != 0) return false;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string tail = name.substr(dot);
    return tail == ".crash" || tail == ".ips";
}

// A missing or unparsable time gives 0, so every report in the folder then counts as new. timegm
// reads the fields as UTC, matching gmtime_r in write_threshold.
time_t read_threshold() {
    std::string text;
    if (!prefsGetString(LATEST_KEY, service_prefs_path().c_str(), &text)) return 0;
    struct tm t {};
    if (!strptime(text.c_str(), TIME_FORMAT, &t)) return 0;
    return timegm(&t);
}

void write_threshold(time_t when) {
    struct tm t {};
    gmtime_r(&when, &t);
    char text[64];
    strftime(text, sizeof text, TIME_FORMAT, &t);
    prefsSetString(LATEST_KEY, text, service_prefs_path().c_str());
}

// Names are appended to `folder` directly, so it must end in "/". A folder that cannot be opened
// is logged and yields no reports.
std::vector<Report> new_reports(const std::string& folder, const std::string& brand, time_t threshold) {
    std::vector<Report> reports;
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        log_printf(nullptr, SLOG_WARNING, "Unable to open directory for crash reporting [%s] %d", folder.c_str(), errno);
        return reports;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat st {};
        // lstat does not follow links, so a link with a matching name is left out along with
        // folders and other special files.
        if (!is_report_name(name, brand) || lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Strictly newer: the report whose own time became the threshold is not listed again.
        if (st.st_mtime > threshold) reports.push_back({name, st.st_mtime});
    }
    closedir(dir);
    // Oldest first, because the threshold moves after each post: sending a newer report first
    // would put the older ones behind it.
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.modified < b.modified; });
    return reports;
}

// The form of one report; false when it could not be read.
bool report_form(const GuiSettings& s, const std::string& name, const std::string& path, std::string* form) {
    std::string text;
    if (!readWholeFile(path.c_str(), &text)) return false;
    *form = "brand=" + s.brand + "&account=" + DecryptProtectedField(&s, &s.EAccount) + "&computer=" + s.computer +
            "@" + s.domain + "&filename=" + name + "&crash=" + text;
    return true;
}

}  // namespace

int scan_crash_reports() {
    std::unique_ptr<GuiSettings> s;
    {
        // The mutex is held only for the copy, so slow posts do not keep other users of the
        // settings waiting.
        std::lock_guard<std::mutex> lock(settings_mutex());
        s = settings_snapshot(daemon_settings());
    }
    std::string base;
    prefsGetString("RMGR_URL", service_prefs_path().c_str(), &base);
    if (!s || base.empty()) return 0;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string folder = installation_path("crashes") + "/";
    int posted = 0;
    for (const Report& r : new_reports(folder, s->brand, read_threshold())) {
        std::string form, reply;
        struct stat st {};
        if (lstat((folder + r.name).c_str(), &st) != 0) continue;  // gone since the listing
        // An empty report does not move the threshold itself; it drops out of later scans once a
        // newer report has been posted.
        if (st.st_size == 0) continue;                               // nothing to send
        if (!report_form(*s, r.name, folder + r.name, &form)) continue;
        // Stopping rather than going on matters: the threshold is a single time, so posting a
        // later report would carry it past the failed one.
        if (rmgmt_portal_post(base + "/crash_report/", form, false, &reply) != 0) break;
        // Saved after each post, so a daemon that ends midway does not send the earlier reports
        // again.
        write_threshold(r.modified);
        posted++;
    }
    return posted;
}

void set_crash_scan_second(int milliseconds) {
    // Zero or a negative value restores real seconds. With 1, the first pause of 15 lasts 15 ms; a
    // sleep already under way keeps its length.
    scanSecondMs = milliseconds > 0 ? milliseconds : 1000;
}

void checkCrashesThread() {
    pauseSeconds(FIRST_SCAN_PAUSE_S);
    log_printf(nullptr, SLOG_INFO, "Launched crash reporting\n");
    // The loop has no exit. The first scan comes 45 seconds after the start (15 + 30), and each
    // later one an hour after the previous scan finished.
    for (long pause = SECOND_SCAN_PAUSE_S;; pause = SCAN_INTERVAL_S) {
        pauseSeconds(pause);
        scan_crash_reports();
        log_printf(nullptr, SLOG_DEBUG, "checkCrashesThread(): Sleep(%ld)", 3600000L);
    }
}
