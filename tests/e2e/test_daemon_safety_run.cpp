// The daemon krels3_scheduler against another local user, as a program: an
// installation whose settings file anyone may write gets its status page
// only (no settings served, no engine run, the file left as it is) until
// it is safe again; the GUI's port held first by another user is never
// named in the port file; a link in the GUI folder leads nowhere; and -i
// says where the GUI listens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/prefs.h"
#include "gui/gui.h"
#include "support/daemon_installation.h"
#include "support/test_support.h"

using testsupport::freeLoopbackPort;
using testsupport::loopbackPortAccepts;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::startProgram;
using testsupport::waitFor;
using testsupport::waitProgram;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A listener on 127.0.0.1:<port> that the user nobody holds until killed.
class ListenerOfNobody {
public:
    ListenerOfNobody(int port, const std::string& folder) {
        const char* script =
            "import socket, sys, time\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.listen()\n"
            "time.sleep(300)\n";
        pid_ = startProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "/usr/bin/python3", "-c", script, std::to_string(port)},
                            {}, folder + "/nobody.out", folder + "/nobody.err");
    }
    ~ListenerOfNobody() {
        if (pid_ == 0) return;
        kill(pid_, SIGKILL);
        waitProgram(pid_, 5000);
    }
    ListenerOfNobody(const ListenerOfNobody&) = delete;
    ListenerOfNobody& operator=(const ListenerOfNobody&) = delete;

private:
    int pid_ = 0;
};

}  // namespace

// Another user who may write the settings file would choose the commands
// that engine runs start as root, and whom the GUI serves: the daemon
// loads nothing of it, serves its status page only, starts no engine and
// does not make the file root's by rewriting it. Made safe, it serves again.
TEST(DaemonSafety, ASettingsFileOthersMayWriteIsNeitherServedNorRunNorRewritten) {
    if (geteuid() != 0) GTEST_SKIP() << "the installation checks hold for root";
    guitest::GuiInstallation gui;
    const std::string ini = gui.file("krels3.ini");
    ASSERT_EQ(chmod(gui.folder().c_str(), 0755), 0);
    ASSERT_EQ(chmod(ini.c_str(), 0666), 0);
    RunResult planted = runProgram({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c",
                                    "printf 'guiusers = nobody\\nbefore = touch %s\\n' \"$2\" >> \"$1\"", "sh", ini,
                                    gui.file("owned")});
    ASSERT_EQ(planted.status, 0) << planted.err;
    const std::string plantedText = gui.settingsText();
    ASSERT_NE(plantedText.find("guiusers = nobody"), std::string::npos);

    // The port comes from the prefs: nothing of the settings file is read.
    prefsSetInt("TCPPort", gui.port(), gui.file("krels3.prefs").c_str());
    ASSERT_TRUE(gui.start()) << gui.log();
    guitest::HttpReply settings = gui.get("/json_ini");
    EXPECT_EQ(settings.status, 503);
    EXPECT_NE(settings.body.find("Refusing to run as root: the settings file [" + ini + "]"), std::string::npos)
        << settings.body;
    EXPECT_EQ(settings.body.find("guiusers"), std::string::npos);
    // Every request but the status one, those that need no token too: what
    // they show comes from the settings file.
    for (const GuiEndpointName& endpoint : guiEndpointNames()) {
        if (strcmp(endpoint.name, "krel_webserver_status") == 0) continue;
        std::string path = std::string("/") + endpoint.name;
        if (endpoint.methods != GUI_ENDPOINT_POST) {
            EXPECT_EQ(gui.get(path).status, 503) << "GET " << path;
        }
        if (endpoint.methods != GUI_ENDPOINT_GET) {
            EXPECT_EQ(gui.post(path, "{\"hidekeys\":0}").status, 503) << "POST " << path;
        }
    }
    EXPECT_EQ(gui.get("/index.html").status, 503);
    EXPECT_EQ(gui.get("/krel_webserver_status").status, 200);
    EXPECT_TRUE(gui.engineCalls().empty()) << "an engine ran";
    EXPECT_EQ(gui.settingsText(), plantedText);
    EXPECT_EQ(modeOf(ini), 0666u) << "the file was rewritten";
    EXPECT_FALSE(fs::exists(gui.file("owned")));
    std::string log = gui.log();
    EXPECT_NE(log.find("ERROR: Refusing to run as root: the settings file [" + ini + "]"), std::string::npos) << log;
    EXPECT_NE(log.find("Not loaded \"" + ini + "\""), std::string::npos) << log;

    // Its owner makes it safe: the daemon loads it and serves again.
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    EXPECT_TRUE(waitFor([&] { return gui.get("/json_ini").status == 200; }, 30)) << gui.log();
    EXPECT_NE(gui.log().find("The installation's files are safe again"), std::string::npos);
}

