// The launcher TarvolaMenuApp as a program: port folders of none, one and
// several installations and bad port files on its command line; the opened
// address of a running daemon answering the liveness request; and, where the
// build has it, the tray icon under Xvfb with a system tray, seen in a
// screenshot and clicked. The browser is a recording stand-in for xdg-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "foundation/platform.h"
#include "menuapp/menuapp.h"
#include "support/daemon_installation.h"
#include "support/test_support.h"

using testsupport::DaemonInstallation;
using testsupport::freeLoopbackPort;
using testsupport::loopbackPortAccepts;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::startProgram;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::waitProgram;
using testsupport::writeFile;

namespace {

const std::string LAUNCHER = KRELS3_BINARY_DIR "/TarvolaMenuApp";

// "xdg-open" first on PATH: each call appends "argc=<n> url=<first argument>".
struct FakeOpener {
    TempDir dir{"menuappopener"};

    FakeOpener() {
        std::filesystem::create_directory(dir.file("bin"));
        std::string script = dir.file("bin/xdg-open");
        writeFile(script, "#!/bin/sh\nprintf 'argc=%s url=%s\\n' \"$#\" \"$1\" >> '" + dir.file("calls") + "'\n");
        chmod(script.c_str(), 0755);
    }
    std::string pathEntry() const { return "PATH=" + dir.file("bin") + ":" + getenv("PATH"); }
    std::string calls() const { return readFile(dir.file("calls")); }
    // The launcher does not wait for its opener: the calls once `count` are in.
    std::string waitCalls(size_t count) const {
        waitFor(
            [&] {
                std::string now = calls();
                return (size_t)std::count(now.begin(), now.end(), '\n') >= count;
            },
            30);
        return calls();
    }
};

std::string openedLine(int port) { return "argc=1 url=https://localhost:" + std::to_string(port) + "/\n"; }

// A port folder of its own, the recording opener, and no display unless a
// test gives one.
struct LauncherSetup {
    TempDir ports{"menuappports"};
    FakeOpener opener;

    std::string folder() const { return ports.path(); }
    void add(const std::string& name, const std::string& text) const { writeFile(ports.file(name), text); }
    std::vector<std::string> env(const std::string& display = "") const {
        return {"KRELS3_PORT_FOLDER=" + folder(), opener.pathEntry(), "DISPLAY=" + display, "WAYLAND_DISPLAY=",
                "NO_AT_BRIDGE=1"};
    }
    RunResult run(const std::vector<std::string>& words, const std::string& input = "") const {
        std::vector<std::string> argv{LAUNCHER};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(argv, env(), input);
    }
};

}  // namespace

// The command line: what opens, for each kind of port folder and answer.
TEST(MenuAppRun, CommandLineOpensTheChosenInstallation) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    const Files several = {{"krels3", "3444\n"}, {"krels3b", "5000"}, {"krels3c", "65536"}};
    struct Case {
        const char* what;
        bool folderMissing;
        Files files;
        std::vector<std::string> words;
        const char* input;
        int status;
        int openedPort;      // 0: nothing opened
        const char* output;  // a part of standard output and error
    } cases[] = {
        {"no port folder", true, {}, {"--cli"}, "", 0, 3443, "cannot be read: No such file or directory"},
        {"an empty port folder", false, {}, {"--cli"}, "", 0, 3443, "No installation in"},
        {"one installation", false, {{"krels3", "3444\n"}}, {"--cli"}, "", 0, 3444, "Opening https://localhost:3444/"},
        {"one bad port file", false, {{"krels3", "34 44"}}, {"--cli"}, "", 0, 3443, "holds no port from 1 to 65535"},
        {"an empty port file", false, {{"krels3", ""}}, {"--cli"}, "", 0, 3443, "holds no port"},
        {"no display: the command line", false, {{"krels3", "3444"}}, {}, "", 0, 3444, "Opening"},
        {"several, the second by number", false, several, {"--cli"}, "2\n", 0, 5000, "2  Open krels3b  https://localhost:5000/"},
        {"several, one by name", false, several, {"--cli"}, "krels3b\n", 0, 5000, "Open which one (1-3, or its name)?"},
        {"several, a bad port file chosen", false, several, {}, "3\n", 0, 3443, "the default port stands in"},
        {"several, no answer", false, several, {"--cli"}, "", 1, 0, "No installation chosen."},
        {"several, an answer out of range", false, several, {"--cli"}, "4\n", 1, 0, "\"4\" is neither a number"},
        {"named on the command line", false, several, {"krels3b"}, "", 0, 5000, "Opening https://localhost:5000/"},
        {"named but not there", false, several, {"krels9"}, "", 1, 0, "No installation \"krels9\""},
        {"listed only", false, several, {"--list"}, "", 0, 0, "3  Open krels3c  https://localhost:3443/"},
        {"a tray without a display", false, several, {"--tray"}, "", 1, 0, "no X display"},
        {"an unknown option", false, several, {"--open"}, "", 2, 0, "unknown option \"--open\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherSetup setup;
        if (c.folderMissing) std::filesystem::remove(setup.folder());
        for (const auto& [name, text] : c.files) setup.add(name, text);
        RunResult r = setup.run(c.words, c.input);
        std::string output = r.out + r.err;
        EXPECT_EQ(r.status, c.status) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        if (c.openedPort) {
            EXPECT_EQ(setup.opener.waitCalls(1), openedLine(c.openedPort)) << output;
        } else {
            EXPECT_EQ(output.find("Opening"), std::string::npos) << output;
            EXPECT_EQ(setup.opener.calls(), "");
        }
        if (c.folderMissing) {
            EXPECT_FALSE(std::filesystem::exists(setup.folder())) << "the launcher only reads";
        }
    }
}

