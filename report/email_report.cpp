// The two e-mails that report on the installation: the end-of-run report
// and the support parcel.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/email.h"
#include "report/email_int.h"
#include "catalogue/progress_texts.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "catalogue/storage_report.h"
#include "foundation/aes.h"
#include "foundation/db_handles.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/version.h"
#include "foundation/zipfile.h"

namespace {

// Builds two HTML mails and hands them to the SMTP code. For a run's report, emailSessionReport
// settles on a session id, gatherFacts collects counts, times and totals and decides between
// backup, restore and neither, outcomeOf turns that and the run's flags into a subject and an
// opening sentence, and the table builders append HTML in page order before sendMessage takes it.
// For support, emailClientLogs checks the address first, lets buildParcel write a zip into the
// installation folder and passes its path to sendEmail. Names and messages are HTML-escaped on
// their way into a body but stand raw in subjects.
constexpr uint64_t ISSUE_ROWS_SHOWN = 25;
// One byte less than 10 MiB and compared with <=, so a log of 10485759 bytes still goes along and
// one of 10485760 does not.
constexpr off_t LARGEST_ATTACHED_LOG = 10485759;
// Goes into the page as plain text without escaping, so it must stay free of characters that mean
// something in HTML.
const char ERROR_CODES_ADDRESS[] = "https://man7.org/linux/man-pages/man3/errno.3.html";

std::string esc(const std::string& text) {
    return escapeHtml(text);
}

// ---- The report ----------------------------------------------------------------

enum class ReportForm { BACKUP, RESTORE, OTHER };

// Gathered once per report, so that the subject, the opening sentence and the tables all work from
// the same numbers.
struct ReportFacts {
    ReportForm form = ReportForm::OTHER;
    // Read from status.db for a backup or restore; with OTHER the "Latest" table that shows it is
    // left out.
    SessionTotals totals;
    uint64_t errors = 0;
    std::string startTime, endTime;
    // Slots with flag bit 0 and with flag bit 1; a slot with both bits counts in both.
    // storageVaults also decides on the extra columns of the storage table and multiplies the
    // shared bytes there.
    int remoteVaults = 0, storageVaults = 0;
};

// Starts each subject of the report, as in "Backup status - 3 issues // ...".
const char* kindText(ReportForm form) {
    return form == ReportForm::BACKUP ? "Backup status" : form == ReportForm::RESTORE ? "Restore status" : "Status";
}

// "MM/DD/YYYY hh:mm:ss" from the log file's name "YYYYMMDD-hhmmss...".
std::string startTimeFromLogName(const std::string& name) {
    // The fixed offsets below need 15 characters: year at 0, month at 4, day at 6, a separator at
    // 8 that is skipped, then hour, minute and second at 9, 11 and 13. On a shorter name substr
    // could throw. Only the length is checked, not that the characters are digits.
    if (name.size() < 15) return std::string();
    return name.substr(4, 2) + "/" + name.substr(6, 2) + "/" + name.substr(0, 4) + " " + name.substr(9, 2) + ":" +
           name.substr(11, 2) + ":" + name.substr(13, 2);
}

// Same layout as startTimeFromLogName, so both time columns read alike. It is the moment the facts
// are gathered, shortly before the mail is built.
std::string localTimeText() {
    SystemTime t;
    GetLocalTime(&t);
    return strFormat("%02d/%02d/%04d %02d:%02d:%02d", t.month, t.day, t.year, t.hour, t.minute, t.second);
}

// The form is decided by the first match: the run's backup flag or a backup row for the session,
// then a restore row, else OTHER.
ReportFacts gatherFacts(const SessionRecords& records, DbHandles* dbs, SessionId session) {
    ReportFacts f;
    f.errors = sessionErrorCount.load();
    f.startTime = startTimeFromLogName(getLogFileName(records.run));
    f.endTime = localTimeText();
    // Slot 0 is left out: it is the one storageSummary uses for the name of the local storage.
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (records.settings->rflags[(size_t)slot] & 1u) f.remoteVaults++;
        if (records.settings->rflags[(size_t)slot] & 2u) f.storageVaults++;
    }
    // Read before the test below and not inside it: behind "backupRunFlag ||" the call would be
    // skipped in a backup run and the totals would stay unfilled. Session 0 is not looked up.
    bool backupRow = session != 0 && readSessionTotals(&dbs->statusDb, session, false, &f.totals) == 1;
    // A backup run that left no row is still reported as a backup, on the strength of its flag.
    if (session != 0 && (backupRunFlag || backupRow)) {
        logMessage(nullptr, LOG_DEBUG, "BACKUP-EMAIL [%lld]", (long long)session);
        f.form = ReportForm::BACKUP;
    } else if (readSessionTotals(&dbs->statusDb, session, true, &f.totals) == 1) {
        logMessage(nullptr, LOG_DEBUG, "RESTORE-EMAIL [%lld]", (long long)session);
        f.form = ReportForm::RESTORE;
    } else {
        logMessage(nullptr, LOG_DEBUG, "OTHER-EMAIL [%lld]", (long long)session);
    }
    return f;
}

