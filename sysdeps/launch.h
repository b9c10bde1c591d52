// Starting other programs with an argument vector, never through a shell
// (stands in for /usr/bin/open and for launching the daemon).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One program start by posix_spawn. The child starts clean whatever state
// this process is in: every signal at its default disposition (a daemon that
// ignores SIGCHLD or SIGPIPE must not hand that on), an empty signal mask,
// and no descriptor of ours beyond standard input, output and error.
struct SpawnRequest {
    std::string path;               // the program
    std::vector<std::string> argv;  // argv[0] included
    bool searchPath = false;        // look the program up in PATH
    bool newSession = false;        // setsid: detached from our terminal and group
    int stdinFd = -1;               // descriptors the child gets as 0, 1 and 2;
    int stdoutFd = -1;              // -1 keeps ours
    int stderrFd = -1;
};

// 0 and the child's id in `pid` (may be null), else the error number.
int spawnProgram(const SpawnRequest& request, pid_t* pid);

// Starts the program at `path` with the argument vector `argv` (argv[0]
// included) and the calling process's environment, in a session of its own,
// without waiting for it; a detached thread collects its exit so no zombie
// stays behind. `searchPath` looks the program up in PATH. 0 and the child's
// id in `pid` (may be null), else the error number.
int spawnDetached(const std::string& path, const std::vector<std::string>& argv, bool searchPath,
                  pid_t* pid);

// The same for a prepared request (its newSession is forced on).
int spawnDetached(SpawnRequest request, pid_t* pid);

// Waits for the child to end: its exit status (0..255), 128 + the signal
// that ended it, or -1 when it cannot be waited for (already collected).
int waitForChild(pid_t pid);

// Opens a path or URL with the desktop's default application: runs
// "xdg-open" with the text as its single argument. 0 when it was started.
int openWithDesktop(const std::string& pathOrUrl);
