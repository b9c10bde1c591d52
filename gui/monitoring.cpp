// The overview and monitor pages: session history, the backup calendar,
// the figures of one session from status.db, and the engine's log files.
// status.db is read through the GUI's one shared read-only connection.
#include "gui/monitoring.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/gui_browse_sql.h"
#include "catalogue/progress_texts.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "foundation/text.h"
#include "gui/helpers.h"
#include "gui/monitoring_int.h"
#include "gui/stream.h"
#include "httpd/webserver.h"

namespace {

// Passed to status_session_history as its limit. The skip of a running session happens afterwards
// in the visitor, so that session counts towards the limit.
constexpr int HISTORY_LIMIT = 512;
constexpr int CALENDAR_DAYS = 27;
// A rate must be above this to count as measured; tiny remainders of a floating-point figure are
// treated like zero.
constexpr double RATE_FLOOR = 0.000001;
// The size of handle_log_data's buffer, and so the largest piece it reads and sends at a time.
constexpr size_t LOG_CHUNK = 32760;
const char LOG_OPEN_FAILED[] = "fail on open log";

// The length test comes first, so a text shorter than the prefix is no match; the comparison
// ignores ASCII case.
bool beginsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The body's "session_id"; false when it is missing or no id.
bool requestSessionId(const GuiRequest& request, int64_t* id) {
    // A body that is no JSON gives null, tested before each use. A text id is settled by
    // parse_request_id alone: when that refuses it, the number form is not tried.
    JsonPtr body = parse_json_body(request);
    std::string text;
    if (body && json_text(body.get(), "session_id", &text)) return parse_request_id(text, id);
    return body && json_number64(body.get(), "session_id", id);
}

// The colour, result text and penalty of a session's stage.
struct StageVerdict {
    // 1 for a completed session, 3 for a failed or unfinished one; judgeStage never gives 2, which
    // historyEntry sets later.
    int color;
    std::string result;
    // Added to the session's error count, so that an unfinished session without recorded errors
    // still shows one. Zero also tells historyEntry that the colour may still change to 2.
    int penalty;
};

// Turns the stage text into a verdict. "completed" gives colour 1 and no penalty; "scanning"
// becomes "interrupted during scanning" with colour 3 and penalty 1.
StageVerdict judgeStage(const std::string& stage) {
    if (!beginsWithNoCase(stage, "completed")) {
        // These stages already read as a failure, so they are kept as they are; otherwise the text
        // would become "interrupted during interrupted during ...".
        if (beginsWithNoCase(stage, "interrupted during") || beginsWithNoCase(stage, "failed to load"))
            return {3, stage, 1};
        return {3, "interrupted during " + stage, 1};
    }
    // Both texts also begin with "completed", so they must be sorted out before the plain success
    // below.
    if (beginsWithNoCase(stage, "completed (interrupted") || beginsWithNoCase(stage, "completed (with fatal"))
        return {3, stage, 1};
    return {1, stage, 0};
}

// A figure of the Backup row, else of the Restore row, as text.
std::string transferFigure(const QueryRow& row, int backupColumn, int restoreColumn) {
    // The null test, not the value, picks the column: a Backup figure of 0 is shown as "0" and
    // does not fall through to the Restore column.
    if (!row.isNull(backupColumn)) return strFormat("%llu", (unsigned long long)row.number(backupColumn));
    if (!row.isNull(restoreColumn)) return strFormat("%llu", (unsigned long long)row.number(restoreColumn));
    return "0";
}

// Builds one object from the columns date, operation, stage, errors, result code, session id, then
// files and data of the backup (6, 7) and of the restore (8, 9). The comma stands before every
// entry but the first, so the caller can send each row at once without knowing which is the last.
std::string historyEntry(const QueryRow& row, bool first) {
    StageVerdict verdict = judgeStage(row.text(2));
    int64_t errors = row.number(3), retcode = row.number(4);
    // A session that completed with errors or a non-zero result is amber.
    int color = verdict.color;
    // Only a session without a penalty is recoloured; a failed one keeps 3 whatever its counts.
    if (verdict.penalty == 0 && (errors != 0 || retcode != 0)) color = 2;
    std::string entry = first ? "\n{" : "\n,{";
    entry += "\n\"date\":\"" + json_escape(row.text(0)) + "\",";
    entry += "\n\"operation\":\"" + json_escape(row.text(1)) + "\",";
    entry += "\n\"SessionId\":\"" + json_escape(row.text(5)) + "\",";
    entry += strFormat("\n\"color\": %d,", color);
    entry += "\n\"result\": \"" + json_escape(verdict.result) + "\",";
    entry += "\n\"files\": \"" + transferFigure(row, 6, 8) + "\",";
    entry += "\n\"data\": \"" + transferFigure(row, 7, 9) + "\",";
    // An interrupted session with 2 recorded errors is reported with 3, a completed one with 2.
    entry += strFormat("\n\"errors\": %lld}", (long long)(errors + verdict.penalty));
    return entry;
}

// ---- The calendar ----------------------------------------------------------------------

struct CalendarDay {
    // The full year and a month from 1 to 12, already converted from struct tm's counting, so
    // findDay can compare them directly.
    int year, month, day;
    // Borrowed: the calendar array owns the entry, so the pointer holds only while the reply's
    // root object lives.
    cJSON* entry;
};

// The local day of a status.db date text ("YYYY-MM-DD hh:mm:ss", UTC as
// SQLite's datetime('now') writes it).
bool localDayOf(const std::string& date, int* year, int* month, int* day) {
    struct tm t {};
    // Three fields are enough: a date without a time keeps the zeros set above and counts as
    // midnight UTC.
    if (sscanf(date.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec) < 3)
        return false;
    // struct tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC and localtime_r then moves them to the server's zone, which
    // can change the day: "2024-03-01 02:30:00" is 29 February at five hours behind UTC.
    time_t when = timegm(&t);
    struct tm local {};
    if (!localtime_r(&when, &local)) return false;
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
    return true;
}

// Null for an unreadable date and for a day outside the calendar; the callers skip such rows.
cJSON* findDay(std::vector<CalendarDay>& days, const std::string& date) {
    int year = 0, month = 0, day = 0;
    if (!localDayOf(date, &year, &month, &day)) return nullptr;
    for (CalendarDay& d : days)
        if (d.year == year && d.month == month && d.day == day) return d.entry;
    return nullptr;
}

// Replaces a member, which moves it to the end of the entry.
void moveMember(cJSON* entry, const char* name, cJSON* value) {
    // cJSON would add a second member of the same name, so the old one is deleted first. The entry
    // then owns the new value.
    cJSON_DeleteItemFromObject(entry, name);
    cJSON_AddItemToObject(entry, name, value);
}

// Today and the days before it, back to the Sunday three weeks before this
// week's; days of earlier months are stage 4.
std::vector<CalendarDay> buildCalendar(cJSON* calendar, const struct tm& today) {
    std::vector<CalendarDay> days;
    struct tm t = today;
    bool earlierMonth = false;
    int dayAfter = INT_MAX;
    // On a Wednesday (tm_wday 3) this makes 25 days: today, the 3 days back to Sunday and 21 more.
    // The range is 22 days on a Sunday to 28 on a Saturday.
    for (int k = 0; k < today.tm_wday + 22; k++) {
        if (k > 0) {
            // Day 0 is allowed here: mktime turns it into the last day of the month before, and
            // corrects month and year with it.
            t.tm_mday -= 1;
            // Lets mktime work out daylight saving for each day anew, since the walk may cross a
            // clock change.
            t.tm_isdst = -1;
            mktime(&t);
        }
        // Going back, the day number falls until a month border, where it rises, as in 2, 1, 31.
        // The flag then stays set for all older days. INT_MAX keeps the first round from counting
        // as a border.
        if (t.tm_mday >= dayAfter) earlierMonth = true;
        dayAfter = t.tm_mday;
        cJSON* entry = cJSON_CreateObject();
        // Only the starting value: markUploads replaces it, a 4 as well, on days that have an
        // upload.
        cJSON_AddNumberToObject(entry, "stage", earlierMonth ? 4 : 0);
        // "-1" stays on days for which markStorage finds no figures.
        cJSON_AddStringToObject(entry, "restorable_bytes", "-1");
        cJSON_AddStringToObject(entry, "remote_bytes", "-1");
        cJSON_AddStringToObject(entry, "date",
                                strFormat("%d/%d/%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900).c_str());
        // The array takes ownership; the vector below keeps the same pointer for the lookups by
        // date.
        cJSON_AddItemToArray(calendar, entry);
        days.push_back({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, entry});
    }
    return days;
}

// Gathers the rows before marking, because the upload to leave out is the last one and is known
// only at the end. This needs rows in order from oldest to newest; several uploads on one day then
// leave the newest one's stage.
void markUploads(sqlite3* db, std::vector<CalendarDay>& days, bool engineRuns) {
    struct Upload {
        std::string date;
        int stage;
    };
    std::vector<Upload> uploads;
    status_recent_uploads(db, CALENDAR_DAYS, [&](const QueryRow& row) {
        // 3 when not completed, 1 when completed with both counts zero, 2 when completed with
        // either count non-zero.
        int stage = !beginsWithNoCase(row.text(1), "completed") ? 3 : (row.number(2) == 0 && row.number(3) == 0) ? 1 : 2;
        uploads.push_back({row.text(0), stage});
        return true;
    });
    // The newest upload of a running engine is the one in progress: not a
    // failure.
    if (engineRuns && !uploads.empty()) uploads.pop_back();
    for (const Upload& u : uploads)
        if (cJSON* entry = findDay(days, u.date)) moveMember(entry, "stage", cJSON_CreateNumber(u.stage));
}

void markStorage(sqlite3* db, std::vector<CalendarDay>& days) {
    status_recent_storage(db, CALENDAR_DAYS, [&](const QueryRow& row) {
        cJSON* entry = findDay(days, row.text(0));
        // Both figures must be non-zero; otherwise the day keeps what it had, "-1" or the figures
        // of a previous row.
        if (entry && row.number(1) != 0 && row.number(2) != 0) {
            // Sent as text, like the "-1" it replaces, so a large byte count does not pass through
            // cJSON's double.
            moveMember(entry, "restorable_bytes", cJSON_CreateString(row.text(1).c_str()));
            moveMember(entry, "remote_bytes", cJSON_CreateString(row.text(2).c_str()));
        }
        return true;
    });
}

// ---- Bandwidth ---------------------------------------------------------------------------

cJSON* rateEntry(const std::string& name, double up, double down, const char* downName) {
    // The caller owns the entry until it adds it to an array.
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "name", name.c_str());
    cJSON_AddNumberToObject(entry, "up", up);
    cJSON_AddNumberToObject(entry, downName, down);
    return entry;
}

// One direction is enough: a session that only sent data has no download rate but is still listed.
bool measured(double up, double down) {
    return up > RATE_FLOOR || down > RATE_FLOOR;
}

// ---- Logs ---------------------------------------------------------------------------------

// A log file named by a client or by status.db, as a real path below the
// logs folder; false for anything else.
bool logFileBelowLogs(const GuiSettings& s, const std::string& named, std::string* real) {
    // *real is written only when all checks pass. Without a configured logs folder no file is
    // accepted.
    if (named.empty() || s.logs.empty()) return false;
    // realpath resolves links and ".." in both names, so the comparison below is between actual
    // locations. It allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> folder(realpath(s.logs.c_str(), nullptr), free);
    std::unique_ptr<char, void (*)(void*)> file(realpath(named.c_str(), nullptr), free);
    if (!folder || !file) return false;
    // The closing slash matters: with "/var/logs" alone, "/var/logs2/a.txt" would match as well.
    std::string prefix = std::string(folder.get()) + "/";
    if (strncmp(file.get(), prefix.c_str(), prefix.size()) != 0) return false;
    struct stat st;
    // Folders, pipes and devices are refused; opening a pipe, for one, could block the handler.
    if (stat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *real = file.get();
    return true;
}

// Tests the body for null itself, so the log handlers can pass the result of parse_json_body
// unchecked.
bool requestLogPath(const GuiRequest& request, cJSON* body, std::string* real) {
    std::string named;
    return body && json_text(body, "LogPath", &named) && logFileBelowLogs(*request.snapshot, named, real);
}

// The log of a session (or of the newest): logpath and log joined.
std::string sessionLogPath(sqlite3* db, int64_t sessionId, bool newest) {
    std::string path;
    // The visitor returns false on its first row, whether or not that row gave a path. The result
    // stays empty when there is no usable row.
    status_session_log(db, newest ? -1 : sessionId, [&](const QueryRow& row) {
        std::string folder = row.text(0), name = row.text(1);
        // A newest session without a log name passes here and yields the bare folder, which
        // logFileBelowLogs then refuses.
        if (folder.empty() || (!newest && name.empty())) return false;
        path = folder.back() == '/' ? folder + name : folder + "/" + name;
        return false;
    });
    return path;
}

}  // namespace

// ---- status.db -----------------------------------------------------------------------------

sqlite3* gui_status_connection(const GuiSettings&) {
    // The connection belongs to the shared handle and stays open, so callers must not close it.
    // They get null when status.db cannot be opened.
    DbHandle* shared = gui_status_db();
    if (open_status_db(installation_path("status.db"), shared) != 0) return nullptr;
    return shared->connection;
}

// ---- Handlers ------------------------------------------------------------------------------

int handle_json_overview_detail(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    bool engineRuns = engine_running(s);
    ChunkedReply out(request->conn);
    out.send("\n{\"detail\":[");
    // Relies on the history arriving newest first, the reverse of markUploads. A skipped row
    // leaves `first` set, so the next one still goes out without a comma.
    bool first = true, skipNewest = engineRuns;
    status_session_history(gui_status_connection(s), HISTORY_LIMIT, [&](const QueryRow& row) {
        // The newest session of a running engine is still in progress.
        if (skipNewest) {
            skipNewest = false;
            return true;
        }
        out.send(historyEntry(row, first));
        first = false;
        return true;
    });
    out.send("\n]}");
    return 200;
}

int handle_json_overview_monitor(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "month", today.tm_mon + 1);
    cJSON* calendar = cJSON_AddArrayToObject(root.get(), "calendar");
    bool engineRuns = engine_running(s);
    // Without status.db the calendar stays an empty array; no unmarked days are sent.
    if (sqlite3* db = gui_status_connection(s)) {
        std::vector<CalendarDay> days = buildCalendar(calendar, today);
        markUploads(db, days, engineRuns);
        markStorage(db, days);
    }
    reply_json(request, root.get());
    return 200;
}

int handle_json_expert(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr root(cJSON_CreateObject());
    cJSON* o = root.get();
    // keepfreemb is divided by this twice: 5,242,880 gives 5 with powersoftwo set, 5,000,000 gives
    // 5 without it.
    uint64_t unit = s.powersoftwo ? 1024 : 1000;
    cJSON_AddNumberToObject(o, "maxupload", s.maxupspeed);
    cJSON_AddNumberToObject(o, "retention", s.retention);
    cJSON_AddNumberToObject(o, "versions", s.versions);
    cJSON_AddNumberToObject(o, "keepfree", (double)(s.keepfreemb / unit / unit));
    cJSON_AddNumberToObject(o, "vss", s.vss);
    cJSON_AddNumberToObject(o, "priority", s.priority);
    cJSON_AddNumberToObject(o, "debug", s.debug);
    cJSON_AddNumberToObject(o, "donotfollowlinks", s.donotfollowlinks);
    cJSON_AddNumberToObject(o, "ignorelinkwarn", s.ignorelinkwarn);
    cJSON_AddNumberToObject(o, "doubleencrypt", s.doubleencrypt);
    cJSON_AddNumberToObject(o, "preservedeleted", s.preservedeleted);
    cJSON_AddNumberToObject(o, "blockupgrade", s.blockupgrade);
    cJSON_AddNumberToObject(o, "threads", s.threads);
    cJSON_AddNumberToObject(o, "hiderestore", s.hiderestore);
    cJSON_AddNumberToObject(o, "hidesettings", s.hidesettings);
    cJSON_AddNumberToObject(o, "vssfix", s.vssfix);
    cJSON_AddNumberToObject(o, "doWDI", s.doWDI);
    cJSON* bandwidth = cJSON_AddArrayToObject(o, "Bandwidth");
    // -1 stands in for a session id, as this page asks about no particular session.
    status_throughput(gui_status_connection(s), -1, [&](const QueryRow& row) {
        // Slot 0 takes its shown name from the settings; the row's own name only decides whether
        // the slot is listed.
        if (!row.text(0).empty() && measured(row.real(1), row.real(2)))
            cJSON_AddItemToArray(bandwidth, rateEntry(escape_setting_text(s.rname[0]), row.real(1), row.real(2), "dn"));
        for (int n = 1; n < SLOT_COUNT; n++) {
            // After slot 0's three columns each slot has four: name, method, up, down. Slot 2
            // starts at 7, with its rates in 9 and 10. A slot with method 0 is left out.
            int c = 3 + (n - 1) * 4;
            if (row.text(c).empty() || row.number(c + 1) == 0 || !measured(row.real(c + 2), row.real(c + 3)))
                continue;
            cJSON_AddItemToArray(bandwidth,
                                 rateEntry(escape_setting_text(row.text(c)), row.real(c + 2), row.real(c + 3), "dn"));
        }
        return false;
    });
    reply_json(request, o);
    return 200;
}

namespace {

// The list that the visitor fills from one session's rows, as
// {"<listName>": [...]}: empty without status.db or a session id.
using SessionRows = std::function<void(sqlite3* db, int64_t sessionId, cJSON* list)>;

int replySessionList(GuiRequest* request, const char* listName, const SessionRows& fill) {
    JsonPtr root(cJSON_CreateObject());
    cJSON* list = cJSON_AddArrayToObject(root.get(), listName);
    int64_t id = 0;
    // Without an id the reply is still sent, with an empty list. fill runs before this function
    // returns, so the callers' visitors may capture their locals by reference.
    if (requestSessionId(*request, &id)) fill(gui_status_connection(*request->snapshot), id, list);
    reply_json(request, root.get());
    return 200;
}

int replyTransferTotals(GuiRequest* request, bool restore) {
    const GuiSettings& s = *request->snapshot;
    return replySessionList(request, restore ? "restore" : "backup", [&](sqlite3* db, int64_t id, cJSON* list) {
        status_transfer_totals(db, restore, id, [&](const QueryRow& row) {
            cJSON* e = cJSON_CreateObject();
            // The names fit the restore columns only; for a backup the same two columns go out as
            // files_completed and completed_bytes.
            int64_t percentFiles = row.number(1), percentBytes = row.number(3);
            if (restore) {
                cJSON_AddNumberToObject(e, "total_files", (double)row.number(0));
                cJSON_AddNumberToObject(e, "percent_files", (double)percentFiles);
                cJSON_AddStringToObject(e, "total_bytes", formatSize(&s, (uint64_t)row.number(2)).c_str());
                cJSON_AddNumberToObject(e, "percent_bytes", (double)percentBytes);
                // A restore short of 100 in either percentage gets one extra error: 99 and 100
                // with no recorded errors is reported as 1.
                bool whole = percentFiles == 100 && percentBytes == 100;
                cJSON_AddNumberToObject(e, "errors", (double)(row.number(4) + (whole ? 0 : 1)));
            } else {
                cJSON_AddNumberToObject(e, "changed_files", (double)row.number(0));
                cJSON_AddNumberToObject(e, "files_completed", (double)percentFiles);
                cJSON_AddNumberToObject(e, "changed_bytes", (double)row.number(2));
                cJSON_AddNumberToObject(e, "completed_bytes", (double)percentBytes);
                cJSON_AddNumberToObject(e, "errors", (double)row.number(4));
            }
            cJSON_AddItemToArray(list, e);
            return true;
        });
    });
}

const char* selectionTypeText(const std::string& op) {
    // Only the first character counts. An empty or unknown operation gives null, and the caller
    // then shows the operation text itself.
    switch (op.empty() ? '\0' : op[0]) {
        case '!': return "-Filter";
        case '+': return "Backup";
        case '-': return "Ignore";
        case 's': return "Backup-WDI";
        default: return nullptr;
    }
}

}  // namespace

int handle_monitor_backup(GuiRequest* request) {
    return replyTransferTotals(request, false);
}

int handle_monitor_restore(GuiRequest* request) {
    return replyTransferTotals(request, true);
}

int handle_monitor_throughput(GuiRequest* request) {
    return replySessionList(request, "brandwidth", [](sqlite3* db, int64_t id, cJSON* list) {
        status_throughput(db, id, [&](const QueryRow& row) {
            // Each slot adds an object, an empty one when nothing was measured, so the position in
            // the list tells the slot. Slot 0 reads columns 0, 1 and 2, slot 1 reads 3, 5 and 6.
            for (int n = 0; n < SLOT_COUNT; n++) {
                // The local vault's columns have no method between name and rates.
                int name = n == 0 ? 0 : 3 + (n - 1) * 4, up = n == 0 ? 1 : name + 2;
                cJSON* e = cJSON_CreateObject();
                if (!row.text(name).empty() && measured(row.real(up), row.real(up + 1))) {
                    cJSON_AddStringToObject(e, "name", row.text(name).c_str());
                    cJSON_AddNumberToObject(e, "up", row.real(up));
                    cJSON_AddNumberToObject(e, "down", row.real(up + 1));
                }
                cJSON_AddItemToArray(list, e);
            }
            return false;
        });
    });
}

int handle_monitor_errors(GuiRequest* request) {
    return replySessionList(request, "errors", [](sqlite3* db, int64_t id, cJSON* list) {
        status_session_messages(db, id, [&](const QueryRow& row) {
            cJSON* e = cJSON_CreateObject();
            // cJSON copies the string, so the row's temporary text need not outlive the call.
            cJSON_AddStringToObject(e, "type", row.text(0).c_str());
            cJSON_AddStringToObject(e, "msdn", row.text(1).c_str());
            cJSON_AddStringToObject(e, "path", row.text(2).c_str());
            cJSON_AddStringToObject(e, "message", row.text(3).c_str());
            cJSON_AddItemToArray(list, e);
            return true;
        });
    });
}

int handle_monitor_selections(GuiRequest* request) {
    return replySessionList(request, "selections", [](sqlite3* db, int64_t id, cJSON* list) {
        status_session_selections(db, id, [&](const QueryRow& row) {
            std::string op = row.text(1), sel = row.text(2);
            const char* type = selectionTypeText(op);
            cJSON* e = cJSON_CreateObject();
            cJSON_AddNumberToObject(e, "nums", (double)row.number(0));
            cJSON_AddStringToObject(e, "type", type ? type : op.c_str());
            // A filter is shown in angle brackets: operation "!" with "*.tmp" gives "<*.tmp>".
            cJSON_AddStringToObject(e, "value", (!op.empty() && op[0] == '!' ? "<" + sel + ">" : sel).c_str());
            cJSON_AddStringToObject(e, "SubDirectories", row.number(3) != 0 ? "yes" : "");
            cJSON_AddStringToObject(e, "origin", row.text(4).c_str());
            cJSON_AddItemToArray(list, e);
            return true;
        });
    });
}

int handle_monitor_storage(GuiRequest* request) {
    // The position of a name is its column number, so the order must follow the query and the
    // length must match the loop's bound of 10.
    static const char* const NAMES[] = {"selected_files", "selected_bytes",  "restoreable_files", "restorable_bytes",
                                        "local_bytes",    "remote_bytes",    "nBackupVaults",     "shared_files",
                                        "shared_bytes",   "nStorageVaults"};
    const GuiSettings& s = *request->snapshot;
    return replySessionList(request, "storage", [&](sqlite3* db, int64_t id, cJSON* list) {
        status_session_storage(db, id, [&](const QueryRow& row) {
            cJSON* e = cJSON_CreateObject();
            for (int c = 0; c < 10; c++) {
                // This count goes out as a number and the other counts as text. Names containing
                // "bytes" are sent as size texts, so renaming a member can change its format.
                if (c == 2)
                    cJSON_AddNumberToObject(e, NAMES[c], (double)row.number(c));
                else if (strstr(NAMES[c], "bytes"))
                    cJSON_AddStringToObject(e, NAMES[c], formatSize(&s, (uint64_t)row.number(c)).c_str());
                else
                    cJSON_AddStringToObject(e, NAMES[c], row.text(c).c_str());
            }
            cJSON_AddItemToArray(list, e);
            return true;
        });
    });
}

// Positions are byte offsets, the index's and the stretch's alike.
int handle_log_index(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string path;
    JsonPtr root(cJSON_CreateObject());
    cJSON* index = cJSON_AddArrayToObject(root.get(), "index");
    struct stat st {};
    int64_t size = 0;
    // A refused or vanished log leaves the size at 0 and gets the same reply as an empty file:
    // positions 0 and 0.
    if (requestLogPath(*request, body.get(), &path) && stat(path.c_str(), &st) == 0) size = st.st_size;
    // Rounded up, so there are at most 100 steps: 250 bytes give a step of 3, with positions 0, 3
    // and so on to 249, then 250.
    int64_t scale = (size + 99) / 100;
    for (int64_t p = 0;; p += scale) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "position", (double)p);
        cJSON_AddItemToArray(index, e);
        // The test for 0 ends the loop for an empty log, where the step would never advance. The
        // closing position is the exact size, even when the last step is shorter.
        if (scale == 0 || p + scale >= size) {
            cJSON* last = cJSON_CreateObject();
            cJSON_AddNumberToObject(last, "position", (double)size);
            cJSON_AddItemToArray(index, last);
            break;
        }
    }
    cJSON_AddNumberToObject(root.get(), "SizeCharacters", (double)size);
    cJSON_AddNumberToObject(root.get(), "scale", (double)scale);
    reply_json(request, root.get());
    return 200;
}