struct Outcome {
    std::string subject;
    // Ready HTML that goes into the body unescaped, so it must be built from fixed text only.
    std::string statement;
    bool showIssues = true;
};

// The first match wins, from the most specific cause to success: quota, interruption, fatal end,
// issues, success. An interrupted run with code 911 is therefore reported as interrupted, and code
// 0 with 3 counted errors still gives "3 issues" instead of success.
Outcome outcomeOf(const SessionRecords& records, int code, const ReportFacts& f) {
    const EngineIdentity* who = records.identity;
    const RunState* run = records.run;
    // Appended after the verdict at the end, so that the result is read first and the installation
    // after it.
    std::string identity = strFormat(" // %s // %s // %s // %s", records.settings->brand.c_str(), who->account.c_str(),
                                     who->domain.c_str(), who->computer.c_str());
    std::string kind = kindText(f.form);
    unsigned long long e = (unsigned long long)f.errors;
    Outcome o;
    if (run->quotaExceeded) {
        o.subject = kind + " - account blocked due to quota being exceeded";
        o.statement = "<strong>Fatal errors were encountered.</strong>  Please contact technical support to increase "
                      "your quote (additional charges may apply).";
    } else if (run->interruptedFlag) {
        o.subject = kind + strFormat(" - interrupted with %llu severe issues", e);
        o.statement = "<strong>The operation was interrupted by an external signal.</strong>";
    } else if (code == 911 || run->fatalFlag) {
        o.subject = kind + strFormat(" - %llu severe issues", e);
        o.statement = "<strong>Fatal errors were encountered.</strong>";
    } else if (code != 0 || e != 0) {
        o.subject = kind + strFormat(" - %llu issues", e);
        o.statement = "<strong>Issues were encountered.</strong>";
    } else {
        o.subject = kind + " - success";
        o.statement = "There were no errors.";
        // Success alone drops the issues table; the other outcomes keep it even with an error
        // count of 0, when it has a heading and no rows.
        o.showIssues = false;
    }
    o.subject += identity;
    return o;
}

// Takes its text as finished HTML; a caller with outside text must pass it through esc first.
std::string cell(const std::string& text) {
    return "<td class='e' align='center'>" + text + "</td>\r\n";
}

