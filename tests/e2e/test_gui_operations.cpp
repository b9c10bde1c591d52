// The GUI's operation, sign-up and report endpoints: what they run of the
// engine (the stand-in records its argument vectors), how they judge its
// output, and a backup started from the GUI with the real engine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "e2e/gui_test_util.h"
#include "sysdeps/proctable.h"

using guitest::GuiInstallation;
using guitest::GuiOptions;
using guitest::HttpReply;
using guitest::Json;

namespace {

// Replies are compared as whole bodies, so the tab after the colon and the final newline are part
// of the expectation: the same JSON in other spacing fails.
const char OK_REPLY[] = "{\"response\":\t\"OK\"}\n";
const char FAIL_REPLY[] = "{\"response\":\t\"FAIL\"}\n";
const char BUSY_REPLY[] = "{\"response\":\t\"An operation is currently running, Please try again later.\"}\n";

using Calls = std::vector<std::vector<std::string>>;

}  // namespace

// With the default options the installation runs the stub engine. Each gui.canned() sets what the
// stub prints for one kind of run, and the next post shows how the GUI judges that text, so the
// canned text has to be set before its request.
TEST(GuiOperations, EngineRunsAndHowTheirOutputIsJudged) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    EXPECT_EQ(gui.post("/backup_now").body, OK_REPLY);
    EXPECT_EQ(gui.post("/backup_full_now").body, OK_REPLY);
    // The whole record is compared, so this also shows that the start of the GUI ran no engine.
    // The extra "1" is what sets the full backup apart from the ordinary one.
    EXPECT_EQ(gui.engineCalls(), (Calls{{"-upload"}, {"-upload", "1"}}));

    // The connection test passes only when the engine says it did.
    gui.canned("connect", "Trying: vault\n");
    EXPECT_EQ(gui.post("/throughput_test").body, FAIL_REPLY);
    gui.canned("connect", "Connection test(s) completed successfully\n");
    EXPECT_EQ(gui.post("/throughput_test").body, OK_REPLY);

    // The verdict is read from the number in the engine's text: 0 gives the success sentence, 3
    // the one about problems.
    gui.canned("sel", "return code is 0\n");
    EXPECT_EQ(gui.post("/selection_test").body, "{\"response\":\t\"Successful test selections\"}\n");
    gui.canned("sel", "return code is 3\n");
    EXPECT_EQ(gui.post("/selection_test").body,
              "{\"response\":\t\"Problem(s) encountered in testing selections\"}\n");

    // The reply has two parts: "response" is a fixed sentence chosen by the verdict line, and
    // "detail" hands on the engine's own output, so the line before the verdict must still be
    // found there.
    gui.canned("firewall", "all ports open.\nFirewall test verdict: passed\n");
    Json firewall(gui.post("/firewall_test").body);
    EXPECT_EQ(firewall.text("response"), "Firewall and account validation test succeeded.");
    EXPECT_NE(firewall.text("detail").find("all ports open."), std::string::npos);
    gui.canned("sync", "0 Storage vault synchronization complete.\n");
    EXPECT_EQ(Json(gui.post("/sync_remote_to_local").body).text("response"), "Vault synchronization complete");
    gui.canned("email", "please check your inbox");
    EXPECT_EQ(gui.post("/send_test_email").body, OK_REPLY);

    // A value that would break the engine's line-oriented files runs nothing.
    size_t before = gui.engineCalls().size();
    // After C++ and JSON unescaping the address is a"b@example, with a quote inside. The next
    // request has no address at all. Both must be refused before an engine starts, which the
    // unchanged number of calls shows.
    EXPECT_EQ(gui.post("/send_email_logs", "{\"email_address\":\"a\\\"b@example\"}").body, FAIL_REPLY);
    EXPECT_EQ(gui.post("/send_email_logs", "{}").body, FAIL_REPLY);
    EXPECT_EQ(gui.engineCalls().size(), before);
    gui.canned("support", "zip file generated and successfully sent\n");
    EXPECT_EQ(gui.post("/send_email_logs", "{\"email_address\":\"help@example\"}").body, OK_REPLY);
    // The address travels as an argument of its own after -support. back() is the right call to
    // look at because the two refused requests added none.
    EXPECT_EQ(gui.engineCalls().back(), (std::vector<std::string>{"-support", "help@example"}));
    EXPECT_EQ(gui.post("/validate_credentials").body, FAIL_REPLY);
    // rfind(text, 0) can match only at position 0, so this tests the beginning of the response and
    // leaves the rest open.
    EXPECT_EQ(Json(gui.post("/test_commands").body).text("response").rfind("Test of commands returned", 0), 0u);

    EXPECT_EQ(gui.get("/hasFullDiskAccess").body, "{\"fullDiskAccess\":true}\n");
    Json fda(gui.post("/generateFullDiskAccess").body);
    EXPECT_EQ(fda.text("response"), "OK");
    EXPECT_NE(fda.text("detail").find("Linux"), std::string::npos);
    // The request only explains itself in "detail" here; it must not leave a script behind in the
    // installation's folder.
    EXPECT_FALSE(std::filesystem::exists(gui.file("wizardscript.sh")));
}