// A real daemon publishes its port; the address the launcher opens is the
// daemon's GUI, checked with curl against the installation's certificate.
TEST(MenuAppRun, OpensTheGuiOfARunningDaemon) {
    int port = freeLoopbackPort();
    DaemonInstallation inst("GUITCP = " + std::to_string(port) + "\n");
    writeFile(inst.dir.file("wizard_processing.txt"), "");  // no backup starts
    inst.start();
    ASSERT_TRUE(waitFor([&] { return inst.port() == port && loopbackPortAccepts(port); }, 30)) << inst.out();

    FakeOpener opener;
    RunResult r = runProgram({LAUNCHER, "--cli"},
                             {"KRELS3_PORT_FOLDER=" + inst.portFolder(), opener.pathEntry(), "DISPLAY="});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string call = opener.waitCalls(1);
    ASSERT_EQ(call, openedLine(port));
    std::string url = call.substr(call.find("url=") + 4);
    url.pop_back();

    RunResult fetched = runProgram({"/usr/bin/curl", "--silent", "--show-error", "--max-time", "20", "--cacert",
                                    inst.dir.file("krels3.PEM"), url + "krel_webserver_status"});
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out.rfind("krel_status_up", 0), 0u) << fetched.out << fetched.err;
    EXPECT_EQ(inst.stop(), 1) << inst.out();
}

#ifdef KRELS3_TRAY

namespace {

// A screenshot of a whole X screen, one 0xRRGGBB value per pixel.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned> pixels;
};

unsigned fieldOf(const std::string& data, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

unsigned maskedChannel(unsigned value, unsigned mask) {
    if (mask == 0) return 0;
    while (!(mask & 1)) {
        mask >>= 1;
        value >>= 1;
    }
    return (value & mask) * 255 / mask;
}

// Reads an X window dump (xwd's file: a header of 32-bit big-endian fields,
// the window name, the colour map, then the pixels as a true-colour image).
bool readWindowDump(const std::string& path, Screenshot* shot, std::string* why) {
    std::string data = readFile(path);
    if (data.size() < 100) return *why = "no window dump in " + path, false;
    unsigned headerSize = fieldOf(data, 0), byteOrder = fieldOf(data, 28), bitsPerPixel = fieldOf(data, 44);
    unsigned bytesPerLine = fieldOf(data, 48), visualClass = fieldOf(data, 52), colours = fieldOf(data, 76);
    unsigned masks[3] = {fieldOf(data, 56), fieldOf(data, 60), fieldOf(data, 64)};
    shot->width = (int)fieldOf(data, 16);
    shot->height = (int)fieldOf(data, 20);
    unsigned bytesPerPixel = bitsPerPixel / 8;
    size_t start = headerSize + colours * 12;
    if (visualClass != 4 && visualClass != 5) return *why = "not a true-colour screen", false;
    if (bytesPerPixel < 3 || data.size() < start + (size_t)bytesPerLine * shot->height)
        return *why = "a window dump of an unexpected form", false;
    shot->pixels.clear();
    for (int y = 0; y < shot->height; y++) {
        for (int x = 0; x < shot->width; x++) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + start +
                                     (size_t)y * bytesPerLine + (size_t)x * bytesPerPixel;
            unsigned value = 0;
            for (unsigned i = 0; i < bytesPerPixel; i++)
                value |= (unsigned)p[i] << (byteOrder == 0 ? 8 * i : 8 * (bytesPerPixel - 1 - i));
            shot->pixels.push_back(maskedChannel(value, masks[0]) << 16 | maskedChannel(value, masks[1]) << 8 |
                                   maskedChannel(value, masks[2]));
        }
    }
    return true;
}

