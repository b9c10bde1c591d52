// The GUI's static files.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "daemon/identity.h"
#include "daemon/servicelog.h"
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

const char GUI_FOLDER[] = "WWW/";
const char INDEX_PAGE[] = "index.html";
const char GUI_PAGES_MISSING[] =
    "The GUI's pages are not installed: WWW/index.html is missing beside the programs (they come in the "
    "provider's GUI package, which the engine's -upgrade installs).";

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
            return gui_install_folder() + strFormat(special.file, engineName(request).c_str());
    }
    return std::string();
}

// The file a name asks for, before the checks: backslashes read as "/",
// a name holding ".." none at all.
std::string requestedPath(const GuiRequest& request) {
    std::string path = specialFilePath(request);
    if (path.empty()) {
        const std::string& name = request.name;
        path = gui_install_folder() + GUI_FOLDER + (name.empty() || name == "/" ? INDEX_PAGE : name);
    }
    if (path.find("..") != std::string::npos) return std::string();
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// A regular file is there (the version suffix the pages add left aside).
bool servable(const std::string& path) {
    struct stat st;
    std::string file = path.substr(0, path.find('?'));
    return !file.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void logRejected(const GuiRequest& request, const std::string& file) {
    log_printf(nullptr, SLOG_WARNING, "REJECTED:  Request to serve \"%s\" to %s because \"%s\" does not exist\n",
               request.name.c_str(), request.clientAddress.c_str(), file.c_str());
}

}  // namespace

int serve_static_file(GuiRequest* request) {
    std::string path = requestedPath(*request);
    std::string index = gui_install_folder() + GUI_FOLDER + INDEX_PAGE;
    if (!servable(path)) path = index;
    std::string file = path.substr(0, path.find('?'));
    // Without the index page no page of the GUI is there: the pages come in
    // the provider's GUI package, which a fresh installation does not have
    // yet. Say so, in place of a bare "not found".
    if (file == index && !servable(index)) {
        if (request->conn) send_error_reply(request->conn, 404, "Not Found", "%s", GUI_PAGES_MISSING);
        logRejected(*request, file);
        return 404;
    }
    if (request->conn && send_gui_file(request->conn, file.c_str(), request->name.c_str())) return 200;
    logRejected(*request, file);
    return 404;
}