// The GUI has to notice an engine it did not start, refuse work beside it, stop it on request and
// then report that none is left. The steps depend on each other: every check up to the stop needs
// the engine alive.
TEST(GuiOperations, ARunningEngineMakesBackupsWait) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    int engine = testsupport::startProgram({gui.file("krels3"), "-sleep"}, {}, gui.file("sleep.out"),
                                           gui.file("sleep.err"));
    // "response" is present only while an engine is seen. Without this wait the backup request
    // could arrive before the new process is noticed and be accepted instead of answered as busy.
    ASSERT_TRUE(guitest::waitFor([&] { return Json(gui.post("/CPU_utilization").body)["response"] != nullptr; }, 20));
    EXPECT_EQ(Json(gui.post("/CPU_utilization").body).text("response").rfind("cpu:", 0), 0u);
    EXPECT_EQ(gui.post("/backup_now").body, BUSY_REPLY);
    // In the same state the connection test answers a plain FAIL; only the backup request gets the
    // sentence about a running operation.
    EXPECT_EQ(gui.post("/throughput_test").body, FAIL_REPLY);
    Json service(gui.get("/json_service").body);
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(std::string(cJSON_GetObjectItem(service["Engine"], "Running")->valuestring), "yes");
    // The stop button sends the engine its graceful stop.
    EXPECT_EQ(gui.post("/monitor_stop_button").status, 200);
    // -1 is the result for a program that did not end within the limit. Waiting here also makes
    // sure that the process is gone before the idle state is checked below.
    EXPECT_NE(testsupport::waitProgram(engine, 20000), -1) << "the engine was not stopped";
    // The one recorded call is the test's own start of the engine. Neither the refused backup nor
    // the refused connection test may add another.
    EXPECT_EQ(gui.engineCalls(), (Calls{{"-sleep"}})) << "nothing was started beside the running engine";
    Json idle(gui.post("/CPU_utilization").body);
    ASSERT_TRUE(idle.ok());
    // cJSON links an object's members from its child pointer, so a null child means {}. ok() is
    // asserted first because root is dereferenced here.
    EXPECT_EQ(idle.root->child, nullptr) << "no engine: an empty object";
}

