// The installation's files that hold secrets, narrowed to their owner.
#include "foundation/secretfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/engine_settings.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

namespace {

struct SecretFile {
    const char* suffix;
    const char* what;
};

const SecretFile secretFiles[] = {
    {".key", "key chain"},
    {".ini", "settings file"},
    {".inip", "pending settings file"},
    {".sel", "selection file"},
};

// 1 when the file was narrowed, else 0 (missing, a link, no regular file,
// or the owner's only already).
int narrowSecretFile(const std::string& path, const char* what) {
    FdHolder file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return 0;
    mode_t was = st.st_mode & 07777, narrowed = was & 0600;
    if (fchmod(file.fd, narrowed) != 0) {
        int err = errno;
        logMessage(path.c_str(), LOG_WARNING,
                   "The %s [%s] may be read by others (mode %04o) and could not be narrowed to %04o: system error "
                   "%d (%s). Fix it with: chmod go= '%s'",
                   what, path.c_str(), (unsigned)was, (unsigned)narrowed, err, strerror(err), path.c_str());
        return 0;
    }
    logMessage(path.c_str(), LOG_WARNING,
               "The %s [%s] could be read by others (mode %04o); it holds secrets, so it is now mode %04o",
               what, path.c_str(), (unsigned)was, (unsigned)narrowed);
    return 1;
}

}  // namespace

int narrowSecretFiles(const EngineSettings* settings, uid_t runningAs) {
    if (runningAs != 0 || !settings || settings->path.empty() || settings->brand.empty()) return 0;
    int narrowed = 0;
    for (const SecretFile& f : secretFiles)
        narrowed += narrowSecretFile(joinPath(settings->path, settings->brand + f.suffix), f.what);
    return narrowed;
}
