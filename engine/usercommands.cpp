// The before and after commands: the command text through /bin/sh with
// its output read from a pipe, as popen would, but with the shell started
// by an argument vector so that nothing but the command text reaches it.
// Standard output and error both go to the pipe: a " 2>&1" after the text
// would only catch the error output of the text's last command.
#include "engine/usercommands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"

extern char** environ;

namespace {

constexpr size_t OUTPUT_PIECE = 127;

// Starts the shell with its standard output and error on a pipe. The child
// id, or -1 with errno set; *readEnd gets the pipe's reading end.
pid_t startShell(const std::string& command, int* readEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::string text = command;
    char* const args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A backup started by the scheduler has no one at its input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The engine ignores SIGPIPE; the user's command runs as a shell runs
    // it, with the signal's own action.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    closeFd(fds[1]);
    if (rc != 0) {
        closeFd(fds[0]);
        errno = rc;
        return -1;
    }
    *readEnd = fds[0];
    return pid;
}

// The whole output, kept to the system's text limit; the rest is read and
// dropped so that the command never blocks on a full pipe.
std::string readOutput(int fd) {
    std::string output;
    char piece[OUTPUT_PIECE];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = TEXT_LIMIT - 1 - output.size();
        output.append(piece, (size_t)n < room ? (size_t)n : room);
    }
    return output;
}

int waitForShell(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int runUserCommand(const UserCommandRun& call, bool after) {
    const std::string& command = after ? call.settings->after : call.settings->before;
    if (command.empty()) return -1;

    logMessage(nullptr, LOG_INFO, after ? "Running after command [%s]" : "Running before command [%s]",
               command.c_str());
    status_session_stage(call.run, after ? STAGE_RUNNING_AFTER : STAGE_RUNNING_BEFORE, 0);
    saveDbHandle(&call.databases->statusDb);

    int readEnd = -1;
    pid_t pid = startShell(command, &readEnd);
    if (pid < 0) {
        logMessage(nullptr, LOG_ERROR,
                   after ? "Unable to run 'after' command. error[%d]" : "Unable to run 'before' command. error[%d]",
                   errno);
        return -1;
    }
    std::string output = readOutput(readEnd);
    closeFd(readEnd);
    int status = waitForShell(pid);
    logMessage(nullptr, LOG_DEBUG,
               after ? "After command returned [%s] code: %d" : "Before command returned [%s] code: %d",
               output.c_str(), status);
    return status;
}