TEST(GuiOperations, TheStatusReportIsValidJson) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    Json service(gui.get("/json_service").body);
    ASSERT_TRUE(service.ok());
    const cJSON* computer = service["Computer"];
    ASSERT_TRUE(cJSON_IsObject(computer));
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(computer, "Memory")));
    EXPECT_GT(cJSON_GetObjectItem(computer, "Processors")->valueint, 0);
    const cJSON* daemon = service["Service"];
    EXPECT_STREQ(cJSON_GetObjectItem(daemon, "Brand")->valuestring, "krels3");
    // The two bounds together check the unit: a daemon holding 20 MB must read 20, while the same
    // figure in kilobytes would read 20480 and break the upper bound.
    EXPECT_GT(cJSON_GetObjectItem(daemon, "Memory_MB")->valueint, 0);
    EXPECT_LT(cJSON_GetObjectItem(daemon, "Memory_MB")->valueint, 4096) << "megabytes, not kilobytes";
    EXPECT_STREQ(cJSON_GetObjectItem(service["Engine"], "Running")->valuestring, "no");
    Json info(gui.get("/json_brand_computer_info").body);
    EXPECT_EQ(info.text("account"), "test-account");
    // The reported port must be the very one this request was sent to.
    EXPECT_EQ(info.number("GUITCP"), gui.port());
}

// The calls accumulate in one record over the whole test, so later parts compare with a count
// taken just before them rather than with zero.
TEST(GuiOperations, SignUpImpersonationAndCloudRestores) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    // A value that cannot travel as one word of the engine's command line.
    Json refused(gui.post("/Json_doRegistration", "{\"firstname\":\"a\\nb\",\"hostPass\":\"pw\"}").body);
    // The first name parses to an "a", a line feed and a "b". An empty record shows that the
    // refusal comes before the first of the sign-up's engine runs, so no part of a refused sign-up
    // is applied.
    EXPECT_EQ(refused.text("response"), "Failed");
    EXPECT_TRUE(gui.engineCalls().empty());

    Json signup(gui.post("/Json_doRegistration",
                         "{\"firstname\":\"Ann\",\"lastname\":\"Lee\",\"phone\":\"1\",\"email\":\"ann@example\","
                         "\"account\":\"acct2\",\"org\":\"Org\",\"hostPass\":\"host-secret-1\"}")
                    .body);
    ASSERT_TRUE(signup.ok());
    EXPECT_EQ(signup.text("response"), "") << "no vault to register";
    EXPECT_EQ(signup.text("detail"), "");
    Calls calls = gui.engineCalls();
    // A sign-up is three engine runs in this order: the account, the personal data, the password.
    // The count is asserted because the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "-ident");
    EXPECT_EQ(calls[0][1], "acct2");
    EXPECT_EQ(calls[1][0], "-ini");
    EXPECT_EQ(calls[1][1], "Ann");
    EXPECT_EQ(calls[2], (std::vector<std::string>{"-pwe", "-"})) << "the password never on the command line";
    // The "-" makes the engine take the password from its standard input, which the stub saves to
    // this file. The comparison is exact, so not even a newline may be added.
    EXPECT_EQ(testsupport::readFile(gui.file("engine_stdin")), "host-secret-1");
    EXPECT_EQ(gui.log().find("host-secret-1"), std::string::npos);

    gui.canned("querymachines", "0 d1/c1 workgroup/testpc");
    Json domains(gui.post("/Json_impersonation_domains").body);
    const cJSON* list = domains["domains"];
    // The text has three words but the list two entries: the leading 0 is not a computer. The
    // entry of this computer itself, workgroup/testpc, comes preselected.
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "name")->valuestring, "d1/c1");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "selected")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "selected")));

    size_t before = gui.engineCalls().size();
    // Exactly two plain parts are accepted: the first two values have ".." as a part, "home/a/b"
    // has three parts, "home" has one, and "/x" has an empty first part.
    for (const char* bad : {"../x", "home/..", "home/a/b", "home", "/x"}) {
        Json r(gui.post("/Json_engine_impersonate", std::string("{\"domain_computer\":\"") + bad + "\"}").body);
        EXPECT_EQ(r.text("response"), "Failed") << bad;
    }
    EXPECT_EQ(gui.engineCalls().size(), before);
    gui.canned("impersonate", "0 done");
    Json imp(gui.post("/Json_engine_impersonate", "{\"domain_computer\":\"home/mac2\",\"first_name\":\"Bo\"}").body);
    EXPECT_EQ(imp.text("response"), "Succeeded");
    // The value is split at its slash into two arguments; the first name is not passed to the
    // engine.
    EXPECT_EQ(gui.engineCalls().back(), (std::vector<std::string>{"-impersonate", "home", "mac2"}));

    Json invalid(gui.post("/restore_options_for_region", "{\"s3account\":\"a\",\"s3secret\":\"\"}").body);
    // The parameters are checked before the platform's support: with an empty secret this path
    // answers InvalidParam, with both values filled in it answers NotSupported below.
    EXPECT_EQ(invalid.text("error"), "InvalidParam");
    // Each names the restore that is missing.
    const struct {
        const char* path;
        const char* missing;
    } unsupported[] = {{"/restore_options_for_region", "Restores into cloud storage"},
                       {"/restore_buckets_for_region", "Restores into cloud storage"},
                       {"/restore_s3_create_key", "Restores into cloud storage"},
                       {"/restore_disk_image", "Restores of disk images"},
                       {"/restoreToS3AndLaunch", "Restores into cloud storage"}};
    for (const auto& u : unsupported) {
        Json r(gui.post(u.path, "{\"s3account\":\"a\",\"s3secret\":\"cloud-secret\",\"region\":\"r\"}").body);
        EXPECT_EQ(r.text("error"), "NotSupported") << u.path;
        EXPECT_EQ(r.text("errorMsg"), std::string(u.missing) + " are not supported on this platform") << u.path;
    }
    // The one call added since the count was taken is the accepted impersonation, so none of the
    // cloud and disk image requests ran the engine.
    EXPECT_EQ(gui.engineCalls().size(), before + 1);
    // The secret sent with each refused request must not have been stored anywhere in the
    // installation, logs included, so the search covers the whole folder tree after the last of
    // them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gui.folder())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(testsupport::readFile(entry.path()).find("cloud-secret"), std::string::npos) << entry.path();
    }

    gui.canned("register", "0 registered");
    EXPECT_EQ(gui.post("/host_register", "{\"index\":3}", {GuiInstallation::bearer(gui.hostToken())}).body, OK_REPLY);
    // Token and canned text are the same as in the request before, so only the index can make the
    // difference between OK and FAIL.
    EXPECT_EQ(gui.post("/host_register", "{\"index\":9}", {GuiInstallation::bearer(gui.hostToken())}).body,
              FAIL_REPLY);
}