// The port file sends the launcher, and the browser with its tokens, to
// the port it names: a port that another user listens on first is never
// named, not even by a port file of an earlier run.
TEST(DaemonSafety, AGuiPortHeldByAnotherUserIsNeverNamedInThePortFile) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
    int port = freeLoopbackPort();
    testsupport::DaemonInstallation inst("GUITCP = " + std::to_string(port) + "\n");
    writeFile(inst.dir.file("wizard_processing.txt"), "");
    ListenerOfNobody holder(port, inst.dir.path());
    ASSERT_TRUE(waitFor([&] { return loopbackPortAccepts(port); }, 30)) << readFile(inst.dir.file("nobody.err"));
    fs::create_directories(inst.portFolder());
    writeFile(inst.portFolder() + "/krels3", std::to_string(port));

    inst.start();
    EXPECT_NE(waitProgram(inst.pid, 30000), 0) << inst.out();
    inst.pid = 0;
    EXPECT_FALSE(fs::exists(inst.portFolder() + "/krels3")) << readFile(inst.portFolder() + "/krels3");
    EXPECT_NE(inst.log().find("Using TCPport from INI = " + std::to_string(port)), std::string::npos) << inst.log();
}

// Files of the GUI folder are opened beneath it without following links:
// a link that a package left there reaches neither the key chain beside it
// nor the rest of the machine.
TEST(DaemonSafety, ALinkInTheGuiFolderLeadsNowhere) {
    guitest::GuiInstallation gui;
    fs::create_symlink("../krels3.key", gui.file("WWW/k"));
    fs::create_symlink("/etc", gui.file("WWW/etc"));
    fs::create_symlink("../krels3.ini", gui.file("WWW/css/s.css"));
    ASSERT_TRUE(gui.start()) << gui.log();

    const std::string keyChain = readFile(gui.file("krels3.key"));
    for (const char* path : {"/k", "/etc/passwd", "/css/s.css", "/k?v=1"}) {
        guitest::HttpReply reply = gui.get(path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << path;
        EXPECT_EQ(reply.body.find("organization"), std::string::npos) << path;
        EXPECT_TRUE(keyChain.size() < 16 || reply.body.find(keyChain.substr(0, 16)) == std::string::npos) << path;
    }
    EXPECT_EQ(gui.get("/css/gui.css").body, "body{}\n");
    EXPECT_EQ(gui.get("/index.html").body, "<html>index</html>\n");
    EXPECT_EQ(gui.get("/missing.html").body, "<html>index</html>\n") << "a name that is no page gets the index";
    std::string log = gui.log();
    EXPECT_NE(log.find("refused: \"" + gui.file("WWW/k") + "\" is reached through a link"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: \"" + gui.file("WWW/etc/passwd") + "\" is reached through a link"),
              std::string::npos);
}

// After installing and starting the service, -i says where its GUI listens.
// A service whose settings name its port (and whose prefs name none yet)
// takes it without seeking one from 3443, where another installation's
// GUI may listen.
TEST(DaemonSafety, InstallSaysOnWhichPortTheGuiListens) {
    int port = freeLoopbackPort();
    testsupport::DaemonInstallation inst("GUITCP = " + std::to_string(port) + "\n");
    writeFile(inst.dir.file("wizard_processing.txt"), "");
    RunResult r = runProgram({inst.daemon, "-i"}, inst.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string line = "The GUI listens on port " + std::to_string(port) + ": https://localhost:" +
                       std::to_string(port) + "/\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err << inst.log();
    EXPECT_EQ(readFile(inst.portFolder() + "/krels3"), std::to_string(port));
    std::string log = inst.log();
    EXPECT_NE(log.find("TCP port from registry is 0\n"), std::string::npos) << "a port was sought first: " << log;
    EXPECT_NE(log.find("Using TCPport from INI = " + std::to_string(port)), std::string::npos) << log;
    EXPECT_EQ(prefsGetInt("TCPPort", inst.dir.file("krels3.prefs").c_str()), port);
    EXPECT_EQ(runProgram({inst.daemon, "-u"}, inst.env).status, 0);
    EXPECT_TRUE(waitFor([&] { return !loopbackPortAccepts(port); }, 30)) << "the service still runs";
}