// Called for a backup or a restore only, so anything that is not BACKUP is worded as a restore
// here.
std::string latestTable(const EngineSettings* settings, const EngineIdentity* identity, const ReportFacts& f) {
    bool backup = f.form == ReportForm::BACKUP;
    std::string html = "<p></p><p><strong>Latest</strong></p>\r\n<table border=\"0\" cellpadding=\"3\" width=\"1000\">\r\n"
                       "<tr class='h'><th>Operation</th><th>Issues</th><th>";
    html += backup ? "Files Uploaded" : "Files Downloaded";
    html += "</th><th>Start Time</th><th>End Time</th><th>Account</th>\r\n";
    html += "<tr><td class='e' align='center'>" + std::string(backup ? "Backup" : "Restore") + "</td>\r\n";
    html += cell(strFormat("%llu", (unsigned long long)f.errors));
    html += cell(
        strFormat("%llu (%s)", (unsigned long long)f.totals.files, formatSize(settings, f.totals.bytes).c_str()));
    // The start time is cut from a file name whose characters are not checked, hence the escaping;
    // the end time is formatted from numbers and needs none.
    html += cell(esc(f.startTime));
    html += cell(f.endTime);
    html += cell(esc(identity->account));
    html += "</tr>\r\n";
    html += backup ? "</table>\r\n" : "</table><p></p>\r\n";
    return html;
}

std::string storageSummary(const SessionRecords& records, DbHandles* dbs, const ReportFacts& f) {
    const EngineSettings* settings = records.settings;
    StorageTotals t;
    computeStorageTotals({.settings = settings, .run = records.run, .dbs = dbs}, &t, 1);
    // Decides on two extra columns, "Shared Files" and "# Storage Vaults", which makes 8 instead
    // of 6. Header and cells test it separately, so a column added to one must be added at the
    // same place in the other or the figures slide under the wrong headings.
    bool wide = settings->experimental != 0 && f.storageVaults > 0;
    // The user's own name for slot 0 becomes part of a column heading, hence the escaping; "Local"
    // stands in when it is empty.
    std::string localLabel = esc(settings->rname[0].empty() ? "Local" : settings->rname[0]);
    std::string html = "<p></p><p><strong>Storage Summary</strong></p>\r\n<table border=\"0\" cellpadding=\"3\" "
                       "width=\"1000\">\r\n<tr class='h'><th>Selected Files</th><th>Restorable Files</th>";
    if (wide) html += "<th>Shared Files</th>";
    html += "<th>" + localLabel + " Storage</th><th>Remote Storage</th><th># Remote Vaults</th>";
    if (wide) html += "<th># Storage Vaults</th>";
    html += "<th>Computer</th>\r\n";
    auto countAndSize = [&](uint64_t n, uint64_t bytes) {
        return cell(strFormat("%llu (%s)", (unsigned long long)n, formatSize(settings, bytes).c_str()));
    };
    html += "<tr>" + countAndSize(t.selectedFiles, t.selectedBytes);
    html += countAndSize(t.restorableVersions, t.restorableBytes);
    if (wide) html += countAndSize(t.sharedFiles, t.sharedBytes);
    // Without a local vault in this run the column shows a size of 0, whatever the totals hold.
    html += cell(formatSize(settings, localVaultNow(settings, records.run) ? t.localBytes : 0));
    // Shared data counts once for each storage vault: 500 remote bytes, 100 shared bytes and 2
    // storage vaults give 700. With no storage vault the shared part falls away.
    html += cell(formatSize(settings, t.remoteBytes + t.shareTotal * (uint64_t)f.storageVaults));
    html += cell(strFormat("%llu", (unsigned long long)f.remoteVaults));
    if (wide) html += cell(strFormat("%llu", (unsigned long long)f.storageVaults));
    html += cell(esc(records.identity->computer));
    html += "</tr>\r\n</table>\r\n";
    return html;
}

