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
#include "catalogue/statusdb.h"
#include "catalogue/storage_report.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "foundation/version.h"
#include "foundation/zipfile.h"

namespace {

constexpr uint64_t ISSUE_ROWS_SHOWN = 25;
constexpr off_t LARGEST_ATTACHED_LOG = 10485759;
const char ERROR_CODES_ADDRESS[] = "https://man7.org/linux/man-pages/man3/errno.3.html";

std::string esc(const std::string& text) {
    return escapeHtml(text);
}

// ---- The report ----------------------------------------------------------------

enum class ReportForm { BACKUP, RESTORE, OTHER };

struct ReportFacts {
    ReportForm form = ReportForm::OTHER;
    SessionTotals totals;
    uint64_t errors = 0;
    std::string startTime, endTime;
    int remoteVaults = 0, storageVaults = 0;
};

const char* kindText(ReportForm form) {
    return form == ReportForm::BACKUP ? "Backup status" : form == ReportForm::RESTORE ? "Restore status" : "Status";
}

// "MM/DD/YYYY hh:mm:ss" from the log file's name "YYYYMMDD-hhmmss...".
std::string startTimeFromLogName(const std::string& name) {
    if (name.size() < 15) return std::string();
    return name.substr(4, 2) + "/" + name.substr(6, 2) + "/" + name.substr(0, 4) + " " + name.substr(9, 2) + ":" +
           name.substr(11, 2) + ":" + name.substr(13, 2);
}

std::string localTimeText() {
    SystemTime t;
    GetLocalTime(&t);
    return strFormat("%02d/%02d/%04d %02d:%02d:%02d", t.month, t.day, t.year, t.hour, t.minute, t.second);
}

ReportFacts gatherFacts(EngineContext* ctx, SessionId session) {
    ReportFacts f;
    f.errors = sessionErrorCount.load();
    f.startTime = startTimeFromLogName(getLogFileName(ctx));
    f.endTime = localTimeText();
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (ctx->rflags[(size_t)slot] & 1u) f.remoteVaults++;
        if (ctx->rflags[(size_t)slot] & 2u) f.storageVaults++;
    }
    bool backupRow = session != 0 && readSessionTotals(&ctx->statusDb, session, false, &f.totals) == 1;
    if (session != 0 && (backupRunFlag || backupRow)) {
        logMessage(nullptr, LOG_DEBUG, "BACKUP-EMAIL [%lld]", (long long)session);
        f.form = ReportForm::BACKUP;
    } else if (readSessionTotals(&ctx->statusDb, session, true, &f.totals) == 1) {
        logMessage(nullptr, LOG_DEBUG, "RESTORE-EMAIL [%lld]", (long long)session);
        f.form = ReportForm::RESTORE;
    } else {
        logMessage(nullptr, LOG_DEBUG, "OTHER-EMAIL [%lld]", (long long)session);
    }
    return f;
}

struct Outcome {
    std::string subject;
    std::string statement;
    bool showIssues = true;
};

Outcome outcomeOf(const EngineContext* ctx, int code, const ReportFacts& f) {
    std::string identity = strFormat(" // %s // %s // %s // %s", ctx->brand.c_str(), ctx->account.c_str(),
                                     ctx->domain.c_str(), ctx->computer.c_str());
    std::string kind = kindText(f.form);
    unsigned long long e = (unsigned long long)f.errors;
    Outcome o;
    if (ctx->quotaExceeded) {
        o.subject = kind + " - account blocked due to quota being exceeded";
        o.statement = "<strong>Fatal errors were encountered.</strong>  Please contact technical support to increase "
                      "your quote (additional charges may apply).";
    } else if (ctx->interruptedFlag) {
        o.subject = kind + strFormat(" - interrupted with %llu severe issues", e);
        o.statement = "<strong>The operation was interrupted by an external signal.</strong>";
    } else if (code == 911 || ctx->fatalFlag) {
        o.subject = kind + strFormat(" - %llu severe issues", e);
        o.statement = "<strong>Fatal errors were encountered.</strong>";
    } else if (code != 0 || e != 0) {
        o.subject = kind + strFormat(" - %llu issues", e);
        o.statement = "<strong>Issues were encountered.</strong>";
    } else {
        o.subject = kind + " - success";
        o.statement = "There were no errors.";
        o.showIssues = false;
    }
    o.subject += identity;
    return o;
}

