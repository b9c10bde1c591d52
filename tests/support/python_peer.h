// A test peer written in Python (tests/peers/*.py) that prints
// "READY port=<port>" once it serves and stops when its standard input
// closes; and the test certificates the TLS peers present.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Runs a Python script as a child process joined to the test by two pipes, and makes certificates
// with openssl. The constructor blocks until the child's first output line arrives and takes the
// port from it; the destructor closes the input pipe and reaps the child. A port of 0 means that
// no ready line came, whatever the reason.
extern char** environ;

namespace testsupport {

class PythonPeer {
public:
    // Starts /usr/bin/python3 <tests/peers/script> <args>; check port().
    PythonPeer(const std::string& script, const std::vector<std::string>& args, const std::string& errPath) {
        std::vector<std::string> words = {"/usr/bin/python3", std::string(KRELS3_SOURCE_DIR) + "/tests/peers/" + script};
        words.insert(words.end(), args.begin(), args.end());
        int in[2], out[2];
        // Close-on-exec keeps the write end out of other children; a copy held there would keep
        // the peer's input open after the destructor closes ours.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
        // The pointers lead into the strings of words, which must not change from here until the
        // spawn.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (spawnProgram(&pid_, argv[0], &actions, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With our copy of the write end gone, a peer that dies early ends the read below instead
        // of hanging it.
        close(out[1]);
        if (err >= 0) close(err);
        stdin_ = in[1];
        std::string line;
        char c;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // The prefix is 11 characters long, so "READY port=8443" gives 8443.
        if (line.rfind("READY port=", 0) == 0) port_ = std::stoi(line.substr(11));
    }
    ~PythonPeer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ <= 0) return;
        int status;
        // Waits up to about 3 seconds (150 times 20 ms). Once the child is reaped here, the next
        // waitpid returns -1, not 0, so no signal goes to a pid that is no longer ours.
        for (int i = 0; i < 150 && waitpid(pid_, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// A test CA (<dir>/<stem>-ca.crt) and a server certificate it signed for
// localhost and 127.0.0.1 (<dir>/<stem>.crt, <dir>/<stem>.key). false when
// openssl failed.
inline bool makeTestCertificates(const std::string& dir, const std::string& stem) {
    auto ok = [](const std::vector<std::string>& argv) { return runProgram(argv).status == 0; };
    std::string p = dir + "/" + stem;
    // The names go in a file of their own because openssl x509 -req takes extensions from
    // -extfile.
    writeFile(p + "-ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Each step needs the files of the one before, so the first failure ends the chain.
    return ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p + "-ca.key", "-out",
               p + "-ca.crt", "-days", "2", "-subj", "/CN=krels3 test CA " + stem}) &&
           ok({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p + ".key", "-out", p + ".csr",
               "-subj", "/CN=localhost"}) &&
           ok({"/usr/bin/openssl", "x509", "-req", "-in", p + ".csr", "-CA", p + "-ca.crt", "-CAkey", p + "-ca.key",
               "-CAcreateserial", "-out", p + ".crt", "-days", "2", "-extfile", p + "-ext.cnf"});
}

}  // namespace testsupport
