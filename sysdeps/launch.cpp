// Program launches by posix_spawn.
#include "sysdeps/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

// Both spawn calls below pass this on, so a child gets our environment as it is at that moment. A
// start goes through prepare, which fills the attributes and file actions, then spawnProgram; the
// detached forms add a new session and a thread that waits for the child.
extern char** environ;

namespace {

// Owns the spawn attributes and file actions of one start.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A copy would make two destructors release the same attributes and actions.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(const SpawnRequest& request, SpawnSetup* setup) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive an exec, so both have to be reset explicitly.
    // The two flags make the spawn use the sets given below; without them the sets have no effect.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newSession) flags |= POSIX_SPAWN_SETSID;
    int rc = posix_spawnattr_setflags(&setup->attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup->attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup->attr, &none);
    const int sources[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int target = 0; rc == 0 && target < 3; target++)
        if (sources[target] >= 0) rc = posix_spawn_file_actions_adddup2(&setup->actions, sources[target], target);
    // File actions run in the order they were added. This one must stay last: earlier, it would
    // close the source descriptors from 3 upwards before they were duplicated onto 0 to 2.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup->actions, 3);
    return rc;
}

void reapInBackground(pid_t child) {
    try {
        // The child's id is captured by value because the detached thread outlives this call. The
        // child is already running here, so a failure to create the thread must not reach the
        // caller as a failed start.
        std::thread([child] { waitForChild(child); }).detach();
    } catch (...) {
        // No thread to spare: the child stays a zombie until we exit.
    }
}

}  // namespace

int spawnProgram(const SpawnRequest& request, pid_t* pid) {
    if (request.path.empty() || request.argv.empty()) return EINVAL;
    std::vector<char*> args;
    // The pointers refer into request.argv, which must stay unchanged until the spawn call
    // returns.
    for (const std::string& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    int rc = prepare(request, &setup);
    if (rc != 0) return rc;
    pid_t child = 0;
    rc = request.searchPath
             ? posix_spawnp(&child, request.path.c_str(), &setup.actions, &setup.attr, args.data(), environ)
             : posix_spawn(&child, request.path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    // posix_spawn returns the error number itself; errno is not consulted.
    if (rc != 0) return rc;
    if (pid) *pid = child;
    return 0;
}

int spawnDetached(SpawnRequest request, pid_t* pid) {
    request.newSession = true;
    pid_t child = 0;
    int rc = spawnProgram(request, &child);
    if (rc != 0) return rc;
    if (pid) *pid = child;
    // From here the background thread does the waiting. A caller that also waits for this id
    // competes with it and may get -1.
    reapInBackground(child);
    return 0;
}

int spawnDetached(const std::string& path, const std::vector<std::string>& argv, bool searchPath,
                  pid_t* pid) {
    SpawnRequest request;
    request.path = path;
    request.argv = argv;
    request.searchPath = searchPath;
    return spawnDetached(std::move(request), pid);
}

int waitForChild(pid_t pid) {
    int status = 0;
    pid_t rc;
    while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137, the same value as a plain exit with status 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int openWithDesktop(const std::string& pathOrUrl) {
    return spawnDetached("xdg-open", {"xdg-open", pathOrUrl}, true, nullptr);
}
