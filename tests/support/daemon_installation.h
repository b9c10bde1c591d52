// A daemon installation for program tests: the engine, its settings and key
// chain, the daemon beside it, and a port folder of its own.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "foundation/prefs.h"
#include "support/test_support.h"

namespace testsupport {

struct DaemonInstallation {
    TempDir dir{"krels3daemonrun"};
    std::string daemon;
    std::vector<std::string> env;
    int pid = 0;

    explicit DaemonInstallation(const std::string& settings) {
        makeInstallation(dir.path(), settings);
        daemon = installProgram(dir.path(), "krels3_scheduler");
        env = {"KRELS3_PORT_FOLDER=" + portFolder(), "KRELS3_SERVICE_MANAGER=own",
               "KRELS3_UNIT_FOLDER=" + dir.file("units")};
    }
    ~DaemonInstallation() {
        if (pid) {
            kill(pid, SIGKILL);
            waitProgram(pid, 5000);
        }
    }
    DaemonInstallation(const DaemonInstallation&) = delete;
    DaemonInstallation& operator=(const DaemonInstallation&) = delete;

    std::string portFolder() const { return dir.file("ports"); }
    // Starts the daemon's service run; one that remembers no GUI port is
    // given a free one, so that it never seeks one from the default 3443.
    void start() {
        if (prefsGetInt("TCPPort", dir.file("krels3.prefs").c_str()) <= 0) rememberDaemonPort(dir.path());
        pid = startProgram({daemon, "-r"}, env, dir.file("out.txt"), dir.file("err.txt"));
    }
    // The published port, 0 until the port file is there.
    int port() const {
        std::string text = readFile(dir.file("ports/krels3"));
        return text.empty() ? 0 : std::stoi(text);
    }
    int stop() {
        kill(pid, SIGTERM);
        int status = waitProgram(pid, 20000);
        pid = 0;
        return status;
    }
    std::string log() const { return readFile(dir.file("krels3_scheduler.log")); }
    std::string out() const { return readFile(dir.file("out.txt")) + readFile(dir.file("err.txt")); }
};

}  // namespace testsupport
