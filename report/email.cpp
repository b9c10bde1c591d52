// The MIME message of the engine's e-mail and its transfer over SMTP.
#include "report/email.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/email_int.h"
#include "catalogue/status.h"
#include "foundation/aes.h"
#include "foundation/curlutil.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

// Builds a nested MIME message in memory and sends it through libcurl. sendEmail only packs its
// arguments for sendMessage, which checks the header values, joins the HTML, the logo and the
// attachment, and calls transfer. There libcurl pulls the text piece by piece through readMessage,
// and the MessageSource they share records the position and whether the last bytes went out. That
// flag decides whether a stop signal can still cancel the message and how transfer judges an
// aborted run. Nothing is sent before the whole message is built, so a bad header or attachment
// leaves the server untouched.
constexpr long CONNECT_TIMEOUT_SECONDS = 120;
constexpr long TRANSFER_TIMEOUT_SECONDS = 240;
constexpr int DEFAULT_SMTP_PORT = 25;
constexpr size_t ENCODED_WORD_BYTES = 45;  // 60 base64 characters: a 72-character encoded word

// The parts nest: mixed holds related, which holds alternative, and they must be closed from the
// inside out. The boundary names are repeated in the texts below and in attachmentPart; a change
// in one place only would leave mail readers unable to find the parts.
const char MIXED_HEAD[] =
    "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"krel_mixed_boundary\"\r\n\r\n"
    "This is a multipart message in MIME format.\r\n\r\n";
// The plain text comes before the HTML because mail readers show the last alternative they can
// handle.
const char RELATED_OPEN[] =
    "--krel_mixed_boundary\r\nContent-Type: multipart/related;\r\n\tboundary=\"krel_related_boundary\"\r\n\r\n\r\n"
    "--krel_related_boundary\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"krel_alternative_boundary\"\r\n\r\n"
    "--krel_alternative_boundary\r\nContent-Type: text/plain;\r\n\tcharset=\"us-ascii\"\r\nContent-Transfer-Encoding: "
    "7bit\r\n\r\nPlease see attachments for summary status for your backup\r\n\r\n\r\n\r\n\r\n";
// The HTML goes in unencoded under this header, so the caller must supply it as UTF-8.
const char HTML_PART_HEAD[] =
    "--krel_alternative_boundary\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
const char HTML_PART_END[] = "\r\n--krel_alternative_boundary--\r\n\r\n";
// The Content-ID is the name by which the HTML can show the picture, as cid:krel_logo.
const char LOGO_PART_HEAD[] =
    "--krel_related_boundary\r\nContent-Type: image/jpeg; name=\"logo.jpg\"\r\nContent-Transfer-Encoding: "
    "base64\r\nContent-ID: <krel_logo>\r\nContent-Disposition: inline; filename=\"logo.jpeg\"\r\n\r\n";
const char RELATED_CLOSE[] = "\r\n\r\n--krel_related_boundary--\r\n\r\n";
const char MIXED_CLOSE[] = "\r\n\r\n--krel_mixed_boundary--\r\n\r\n";

// ---- Header values ------------------------------------------------------------

bool holdsControlCharacter(const std::string& text) {
    // A carriage return or line feed inside a value would end its header line and let the rest
    // pass as a further header. Bytes from 0x80 up are let through, so UTF-8 subjects are
    // accepted.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Angle brackets are refused because the callers put the address between a pair of their own, both
// in the headers and in the SMTP envelope.
bool usableAddress(const std::string& address) {
    return !address.empty() && !holdsControlCharacter(address) && address.find_first_of("<>") == std::string::npos;
}

bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// A piece of at most `limit` bytes that does not end inside a character.
size_t characterCut(const std::string& text, size_t from, size_t limit) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // before a first byte. With limit 45 and a two-byte character at offsets 44 and 45, the cut
    // falls at 44.
    size_t end = from + limit;
    if (end >= text.size()) return text.size();
    while (end > from && ((unsigned char)text[end] & 0xC0) == 0x80) end--;
    // Text made of continuation bytes alone would push the cut back to the start; the full limit
    // is then taken, so that the loop in encodeHeaderText still moves forward.
    return end > from ? end : from + limit;
}

