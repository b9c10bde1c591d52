// The GUI's static files.
//
// The pages come from <install>/WWW, which a GUI package fills: its files
// are opened beneath the install folder without following any link
// (foundation/beneath.h), so a link placed there (to the key chain beside
// it, say) is an Error and never a way out of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/beneath.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "gui/gui_int.h"
#include "gui/helpers.h"
#include "httpd/webserver.h"

namespace {

struct SpecialFile {
    const char* name;  // the request name it begins with
    const char* file;  // in the install folder; "%s" is the engine name
};

const SpecialFile SPECIAL_FILES[] = {
    {"LICENSE.TXT", "LICENSE.TXT"},   {"LEGAL.TXT", "LEGAL.TXT"},   {"logo.jpg", "%s.jpg"},
    {"icon.ico", "%s.ico"},           {"windowtitlebar.txt", "%s.wtb"}, {"selections.txt", "%s.sel"},
    {"helpurl.txt", "%s.hlp"},
};

const char GUI_FOLDER[] = "WWW";
const char INDEX_PAGE[] = "index.html";
const char GUI_PAGES_MISSING[] =
    "The GUI's pages are not installed: WWW/index.html is missing beside the programs (they come in the "
    "provider's GUI package, which the engine's -upgrade installs).";
// Read-only, never blocking on a FIFO someone left there.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

std::string engineName(const GuiRequest& request) {
    const std::string& brand = request.snapshot->brand;
    return brand.empty() ? service_identity().engineName : brand;
}

// The install folder's file for a special name; empty for other names.
std::string specialFilePath(const GuiRequest& request) {
    const std::string& name = request.name;
    for (const SpecialFile& special : SPECIAL_FILES) {
        size_t n = strlen(special.name);
        if (name.size() >= n && strncasecmp(name.c_str(), special.name, n) == 0)
            return installation_path(strFormat(special.file, engineName(request).c_str()));
    }
    return std::string();
}

// The name without the version suffix the pages add ("?v=...") and with
// backslashes read as "/".
std::string withoutQuery(const std::string& name) {
    std::string path = name.substr(0, name.find('?'));
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The page a name asks for, relative to WWW: the index page for none.
std::string requestedPage(const GuiRequest& request) {
    std::string page = withoutQuery(request.name);
    size_t first = page.find_first_not_of('/');
    return first == std::string::npos ? INDEX_PAGE : page.substr(first);
}

// Why a page could not be opened: a link or a way out of the folder.
bool refusedAsLink(int err) {
    return err == ELOOP || err == EXDEV;
}

// Opens a page of the GUI folder for reading (see open_gui_page).
int openPage(const std::string& page) {
    BeneathFolder install;
    int rc = openBeneathRoot(service_identity().installFolder, &install);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return open_gui_page(install, page);
}

// A regular file open for reading, else closed and -1 (errno kept for a link).
int regularOrNothing(int fd) {
    struct stat st;
    if (fd < 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) return fd;
    close(fd);
    errno = ENOENT;
    return -1;
}

void logMissing(const GuiRequest& request, const std::string& file) {
    log_printf(nullptr, SLOG_WARNING, "REJECTED:  Request to serve \"%s\" to %s because \"%s\" does not exist\n",
               loggedName(request.name).c_str(), request.clientAddress.c_str(), loggedName(file).c_str());
}

int refuseLink(GuiRequest* request, const std::string& file) {
    log_printf(nullptr, SLOG_ERROR, "ERROR: Request to serve \"%s\" to %s refused: \"%s\" is reached through a link\n",
               loggedName(request->name).c_str(), request->clientAddress.c_str(), loggedName(file).c_str());
    if (request->conn) send_error_reply(request->conn, 404, "Not Found", "%s", "File not found");
    return 404;
}

int sendOpened(GuiRequest* request, int fd, const std::string& file) {
    if (request->conn && send_opened_gui_file(request->conn, fd, file.c_str(), request->name.c_str())) return 200;
    if (!request->conn) close(fd);
    logMissing(*request, file);
    return 404;
}

}  // namespace

int open_gui_page(const BeneathFolder& install, const std::string& page) {
    std::string relative = GUI_FOLDER;
    for (size_t at = 0; at <= page.size();) {
        size_t end = std::min(page.find('/', at), page.size());
        std::string part = page.substr(at, end - at);
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".") relative += "/" + part;
        at = end + 1;
    }
    return openFileBeneath(install, relative);
}

int serve_static_file(GuiRequest* request) {
    std::string special = specialFilePath(*request);
    if (!special.empty() && special.find("..") == std::string::npos) {
        int fd = regularOrNothing(open(special.c_str(), READ_FLAGS));
        if (fd >= 0) return sendOpened(request, fd, special);
        if (refusedAsLink(errno)) return refuseLink(request, special);
    }
    std::string folder = installation_path(GUI_FOLDER) + "/";
    std::string page = special.empty() ? requestedPage(*request) : std::string(INDEX_PAGE);
    if (page.find("..") != std::string::npos) page = INDEX_PAGE;
    int fd = regularOrNothing(openPage(page));
    if (fd < 0 && refusedAsLink(errno)) return refuseLink(request, folder + page);
    // A name that is not one of the pages gets the index page.
    if (fd < 0 && page != INDEX_PAGE) {
        page = INDEX_PAGE;
        fd = regularOrNothing(openPage(page));
        if (fd < 0 && refusedAsLink(errno)) return refuseLink(request, folder + page);
    }
    if (fd >= 0) return sendOpened(request, fd, folder + page);
    // Without the index page no page of the GUI is there: the pages come in
    // the provider's GUI package, which a fresh installation does not have
    // yet. Say so, in place of a bare "not found".
    if (request->conn) send_error_reply(request->conn, 404, "Not Found", "%s", GUI_PAGES_MISSING);
    logMissing(*request, folder + INDEX_PAGE);
    return 404;
}
