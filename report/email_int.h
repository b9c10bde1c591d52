// Pieces of the e-mail code shared by its files. Not for use outside
// report/email*.cpp.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

struct SessionRecords;  // catalogue/status.h

// One message of sendMessage: sendEmail's words, and whether it is the
// run's report, whose last bytes handed over to the server settle the run's
// session (status_session_settle): the report is out and says how the run
// ended, whatever a stop signal does after that.
struct MailMessage {
    const char* subject = nullptr;
    const std::string* html = nullptr;
    const char* attachmentPath = nullptr;
    const char* attachmentName = nullptr;
    int attach = 0;
    const char* recipients = nullptr;
    bool settlesSession = false;
};
// sendEmail (report/email.h) of the message.
int sendMessage(const SessionRecords& session, const MailMessage& mail);

// The header text as it may stand in a header: ASCII as it is, anything
// else as RFC 2047 encoded words (UTF-8, base64), folded between words.
std::string encodeHeaderText(const std::string& text);

// Addresses separated by blanks, tabs, commas or semicolons.
std::vector<std::string> splitAddresses(const std::string& text);

// The SMTP trace: libcurl's dialogue written as the engine's trace levels
// do (2: one line per header line, marked "*", "<" or ">"; 3 and more: hex
// dumps), with the AUTH exchange's lines replaced by "[AUTH redacted]".
struct SmtpTrace {
    FILE* out = nullptr;
    int level = 2;
    bool inAuth = false;  // between our AUTH command and the server's verdict
};
int smtpTraceWriter(CURL* handle, curl_infotype type, char* data, size_t size, void* trace);