std::string cell(const std::string& text) {
    return "<td class='e' align='center'>" + text + "</td>\r\n";
}

std::string latestTable(const EngineContext* ctx, const ReportFacts& f) {
    bool backup = f.form == ReportForm::BACKUP;
    std::string html = "<p></p><p><strong>Latest</strong></p>\r\n<table border=\"0\" cellpadding=\"3\" width=\"1000\">\r\n"
                       "<tr class='h'><th>Operation</th><th>Issues</th><th>";
    html += backup ? "Files Uploaded" : "Files Downloaded";
    html += "</th><th>Start Time</th><th>End Time</th><th>Account</th>\r\n";
    html += "<tr><td class='e' align='center'>" + std::string(backup ? "Backup" : "Restore") + "</td>\r\n";
    html += cell(strFormat("%llu", (unsigned long long)f.errors));
    html += cell(strFormat("%llu (%s)", (unsigned long long)f.totals.files, formatSize(ctx, f.totals.bytes).c_str()));
    html += cell(esc(f.startTime));
    html += cell(f.endTime);
    html += cell(esc(ctx->account));
    html += "</tr>\r\n";
    html += backup ? "</table>\r\n" : "</table><p></p>\r\n";
    return html;
}

std::string storageSummary(EngineContext* ctx, const ReportFacts& f) {
    StorageTotals t;
    computeStorageTotals(ctx, &t, 1);
    bool wide = ctx->experimental != 0 && f.storageVaults > 0;
    std::string localLabel = esc(ctx->rname[0].empty() ? "Local" : ctx->rname[0]);
    std::string html = "<p></p><p><strong>Storage Summary</strong></p>\r\n<table border=\"0\" cellpadding=\"3\" "
                       "width=\"1000\">\r\n<tr class='h'><th>Selected Files</th><th>Restorable Files</th>";
    if (wide) html += "<th>Shared Files</th>";
    html += "<th>" + localLabel + " Storage</th><th>Remote Storage</th><th># Remote Vaults</th>";
    if (wide) html += "<th># Storage Vaults</th>";
    html += "<th>Computer</th>\r\n";
    auto countAndSize = [&](uint64_t n, uint64_t bytes) {
        return cell(strFormat("%llu (%s)", (unsigned long long)n, formatSize(ctx, bytes).c_str()));
    };
    html += "<tr>" + countAndSize(t.selectedFiles, t.selectedBytes);
    html += countAndSize(t.restorableVersions, t.restorableBytes);
    if (wide) html += countAndSize(t.sharedFiles, t.sharedBytes);
    html += cell(formatSize(ctx, localVaultNow(ctx) ? t.localBytes : 0));
    html += cell(formatSize(ctx, t.remoteBytes + t.shareTotal * (uint64_t)f.storageVaults));
    html += cell(strFormat("%llu", (unsigned long long)f.remoteVaults));
    if (wide) html += cell(strFormat("%llu", (unsigned long long)f.storageVaults));
    html += cell(esc(ctx->computer));
    html += "</tr>\r\n</table>\r\n";
    return html;
}

