// Launch lists over systemd's unit folders.
#include "sysdeps/launchlists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

const char* const SYSTEM_FOLDERS[] = {"/etc/systemd/system/", "/lib/systemd/system/"};
const char USER_FOLDER[] = "/.config/systemd/user/";
const char EXEC_START[] = "ExecStart=";

bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> launchListFolders(const std::string& homeRoot) {
    std::vector<std::string> folders;
    for (const char* folder : SYSTEM_FOLDERS)
        if (isFolder(folder)) folders.push_back(folder);
    // unique_ptr does not call closedir on a null pointer, so a failed opendir needs no cleanup
    // and the system folders are still returned.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(homeRoot.c_str()), closedir);
    if (!dir) return folders;
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Plain joining: homeRoot must end with '/', or the entry's name would be glued to the
        // last folder's name.
        std::string folder = homeRoot + name + USER_FOLDER;
        if (isFolder(folder)) folders.push_back(folder);
    }
    return folders;
}

std::string launchListProgram(const std::string& text) {
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        size_t at = text.find_first_not_of(" \t", line);
        // The "=" is part of the comparison, so "ExecStartPre=" does not match. A comment line
        // fails as well, since its first character after blanks is not the "E". On a blank line
        // the search stops at the newline and `at` equals `end`.
        if (at < end && text.compare(at, sizeof EXEC_START - 1, EXEC_START) == 0) {
            // sizeof counts the closing null, hence the - 1. "ExecStart=-/bin/foo --bar" skips the
            // "-" and yields "/bin/foo". A newline is not in the skipped set, so the search cannot
            // run on into the next line.
            at = text.find_first_not_of(" \t-@:+!", at + sizeof EXEC_START - 1);
            if (at >= end) return std::string();
            size_t stop = text.find_first_of(" \t\r\n", at);
            return text.substr(at, (stop == std::string::npos ? text.size() : stop) - at);
        }
        line = end + 1;
    }
    return std::string();
}

bool readLaunchList(const std::string& path, size_t limit, std::string* text) {
    text->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is checked on
    // the open descriptor, so it is the type of the very file that gets read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[16384];
    while (ok && text->size() < limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text->append(buf, (size_t)n);
    }
    close(fd);
    // The loop adds whole buffers and can pass the limit: with 20000, two full reads give 32768
    // bytes, cut here to 20000.
    if (text->size() > limit) text->resize(limit);
    return ok;
}