// One line of base64 without its line end.
std::string base64Word(const std::string& bytes) {
    // Only line ends at the back are removed, so the input must be short enough for the encoder
    // not to break it in the middle.
    std::string line = base64EncodeLines(bytes.data(), bytes.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Where did the message start: the local part of the Message-ID.
std::string randomMessageIdLocalPart() {
    // The 32 hex digits are grouped 8-4-4-4-12, the usual form of a UUID, in lower case. A result
    // of another length gives an empty local part.
    std::string hex = randomHex32();
    if (hex.size() != 32) return std::string();
    for (char& c : hex) c = (char)tolower((unsigned char)c);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Keeps the "@", since the caller appends the result directly to the local part: user@host gives
// @host. The last "@" counts.
std::string messageIdDomain(const std::string& from) {
    size_t at = from.rfind('@');
    return at == std::string::npos ? from : from.substr(at);
}

std::string installFile(const EngineSettings* ctx, const std::string& name) {
    if (!ctx->path.empty() && ctx->path.back() == '/') return ctx->path + name;
    return ctx->path + "/" + name;
}

// ---- The transfer ----------------------------------------------------------------

bool runInterrupted(const void* data) {
    // Without a run there is nothing to interrupt, so a null pointer means go on.
    const auto* run = static_cast<const RunState*>(data);
    return run && run->interruptedFlag != 0;
}

// The state behind readMessage. The text and the run are borrowed and must outlive the transfer;
// transfer keeps this object on its own stack until libcurl is done.
struct MessageSource {
    const std::string* text = nullptr;
    size_t position = 0;
    const RunState* run = nullptr;
    // The message's last bytes went out: its end follows them at once, and
    // the server then delivers it whatever the client does.
    bool handedOver = false;
    // The message is the run's report: once handed over, the session's
    // outcome is what it says.
    bool settlesSession = false;
};

// readMessage can get here twice, with the last piece and again on the empty read after it; the
// guard makes sure the session is settled only once.
void handOver(MessageSource* source) {
    if (source->handedOver) return;
    source->handedOver = true;
    if (source->settlesSession) status_session_settle();
}

// A stop signal ends the message before its last bytes: a server never
// delivers a message whose end it did not get. Once they are handed over,
// nothing calls the message back.
size_t readMessage(char* buffer, size_t size, size_t count, void* data) {
    auto* source = static_cast<MessageSource*>(data);
    // The flag is tested first: after the hand-over a stop must not abort the final empty read,
    // which ends the message properly.
    if (!source->handedOver && runInterrupted(source->run)) return CURL_READFUNC_ABORT;
    if (size == 0 || count == 0 || !source->text || source->position >= source->text->size()) {
        handOver(source);
        return 0;
    }
    // size * count is the room in libcurl's buffer. A message of 100000 bytes read with room for
    // 65536 goes out as 65536 and then 34464 bytes; the second call already marks the hand-over,
    // and a third returns 0.
    size_t n = std::min(source->text->size() - source->position, size * count);
    memcpy(buffer, source->text->data() + source->position, n);
    source->position += n;
    if (source->position >= source->text->size()) handOver(source);
    return n;
}

// The trace file is made anew, readable by its owner only: it shows the
// server's dialogue.
FILE* openTraceFile(const EngineSettings* ctx) {
    // The mode given to open applies only to a file it creates, so an old trace is removed first,
    // and O_EXCL refuses a file or link that appears in between. The caller closes the stream;
    // null means that no trace file could be made.
    std::string path = installFile(ctx, "email_debug.txt");
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

struct SmtpSettings {
    std::string url;
    bool tls = false;
};

// smtp_tls selects smtps, where TLS starts with the connection. smtp_ssl alone keeps the smtp
// scheme, and the connection is upgraded by STARTTLS. Either one sets `tls`, which makes transfer
// insist on encryption and verify the server.
SmtpSettings smtpSettings(const EngineSettings* ctx) {
    SmtpSettings s;
    int port = ctx->smtp_port != 0 ? ctx->smtp_port : DEFAULT_SMTP_PORT;
    s.url = strFormat(ctx->smtp_tls ? "smtps://%s:%d" : "smtp://%s:%d", ctx->smtp_host.c_str(), port);
    s.tls = ctx->smtp_tls || ctx->smtp_ssl;
    return s;
}

// Runs one SMTP transaction on a handle of its own. The recipient list, the source, the error
// buffer and the trace are given to libcurl as pointers, not copies, so they must stay alive until
// the handle has finished with them.
int transfer(const SessionRecords& session, const std::string& message, const std::string& from,
             const std::vector<std::string>& envelope, bool settlesSession) {
    const EngineSettings* settings = session.settings;
    SmtpSettings smtp = smtpSettings(settings);
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    char password[512] = {};
    DecryptProtectedField(settings, &session.identity->smtp_password, password);
    // Ends the text within the buffer whatever the decryption wrote into it.
    password[sizeof password - 1] = '\0';

    curl_easy_setopt(curl, CURLOPT_URL, smtp.url.c_str());
    // Limits the handle to mail, so that a URL with another scheme is refused.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (smtp.tls) {
        // Asked for TLS: it is required, and the server must prove who it is.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
        curlVerifyPeer(curl, caBundlePath(settings));
    }
    std::string sender = "<" + from + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
    struct curl_slist* recipients = nullptr;
    for (const std::string& address : envelope) recipients = curl_slist_append(recipients, ("<" + address + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    // Login is attempted only with both a user and a password; otherwise the message is offered
    // without authentication.
    if (!settings->smtp_user.empty() && password[0]) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings->smtp_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
    }
    MessageSource source{&message, 0, session.run, false, settlesSession};
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)message.size());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_SECONDS);
    // Keeps libcurl from using signals for its timeouts, which would interfere with the process's
    // own signal handling.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    SmtpTrace trace;
    FILE* traceFile = nullptr;
    if (settings->debug != 0) {
        // Every trace goes through the redacting writer: libcurl's own verbose
        // output would show the credentials of the AUTH exchange.
        if (settings->debug >= 2) traceFile = openTraceFile(settings);
        // With debug 1 the trace goes to the standard error at level 2. From 2 on it goes to the
        // file at the level set, or to the standard error if the file cannot be made.
        trace.out = traceFile ? traceFile : stderr;
        trace.level = settings->debug >= 2 ? settings->debug : 2;
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, smtpTraceWriter);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &trace);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }

    // A run whose errors made it fatal still reports: only a stop signal
    // ends the transfer early.
    CURLcode rc = curlPerformUntil(curl, runInterrupted, session.run);
    // The clear password is wiped as soon as the transfer has ended, before the outcome is
    // examined, so that each way out below leaves a clean buffer.
    OPENSSL_cleanse(password, sizeof password);
    curl_slist_free_all(recipients);
    // Must come before the trace file is closed: the cleanup ends the connection and may still
    // write to the trace.
    curl_easy_cleanup(curl);
    if (traceFile) fclose(traceFile);
    if (rc == CURLE_OK) return 0;
    // libcurl gives this code for a stop at either moment. If readMessage itself aborted,
    // handedOver is still false and the run falls through to the failure below.
    if (rc == CURLE_ABORTED_BY_CALLBACK && source.handedOver) {
        // The stop came while the server took the whole message: it is
        // out, and the run's report is sent.
        logMessage(nullptr, LOG_DEBUG, "the e-mail was handed over whole before the stop; its answer was not awaited");
        return 0;
    }
    // libcurl does not fill the buffer for every error; the general text of the code stands in
    // then.
    const char* why = errorText[0] ? errorText : curl_easy_strerror(rc);
    if (settings->debug)
        printf("sending email through [%s] as [%s] failed: %s\n", smtp.url.c_str(), settings->smtp_user.c_str(), why);
    fprintf(stderr, "sending email failed: %s\n", why);
    fflush(stdout);
    fflush(stderr);
    return EMAIL_TRANSFER_FAILED;
}