// Takes the error count from the caller for the heading and the row limit, while the rows come
// from status.db or from memory, so fewer rows than the heading's number can appear.
std::string issuesSection(DbHandles* dbs, SessionId session, uint64_t errors) {
    // 26 is one more than ISSUE_ROWS_SHOWN, and the two must change together. With 25 errors all
    // are asked for under the plain heading; with 40 the heading says "40; first 25 shown" and 25
    // are asked for.
    bool cut = errors >= 26;
    uint64_t limit = cut ? ISSUE_ROWS_SHOWN : errors;
    std::string html =
        cut ? strFormat("<p></p><p><strong>Issues (%llu; first %llu shown, see attached log file for rest)</strong></p>"
                        "\r\n<table border=\"0\" cellpadding=\"3\" width=\"1000\">\r\n<tr class='h'><th>Type "
                        "(MSDN)</th><th>Message</th><th>Path</th>\r\n",
                        (unsigned long long)errors, (unsigned long long)ISSUE_ROWS_SHOWN)
            : strFormat("<p></p><p><strong>Issues (%llu)</strong></p>\r\n<table border=\"0\" cellpadding=\"3\" "
                        "width=\"1000\">\r\n<tr class='h'><th>Type</th><th>Message</th><th>Path</th>\r\n",
                        (unsigned long long)errors);
    std::vector<SessionMessage> rows;
    readSessionMessages(&dbs->statusDb, session, (size_t)limit, &rows);
    // status.db may not have taken them (a full disk): the rows the run
    // recorded are the same ones, kept in memory.
    std::vector<SessionMessage> recorded = sessionMessagesRecorded((size_t)limit);
    // The longer list replaces the other as a whole. Merging the two would list messages twice,
    // since they hold the same ones; on a tie the database's rows stay.
    if (rows.size() < recorded.size()) rows.swap(recorded);
    for (const SessionMessage& m : rows) {
        // A message without a system error number shows its type alone; with number 2 the cell
        // reads as the type followed by "2".
        if (m.msdn >= 1)
            html += strFormat("<tr><td class='f' align='left' width=\"75\">%s %u</td>\r\n", esc(m.type).c_str(),
                              (unsigned)m.msdn);
        else
            html += "<tr><td class='f' align='left' width=\"75\">" + esc(m.type) + "</td>\r\n";
        html += "<td class='f' align='left' width=\"600\">" + esc(m.text) + "</td>\r\n";
        html += "<td class='f' align='left' width=\"325\">" + esc(m.fileName) + "</td>\r\n";
    }
    html += "</tr>\r\n</table>\r\n";
    html += std::string("<p></p><p><strong>Note:</strong> the numbers after a type are the system's error numbers, "
                        "described at ") +
            ERROR_CODES_ADDRESS + "</p><p></p>\r\n";
    return html;
}

// ---- The support parcel -----------------------------------------------------------

// One name of the identity as it may stand in a file or entry name.
std::string plainPart(const std::string& text) {
    // Each replaced character becomes one dot, so "a/b" turns into "a.b" and a name cannot add a
    // folder level of its own. The cast to unsigned char in the test matters: where char is
    // signed, the bytes of UTF-8 letters are negative, would count as below 0x20 and be replaced
    // too.
    std::string part = text;
    for (char& c : part)
        if (c == '\\' || c == '/' || (unsigned char)c < 0x20) c = '.';
    return part;
}

// The settings' lists are split into single addresses, but the given address is compared whole and
// without regard to case. Two addresses joined by a comma therefore match nothing, even if both
// are listed.
bool isInstallationAddress(const EngineSettings* ctx, const std::string& address) {
    for (const std::string* list : {&ctx->email_to, &ctx->email_cc, &ctx->email_from, &ctx->useremail})
        for (const std::string& own : splitAddresses(*list))
            if (strcasecmp(own.c_str(), address.c_str()) == 0) return true;
    return false;
}

// Goes by the stored length alone; the value itself is not read, so it cannot slip into the
// summary.
std::string fieldState(const ProtectedField& field) {
    return field.length != 0 ? "set" : "empty";
}

