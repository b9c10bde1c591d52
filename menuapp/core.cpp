// The launcher's core: port files, GUI addresses, the browser.
#include "menuapp/menuapp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/platform.h"
#include "foundation/text.h"
#include "sysdeps/launch.h"

namespace {

// A port file holds a few digits; anything longer is no port file.
constexpr size_t PORT_FILE_LIMIT = 64;
constexpr int PORT_MAX = 65535;

// Closes the descriptor on each way out of readPortFile. A returned errno is copied before this
// destructor runs, so close cannot change it; a failed open holds -1 and is skipped.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) first++;
    while (last > first && isBlank(text[last - 1])) last--;
    return text.substr(first, last - first);
}

// Reads a port file without hanging on something that is not a file (a
// pipe opened without O_NONBLOCK waits for a writer). 0, or the error number
// (EFBIG for a file too long to be a port file).
int readPortFile(const std::string& path, std::string* text) {
    FileCloser file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    int fd = file.fd;
    if (fd < 0) return errno;
    struct stat st;
    // Asks the open descriptor, not the path, so the check is about the very file that is read
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // One byte beyond the limit tells a full file from one that is too long: 64 bytes pass, a 65th
    // gives EFBIG.
    char buffer[PORT_FILE_LIMIT + 1];
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        // A signal may interrupt the read before any data came; the loop then tries again at the
        // same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += (size_t)n;
    }
    if (got > PORT_FILE_LIMIT) return EFBIG;
    text->assign(buffer, got);
    return 0;
}

// Words the error as the end of a sentence that starts with the file's path. readPortFile picks
// EFBIG and EINVAL itself, for which the system's own texts would say little.
std::string readFailure(int err) {
    if (err == EFBIG) return "is too long to hold a port";
    if (err == EINVAL) return "is not a regular file";
    return std::string("cannot be read: ") + strerror(err);
}

// Folders are no installations, nor names that no daemon writes.
bool isInstallationEntry(const std::string& folder, const struct dirent* entry) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !isPlainName(name)) return false;
    struct stat st;
    // Only a confirmed folder is dropped. When stat fails, as for a dangling link, the entry stays
    // listed and its note later tells why it cannot be read.
    if (stat((folder + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return true;
}

}  // namespace

int menu_port_from_text(const std::string& text) {
    std::string digits = trimmed(text);
    if (digits.empty()) return 0;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow: "70000" ends here at
        // its fifth digit. Leading zeros do no harm: "08080" gives 8080.
        if (value > PORT_MAX) return 0;
    }
    return value >= 1 ? (int)value : 0;
}

MenuInstallation menu_read_installation(const std::string& folder, const std::string& name) {
    MenuInstallation found;
    found.name = name;
    // Set before the file is read, so both early returns below carry a usable port beside their
    // note.
    found.port = DEFAULT_GUI_PORT;
    std::string path = folder + name;
    std::string text;
    int err = readPortFile(path, &text);
    if (err != 0) {
        found.note = strFormat("The port file %s %s", path.c_str(), readFailure(err).c_str());
        return found;
    }
    int port = menu_port_from_text(text);
    if (port == 0) {
        found.note = strFormat("The port file %s holds no port from 1 to %d", path.c_str(), PORT_MAX);
        return found;
    }
    found.port = port;
    return found;
}

MenuListing menu_list_installations(const std::string& folder) {
    MenuListing listing;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        listing.error = strFormat("The port folder %s cannot be read: %s", folder.c_str(), strerror(errno));
        return listing;
    }
    std::vector<std::string> names;
    // readdir returns null at the end and on failure alike, and only errno tells them apart. It is
    // cleared before each call, since the stat in isInstallationEntry may have left a value in it.
    errno = 0;
    while (const struct dirent* entry = readdir(dir.get())) {
        if (isInstallationEntry(folder, entry)) names.push_back(entry->d_name);
        errno = 0;
    }
    // Names read before the failure are kept, so a listing can carry installations and an error
    // together.
    if (errno != 0)
        listing.error = strFormat("The port folder %s cannot be read: %s", folder.c_str(), strerror(errno));
    // readdir gives no set order; sorting keeps the numbers of the command-line list steady
    // between runs while the folder is unchanged.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) listing.installations.push_back(menu_read_installation(folder, name));
    return listing;
}

std::string menu_gui_address(int port) { return strFormat("https://%s:%d/", MENU_GUI_HOST, port); }

int menu_open_address(const std::string& address) {
    int rc = openWithDesktop(address);
    if (rc != 0) {
        fprintf(stderr, "Cannot start xdg-open for %s: %s\n", address.c_str(), strerror(rc));
        return rc;
    }
    printf("Opening %s\n", address.c_str());
    fflush(stdout);
    return 0;
}

int openGUI(const std::string& folder, const std::string& name) {
    MenuInstallation installation = menu_read_installation(folder, name);
    if (!installation.note.empty()) printf("%s: opening the default port %d.\n", installation.note.c_str(), DEFAULT_GUI_PORT);
    return menu_open_address(menu_gui_address(installation.port));
}

int menu_open_default(const std::string& reason) {
    printf("%s: opening the default port %d.\n", reason.c_str(), DEFAULT_GUI_PORT);
    return menu_open_address(menu_gui_address(DEFAULT_GUI_PORT));
}