// The attachment's part: its header and the file in base64.
int attachmentPart(const char* path, const std::string& name, std::string* part) {
    std::string content;
    struct stat st;
    // Only a regular file is accepted; a folder, a device or a missing path gives the open error,
    // apart from the read error below.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return EMAIL_ATTACHMENT_OPEN;
    if (readWholeFile(path, &content) != 1) return EMAIL_ATTACHMENT_READ;
    // A zip is sent under a longer name: report.ZIP becomes report.ZIP.RENAMEME, because mail
    // filters often refuse archives by their ending. The name must be longer than the ending
    // itself, so a bare ".zip" stays as it is.
    bool zip = name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0;
    std::string shown = zip ? name + ".RENAMEME" : name;
    *part = strFormat("--krel_mixed_boundary\r\nContent-Type: text/html;\r\n  name=\"%s\"\r\nContent-Transfer-Encoding: "
                      "base64\r\nContent-Disposition: attachment;\r\n  filename=\"%s\"\r\n\r\n",
                      shown.c_str(), shown.c_str());
    *part += base64EncodeLines(content.data(), content.size());
    return 0;
}

}  // namespace

// ---- Shared pieces ------------------------------------------------------------------

std::string encodeHeaderText(const std::string& text) {
    if (isAscii(text)) return text;
    std::string out;
    // Each pass encodes whole characters, so that each word can be decoded by itself. Thirty
    // two-byte characters, 60 bytes, become words of 44 and 16 bytes. The words are joined by a
    // folded line, and readers drop the space between neighbouring encoded words.
    for (size_t at = 0; at < text.size();) {
        size_t end = characterCut(text, at, ENCODED_WORD_BYTES);
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64Word(text.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

// Runs of separators yield no empty entries, so "a, b;" gives two. Display names are not
// understood: "Ann <a>" splits into "Ann" and "<a>", and usableAddress then refuses the second.
std::vector<std::string> splitAddresses(const std::string& text) {
    std::vector<std::string> addresses;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',' || c == ';') {
            if (!current.empty()) addresses.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) addresses.push_back(current);
    return addresses;
}

// Leaves the body open: the caller's content follows directly, and closing the tags is up to the
// caller.
std::string emailHtmlHead() {
    static const char* const rules[] = {
        "body {background-color: #ffffff; color: #000000;}",
        "body, td, th, h1, h2 {font-family: sans-serif;}",
        "pre {margin: 0px; font-family: monospace;}",
        "a:link {color: #000099; text-decoration: none; background-color: #ffffff;}",
        "a:hover {text-decoration: underline;}",
        "table {border-collapse: collapse;}",
        "<! -- .center {text-align: center;} -->",
        "<! -- .center table {margin-left: auto; margin-right: auto; text-align: center;} -->",
        ".center th {text-align: center !important;}",
        "td, th {border: 1px solid #000000; font-size: 110%; vertical-align: baseline;}",
        "h1 {font-size: 110%;}",
        "h2 {font-size: 125%;}",
        ".p {text-align: left;}",
        ".e {background-color: #ccccff; font-weight: normal; color: #000000; width:110px; font-size: 12px;}",
        ".f {background-color: #ccccff; font-weight: normal; color: #000000; font-size: 12px;}",
        ".h {background-color: #9999cc; font-weight: bold; color: #000000; font-size: 12px;}",
        ".v {background-color: #cccccc; color: #000000; width:110px; font-size: 12px;}",
        ".vr {background-color: #cccccc; text-align: right; color: #000000;}",
        "img {float: left; border: 0px;}",
        "hr {width: 600px; background-color: #cccccc; border: 0px; height: 1px; color: #000000;}",
    };
    std::string head = "\r\n<html><head></head>\r\n<style type='text/css'>\r\n";
    for (const char* rule : rules) head += std::string(rule) + "\r\n";
    head += "</style>\r\n<body>\r\n";
    return head;
}

// Gives the first line of the brand's .hlp file, without a leading FE FF byte-order mark and cut
// to TEXT_LIMIT - 1 bytes. An unreadable file gives an empty text, not an error.
std::string readHelpText(const EngineSettings* ctx) {
    std::string text;
    if (readWholeFile(installFile(ctx, ctx->brand + ".hlp").c_str(), &text) != 1) return std::string();
    if (text.size() >= 2 && (unsigned char)text[0] == 0xFE && (unsigned char)text[1] == 0xFF) text.erase(0, 2);
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.size() > TEXT_LIMIT - 1) text.resize(TEXT_LIMIT - 1);
    return text;
}

// The HTML is passed on by address, which is enough because sendMessage returns only after the
// transfer. settlesSession is not named here and keeps the default of MailMessage.
int sendEmail(const SessionRecords& session, const char* subject, const std::string& html, const char* attachmentPath,
              const char* attachmentName, int attach, const char* recipients) {
    return sendMessage(session, {.subject = subject,
                                 .html = &html,
                                 .attachmentPath = attachmentPath,
                                 .attachmentName = attachmentName,
                                 .attach = attach,
                                 .recipients = recipients});
}

int sendMessage(const SessionRecords& session, const MailMessage& mail) {
    const char* subject = mail.subject;
    const std::string& html = *mail.html;
    const char* attachmentPath = mail.attachmentPath;
    const char* attachmentName = mail.attachmentName;
    int attach = mail.attach;
    const char* recipients = mail.recipients;
    const EngineSettings* settings = session.settings;
    std::vector<std::string> to, cc;
    // Recipients given by the caller replace the configured ones altogether: the configured Cc
    // list is then left out too.
    if (recipients && *recipients) {
        to = splitAddresses(recipients);
    } else {
        to = splitAddresses(settings->email_to);
        cc = splitAddresses(settings->email_cc);
    }
    std::string from = settings->email_from;
    std::string subjectText = subject ? subject : "";
    // One bad address stops the whole message instead of being skipped. A To recipient is
    // required; Cc addresses alone are not enough.
    bool usable = usableAddress(from) && !to.empty() && !holdsControlCharacter(subjectText);
    for (const std::string& a : to) usable = usable && usableAddress(a);
    for (const std::string& a : cc) usable = usable && usableAddress(a);
    if (!usable) {
        logMessage(nullptr, LOG_ERROR,
                   "E-mail not sent: the sender, a recipient or the subject is empty, holds a line break or another "
                   "control character, or an address holds \"<\" or \">\"");
        return EMAIL_BAD_HEADER;
    }

    std::string message = "Date: " + formatMailDate(true) + " +0000";
    message += "\r\nTo: ";
    for (size_t i = 0; i < to.size(); i++) message += (i ? ", <" : "<") + to[i] + ">";
    message += "\r\nFrom: <" + from + ">";
    if (!cc.empty()) {
        message += "\r\nCc: ";
        // Each further Cc address starts a new line; the leading space marks it as a continuation
        // of the same header.
        for (size_t i = 0; i < cc.size(); i++) message += (i ? ",\r\n <" : "<") + cc[i] + ">";
    }
    message += "\r\nMessage-ID: <" + randomMessageIdLocalPart() + messageIdDomain(from) + ">";
    message += "\r\nSubject: " + encodeHeaderText(subjectText) + "\r\n";
    message += MIXED_HEAD;
    message += RELATED_OPEN;
    message += HTML_PART_HEAD + html + HTML_PART_END;

    int result = 0;
    std::string logo;
    // The logo is optional: without a readable picture the part is left out and the message still
    // goes.
    if (readWholeFile(installFile(settings, settings->brand + ".jpg").c_str(), &logo) == 1)
        message += LOGO_PART_HEAD + base64EncodeLines(logo.data(), logo.size());
    message += RELATED_CLOSE;
    if (attach) {
        std::string part;
        result = attachmentPart(attachmentPath, attachmentName ? attachmentName : "", &part);
        // A requested attachment that cannot be read cancels the message, unlike a missing logo.
        if (result != 0) return result;
        message += part;
    }
    message += MIXED_CLOSE;

    // The server delivers by the envelope and not by the headers, so the Cc addresses must be
    // listed here as well to receive the message.
    std::vector<std::string> envelope = to;
    envelope.insert(envelope.end(), cc.begin(), cc.end());
    if (settings->smtp_host.empty()) {
        fprintf(stderr, "sending email failed: no SMTP server is set (smtp_host)\n");
        return EMAIL_TRANSFER_FAILED;
    }
    return transfer(session, message, from, envelope, mail.settlesSession);
}