// Which key chain fields hold a value, and the plain facts of the slots
// and portals; no credential, host or account.
std::string keyChainSummary(const SessionRecords& records) {
    const EngineSettings* settings = records.settings;
    const EngineIdentity* identity = records.identity;
    std::string text = "[Local]\n";
    text += "identity = " + std::string(identity->EAccount.length ? "set" : "empty") + "\n";
    text += "encryptionKey = " + fieldState(identity->EKey) + "\n";
    text += "shareKey = " + fieldState(identity->ShareKey) + "\n";
    text += "masterKey = " + fieldState(identity->keypass) + "\n";
    text += "smtp = " + fieldState(identity->smtp_password) + "\n";
    text += "sqlUser = " + fieldState(identity->sql_user) + "\nsqlPassword = " + fieldState(identity->sql_pass) + "\n";
    text += strFormat("[Remote]\nused = %u\n", remoteSlotsNow(settings, records.run));
    // Sections carry the slot's index and begin at 1, as in gatherFacts. Slots not in use are
    // listed too, with their fields shown as "empty".
    for (int k = 1; k < SLOT_COUNT; k++) {
        text += strFormat("[%d]\nmethod = %u\nflags = %u\ndataPort = %u\nregPort = %u\n", k,
                          settings->rmethod[(size_t)k], settings->rflags[(size_t)k], settings->rdataport[(size_t)k],
                          settings->rregport[(size_t)k]);
        text += "host = " + fieldState(identity->rhostfqdn[(size_t)k]) +
                "\naccount = " + fieldState(identity->raccount[(size_t)k]) +
                "\npassword = " + fieldState(identity->rpass[(size_t)k]) +
                "\nregistrationURL = " + fieldState(identity->rregfqdn[(size_t)k]) + "\n";
    }
    for (int p = 0; p < PORTAL_COUNT; p++)
        text += strFormat("[portal%d]\nproto = %u\nport = %u\nversion = %u\nverifypeer = %u\nverifyhost = %u\n", p,
                          settings->portalProtocol[(size_t)p], settings->portalPort[(size_t)p],
                          settings->portalVersion[(size_t)p], settings->portalVerifyPeer[(size_t)p],
                          settings->portalVerifyHost[(size_t)p]) +
                "host = " + fieldState(identity->portalHost[(size_t)p]) + "\n";
    return text;
}

bool endsWith(const std::string& name, const char* suffix) {
    // The length test comes first and keeps the pointer below from starting before the name. Case
    // is ignored, so ".HTML" counts as ".html".
    size_t n = strlen(suffix);
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

struct LogEntry {
    std::string name;
    time_t modified = 0;
};

// The regular files of the logs folder (no hidden ones), newest first.
std::vector<LogEntry> logsFolderFiles(const std::string& folder) {
    std::vector<LogEntry> files;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list: the parcel is then made without logs and
    // does not fail.
    if (!dir) return files;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        struct stat st;
        // This also drops "." and "..", which readdir returns along with the files.
        if (name.empty() || name[0] == '.') continue;
        // The name is resolved against the open folder, and a symbolic link is examined as a link.
        // It is then no regular file and stays out, so nothing from outside the folder comes in
        // through one.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, st.st_mtime});
    }
    closedir(dir);
    // Equal times are common, as they count whole seconds; the name then decides, the greater
    // first. Names within a folder differ, so the order is the same on each call.
    std::sort(files.begin(), files.end(), [](const LogEntry& a, const LogEntry& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
    });
    return files;
}

// A file of the installation, or an empty entry where there is none: the
// parcel shows which files it looked for.
void addFileOrEmpty(ZipWriter* zip, const std::string& entry, const std::string& path) {
    // lstat does not follow a symbolic link, so a link at the path gives an empty entry just as a
    // missing file does.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        addFileToZip(zip, entry.c_str(), path.c_str());
    else
        addTextToZip(zip, entry.c_str(), std::string());
}

