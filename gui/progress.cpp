// The progress panel's report: what the engine does now, from the newest
// session of status.db and that work's progress row, with an estimate of
// the time left. status.db dates are UTC (SQLite's datetime('now')); the
// start date is shown in local time.
#include "gui/progress.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "catalogue/gui_browse_sql.h"
#include "catalogue/progress_texts.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "gui/helpers.h"
#include "gui/monitoring_int.h"
#include "gui/progress_int.h"

namespace {

constexpr int64_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
constexpr int64_t TICKS_PER_HOUR = 60 * TICKS_PER_MINUTE;
// An estimate of more than this many whole days is dropped, and the panel shows CALCULATING
// instead.
constexpr int MAX_ESTIMATE_DAYS = 6;
// A rate at or below this counts as not measured.
constexpr double RATE_FLOOR = 0.000001;
// Start value for the search of the lowest rate; a minimum still at this value means that no
// destination had a measured rate.
constexpr double NO_RATE = 1000000000000.0;
const char CALCULATING[] = "(calculating)";

// The kind of work the previous report announced, and the start point of
// the time-left estimate. Polls from several pages may interleave: each
// value is read and written whole.
std::atomic<int> last_process_kind{-1};
// Written by progress_time_left and set back to 0 by announceKind once the newest session is at a
// stage of no known kind.
std::atomic<int64_t> progress_base_time{0};

// Values for last_process_kind, where -1 stands for no kind announced.
enum ProcessKind { KIND_BACKUP = 1, KIND_RESTORE = 2, KIND_SHARE = 3, KIND_SYNC = 4, KIND_CHECK = 5 };

bool equalsNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool beginsNoCase(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// What a session's stage text says of its work. The flags are not exclusive: "scanning -
// comparing" sets both scanning and busy, while "retention" sets busy alone.
struct StageClass {
    bool backup, restore, share, completed, scanning, busy, imaging, sync, permissions;
};

// Kinds such as backup or restore must match the whole text, since the stage is then just that
// word; the others match by prefix because details follow it. Case is ignored throughout.
StageClass classify(const std::string& s) {
    StageClass c{};
    c.backup = equalsNoCase(s, "backup") || equalsNoCase(s, "local backup");
    c.restore = equalsNoCase(s, "restore");
    c.share = equalsNoCase(s, "share");
    c.completed = equalsNoCase(s, "completed");
    c.scanning = beginsNoCase(s, "scanning");
    // Stages shown as a moving bar without a value while the engine runs.
    c.busy = beginsNoCase(s, "scanning - checking") || beginsNoCase(s, "scanning - re-indexing") ||
             beginsNoCase(s, "scanning - deselections") || beginsNoCase(s, "retention") ||
             beginsNoCase(s, "storage") || beginsNoCase(s, "scanning - comparing");
    c.imaging = beginsNoCase(s, "imaging disk(s)") || beginsNoCase(s, "starting Windows Disk");
    c.sync = beginsNoCase(s, "synchronizing") || beginsNoCase(s, "querying [") || beginsNoCase(s, "validating");
    c.permissions = equalsNoCase(s, "verifying file permissions");
    return c;
}

// The reply object with every member in its place.
cJSON* initialReport() {
    // Each member that a later step fills must be created here, as set() only replaces members
    // that exist. Members no step fills go out as null.
    cJSON* o = cJSON_CreateObject();
    for (const char* name : {"CurTotalFiles", "process", "currOp", "errors", "parentOp"}) cJSON_AddNullToObject(o, name);
    cJSON_AddStringToObject(o, "ProgressBarStyle", "Continuous");
    cJSON_AddNullToObject(o, "ProgressBarValue");
    cJSON_AddStringToObject(o, "labelStage", "In Process");
    for (const char* name : {"throughPut", "operation", "totalblocks", "totalbytes", "changedFiles", "changedBytes",
                             "LatestXfer", "ETA", "CurFileStage", "selName", "CurFileName", "zipping", "sharing",
                             "decrypting", "total_files", "total_bytes", "Upload", "Download", "lstage", "sessionID",
                             "startdate"})
        cJSON_AddNullToObject(o, name);
    cJSON_AddBoolToObject(o, "inProgress", true);
    return o;
}

// Replaces a member in its place.
void set(cJSON* o, const char* name, cJSON* value) {
    // The object takes ownership of the value. A name that initialReport did not add is not added
    // here either, so a new member has to be listed there first.
    cJSON_ReplaceItemInObjectCaseSensitive(o, name, value);
}
void setText(cJSON* o, const char* name, const std::string& text) {
    set(o, name, cJSON_CreateString(text.c_str()));
}
void setNumber(cJSON* o, const char* name, double value) {
    set(o, name, cJSON_CreateNumber(value));
}

// A status.db date "YYYY-MM-DD hh:mm:ss" (UTC) read by position.
bool readDate(const std::string& text, struct tm* t) {
    // The 19 characters are what the positions below need; the separators between the fields are
    // not checked, and a field without digits reads as 0.
    if (text.size() < 19) return false;
    auto field = [&](size_t at, size_t n) { return atoi(text.substr(at, n).c_str()); };
    *t = tm{};
    // The year stays in full and the month counts from 1, unlike the usual struct tm, so callers
    // must convert both before timegm.
    t->tm_year = field(0, 4);
    t->tm_mon = field(5, 2);
    t->tm_mday = field(8, 2);
    t->tm_hour = field(11, 2);
    t->tm_min = field(14, 2);
    t->tm_sec = field(17, 2);
    return t->tm_year >= 2013 && t->tm_year <= 2111 && t->tm_mon >= 0 && t->tm_mon <= 12 && t->tm_mday >= 1 &&
           t->tm_mday <= 31 && t->tm_hour <= 23 && t->tm_min <= 59 && t->tm_sec <= 59;
}

// Takes a date as readDate leaves it and works on its own copy, so the caller's fields keep the
// full year and the month from 1.
FileTime ticksOf(struct tm t) {
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    FileTime ticks = 0;
    timeToFileTime((int64_t)timegm(&t), &ticks);
    return ticks;
}

}  // namespace

// Gives for example "March 5, 2024    15:07:09" for "2024-03-05 14:07:09" on a computer one hour
// ahead of UTC. A text that readDate refuses is shown from its raw parts, without conversion to
// local time.
std::string progress_start_date_text(const std::string& startdate) {
    static const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    struct tm t {};
    std::string clock = startdate.size() > 11 ? startdate.substr(11) : std::string();
    int year = startdate.size() >= 4 ? atoi(startdate.substr(0, 4).c_str()) : 0;
    int month = startdate.size() >= 7 ? atoi(startdate.substr(5, 2).c_str()) : 0;
    int day = startdate.size() >= 10 ? atoi(startdate.substr(8, 2).c_str()) : 0;
    // readDate lets month 0 through, so it is kept out of the conversion here.
    if (readDate(startdate, &t) && t.tm_mon >= 1) {
        // Shown in the computer's own time.
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        time_t when = timegm(&t);
        struct tm local {};
        if (localtime_r(&when, &local)) {
            year = local.tm_year + 1900;
            month = local.tm_mon + 1;
            day = local.tm_mday;
            clock = strFormat("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        }
    }
    // Month 12 and anything outside 1 to 12 both take the last name, which keeps the index inside
    // the table.
    const char* name = month >= 1 && month <= 11 ? MONTHS[month - 1] : MONTHS[11];
    return strFormat("%s %d, %d    %s", name, day, year, clock.c_str());
}

// Projects the time left from the time since the base and the share of work done. An empty result
// means no estimate can be given, and the callers then show CALCULATING. It also maintains
// progress_base_time, so a call has an effect even when it returns nothing.
std::string progress_time_left(const ProgressEstimate& e, FileTime now) {
    struct tm t {};
    if (!readDate(e.date, &t)) return std::string();
    FileTime at = ticksOf(t);
    // The base is taken from the row's date while nothing is done yet or when a new kind of work
    // was just announced. Otherwise it stays as an earlier poll left it, even if the row's date
    // has moved on. Sync starts one second earlier, so elapsed is not zero when the row was dated
    // this very second.
    if (e.percent < 1 || e.fresh) progress_base_time = e.sync ? at - TICKS_PER_SECOND : at;
    if (e.percent < 1) return std::string();
    uint64_t elapsed = (uint64_t)(now - progress_base_time.load());
    uint64_t effective = e.percent;
    // Turns the share of bytes into a share of files: the bytes done divided by the average file
    // size give the files done. With 1000 files, 500000 bytes and 40 percent, that is 200000 / 500
    // = 400 files, so 40 again. With 1000 files but only 100 bytes and 50 percent, the average is
    // held at 1 and the result is 50 * 100 / 1000 = 5, which makes the estimate much longer.
    if (!e.sync) {
        if (e.totalFiles == 0) return std::string();
        // Never 0, as it divides below: with at least as many bytes as files the quotient is 1 or
        // more.
        uint64_t average = e.totalFiles > e.totalBytes ? 1 : e.totalBytes / e.totalFiles;
        effective = (e.totalBytes * e.percent / 100) / average * 100 / e.totalFiles;
        // Integer division can end at 0 early in the work, and the next step divides by this.
        if (effective == 0) effective = 1;
    }
    // The projected total less the time already spent: 10 minutes at 25 percent project 40 in
    // total, so about 30 are left.
    uint64_t left = elapsed * 100 / effective - elapsed + 5000000;
    uint64_t days = 0, hours = 0, minutes = 0, seconds = 0;
    // Each unit is split off only when more than one of it is left, so exactly one day comes out
    // as 24 hours and exactly one second as nothing.
    if (left > (uint64_t)TICKS_PER_DAY) days = left / TICKS_PER_DAY, left %= TICKS_PER_DAY;
    if (left > (uint64_t)TICKS_PER_HOUR) hours = left / TICKS_PER_HOUR, left %= TICKS_PER_HOUR;
    if (left > (uint64_t)TICKS_PER_MINUTE) minutes = left / TICKS_PER_MINUTE, left %= TICKS_PER_MINUTE;
    if (left > (uint64_t)TICKS_PER_SECOND) seconds = left / TICKS_PER_SECOND;
    if (days > (uint64_t)MAX_ESTIMATE_DAYS) return std::string();
    // The largest unit that is not zero decides how many fields are shown: a day and two hours
    // give "01:02:00:00", two minutes give "02:00".
    if (days)
        return strFormat("%02llu:%02llu:%02llu:%02llu", (unsigned long long)days, (unsigned long long)hours,
                         (unsigned long long)minutes, (unsigned long long)seconds);
    if (hours)
        return strFormat("%02llu:%02llu:%02llu", (unsigned long long)hours, (unsigned long long)minutes,
                         (unsigned long long)seconds);
    if (minutes || seconds) return strFormat("%02llu:%02llu", (unsigned long long)minutes, (unsigned long long)seconds);
    return std::string();
}

namespace {

// The state of one request, passed through the steps that fill the report. It owns neither the
// settings, the connection nor the reply object, so it must not outlive the request. The flags in
// c are those of stage, and fresh is false until announceKind finds a new kind of work.
struct Poll {
    const GuiSettings& s;
    sqlite3* db;
    cJSON* o;
    bool running;
    bool fresh;
    int64_t id;
    std::string stage;
    StageClass c;
};

// Whole seconds on the same scale as ticksOf, so that the two can be subtracted.
FileTime nowTicks() {
    FileTime now = 0;
    timeToFileTime((int64_t)time(nullptr), &now);
    return now;
}

// Tells the page once when the kind of work changes. The first poll at stage "backup" answers
// "Backup" and marks the poll fresh, and later ones answer an empty text. The previous kind is
// shared by all pages, so only the poll that notices the change gets the name.
void announceKind(Poll& p) {
    struct Announcement {
        bool applies;
        int kind;
        const char* text;
    };
    // The stage texts behind these flags exclude one another, so at most one entry applies and the
    // order does not matter.
    const Announcement order[] = {{p.c.backup, KIND_BACKUP, "Backup"},
                                  {p.c.restore, KIND_RESTORE, "Restore"},
                                  {p.c.share, KIND_SHARE, "Share"},
                                  {p.c.sync, KIND_SYNC, "Sync"},
                                  {p.c.permissions, KIND_CHECK, "Check"}};
    for (const Announcement& a : order) {
        if (a.applies && last_process_kind != a.kind) {
            last_process_kind = a.kind;
            p.fresh = true;
            setText(p.o, "process", a.text);
            return;
        }
    }
    // Same kind as in the previous report.
    if (p.c.backup || p.c.restore || p.c.share || p.c.sync || p.c.permissions) {
        setText(p.o, "process", "");
        return;
    }
    // Stages without a kind, such as scanning or completed, forget the last one. A backup that
    // follows a scan is therefore announced again and takes a new base time.
    last_process_kind = -1;
    progress_base_time = 0;
    setText(p.o, "process", "Process");
}

// Sets the bar from the stage and the session's outcome alone. It must run before workDetail,
// whose steps overwrite it with measured progress where there is a row for it.
void progressBarDefaults(Poll& p, int64_t errors, int64_t retcode, int64_t messages) {
    const StageClass& c = p.c;
    if (!c.busy && !c.completed &&
        (c.backup || c.restore || c.share || c.scanning || c.sync || c.permissions || c.imaging)) {
        setText(p.o, "ProgressBarStyle", "Continuous");
        setNumber(p.o, "ProgressBarValue", 0);
    } else if (p.running) {
        setNumber(p.o, "ProgressBarValue", 0);
        if (c.busy) setText(p.o, "ProgressBarStyle", "Marquee");
    } else if (retcode != 0 || errors != 0 || messages != 0 || !c.completed) {
        // The engine has stopped with an error, a return code or messages, or before completion.
        // The value stays null, so a completed session with a single message does not show 100.
        setText(p.o, "ProgressBarStyle", "Blocks");
    } else {
        setText(p.o, "ProgressBarStyle", "Continuous");
        setNumber(p.o, "ProgressBarValue", 100);
    }
}

// Reduces the rates of up to seven destinations to one upload and one download figure. With
// localfirst it is their average, otherwise the slowest: upload rates of 4 and 2 give 3 or 2.
void destinationRates(Poll& p) {
    status_throughput(p.db, p.id, [&](const QueryRow& row) {
        int counted = 0;
        double upSum = 0, downSum = 0, upMin = NO_RATE, downMin = NO_RATE;
        for (int n = 1; n < 8; n++) {
            // Each destination takes four columns from column 3 on, so the second starts at 7 and
            // the seventh at 27.
            int c = 3 + (n - 1) * 4;
            double up = row.real(c + 2), down = row.real(c + 3);
            // A destination counts only with a text, a number other than 0 and at least one
            // measured rate.
            if (row.text(c).empty() || row.number(c + 1) == 0 || !(up > RATE_FLOOR || down > RATE_FLOOR)) continue;
            counted++;
            upSum += up;
            downSum += down;
            if (up > RATE_FLOOR && up < upMin) upMin = up;
            if (down > RATE_FLOOR && down < downMin) downMin = down;
        }
        double up = p.s.localfirst ? upSum : upMin, down = p.s.localfirst ? downSum : downMin;
        // Without localfirst both directions need a measured rate: if one minimum is still
        // NO_RATE, neither figure is written and both stay null.
        if (counted > 0 && up < NO_RATE && down < NO_RATE) {
            setNumber(p.o, "Upload", p.s.localfirst ? up / counted : up);
            setNumber(p.o, "Download", p.s.localfirst ? down / counted : down);
        }
        return false;
    });
}

// Style and value of a stopped engine's progress bar.
void stoppedBar(Poll& p) {
    setText(p.o, "ProgressBarStyle", "Continuous");
    setNumber(p.o, "ProgressBarValue", 0);
}

// A counted piece of work (blocks or files done of a total) on the bar.
void countedProgress(Poll& p, uint64_t percent) {
    // A stopped engine shows an empty bar and leaves LatestXfer null, whatever the row had
    // reached.
    if (!p.running) {
        stoppedBar(p);
        return;
    }
    setText(p.o, "ProgressBarStyle", "Blocks");
    setNumber(p.o, "ProgressBarValue", (double)percent);
    setText(p.o, "LatestXfer", strFormat("%llu%%", (unsigned long long)percent));
}

// Held to 0 to 100, with 0 for a total that is zero or negative: 1 of 3 gives 33, 7 of 5 gives
// 100.
uint64_t percentOf(int64_t part, int64_t whole) {
    if (whole <= 0 || part <= 0) return 0;
    uint64_t p = (uint64_t)part * 100 / (uint64_t)whole;
    return p > 100 ? 100 : p;
}

void imagingDetail(Poll& p) {
    status_imaging_progress(p.db, p.id, [&](const QueryRow& row) {
        int64_t perc = row.number(0);
        if (!p.running) stoppedBar(p);
        else if (!(p.stage.size() > 8 && beginsNoCase(p.stage, "scanning")))
            setText(p.o, "ProgressBarStyle", perc != 0 ? "Blocks" : "Marquee");
        // Written after stoppedBar, so a stopped engine's bar keeps the percentage that its row
        // had reached.
        setNumber(p.o, "ProgressBarValue", (double)perc);
        return false;
    });
}

// Here the bar follows bytes (column 4 of column 5), while the texts count blocks (column 0 of
// column 1). The two can therefore differ.
void syncDetail(Poll& p) {
    status_sync_progress(p.db, p.id, [&](const QueryRow& row) {
        setText(p.o, "operation", row.text(2));
        uint64_t percent = percentOf(row.number(4), row.number(5));
        countedProgress(p, percent);
        if (p.running) {
            setText(p.o, "totalblocks", row.text(1));
            setText(p.o, "totalbytes", row.text(5));
            ProgressEstimate e;
            e.date = row.text(3);
            e.percent = percent;
            // Makes progress_time_left use the percentage as it is, so no file or byte totals are
            // needed.
            e.sync = true;
            e.fresh = p.fresh;
            std::string left = progress_time_left(e, nowTicks());
            setText(p.o, "ETA", left.empty() ? CALCULATING : left);
        }
        setText(p.o, "CurFileStage", strFormat("block %llu of %llu:", (unsigned long long)row.number(0),
                                               (unsigned long long)row.number(1)));
        setText(p.o, "CurTotalFiles", strFormat("blocks processed: %llu", (unsigned long long)row.number(0)));
        return false;
    });
}

// Progress is counted in files, and no time left is estimated, so ETA stays null.
void permissionsDetail(Poll& p) {
    status_permissions_progress(p.db, p.id, [&](const QueryRow& row) {
        setText(p.o, "CurTotalFiles", "checking permissions:");
        setText(p.o, "CurFileName", row.text(0));
        countedProgress(p, percentOf(row.number(1), row.number(2)));
        setText(p.o, "CurFileStage", strFormat("file %llu of %llu:", (unsigned long long)row.number(1),
                                               (unsigned long long)row.number(2)));
        return false;
    });
}

// One reader serves backup, restore and share, whose progress rows have the same columns. Column 0
// names the current step and decides at the end which figure moves the bar.
void transferDetail(Poll& p, TransferTable table) {
    status_transfer_progress(p.db, table, p.id, [&](const QueryRow& row) {
        std::string t = row.text(0);
        int64_t srcBytes = row.number(1), totalFiles = row.number(2), inprogressFile = row.number(4);
        int64_t totalBytes = row.number(5), percentBytes = row.number(6);
        if (p.running) {
            // Stands unless a figure within range replaces it further down.
            setNumber(p.o, "ProgressBarValue", 0);
            set(p.o, "zipping", cJSON_CreateBool(equalsNoCase(t, "zipping")));
            set(p.o, "sharing", cJSON_CreateBool(equalsNoCase(t, "sharing")));
            set(p.o, "decrypting", cJSON_CreateBool(equalsNoCase(t, "decrypting")));
        } else {
            stoppedBar(p);
            setText(p.o, "CurFileStage", "interrupted!");
        }
        setText(p.o, "lstage", t + ":");
        std::string left;
        if (p.running) {
            setText(p.o, "total_files", strFormat("%llu", (unsigned long long)totalFiles));
            setText(p.o, "total_bytes", formatSize(&p.s, (uint64_t)totalBytes));
            setText(p.o, "LatestXfer", strFormat("%llu%%", (unsigned long long)percentBytes));
            ProgressEstimate e;
            e.date = row.text(11);
            // Negative figures become 0 first, as the unsigned fields would turn them into huge
            // numbers.
            e.percent = percentBytes < 0 ? 0 : (uint64_t)percentBytes;
            e.totalFiles = totalFiles < 0 ? 0 : (uint64_t)totalFiles;
            e.totalBytes = totalBytes < 0 ? 0 : (uint64_t)totalBytes;
            e.fresh = p.fresh;
            left = progress_time_left(e, nowTicks());
        }
        // The file line is left null while the row's figures do not fit together: no files in
        // total, a file number beyond the total, or a file larger than all the bytes.
        if (totalFiles != 0 && totalFiles >= inprogressFile && totalBytes >= srcBytes)
            setText(p.o, "CurTotalFiles", strFormat("file %llu, size %s", (unsigned long long)inprogressFile,
                                                    formatSize(&p.s, (uint64_t)srcBytes).c_str()));
        if (p.running) {
            if (p.stage.size() > 22 && beginsNoCase(p.stage, "inside blackout period")) {
                setText(p.o, "labelStage", "blackout");
                setText(p.o, "ETA", "(sleeping)");
            } else if (!left.empty()) {
                setText(p.o, "ETA", left);
            } else {
                setText(p.o, "ETA", CALCULATING);
                setText(p.o, "labelStage", "In Process");
            }
        }
        setText(p.o, "CurFileName", row.text(7));
        if (p.running) {
            // While transferring the bar shows column 8, otherwise column 10, and eseutil has only
            // a moving bar. LatestXfer shows column 6, so the bar and that percentage need not
            // agree. A figure outside 0 to 100 leaves the bar at 0.
            int64_t current = row.number(8), perc = row.number(10);
            if (equalsNoCase(t, "transferring")) {
                if (current >= 0 && current <= 100) setNumber(p.o, "ProgressBarValue", (double)current);
            } else if (equalsNoCase(t, "eseutil")) {
                setText(p.o, "ProgressBarStyle", "Marquee");
                setNumber(p.o, "ProgressBarValue", 1);
            } else if (perc >= 0 && perc <= 100) {
                setNumber(p.o, "ProgressBarValue", (double)perc);
            }
        }
        return false;
    });
}

void scanDetail(Poll& p) {
    status_scan_progress(p.db, p.id, [&](const QueryRow& row) {
        int64_t selnum = row.number(1), nsels = row.number(2);
        setText(p.o, "selName", row.text(3));
        // Only the bare word "scanning", eight letters long, gets the Blocks style. A longer stage
        // such as "scanning - comparing" keeps what progressBarDefaults chose.
        if (!p.running) stoppedBar(p);
        else if (!(p.stage.size() > 8)) setText(p.o, "ProgressBarStyle", "Blocks");
        // The third of 12 selections gives 25. Unlike percentOf this is not capped: a result above
        // 100 is not written and the bar keeps its 0.
        uint64_t percent = nsels > 0 && selnum > 0 ? (uint64_t)selnum * 100 / (uint64_t)nsels : 0;
        if (p.running && percent <= 100) setNumber(p.o, "ProgressBarValue", (double)percent);
        setText(p.o, "CurFileStage",
                strFormat("selection %llu of %llu:", (unsigned long long)selnum, (unsigned long long)nsels));
        setText(p.o, "CurTotalFiles", strFormat("files processed: %llu", (unsigned long long)row.number(0)));
        setText(p.o, "labelStage", "Scanning");
        return false;
    });
}

// Runs one detail step for each poll, picked by stage. A stage with no progress row of its own,
// such as "completed" or "retention", is shown as the label itself.
void workDetail(Poll& p) {
    const StageClass& c = p.c;
    if (c.imaging) imagingDetail(p);
    else if (c.sync && !c.scanning) syncDetail(p);
    else if (c.permissions && !c.scanning) permissionsDetail(p);
    else if ((c.backup || c.restore || c.share) && !c.scanning)
        transferDetail(p, c.backup ? TRANSFER_BACKUP : c.restore ? TRANSFER_RESTORE : TRANSFER_SHARE);
    else if (!c.scanning) setText(p.o, "labelStage", p.stage);
    else scanDetail(p);
}

}  // namespace

// Starts from a full set of default members and lets each step replace some, so the page gets the
// same members even with no session to show.
int handle_monitor_progress(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr report(initialReport());
    cJSON* o = report.get();
    // Asked once, so that all steps of this report agree on whether the engine runs.
    bool running = engine_running(s);
    sqlite3* db = gui_status_connection(s);
    bool found = false;
    status_newest_session(db, [&](const QueryRow& row) {
        found = true;
        Poll p{s, db, o, running, false, row.number(5), row.text(2), classify(row.text(2))};
        setText(o, "startdate", progress_start_date_text(row.text(6)));
        setText(o, "currOp", p.stage);
        setText(o, "sessionID", row.text(5));
        setText(o, "parentOp", row.text(1));
        set(o, "inProgress", cJSON_CreateBool(running));
        // Must come before workDetail, which hands the fresh mark on to the time estimate.
        announceKind(p);
        // The page's "errors" is the number of messages of the session; the error count in its row
        // only affects the bar.
        int64_t messages = status_message_count(db, p.id);
        setNumber(o, "errors", (double)messages);
        progressBarDefaults(p, row.number(3), row.number(4), messages);
        destinationRates(p);
        workDetail(p);
        return false;
    });
    // The report starts with inProgress true, which would be wrong without a session.
    if (!found) set(o, "inProgress", cJSON_CreateBool(false));
    reply_json(request, o);
    return 200;
}