std::string issuesSection(EngineContext* ctx, SessionId session, uint64_t errors) {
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
    readSessionMessages(&ctx->statusDb, session, (size_t)limit, &rows);
    for (const SessionMessage& m : rows) {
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
    std::string part = text;
    for (char& c : part)
        if (c == '\\' || c == '/' || (unsigned char)c < 0x20) c = '.';
    return part;
}

bool isInstallationAddress(const EngineContext* ctx, const std::string& address) {
    for (const std::string* list : {&ctx->email_to, &ctx->email_cc, &ctx->email_from, &ctx->useremail})
        for (const std::string& own : splitAddresses(*list))
            if (strcasecmp(own.c_str(), address.c_str()) == 0) return true;
    return false;
}

std::string fieldState(const ProtectedField& field) {
    return field.length != 0 ? "set" : "empty";
}

// Which key chain fields hold a value, and the plain facts of the slots
// and portals; no credential, host or account.
std::string keyChainSummary(const EngineContext* ctx) {
    std::string text = "[Local]\n";
    text += "identity = " + std::string(ctx->EAccount.length ? "set" : "empty") + "\n";
    text += "encryptionKey = " + fieldState(ctx->EKey) + "\n";
    text += "shareKey = " + fieldState(ctx->ShareKey) + "\n";
    text += "masterKey = " + fieldState(ctx->keypass) + "\n";
    text += "smtp = " + fieldState(ctx->smtp_password) + "\n";
    text += "sqlUser = " + fieldState(ctx->sql_user) + "\nsqlPassword = " + fieldState(ctx->sql_pass) + "\n";
    text += strFormat("[Remote]\nused = %u\n", remoteSlotsNow(ctx));
    for (int k = 1; k < SLOT_COUNT; k++) {
        text += strFormat("[%d]\nmethod = %u\nflags = %u\ndataPort = %u\nregPort = %u\n", k, ctx->rmethod[(size_t)k],
                          ctx->rflags[(size_t)k], ctx->rdataport[(size_t)k], ctx->rregport[(size_t)k]);
        text += "host = " + fieldState(ctx->rhostfqdn[(size_t)k]) + "\naccount = " + fieldState(ctx->raccount[(size_t)k]) +
                "\npassword = " + fieldState(ctx->rpass[(size_t)k]) +
                "\nregistrationURL = " + fieldState(ctx->rregfqdn[(size_t)k]) + "\n";
    }
    for (int p = 0; p < PORTAL_COUNT; p++)
        text += strFormat("[portal%d]\nproto = %u\nport = %u\nversion = %u\nverifypeer = %u\nverifyhost = %u\n", p,
                          ctx->portalProtocol[(size_t)p], ctx->portalPort[(size_t)p], ctx->portalVersion[(size_t)p],
                          ctx->portalVerifyPeer[(size_t)p], ctx->portalVerifyHost[(size_t)p]) +
                "host = " + fieldState(ctx->portalHost[(size_t)p]) + "\n";
    return text;
}

bool endsWith(const std::string& name, const char* suffix) {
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
    if (!dir) return files;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        struct stat st;
        if (name.empty() || name[0] == '.') continue;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, st.st_mtime});
    }
    closedir(dir);
    std::sort(files.begin(), files.end(), [](const LogEntry& a, const LogEntry& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
    });
    return files;
}

// A file of the installation, or an empty entry where there is none: the
// parcel shows which files it looked for.
void addFileOrEmpty(ZipWriter* zip, const std::string& entry, const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        addFileToZip(zip, entry.c_str(), path.c_str());
    else
        addTextToZip(zip, entry.c_str(), std::string());
}