TEST(GuiOperations, TheAgreementTexts) {
    GuiInstallation gui;
    // A byte order mark followed by five UTF-16 little-endian characters. The length 10 is needed
    // because a string built from the bare literal would end at its first zero byte. The line feed
    // and the blank at the end must be trimmed, which leaves "Lic".
    std::string utf16 = "\xFF\xFE" + std::string("L\0i\0c\0\n\0 \0", 10);
    testsupport::writeFile(gui.file("LICENSE.TXT"), utf16);
    testsupport::writeFile(gui.file("LEGAL.TXT"), "Legal text\r\n\t \n");
    ASSERT_TRUE(gui.start()) << gui.log();
    EXPECT_EQ(Json(gui.post("/Json_load_service_agreeement").body).text("response"), "Lic");
    EXPECT_EQ(Json(gui.post("/Json_load_software_agreeement").body).text("response"), "Legal text");

    // A reply longer than the server's reply buffer goes out whole, chunked.
    std::string longText;
    // The numbered clauses make a lost, repeated or swapped piece show in the comparison, and the
    // quotes need escaping in the JSON reply.
    for (int i = 0; longText.size() < 300000; i++) longText += "clause " + std::to_string(i) + " \"quoted\"\n";
    // Trailing white space is trimmed from the text, as seen above, so a final newline would make
    // the comparison fail.
    longText.pop_back();
    // The daemon has already served this file with its earlier content, so the new text arrives
    // only if the file is read again for the request.
    testsupport::writeFile(gui.file("LEGAL.TXT"), longText);
    HttpReply r = gui.post("/Json_load_software_agreeement");
    EXPECT_NE(r.headers.find("chunked"), std::string::npos) << r.headers;
    EXPECT_EQ(Json(r.body).text("response"), longText);
}