// Where pixels of one colour stand on the screen.
struct ColourArea {
    int count = 0;
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int centreX() const { return (left + right) / 2; }
    int centreY() const { return (top + bottom) / 2; }
};

ColourArea findColour(const Screenshot& shot, unsigned rgb) {
    ColourArea area;
    for (int y = 0; y < shot.height; y++) {
        for (int x = 0; x < shot.width; x++) {
            if (shot.pixels[(size_t)y * shot.width + x] != rgb) continue;
            area.count++;
            area.left = std::min(area.left, x);
            area.right = std::max(area.right, x);
            area.top = std::min(area.top, y);
            area.bottom = std::max(area.bottom, y);
        }
    }
    return area;
}

// An X screen of its own (Xvfb), with a system tray (trayer) when asked for.
class XDesktop {
public:
    explicit XDesktop(bool withTray) {
        xvfb_ = startProgram({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                              "-br"},
                             {}, dir_.file("xvfb.out"), dir_.file("xvfb.err"));
        if (!waitFor([&] { return readFile(dir_.file("xvfb.out")).find('\n') != std::string::npos; }, 60)) return;
        std::string number = readFile(dir_.file("xvfb.out"));
        display_ = ":" + number.substr(0, number.find('\n'));
        if (!withTray) return;
        tray_ = startProgram({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                              "--height", "32", "--transparent", "false", "--tint", "0xdddddd", "--SetDockType",
                              "false"},
                             {"DISPLAY=" + display_, "NO_AT_BRIDGE=1"}, dir_.file("tray.out"), dir_.file("tray.err"));
    }
    ~XDesktop() {
        for (int pid : {tray_, xvfb_}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            waitProgram(pid, 10000);
        }
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    const std::string& display() const { return display_; }
    std::string problems() const { return readFile(dir_.file("xvfb.err")) + readFile(dir_.file("tray.err")); }

    bool screenshot(Screenshot* shot, std::string* why) const {
        std::string path = dir_.file("screen.xwd");
        RunResult r = runProgram({"/usr/bin/xwd", "-root", "-silent", "-display", display_, "-out", path});
        if (r.status != 0) return *why = "xwd: " + r.err, false;
        return readWindowDump(path, shot, why);
    }
    // Runs xdotool on this screen: true when it succeeded.
    bool xdotool(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(argv, {"DISPLAY=" + display_}).status == 0;
    }
    // Waits until the screen differs from `before` (a menu has opened).
    bool waitForChange(const Screenshot& before) const {
        return waitFor(
            [&] {
                Screenshot now;
                std::string why;
                return screenshot(&now, &why) && now.pixels != before.pixels;
            },
            30);
    }

private:
    TempDir dir_{"menuappx"};
    int xvfb_ = 0, tray_ = 0;
    std::string display_;
};

// A launcher running in the background on an X screen.
struct RunningLauncher {
    TempDir dir{"menuapprun"};
    int pid = 0;

    RunningLauncher(const LauncherSetup& setup, const XDesktop& desktop, const std::vector<std::string>& words) {
        std::vector<std::string> argv{LAUNCHER};
        argv.insert(argv.end(), words.begin(), words.end());
        pid = startProgram(argv, setup.env(desktop.display()), dir.file("out"), dir.file("err"));
    }
    ~RunningLauncher() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitProgram(pid, 5000);
    }
    std::string output() const { return readFile(dir.file("out")) + readFile(dir.file("err")); }
    bool says(const char* text) const { return output().find(text) != std::string::npos; }
    bool waitForTrayIcon(int seconds = 60) const {
        return waitFor([&] { return says(MENU_TRAY_SHOWN_TEXT); }, seconds);
    }
};

