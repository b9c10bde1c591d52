// Program launches by posix_spawn.
#include "sysdeps/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

int spawnDetached(const std::string& path, const std::vector<std::string>& argv, bool searchPath,
                  pid_t* pid) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int rc = searchPath ? posix_spawnp(&child, path.c_str(), nullptr, &attr, args.data(), environ)
                        : posix_spawn(&child, path.c_str(), nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc;
    if (pid) *pid = child;
    try {
        std::thread([child] {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child stays a zombie until we exit.
    }
    return 0;
}

int openWithDesktop(const std::string& pathOrUrl) {
    return spawnDetached("xdg-open", {"xdg-open", pathOrUrl}, true, nullptr);
}