// The parcel's files: the daemon's log, the selections, the settings and
// the key chain's summary, and the logs folder's files but the run logs
// (".html"). 0, or -1 when the archive could not be made.
int buildParcel(const SessionRecords& records, const std::string& zipPath) {
    const EngineSettings* settings = records.settings;
    const EngineIdentity* identity = records.identity;
    // Each name becomes one folder level in the archive, brand/account/domain/computer, so parcels
    // of several computers can be unpacked side by side. plainPart keeps a slash in a name from
    // adding a level.
    std::string prefix = plainPart(settings->brand) + "/" + plainPart(identity->account) + "/" +
                         plainPart(identity->domain) + "/" + plainPart(identity->computer);
    // Clears away the parcel of an earlier call, so that the archive starts from nothing. With no
    // such file the call fails, which does not matter here.
    unlink(zipPath.c_str());
    ZipWriter* zip = createZipArchive(zipPath.c_str());
    if (!zip) return -1;
    std::string folder = settings->path;
    addFileOrEmpty(zip, prefix + "/" + settings->brand + "_scheduler.log",
                   folder + "/" + settings->brand + "_scheduler.log");
    addFileOrEmpty(zip, prefix + "/" + settings->brand + ".sel", folder + "/" + settings->brand + ".sel");
    addTextToZip(zip, (prefix + "/" + settings->brand + ".ini").c_str(), redactedSettingsText(settings, identity));
    addTextToZip(zip, (prefix + "/" + settings->brand + ".key.txt").c_str(), keyChainSummary(records));
    std::string logs = folder + "/logs";
    for (const LogEntry& e : logsFolderFiles(logs)) {
        // Names of fewer than 5 characters are passed over as well: "a.log" goes in, "b.gz" does
        // not.
        if (e.name.size() < 5 || endsWith(e.name, ".html")) continue;
        addFileToZip(zip, (prefix + "/logs/" + e.name).c_str(), (logs + "/" + e.name).c_str());
    }
    // The archive is complete only after this call, and its result becomes the parcel's; the
    // caller mails nothing unless it is 0.
    return finishZipArchive(zip);
}

// -1 stands for a file that cannot be examined, which keeps it apart from an empty one of size 0.
off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int emailSessionReport(const SessionRecords& records, DbHandles* dbs, int code) {
    const EngineSettings* settings = records.settings;
    // Comes before any other use of the settings, which may be null, and before the databases are
    // read. 0 here means there was no report to send, which is not a failure.
    if (!settings || !settings->emaillogs || settings->email_from.empty() || settings->email_to.empty()) return 0;
    std::string help = readHelpText(settings);
    SessionId session = status_session_id();
    // Without a current session an id is made from the records, so that the database lookups have
    // one to go by. The steps below still allow for 0.
    if (session == 0) session = makeSessionId(records);
    logMessage(nullptr, LOG_DEBUG, "EMAIL [%lld]", (long long)session);
    // Must come before outcomeOf, which needs the form for the subject's first words and the error
    // count to tell issues from success.
    ReportFacts facts = gatherFacts(records, dbs, session);
    Outcome outcome = outcomeOf(records, code, facts);

    std::string html = emailHtmlHead();
    if (facts.form == ReportForm::BACKUP) html += "<p>";
    html += outcome.statement;
    html += help.empty() ? "</p>\r\n" : "  Customer support and help can be accessed at: " + esc(help) + "</p>\r\n";
    if (facts.form != ReportForm::OTHER) html += latestTable(settings, records.identity, facts);
    html += storageSummary(records, dbs, facts);
    // The messages are looked up by session id, so without one there is no table, whatever the
    // outcome.
    if (outcome.showIssues && session != 0) html += issuesSection(dbs, session, facts.errors);

    off_t logSize = fileSize(records.run->log);
    // The lower bound rejects the -1 of a log that cannot be examined; an empty log is still
    // attached. Without an attachment the report goes out all the same.
    bool attach = logSize >= 0 && logSize <= LARGEST_ATTACHED_LOG;
    if (attach) html += "<p></p>\r\n<p><strong>Log file is attached.</strong></p>\r\n";
    // "cid:" refers to another part of the same MIME message by its Content-ID, so this name must
    // equal the one the sending code gives the logo.
    html += "<br><img src=\"cid:krel_logo\" alt=\"Logo\">\r\n</body>\r\n</html>\r\n";
    std::string logName = getLogFileName(records.run);
    // The message only borrows its pointers: outcome, html, logName and the run's log path must
    // outlive the call. recipients stays null, which selects the settings' email_to and email_cc.
    return sendMessage(records, {.subject = outcome.subject.c_str(),
                                 .html = &html,
                                 .attachmentPath = records.run->log.c_str(),
                                 .attachmentName = logName.c_str(),
                                 .attach = attach ? 1 : 0,
                                 .settlesSession = true});
}