// Whether the desktop offers no system tray at all, as a launcher that
// starts now finds it.
bool desktopHasNoTray(const LauncherSetup& setup, const XDesktop& desktop) {
    RunningLauncher probe(setup, desktop, {"--tray"});
    return !probe.waitForTrayIcon(15) && probe.says(MENU_TRAY_WAITING_TEXT);
}

}  // namespace

// The tray icon is shown in the desktop's tray, and its clicks open the only
// installation, offer a menu of several, and quit.
TEST(MenuAppTray, TheIconShowsAndItsClicksOpenAndQuit) {
    XDesktop desktop(true);
    ASSERT_FALSE(desktop.display().empty()) << desktop.problems();
    LauncherSetup setup;
    setup.add("krels3", "3444\n");
    RunningLauncher launcher(setup, desktop, {"--tray"});
    if (!launcher.waitForTrayIcon()) {
        // trayer, not the launcher, makes the tray: without one there is
        // nothing to show the icon in.
        if (desktopHasNoTray(setup, desktop))
            GTEST_SKIP() << "trayer offers no system tray on the Xvfb screen: " << desktop.problems();
        FAIL() << "the icon did not reach the tray: " << launcher.output() << desktop.problems();
    }

    Screenshot shot;
    std::string why;
    ASSERT_TRUE(desktop.screenshot(&shot, &why)) << why;
    ColourArea icon = findColour(shot, MENU_ICON_RGB);
    ASSERT_GE(icon.count, 50) << "no icon on the screen";
    EXPECT_GE(icon.right - icon.left, 10);
    EXPECT_GE(icon.bottom - icon.top, 10);
    std::string x = std::to_string(icon.centreX()), y = std::to_string(icon.centreY());

    // One installation: a click opens its GUI.
    ASSERT_TRUE(desktop.xdotool({"mousemove", x, y, "click", "1"}));
    EXPECT_EQ(setup.opener.waitCalls(1), openedLine(3444)) << launcher.output();

    // Several: a click offers one item per installation, in name order.
    setup.add("krels3b", "5000");
    ASSERT_TRUE(desktop.screenshot(&shot, &why)) << why;
    ASSERT_TRUE(desktop.xdotool({"mousemove", x, y, "click", "1"}));
    ASSERT_TRUE(desktop.waitForChange(shot)) << "no menu opened";
    ASSERT_TRUE(desktop.xdotool({"key", "Down", "Down", "Return"}));
    EXPECT_EQ(setup.opener.waitCalls(2), openedLine(3444) + openedLine(5000)) << launcher.output();

    // Without an option the launcher takes the tray the desktop offers.
    {
        RunningLauncher second(setup, desktop, {});
        EXPECT_TRUE(second.waitForTrayIcon()) << second.output();
    }

    // A right click offers to quit, and quitting ends the launcher.
    ASSERT_TRUE(desktop.screenshot(&shot, &why)) << why;
    ASSERT_TRUE(desktop.xdotool({"mousemove", x, y, "click", "3"}));
    ASSERT_TRUE(desktop.waitForChange(shot)) << "no menu opened";
    ASSERT_TRUE(desktop.xdotool({"key", "Down", "Return"}));
    EXPECT_EQ(waitProgram(launcher.pid, 30000), 0) << launcher.output();
    launcher.pid = 0;
    EXPECT_EQ(setup.opener.waitCalls(2), openedLine(3444) + openedLine(5000));
}

// A display without a system tray: the launcher uses its command line.
TEST(MenuAppTray, WithoutATrayTheCommandLineOpens) {
    XDesktop desktop(false);
    ASSERT_FALSE(desktop.display().empty()) << desktop.problems();
    LauncherSetup setup;
    setup.add("krels3", "3444");
    RunResult r = runProgram({LAUNCHER}, setup.env(desktop.display()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(setup.opener.waitCalls(1), openedLine(3444)) << r.out << r.err;
}

#endif
