// Finder aliases on Linux: there are none (see alias.h).
#include "sysdeps/alias.h"

#include <cerrno>

bool isFinderAlias(const char*) { return false; }

int resolveFinderAlias(const char* path, std::string* target) {
    target->clear();
    if (!path) return 0;
    *target = path;
    return 1;
}

int writeFinderAlias(const char*, const char*) {
    errno = ENOTSUP;
    return 0;
}
