// E-mail through aiosmtpd (tests/peers/smtp_peer.py): the raw message as it
// arrived (headers, parts, the attachment that unzips), STARTTLS with AUTH,
// refused header values, TLS that is required and verified, and the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/status.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/settings.h"
#include "foundation/zipfile.h"
#include "report/email.h"
#include "support/python_peer.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// What Python's own e-mail parser makes of a received message: one line
// per fact, the attachment's bytes written beside it.
const char PARSE_MESSAGE[] = R"(
import email, email.header, sys
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'))
print('subject=' + str(email.header.make_header(email.header.decode_header(msg['Subject']))))
for name in ('To', 'Cc', 'From', 'Message-ID', 'Date'):
    print(name.lower() + '=' + (msg[name] or '').replace('\r\n', ''))
for part in msg.walk():
    print('part=' + part.get_content_type() + ';' + (part.get_filename() or ''))
    if part.get_filename() and part.get_filename().endswith('.RENAMEME'):
        open(sys.argv[2], 'wb').write(part.get_payload(decode=True))
    if part.get_content_type() == 'text/html' and not part.get_filename():
        print('html=' + part.get_payload(decode=True).decode('utf-8').replace('\r\n', ' '))
)";

// Prepares the settings for sending mail to a local SMTP peer, which leaves each message in the
// mail folder as msg-N.eml and its envelope as msg-N.json. startPeer has to run before a message
// is sent, because it puts the peer's port into ctx. The tests then read the result with parse and
// envelope, or check that no msg-1.eml exists, which means that nothing arrived.
class Email : public ::testing::Test {
protected:
    void SetUp() override {
        freeINI(&ctx);
        applyINIDefaults(&ctx);
        ctx.brand = "krels3";
        ctx.path = dir.path();
        ctx.email_from = "backup@example.test";
        // The list mixes ";" and "," on purpose of the first test, which expects three separate
        // addresses from it.
        ctx.email_to = "a@example.test; b@example.test, c@example.test";
        ctx.email_cc = "boss@example.test";
        ctx.smtp_host = "localhost";
        ctx.smtp_user = "mailer";
        // The password is stored through setProtectedField, not by plain assignment like the other
        // fields.
        setProtectedField(&ctx, &ctx.smtp_password, "s3cret-Pass");
        fs::create_directories(dir.file("mail"));
        ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), "smtp"));
        ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), "rogue"));
        // Only the authority of the smtp certificate is put into the installation's folder, under
        // the brand's name. The rogue one is not, so a server that shows a rogue certificate must
        // be refused.
        fs::copy_file(dir.file("smtp-ca.crt"), dir.file("krels3.crt"));
    }
    void TearDown() override { freeINI(&ctx); }

    // A server with STARTTLS (certificate stem given) and AUTH.
    void startPeer(const std::string& certStem, bool auth = true) {
        std::vector<std::string> args = {"--out", dir.file("mail")};
        if (!certStem.empty())
            args.insert(args.end(), {"--cert", dir.file(certStem + ".crt"), "--key", dir.file(certStem + ".key")});
        // The same user and password as in ctx, so a login with the settings succeeds.
        if (auth) args.insert(args.end(), {"--user", "mailer", "--password", "s3cret-Pass"});
        peer = std::make_unique<testsupport::PythonPeer>("smtp_peer.py", args, dir.file("smtp_peer.err"));
        // Port 0 means that the peer did not start; its error file then says why.
        ASSERT_NE(peer->port(), 0) << readFile(dir.file("smtp_peer.err"));
        ctx.smtp_port = peer->port();
    }

    // n counts from 1 in the order of arrival. A message with a .RENAMEME attachment also writes
    // attachment.zip, replacing an earlier one, so unzip it before the next such message is
    // parsed.
    std::string parse(int n) {
        std::string eml = dir.file("mail/msg-" + std::to_string(n) + ".eml");
        return runProgram({"/usr/bin/python3", "-c", PARSE_MESSAGE, eml, dir.file("attachment.zip")}).out;
    }

    std::string envelope(int n) { return readFile(dir.file("mail/msg-" + std::to_string(n) + ".json")); }

    // What the mail code reads of the run.
    SessionRecords session() const { return {.settings = &ctx, .identity = &ctx, .run = &ctx}; }

    TempDir dir{"krels3email"};
    EngineContext ctx;
    std::unique_ptr<testsupport::PythonPeer> peer;
};