int emailClientLogs(const SessionRecords& session, const char* address) {
    const EngineSettings* settings = session.settings;
    const EngineIdentity* identity = session.identity;
    std::string to = address ? address : "";
    if (to.empty()) {
        printf("No email address specified to email to\n");
        fflush(stdout);
        return EMAIL_NO_ADDRESS;
    }
    // Checked before the parcel is built, so a refused address leaves no archive on the disk.
    if (!isInstallationAddress(settings, to)) {
        printf("The support parcel goes only to an address of the settings (email_to, email_cc, email_from, "
               "useremail), not to [%s]\n",
               to.c_str());
        fflush(stdout);
        return EMAIL_ADDRESS_NOT_ALLOWED;
    }
    std::string names = plainPart(settings->brand) + "." + plainPart(identity->account) + "." +
                        plainPart(identity->domain) + "." + plainPart(identity->computer);
    // Nothing here deletes the file after sending; it stays in the installation folder until the
    // next parcel under the same names replaces it.
    std::string zipPath = settings->path + "/" + names + ".rename2zip";
    if (buildParcel(session, zipPath) != 0) {
        printf("Error %d encountered in preparing and sending zip file (MSDN: %ld)\n", EMAIL_NO_PARCEL_MEMORY,
               (long)errno);
        fflush(stdout);
        return EMAIL_NO_PARCEL_MEMORY;
    }

    std::string html = emailHtmlHead();
    // The arguments must follow the order of the places in the text, with arch as the one number
    // among strings. The escaped strings are temporaries that live until the end of this
    // statement, which is long enough for their c_str() pointers.
    html += strFormat("<p></p>\r\n<p>Client side logs and meta data are attached from:</p><p></p>\r\n<p>Version: %s (%s "
                      "%d-bit)</p>\r\n<p>Client: %s</p></p>\r\n<p>Account: %s</p></p>\r\n<p>Computer: %s@%s "
                      "(%s)</p>\r\n<p>Organization: %s</p>\r\n<p>Contact: %s %s</p>\r\n<p>Phone: %s</p>\r\n<p>Email: "
                      "%s</p><p></p><p>(%s)</p><p></p>\r\n",
                      BUILD_VERSION_TEXT, esc(identity->OS).c_str(), identity->arch, esc(settings->brand).c_str(),
                      esc(identity->account).c_str(), esc(identity->computer).c_str(), esc(identity->domain).c_str(),
                      esc(identity->IP).c_str(), esc(settings->organization).c_str(),
                      esc(settings->userfirstname).c_str(), esc(settings->userlastname).c_str(),
                      esc(settings->userphone).c_str(), esc(settings->useremail).c_str(),
                      esc(identity->loginUser).c_str());
    html += "</body>\r\n</html>\r\n";
    // These names are raw, not passed through plainPart as in the file name. A control character
    // in one makes sendEmail refuse the message with EMAIL_BAD_HEADER, after the parcel has been
    // built.
    std::string subject =
        strFormat("Client logs for '%s' -- '%s' -- '%s\\%s' (sent from client)", settings->brand.c_str(),
                  identity->account.c_str(), identity->domain.c_str(), identity->computer.c_str());
    std::string attachment = names + ".zip";
    // The address is passed explicitly, so the parcel goes to it alone; a null or empty one would
    // select the settings' recipients and their copies.
    int rc = sendEmail(session, subject.c_str(), html, zipPath.c_str(), attachment.c_str(), 1, to.c_str());
    if (rc != 0) {
        printf("Error %d encountered in preparing and sending zip file (MSDN: %ld)\n", rc, (long)errno);
        fflush(stdout);
    }
    // A failed transfer is both printed and returned, so the caller can tell it from a sent parcel
    // by a value other than 0.
    return rc;
}
