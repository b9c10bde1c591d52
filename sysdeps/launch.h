// Starting other programs with an argument vector, never through a shell
// (stands in for /usr/bin/open and for launching the daemon).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts the program at `path` with the argument vector `argv` (argv[0]
// included) and the calling process's environment, in a session of its own,
// without waiting for it; a detached thread collects its exit so no zombie
// stays behind. `searchPath` looks the program up in PATH. 0 and the child's
// id in `pid` (may be null), else the error number.
int spawnDetached(const std::string& path, const std::vector<std::string>& argv, bool searchPath,
                  pid_t* pid);

// Opens a path or URL with the desktop's default application: runs
// "xdg-open" with the text as its single argument. 0 when it was started.
int openWithDesktop(const std::string& pathOrUrl);