TEST_F(Email, AReportWithAnAttachmentArrivesOverStartTlsAsOneWellFormedMessage) {
    startPeer("smtp");
    ctx.smtp_ssl = 1;
    // The picture is found by the brand's name in the installation's folder and arrives in the
    // message as logo.jpeg.
    writeFile(dir.file("krels3.jpg"), std::string("\xff\xd8\xff\xe0 logo", 9));
    writeFile(dir.file("run.log"), "line one\nline two\n");
    ZipWriter* zip = createZipArchive(dir.file("logs.zip").c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(addFileToZip(zip, "logs/run.log", dir.file("run.log").c_str()), 0);
    // The archive has to be finished before it is sent, since sendEmail is given the file's path.
    ASSERT_EQ(finishZipArchive(zip), 0);

    std::string html = emailHtmlHead() + "<p>All done</p></body></html>";
    ASSERT_EQ(
        sendEmail(session(), "Sicherung grün // acct", html, dir.file("logs.zip").c_str(), "logs.zip", 1, nullptr), 0);
    // The second message has no attachment; it is there to compare the message ids, and parsing it
    // leaves attachment.zip alone.
    ASSERT_EQ(sendEmail(session(), "second", html, nullptr, nullptr, 0, nullptr), 0);

    std::string facts = parse(1);
    EXPECT_NE(facts.find("subject=Sicherung grün // acct\n"), std::string::npos) << facts;
    // The addresses arrive in one header, each in angle brackets and separated by commas,
    // whichever separator the setting used.
    EXPECT_NE(facts.find("to=<a@example.test>, <b@example.test>, <c@example.test>\n"), std::string::npos) << facts;
    EXPECT_NE(facts.find("cc=<boss@example.test>\n"), std::string::npos) << facts;
    EXPECT_NE(facts.find("from=<backup@example.test>\n"), std::string::npos);
    // walk() goes depth first and names a container before its contents, so this order also shows
    // that the plain text stands before the HTML.
    EXPECT_NE(facts.find("part=multipart/mixed;\npart=multipart/related;\npart=multipart/alternative;\n"
                         "part=text/plain;\npart=text/html;\nhtml="),
              std::string::npos)
        << facts;
    EXPECT_NE(facts.find("<p>All done</p>"), std::string::npos);
    EXPECT_NE(facts.find("part=image/jpeg;logo.jpeg\n"), std::string::npos) << facts;
    // The zip travels under a changed name and as text/html; PARSE_MESSAGE finds it by the
    // .RENAMEME ending.
    EXPECT_NE(facts.find("part=text/html;logs.zip.RENAMEME\n"), std::string::npos) << facts;
    // The raw subject line is encoded, not 8-bit.
    std::string raw = readFile(dir.file("mail/msg-1.eml"));
    // "B" marks a base64 encoded word; the "ü" of the subject may not stand in the header as raw
    // bytes.
    EXPECT_NE(raw.find("Subject: =?UTF-8?B?"), std::string::npos);

    // The attachment unzips to the file, its entry readable by all.
    ASSERT_EQ(unzipFile(dir.file("attachment.zip").c_str(), dir.file("unzipped").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("unzipped/logs/run.log")), "line one\nline two\n");
    ZipReader* reader = openZipArchive(dir.file("attachment.zip").c_str());
    ASSERT_NE(reader, nullptr);
    archive_entry* entry = nullptr;
    ASSERT_TRUE(nextZipEntry(reader, &entry));
    EXPECT_EQ(archive_entry_perm(entry), 0644u);
    closeZipArchive(reader);

    // The envelope: TLS, the login, every recipient with the copy.
    std::string env = envelope(1);
    EXPECT_NE(env.find("\"tls\": true"), std::string::npos) << env;
    EXPECT_NE(env.find("\"login\": \"mailer\""), std::string::npos) << env;
    // Mail is delivered by the envelope and not by the Cc header, so the copy's address must be a
    // recipient here too.
    EXPECT_NE(env.find("boss@example.test"), std::string::npos);

    // Each message has an id of its own.
    std::string id1 = facts.substr(facts.find("message-id="));
    std::string id2 = parse(2).substr(parse(2).find("message-id="));
    // Cut at the line's end: the date follows in the text and could differ by itself, which would
    // hide two equal ids.
    id1 = id1.substr(0, id1.find('\n'));
    id2 = id2.substr(0, id2.find('\n'));
    EXPECT_NE(id1, id2);
    // The id ends in the domain of the sender's address.
    EXPECT_NE(id1.find("@example.test>"), std::string::npos) << id1;
}

TEST_F(Email, HeaderValuesWithLineBreaksOrControlCharactersAreRefusedBeforeAnythingIsSent) {
    // A server without TLS or login would take any message, so a refusal here comes from the
    // checks before sending.
    startPeer("", false);
    // A line break would let the rest of the subject pass as a header of its own, here a Bcc. Tab
    // and bell are refused as control characters.
    const char* subjects[] = {"report\r\nBcc: victim@example.test", "tab\there", "bell\x07"};
    for (const char* subject : subjects)
        EXPECT_EQ(sendEmail(session(), subject, "<p></p>", nullptr, nullptr, 0, nullptr), EMAIL_BAD_HEADER) << subject;
    // The last argument is an address for this message alone; a line break in it could start a
    // further SMTP command.
    EXPECT_EQ(sendEmail(session(), "ok", "<p></p>", nullptr, nullptr, 0, "a@example.test\r\nRCPT TO:<x@y>"),
              EMAIL_BAD_HEADER);
    // Addresses are given bare: the angle brackets are added when the message is built, so a value
    // that brings its own is refused.
    EXPECT_EQ(sendEmail(session(), "ok", "<p></p>", nullptr, nullptr, 0, "<a@example.test>"), EMAIL_BAD_HEADER);
    EXPECT_FALSE(fs::exists(dir.file("mail/msg-1.eml")));
}

TEST_F(Email, WithTlsSetTheServerMustOfferItAndProveWhoItIs) {
    struct Case {
        const char* cert;  // "" plain server
        int tls, ssl;
    } cases[] = {{"", 0, 1}, {"rogue", 0, 1}, {"rogue", 1, 0}};
    // Either setting alone must insist on TLS: the first case has a server that does not offer it,
    // the other two one whose certificate cannot be verified.
    for (const Case& c : cases) {
        // The old peer must be gone before the next one starts, because both use the same mail
        // folder and error file.
        peer.reset();
        startPeer(c.cert, false);
        ctx.smtp_tls = c.tls;
        ctx.smtp_ssl = c.ssl;
        EXPECT_EQ(sendEmail(session(), "secure", "<p></p>", nullptr, nullptr, 0, nullptr), EMAIL_TRANSFER_FAILED)
            << c.cert << " tls " << c.tls << " ssl " << c.ssl;
    }
    EXPECT_FALSE(fs::exists(dir.file("mail/msg-1.eml")));
}

TEST_F(Email, TheTraceFileIsPrivateAndShowsNoCredentials) {
    startPeer("smtp");
    ctx.smtp_ssl = 1;
    // With this debug level the exchange with the server is written to email_debug.txt.
    ctx.debug = 3;
    ASSERT_EQ(sendEmail(session(), "traced", "<p></p>", nullptr, nullptr, 0, nullptr), 0);
    std::string trace = readFile(dir.file("email_debug.txt"));
    ASSERT_FALSE(trace.empty());
    struct stat st;
    ASSERT_EQ(stat(dir.file("email_debug.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(trace.find("[AUTH redacted]"), std::string::npos);
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    // AUTH PLAIN sends the user and the password together in base64, where the search for the
    // plain password above would not find them.
    EXPECT_EQ(trace.find("AG1haWxlcgBzM2NyZXQtUGFzcw"), std::string::npos) << "AUTH PLAIN's base64";
}

TEST_F(Email, TheSupportParcelGoesOnlyToAnInstallationAddressAndHoldsNoSecret) {
    startPeer("", false);
    ctx.account = "acct";
    ctx.domain = "dom";
    ctx.computer = "pc";
    // The value is a text that appears nowhere else, so finding it in the parcel would mean that
    // the secret got out.
    ctx.portalpassword = "portal-secret";
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+ /home\n");
    EXPECT_EQ(emailClientLogs(session(), "stranger@elsewhere.test"), EMAIL_ADDRESS_NOT_ALLOWED);
    EXPECT_FALSE(fs::exists(dir.file("mail/msg-1.eml")));

    // This address is the second of the three in email_to, so any one entry of the list is enough.
    ASSERT_EQ(emailClientLogs(session(), "b@example.test"), 0);
    std::string facts = parse(1);
    EXPECT_NE(facts.find("part=text/html;krels3.acct.dom.pc.zip.RENAMEME"), std::string::npos) << facts;
    ASSERT_EQ(unzipFile(dir.file("attachment.zip").c_str(), dir.file("parcel").c_str()), 0);
    // The parcel's folders are the brand, account, domain and computer, the same four parts that
    // make up the attachment's name.
    std::string prefix = dir.file("parcel/krels3/acct/dom/pc/");
    EXPECT_EQ(readFile(prefix + "krels3.sel"), "[Everyday]\n+ /home\n");
    std::string settings = readFile(prefix + "krels3.ini");
    // The setting's name stays in the copy while its value is taken out, so a reader can still see
    // that the setting exists.
    EXPECT_NE(settings.find("portalpassword"), std::string::npos);
    EXPECT_EQ(settings.find("portal-secret"), std::string::npos);
    // In place of the key file the parcel holds a text that only says which secrets are set.
    std::string keys = readFile(prefix + "krels3.key.txt");
    EXPECT_NE(keys.find("smtp = set"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix + "krels3.key"));
}

// The parcel holds the installation's files and the logs folder's files
// but the run logs; a file that is missing (no daemon log yet) is an empty
// entry of its name.
TEST_F(Email, TheSupportParcelLeavesOutRunLogsAndShowsMissingFilesAsEmptyEntries) {
    startPeer("", false);
    ctx.account = "acct";
    ctx.domain = "dom";
    ctx.computer = "pc";
    fs::create_directories(dir.file("logs"));
    // A name made of date and time marks a run log, which stays out; impersonate.txt in the same
    // folder goes in.
    writeFile(dir.file("logs/20260101-000000.html"), "<p>a run</p>");
    writeFile(dir.file("logs/impersonate.txt"), "kept\n");
    ASSERT_EQ(emailClientLogs(session(), "b@example.test"), 0);
    // Called for the attachment.zip that it writes; the text it returns is not needed here.
    parse(1);
    ASSERT_EQ(unzipFile(dir.file("attachment.zip").c_str(), dir.file("parcel").c_str()), 0);
    std::string prefix = dir.file("parcel/krels3/acct/dom/pc/");
    struct Entry {
        const char* name;
        bool present;
        const char* content;
    } entries[] = {
        {"krels3_scheduler.log", true, ""},
        {"krels3.sel", true, ""},
        {"logs/impersonate.txt", true, "kept\n"},
        {"logs/20260101-000000.html", false, ""},
    };
    // krels3_scheduler.log and krels3.sel were not written in this test, so they must be in the
    // parcel with no content. For the run log only its absence is checked.
    for (const Entry& e : entries) {
        EXPECT_EQ(fs::exists(prefix + e.name), e.present) << e.name;
        if (e.present) {
            EXPECT_EQ(readFile(prefix + e.name), e.content) << e.name;
        }
    }
}

}  // namespace
