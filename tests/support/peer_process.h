// A test peer run as a program of its own: it prints one line when it is
// ready, then answers one line for each command line written to its
// standard input, and ends when that input closes (so it never outlives
// the test that started it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace testsupport {

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts the program with its standard error into errPath; returns its
    // first line (empty when it could not start or said nothing).
    std::string start(const std::vector<std::string>& args, const std::string& errPath) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return std::string();
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return std::string();
        }
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = spawnProgram(&pid_, argv[0], &actions, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (err >= 0) close(err);
        stdinFd_ = in[1];
        stdoutFd_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return std::string();
        }
        return readLine();
    }

    // One command and its one-line answer. Threads that ask at once take
    // turns: each reads the answer to its own command, whole.
    std::string ask(const std::string& command) {
        std::lock_guard<std::mutex> turn(askMutex_);
        std::string text = command + "\n";
        if (stdinFd_ < 0 || write(stdinFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string();
        return readLine();
    }

    // Closes its input and waits a moment for it to end, then kills it.
    void stop() {
        if (stdinFd_ >= 0) close(stdinFd_);
        if (stdoutFd_ >= 0) close(stdoutFd_);
        stdinFd_ = stdoutFd_ = -1;
        if (pid_ <= 0) return;
        int status;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string readLine() {
        std::string line;
        char c;
        while (stdoutFd_ >= 0 && read(stdoutFd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::mutex askMutex_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
};

}  // namespace testsupport