// The parcel's files: the daemon's log, the selections, the settings and
// the key chain's summary, and the logs folder's files but the run logs
// (".html"). 0, or -1 when the archive could not be made.
int buildParcel(const EngineContext* ctx, const std::string& zipPath) {
    std::string prefix = plainPart(ctx->brand) + "/" + plainPart(ctx->account) + "/" + plainPart(ctx->domain) + "/" +
                         plainPart(ctx->computer);
    unlink(zipPath.c_str());
    ZipWriter* zip = createZipArchive(zipPath.c_str());
    if (!zip) return -1;
    std::string folder = ctx->path;
    addFileOrEmpty(zip, prefix + "/" + ctx->brand + "_scheduler.log", folder + "/" + ctx->brand + "_scheduler.log");
    addFileOrEmpty(zip, prefix + "/" + ctx->brand + ".sel", folder + "/" + ctx->brand + ".sel");
    addTextToZip(zip, (prefix + "/" + ctx->brand + ".ini").c_str(), redactedSettingsText(ctx, ctx));
    addTextToZip(zip, (prefix + "/" + ctx->brand + ".key.txt").c_str(), keyChainSummary(ctx));
    std::string logs = folder + "/logs";
    for (const LogEntry& e : logsFolderFiles(logs)) {
        if (e.name.size() < 5 || endsWith(e.name, ".html")) continue;
        addFileToZip(zip, (prefix + "/logs/" + e.name).c_str(), (logs + "/" + e.name).c_str());
    }
    return finishZipArchive(zip);
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int emailSessionReport(EngineContext* ctx, int code) {
    if (!ctx || !ctx->emaillogs || ctx->email_from.empty() || ctx->email_to.empty()) return 0;
    std::string help = readHelpText(ctx);
    SessionId session = status_session_id();
    if (session == 0) session = makeSessionId(ctx);
    logMessage(nullptr, LOG_DEBUG, "EMAIL [%lld]", (long long)session);
    ReportFacts facts = gatherFacts(ctx, session);
    Outcome outcome = outcomeOf(ctx, code, facts);

    std::string html = emailHtmlHead();
    if (facts.form == ReportForm::BACKUP) html += "<p>";
    html += outcome.statement;
    html += help.empty() ? "</p>\r\n" : "  Customer support and help can be accessed at: " + esc(help) + "</p>\r\n";
    if (facts.form != ReportForm::OTHER) html += latestTable(ctx, facts);
    html += storageSummary(ctx, facts);
    if (outcome.showIssues && session != 0) html += issuesSection(ctx, session, facts.errors);

    off_t logSize = fileSize(ctx->log);
    bool attach = logSize >= 0 && logSize <= LARGEST_ATTACHED_LOG;
    if (attach) html += "<p></p>\r\n<p><strong>Log file is attached.</strong></p>\r\n";
    html += "<br><img src=\"cid:krel_logo\" alt=\"Logo\">\r\n</body>\r\n</html>\r\n";
    std::string logName = getLogFileName(ctx);
    return sendEmail(ctx, outcome.subject.c_str(), html, ctx->log.c_str(), logName.c_str(), attach ? 1 : 0, nullptr);
}

int emailClientLogs(EngineContext* ctx, const char* address) {
    std::string to = address ? address : "";
    if (to.empty()) {
        printf("No email address specified to email to\n");
        fflush(stdout);
        return EMAIL_NO_ADDRESS;
    }
    if (!isInstallationAddress(ctx, to)) {
        printf("The support parcel goes only to an address of the settings (email_to, email_cc, email_from, "
               "useremail), not to [%s]\n",
               to.c_str());
        fflush(stdout);
        return EMAIL_ADDRESS_NOT_ALLOWED;
    }
    std::string names = plainPart(ctx->brand) + "." + plainPart(ctx->account) + "." + plainPart(ctx->domain) + "." +
                        plainPart(ctx->computer);
    std::string zipPath = ctx->path + "/" + names + ".rename2zip";
    if (buildParcel(ctx, zipPath) != 0) {
        printf("Error %d encountered in preparing and sending zip file (MSDN: %ld)\n", EMAIL_NO_PARCEL_MEMORY,
               (long)errno);
        fflush(stdout);
        return EMAIL_NO_PARCEL_MEMORY;
    }

    std::string html = emailHtmlHead();
    html += strFormat("<p></p>\r\n<p>Client side logs and meta data are attached from:</p><p></p>\r\n<p>Version: %s (%s "
                      "%d-bit)</p>\r\n<p>Client: %s</p></p>\r\n<p>Account: %s</p></p>\r\n<p>Computer: %s@%s "
                      "(%s)</p>\r\n<p>Organization: %s</p>\r\n<p>Contact: %s %s</p>\r\n<p>Phone: %s</p>\r\n<p>Email: "
                      "%s</p><p></p><p>(%s)</p><p></p>\r\n",
                      BUILD_VERSION_TEXT, esc(ctx->OS).c_str(), ctx->arch, esc(ctx->brand).c_str(),
                      esc(ctx->account).c_str(), esc(ctx->computer).c_str(), esc(ctx->domain).c_str(),
                      esc(ctx->IP).c_str(), esc(ctx->organization).c_str(), esc(ctx->userfirstname).c_str(),
                      esc(ctx->userlastname).c_str(), esc(ctx->userphone).c_str(), esc(ctx->useremail).c_str(),
                      esc(ctx->loginUser).c_str());
    html += "</body>\r\n</html>\r\n";
    std::string subject = strFormat("Client logs for '%s' -- '%s' -- '%s\\%s' (sent from client)", ctx->brand.c_str(),
                                    ctx->account.c_str(), ctx->domain.c_str(), ctx->computer.c_str());
    std::string attachment = names + ".zip";
    int rc = sendEmail(ctx, subject.c_str(), html, zipPath.c_str(), attachment.c_str(), 1, to.c_str());
    if (rc != 0) {
        printf("Error %d encountered in preparing and sending zip file (MSDN: %ld)\n", rc, (long)errno);
        fflush(stdout);
    }
    return rc;
}