int handle_log_data(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string path;
    int64_t start = 0, end = 0;
    ChunkedReply out(request->conn);
    // The path is checked first, so a missing body never reaches the number lookups. `end` is
    // exclusive, and an empty or reversed stretch gets no data.
    if (!requestLogPath(*request, body.get(), &path) || !json_number64(body.get(), "start", &start) ||
        !json_number64(body.get(), "end", &end) || start < 0 || end <= start)
        return 200;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 200;
    std::vector<char> buffer(LOG_CHUNK);
    for (int64_t at = start; at < end;) {
        // A stretch of 70,000 bytes is read as 32,760, 32,760 and 4,480.
        size_t want = (size_t)std::min<int64_t>(end - at, (int64_t)LOG_CHUNK);
        ssize_t n = pread(fd, buffer.data(), want, at);
        // 0 means the end of the file, which `end` may lie beyond; a negative value is a read
        // error. Either way the reply ends with what was sent so far.
        if (n <= 0) break;
        out.send(std::string_view(buffer.data(), (size_t)n));
        // Advances by the bytes actually read, so a short read continues where it stopped.
        at += n;
    }
    close(fd);
    return 200;
}

namespace {

// Serves the log of a session (or the newest): false when there is none
// below the logs folder.
bool serveSessionLog(GuiRequest* request, int64_t sessionId, bool newest) {
    const GuiSettings& s = *request->snapshot;
    std::string real;
    std::string named = sessionLogPath(gui_status_connection(s), sessionId, newest);
    // The path from status.db passes the same check as one named by a client.
    if (!logFileBelowLogs(s, named, &real)) return false;
    // A false result does not prove that nothing was sent, so both callers look at the
    // connection's status code before they answer themselves.
    return request->conn && send_gui_file(request->conn, real.c_str(), real.c_str()) == 1;
}

}  // namespace

int handle_monitor_log(GuiRequest* request) {
    int64_t id = 0;
    // A missing id, a session without a usable log and a failed send all end here. The 404 is
    // written to the connection directly; the handler still returns 200.
    if (!(requestSessionId(*request, &id) && serveSessionLog(request, id, false)) && request->conn &&
        connection_status_code(request->conn) == -1)
        send_error_reply(request->conn, 404, "Not Found", "%s", "File not found");
    return 200;
}

int handle_LatestLog(GuiRequest* request) {
    // Unlike handle_monitor_log, a failure is answered with a plain text in the body instead of a
    // 404.
    if (!serveSessionLog(request, -1, true) && request->conn && connection_status_code(request->conn) == -1) {
        ChunkedReply out(request->conn);
        out.send(LOG_OPEN_FAILED);
    }
    return 200;
}