// A backup started from the GUI runs the real engine into the local vault.
TEST(GuiOperations, BackupNowRunsTheEngine) {
    GuiOptions options;
    options.stubEngine = false;
    GuiInstallation gui(options);
    std::string src = gui.file("src");
    std::filesystem::create_directories(src + "/sub");
    // The fixed seed gives the same bytes in each run.
    std::mt19937_64 rng(23);
    // 1 MiB and 13 bytes, so the size is no multiple of a power-of-two block and a short last
    // piece has to survive the round trip.
    std::string data(1048576 + 13, '\0');
    for (char& c : data) c = (char)rng();
    testsupport::writeFile(src + "/data.bin", data);
    testsupport::writeFile(src + "/sub/note.txt", "from the GUI\n");
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();

    HttpReply r = gui.post("/backup_now");
    EXPECT_EQ(r.body, OK_REPLY) << r.error << gui.log();
    // The answer came at the backup's start; the restore waits for its end.
    ASSERT_TRUE(gui.waitUntilNoEngine()) << gui.log();
    std::string out = gui.file("restored");
    testsupport::RunResult restore =
        testsupport::runProgram({gui.file("krels3"), "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    // The restore keeps the full source path below its target: /t/src restored into /t/restored
    // gives /t/restored/t/src/data.bin. Comparing inside EXPECT_TRUE keeps a mismatch from
    // printing a megabyte of binary data.
    EXPECT_TRUE(testsupport::readFile(out + src + "/data.bin") == data);
    EXPECT_EQ(testsupport::readFile(out + src + "/sub/note.txt"), "from the GUI\n");
}

// On a settings file that refuses a value, a backup started from the GUI
// does not run: the request answers FAIL naming the refusal, the engine
// records that in a session of its own, and the progress panel shows that
// session, not the last backup's "completed". The status report says why.
TEST(GuiOperations, BackupNowOnARefusedSettingsFileAnswersTheFailure) {
    GuiOptions options;
    options.stubEngine = false;
    GuiInstallation gui(options);
    std::filesystem::create_directories(gui.file("src"));
    testsupport::writeFile(gui.file("src/note.txt"), "backed up before\n");
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + gui.file("src") + "  /s\n");
    // This backup is made while the settings are still valid, and by the engine directly. It
    // leaves the "completed" session that the panel must not show again after the refusal.
    testsupport::RunResult first = testsupport::runProgram({gui.file("krels3"), "-upload"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    testsupport::writeFile(gui.file("krels3.ini"), gui.settingsText() + "retention = thirty\n");
    chmod(gui.file("krels3.ini").c_str(), 0600);
    ASSERT_TRUE(gui.start()) << gui.log();
    Json before(gui.post("/monitor_progress").body);
    ASSERT_EQ(before.text("labelStage"), "completed");

    const std::string refusal = "the settings file [" + gui.file("krels3.ini") +
                                "] refuses retention [thirty] (retention cannot be zero)";
    Json answer(gui.post("/backup_now").body);
    EXPECT_EQ(answer.text("response"), "FAIL");
    EXPECT_EQ(answer.text("detail"), refusal);
    // The request can be answered before the engine has recorded its session, hence the polling.
    // The session must differ as well as the stage, so that the new text cannot be credited to the
    // old backup.
    EXPECT_TRUE(guitest::waitFor(
        [&] {
            Json progress(gui.post("/monitor_progress").body);
            return progress.text("labelStage") == "completed (with fatal error)" &&
                   progress.text("sessionID") != before.text("sessionID");
        },
        60))
        << gui.post("/monitor_progress").body;
    Json service(gui.get("/json_service").body);
    ASSERT_TRUE(service.ok());
    // The status report must carry the same sentence, word for word, as the reply to the request.
    EXPECT_STREQ(cJSON_GetObjectItem(service["Settings"], "Refused")->valuestring, refusal.c_str());
}
