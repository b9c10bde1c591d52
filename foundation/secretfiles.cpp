// The installation's files that others must not read, narrowed to their
// owner.
#include "foundation/secretfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/joinpath.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

namespace {

// What a file is and what it holds, as its Warning says.
struct SecretFile {
    const char* what;
    const char* holds;
};

const char SETTINGS_HOLD[] = "it holds the settings, the key material and the portals' credentials among them";

// The suffix is appended to the brand to form the file name. The two texts fill gaps in the
// Warning's sentence, so the second has to read as a clause of its own.
const struct {
    const char* suffix;
    SecretFile file;
} installationFiles[] = {
    {".key", {"key chain", "it holds every stored credential"}},
    {".ini", {"settings file", SETTINGS_HOLD}},
    {".inip", {"pending settings file", SETTINGS_HOLD}},
    {".sel", {"selection file", "it names the folders that are backed up (it holds no secret)"}},
};

const SecretFile earlierKeyChain = {"earlier key chain", "it holds the credentials stored when it was made"};

// 1 when the file was narrowed, else 0 (missing, a link, no regular file,
// or the owner's only already).
int narrowSecretFile(const std::string& path, const SecretFile& f) {
    // O_NOFOLLOW makes the open of a final link fail, and O_NONBLOCK keeps a FIFO under this name
    // from holding the open until a writer comes. The checks and the change below all use this
    // descriptor, so they concern one and the same file even if the path is replaced meanwhile.
    FdHolder file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return 0;
    // Masking with 0600 can only take bits away: 0644 and 0755 both become 0600, and 0440 becomes
    // 0400 rather than gaining write permission.
    mode_t was = st.st_mode & 07777, narrowed = was & 0600;
    if (fchmod(file.fd, narrowed) != 0) {
        // Saved before a later call can overwrite errno.
        int err = errno;
        logMessage(path.c_str(), LOG_WARNING,
                   "The %s [%s] may be read by others (mode %04o) and could not be narrowed to %04o: system error "
                   "%d (%s). Fix it with: chmod go= '%s'",
                   f.what, path.c_str(), (unsigned)was, (unsigned)narrowed, err, strerror(err), path.c_str());
        return 0;
    }
    logMessage(path.c_str(), LOG_WARNING, "The %s [%s] could be read by others (mode %04o); %s, so it is now mode %04o",
               f.what, path.c_str(), (unsigned)was, f.holds, (unsigned)narrowed);
    return 1;
}

// The earlier key chains in the install folder, by name.
std::vector<std::string> earlierKeyChains(const EngineSettings* settings) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, and the caller then narrows the fixed
    // names alone.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(settings->path.c_str()), closedir);
    if (!folder) return names;
    while (struct dirent* entry = readdir(folder.get()))
        if (isDatedKeyChainName(entry->d_name, settings->brand)) names.push_back(entry->d_name);
    return names;
}

}  // namespace

int narrowSecretFiles(const EngineSettings* settings, uid_t runningAs) {
    // An empty brand would reduce the names to bare suffixes such as .key, so the call ends before
    // it opens a file.
    if (runningAs != 0 || !settings || settings->path.empty() || settings->brand.empty()) return 0;
    int narrowed = 0;
    for (const auto& f : installationFiles)
        narrowed += narrowSecretFile(joinPath(settings->path, settings->brand + f.suffix), f.file);
    for (const std::string& name : earlierKeyChains(settings))
        narrowed += narrowSecretFile(joinPath(settings->path, name), earlierKeyChain);
    return narrowed;
}
