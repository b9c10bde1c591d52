// E-mail over SMTP: the report at the end of a run, the support parcel of
// -support and the test message of -email. Each is one MIME message (an
// HTML body, the installation's logo inline when it has one, at most one
// attachment) sent through the server of the settings smtp_host,
// smtp_port, smtp_user and the key chain's SMTP password. With smtp_tls the
// connection is TLS from the start (smtps), with smtp_ssl it must turn to
// TLS (STARTTLS); either way the server's certificate is checked against
// <install>/<name>.crt (else the system's bundle).
#pragma once

#include <string>

struct DbHandles;
struct EngineSettings;
struct SessionRecords;  // catalogue/status.h

// Results besides 0.
enum EmailResult {
    EMAIL_NO_ADDRESS = 1,            // -support without an address
    EMAIL_NO_WORK_AREA = -1,
    EMAIL_ATTACHMENT_MEMORY = -2,
    EMAIL_ATTACHMENT_OPEN = -3,      // the attachment cannot be opened
    EMAIL_ATTACHMENT_READ = -4,      // or read whole
    EMAIL_TRANSFER_FAILED = -5,
    EMAIL_BAD_HEADER = -6,           // an address or the subject is unusable: nothing sent
    EMAIL_NO_MEMORY = -300,
    EMAIL_NO_PARCEL_MEMORY = -400,
    EMAIL_ADDRESS_NOT_ALLOWED = -401,  // -support to an address the settings do not hold
};

// The report's HTML head: the style sheet and "<body>".
std::string emailHtmlHead();

// The installation's help address: <install>/<name>.hlp up to its first
// line break (a leading byte pair FE FF skipped); empty without one.
std::string readHelpText(const EngineSettings* settings);

// Sends one message. recipients: addresses separated by blanks, tabs,
// commas or semicolons; null or empty for the settings' email_to (with
// email_cc as copies). With attach, the file at attachmentPath goes along
// as attachmentName (a name ending in ".zip" as "<name>.RENAMEME"). An
// address or subject holding a line break or another control character, or
// an address with "<" or ">", is refused before anything is sent. A stop
// signal of the run ends the transfer before the message's last bytes go
// out, and nothing is sent; once they are out the message is sent (the
// server delivers it whether or not its answer is awaited), and a stop
// then does not make it a failure. 0 (sent), or an EmailResult.
int sendEmail(const SessionRecords& session, const char* subject, const std::string& html, const char* attachmentPath,
              const char* attachmentName, int attach, const char* recipients);

// The report at the end of a run (the finisher's, unless the run is a
// console run): only with the setting emaillogs and both email_from and
// email_to set (else 0). Its subject and first paragraph say how the run
// ended (code: the run's final code, 911 for a fatal end); it lists the
// run's figures, the storage summary, the first 25 messages and attaches
// the run's log when it is under 10 MiB. The figures come from the run's
// databases (status.db, fs.db and the vault databases). Once its last
// bytes are handed over to the server, the run's session is settled
// (status_session_settle): the report is out. 0 (sent, or no report to
// send), or sendEmail's result.
int emailSessionReport(const SessionRecords& records, DbHandles* dbs, int code);

// The support parcel: the daemon's log, the selections, the settings (their
// secret values redacted), a list of which key chain fields are set (no
// values: the key chain itself never leaves the computer) and the run logs,
// zipped into <install>/<brand>.<account>.<domain>.<computer>.rename2zip and
// mailed to `address`, which must be one of the installation's own
// addresses (email_to, email_cc, email_from, useremail). Prints why it
// failed. 0, or an EmailResult.
int emailClientLogs(const SessionRecords& session, const char* address);
