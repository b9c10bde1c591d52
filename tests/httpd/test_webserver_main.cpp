// The server's entry from the daemon, run as a program: the option file
// and the command line, start-up failures, the password-file form, and a
// run that ends on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "httpd_test_util.h"

using namespace httpdtest;

// Runs the peer as a separate process and checks its exit status, its messages and which option
// sources it accepts. Short runs go through runPeer, which gives back status and output once the
// program has ended. The one long run uses RunningPeer, which leaves the process in the background
// until a signal stops it. Tests that need an option file beside the program first copy the peer
// into their own temporary folder, so the build folder stays free of a webserver.conf.
extern char** environ;

namespace {

const std::string PEER = std::string(KRELS3_BINARY_DIR) + "/tests/httpd_peer";

// The peer copied into a folder of its own, so that a webserver.conf
// written there is the one it reads.
std::string installPeer(const std::string& folder) {
    std::string copy = folder + "/httpd_peer";
    // copy_file throws when the target exists, so a folder can take the peer only once. The
    // permission bits are copied too, which keeps the copy executable.
    std::filesystem::copy_file(PEER, copy);
    return copy;
}

// Callers pass the options only; the program's path is put in front as argv[0], which is why the
// list is taken by value.
testsupport::RunResult runPeer(std::vector<std::string> args, const std::string& program = PEER) {
    args.insert(args.begin(), program);
    return testsupport::runProgram(args);
}

TEST(WebserverMain, StartFailuresEndTheProcess) {
    testsupport::TempDir dir;
    std::string badConfig = dir.file("bad.conf");
    testsupport::writeFile(badConfig, "# comment\n\nlistening_ports 0\nnum_threads\n");
    std::vector<std::string> tooMany;
    for (int i = 0; i < 20; i++) tooMany.insert(tooMany.end(), {"-t", "6"});
    struct Case {
        std::vector<std::string> args;
        const char* text;  // on standard error or output
    } cases[] = {
        {{"-p", "8443x"}, "set_ports_option: 8443x: invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]"},
        {{"-p", "8443x"}, "Failed to start web server."},
        {{"-p", "0", "-l", "+10.0.0.1/33"}, "check_acl: bad subnet mask: 33 [+10.0.0.1/33]"},
        {{dir.file("missing.conf")}, "Cannot open config file "},
        {{badConfig}, "bad.conf: line 4 is invalid"},
        {tooMany, "Too many options specified"},
        {{"-r", "/nonexistent-root"}, "Invalid root directory: [/nonexistent-root]: No such file or directory"},
        {{"-h"}, "  -p listening_ports (default: \"8080\")"},
        {{"-p"}, "Usage:"},
        {{"p", "0"}, "Cannot open config file p:"},
        {{"-A", "only-one"}, "Usage:"},
    };
    // One run can print several messages: the two 8443x rows look for two texts of the same
    // failure, each in a run of its own.
    for (const Case& c : cases) {
        auto r = runPeer(c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE((r.err + r.out).find(c.text), std::string::npos) << c.text << "\n" << r.err << r.out;
    }
}

// The option file beside the program configures a server that runs as
// root (its access log's path among others): only a regular file of the
// server's own user that nobody else may write is taken. The file holds an
// invalid line, so a file taken says so; the root folder given is missing,
// so every run ends at once after the file was taken or ignored.
TEST(WebserverMain, AnOptionFileBesideTheProgramIsTakenOnlyWhenItIsTheServersOwn) {
    struct Case {
        const char* name;
        const char* ignoredBecause;  // nullptr: the file is read
    };
    const Case cases[] = {
        {"own", nullptr},
        {"group may write", "others may write it"},
        {"others may write", "others may write it"},
        {"a link to an own file", "it is a link"},
        {"another user wrote it", "another user owns it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can write the file as another user, so an ordinary run leaves this case out.
        if (std::string(c.name) == "another user wrote it" && geteuid() != 0) continue;
        testsupport::TempDir dir("krels3httpd", testsupport::TempPlace::OTHERS_MAY_ENTER);
        std::string peer = installPeer(dir.path()), conf = dir.file("webserver.conf");
        const std::string text = "num_threads\n";
        std::string name = c.name;
        if (name == "another user wrote it") {
            // The user nobody must be able to create the file here, so that it ends up owned by
            // nobody and not by the server's user.
            chmod(dir.path().c_str(), 0777);
            auto planted = testsupport::runProgram(
                {"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c", "printf 'num_threads\\n' > '" + conf + "'"});
            ASSERT_EQ(planted.status, 0) << planted.err;
        } else if (name == "a link to an own file") {
            // The target has the same owner and text as an accepted file, so only the link itself
            // can be the reason for the refusal.
            testsupport::writeFile(dir.file("elsewhere.conf"), text);
            symlink(dir.file("elsewhere.conf").c_str(), conf.c_str());
        } else {
            testsupport::writeFile(conf, text);
            // chmod sets the exact bits whatever the umask is: 0664 adds the group's write bit
            // (020) to 0644, and 0646 adds that of others (002).
            chmod(conf.c_str(), name == "own" ? 0644 : name == "group may write" ? 0664 : 0646);
        }
        auto r = runPeer({"-r", dir.file("missing-root")}, peer);
        EXPECT_EQ(r.status, 1);
        bool read = r.err.find("webserver.conf: line 1 is invalid") != std::string::npos;
        if (!c.ignoredBecause) {
            EXPECT_TRUE(read) << r.err;
            continue;
        }
        EXPECT_FALSE(read) << r.err;
        EXPECT_NE(r.err.find("Ignoring config file " + conf + ": " + c.ignoredBecause), std::string::npos) << r.err;
        // Getting as far as the root folder shows that an ignored file does not end the start by
        // itself.
        EXPECT_NE(r.err.find("Invalid root directory"), std::string::npos) << r.err;
    }
}

TEST(WebserverMain, PasswordFileForm) {
    testsupport::TempDir dir;
    std::string file = dir.file("passwords");
    auto r = runPeer({"-A", file, "realm", "user", "pw"});
    EXPECT_EQ(r.status, 0);
    // The hash is the MD5 of "user:realm:pw", the form HTTP digest authentication uses; the colons
    // are passed to md5_hex as pieces of their own.
    EXPECT_EQ(testsupport::readFile(file), "user:realm:" + md5_hex({"user", ":", "realm", ":", "pw"}) + "\n");
    r = runPeer({"-A", dir.file("no/such/folder/passwords"), "realm", "user", "pw"});
    EXPECT_EQ(r.status, 1);
}

// A peer running in the background, with its output in files.
struct RunningPeer {
    // Above 0 only while there is a child to wait for; -1 tells the destructor that nothing is
    // left to stop.
    pid_t pid = -1;
    std::string out, err;

    RunningPeer(const std::vector<std::string>& argv, const std::string& folder) : out(folder + "/out"), err(folder + "/err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files and not to pipes, so the peer cannot block on a full pipe while the
        // test talks to it.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn
        // call is done.
        std::vector<char*> words;
        for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
        words.push_back(nullptr);
        testsupport::spawnProgram(&pid, words[0], &actions, words.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Sends the signal and waits for the end, so the output files are complete on return. Gives
    // the exit code, or -1 if a signal killed the process; 0 after SIGTERM therefore proves that
    // the program handled the signal and ended by itself.
    int stop(int signalNumber) {
        kill(pid, signalNumber);
        int status = 0;
        waitpid(pid, &status, 0);
        // Once waited for, the number may go to another process, so it is forgotten before a later
        // kill could use it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~RunningPeer() {
        if (pid > 0) stop(SIGKILL);
    }
};

TEST(WebserverMain, ConfigBesideTheProgramThenCommandLineThenSigterm) {
    testsupport::TempDir dir;
    std::string pem = makeServerPem(dir.path());
    ASSERT_FALSE(pem.empty());
    std::string peer = installPeer(dir.path());
    int port = testsupport::freeLoopbackPort();
    testsupport::writeFile(dir.file("webserver.conf"),
                           "# the GUI's server\n\nlistening_ports 1s   # replaced below\nnum_threads 7\n");
    RunningPeer running({peer, "-p", std::to_string(port) + "s", "-s", pem, "-d", "no", "-r", dir.path()}, dir.path());
    std::string reply;
    // Up to 200 tries with 50 ms before each give the server at least 10 seconds to come up; a
    // failed exchange only leads to the next try.
    for (int i = 0; i < 200 && statusOf(reply) != 200; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = tlsExchange(port, "GET /text HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(bodyOf(reply), "hello\n");
    EXPECT_EQ(running.stop(SIGTERM), 0);
    std::string out = testsupport::readFile(running.out), err = testsupport::readFile(running.err);
    EXPECT_NE(err.find("Loading config file " + dir.file("webserver.conf")), std::string::npos) << err;
    // The file's listening_ports and the command line's -p set the same option. The warning shows
    // that the file came first, and the reply on the free port shows that the command line won.
    EXPECT_NE(out.find("warning: p: duplicate option"), std::string::npos) << out;
    EXPECT_NE(err.find("Using 7 threads"), std::string::npos) << err;
    EXPECT_NE(err.find("      Exiting on signal 15, waiting for all threads to finish...\n"), std::string::npos) << err;
}

}  // namespace
