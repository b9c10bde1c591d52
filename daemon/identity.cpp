// The daemon's identity, its prefs keys, the GUI port and the port file.
#include "daemon/identity.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/certificate.h"
#include "daemon/servicelog.h"
#include "foundation/joinpath.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings_load.h"
#include "foundation/text.h"
#include "sysdeps/hostinfo.h"

namespace {

// An empty folder becomes "/", and one that already ends in "/" is left alone, so "/opt/x" and
// "/opt/x/" both give "/opt/x/". The paths built by plain concatenation, such as the one in
// service_prefs_path, rely on that last slash.
std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Returns 1 when the key was read and 0 when it was not. On 0 the field keeps its old value, so
// the defaults in ServiceIdentity hold for keys that the prefs lack.
int readPrefsNumber(const char* key, const std::string& path, std::atomic<int>* field) {
    int value = 0;
    if (!prefsGetInt(key, path.c_str(), &value)) return 0;
    field->store(value);
    return 1;
}

}  // namespace

// The object is built on the first call, and the language makes that safe when several threads
// arrive together. The strings inside have no lock, so they must be set before other threads start
// reading them.
ServiceIdentity& service_identity() {
    static ServiceIdentity identity;
    return identity;
}

std::string installation_path(const std::string& leaf) {
    return joinPath(service_identity().installFolder, leaf);
}

// With the name "abc" and the folder "/opt/abc" the service is "abc_scheduler", its log is
// "/opt/abc/abc_scheduler.log" and the certificate file is "/opt/abc/abc.PEM".
void derive_service_names(const std::string& executablePath) {
    ServiceIdentity& id = service_identity();
    std::string name, folder;
    splitModulePath(executablePath, &name, &folder);
    id.engineName = name;
    // Must be set before logPath and pemPath, because installation_path reads installFolder back
    // from the same identity.
    id.installFolder = withSlash(folder);
    id.serviceName = name + "_scheduler";
    id.prefsFolder = id.installFolder;
    id.logPath = installation_path(id.serviceName + ".log");
    id.pemPath = installation_path(name + ".PEM");
    // The settings load reads the same installation.
    setInstallLocation(name, folder);
}

// The order matters. The certificate, the WWW folder and the prefs path all need the derived
// names, and the prefs are read before they are written so that stored switches and the stored
// port are not overwritten with defaults.
void init_service_names(bool seekFreePort) {
    derive_service_names(executablePath());
    write_pem_and_www_folder();
    read_service_prefs(seekFreePort);
    write_service_prefs();
}

std::string service_prefs_path() {
    const ServiceIdentity& id = service_identity();
    return id.prefsFolder + id.engineName + ".prefs";
}

void read_service_prefs(bool seekFreePort) {
    ServiceIdentity& id = service_identity();
    std::string path = service_prefs_path();
    readPrefsNumber("Debug", path, &id.debug);
    id.rmgrEnabled = read_rmgr_state();
    readPrefsNumber("EventLog", path, &id.eventLog);
    // A missing key resets the port to 0, so that a port held from an earlier read does not stop
    // the search below.
    if (!readPrefsNumber("TCPPort", path, &id.guiPort)) id.guiPort = 0;
    if (seekFreePort && id.guiPort.load() == 0) {
        bool allBusy = false;
        int port = first_free_port(GUI_PORT_FIRST, false, &allBusy);
        // When every candidate is busy the port stays 0, rather than taking the first candidate,
        // which first_free_port returns in that case.
        if (!allBusy) id.guiPort = port;
    }
}

int write_service_prefs() {
    const ServiceIdentity& id = service_identity();
    std::string description =
        strFormat("Scheduling service (%s) for %s online backup", id.serviceName.c_str(), id.engineName.c_str());
    // Each entry carries either a text or, with a null text, a number. The entries only point into
    // the identity's strings and `description`, so these must stay alive until prefsSetEntries
    // returns.
    const PrefsEntry entries[] = {
        {"Description", description.c_str(), 0},
        {"Folder", id.installFolder.c_str(), 0},
        {"Name", id.serviceName.c_str(), 0},
        {"Cmd", id.prefsFolder.c_str(), 0},
        {"LogFile", id.logPath.c_str(), 0},
        {"Debug", nullptr, id.debug.load()},
        {"RMGR_enable", nullptr, id.rmgrEnabled.load()},
        {"RMGR_ID", nullptr, id.rmgrId.load()},
        {"EventLog", nullptr, id.eventLog.load()},
        {"TCPPort", nullptr, id.guiPort.load()},
    };
    return prefsSetEntries(entries, sizeof entries / sizeof entries[0], service_prefs_path().c_str());
}

int read_rmgr_state() {
    ServiceIdentity& id = service_identity();
    // Before the names are derived the path would be just ".prefs", so the value in memory is
    // returned and no file is touched.
    if (id.prefsFolder.empty() || id.engineName.empty()) return id.rmgrEnabled.load();
    std::string path = service_prefs_path();
    // A key not written yet keeps the default.
    int enabled = id.rmgrEnabled.load();
    prefsGetInt("RMGR_enable", path.c_str(), &enabled);
    readPrefsNumber("RMGR_ID", path, &id.rmgrId);
    // The exchange stores the new value and hands back the old one in a single step, so the line
    // is logged when the switch changes and not at every check-in.
    if (enabled != id.rmgrEnabled.exchange(enabled))
        log_printf(nullptr, SLOG_INFO, "%s", enabled ? "RMGR enabled" : "RMGR disabled");
    return enabled;
}

int write_rmgr_state() {
    const ServiceIdentity& id = service_identity();
    // Without a derived identity nothing is written, and the result is 0, the same as for a
    // successful write.
    if (id.prefsFolder.empty() || id.engineName.empty()) return 0;
    const PrefsEntry entries[] = {
        {"RMGR_enable", nullptr, id.rmgrEnabled.load()},
        {"RMGR_ID", nullptr, id.rmgrId.load()},
    };
    return prefsSetEntries(entries, 2, service_prefs_path().c_str());
}

namespace {

// A connection attempt bounded in time: 1 when the port is in use, 0 when
// it is free, -4 without a socket. Something that holds the port but does
// not take connections (its queue is full) lets the attempt wait: that port
// is in use too.
int portInUse(const sockaddr_in& address) {
    // Non-blocking, so that connect returns at once and the waiting is done in poll, where it can
    // be bounded.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -4;
    int rc;
    while ((rc = connect(fd, (const sockaddr*)&address, sizeof address)) != 0 && errno == EINTR) {
    }
    bool used = rc == 0;
    // Any other immediate error, such as a refusal, leaves `used` false and the port counts as
    // free.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int ready;
        while ((ready = poll(&entry, 1, PORT_PROBE_LIMIT_MS)) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Poll also reports a refused connection as ready, so readiness alone proves nothing:
        // SO_ERROR tells a connection (0) from a refusal (ECONNREFUSED). No event within the limit
        // counts as in use.
        used = ready == 0 || (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    }
    close(fd);
    return used ? 1 : 0;
}

}  // namespace

int probe_local_port(std::string* message, const char* host, int port) {
    std::string name = host ? host : "";
    // "localhost/page" becomes "localhost". Without a "/" find gives npos and substr keeps the
    // whole name.
    name = name.substr(0, name.find('/'));
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return -3;
    struct sockaddr_in address;
    // The hints ask for AF_INET only, so the first result is a sockaddr_in. It is copied because
    // freeaddrinfo releases the list it lives in.
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons((uint16_t)port);

    int used = portInUse(address);
    if (used < 0) return used;
    if (message) *message = strFormat(used ? "Port %d is being used!" : "Port %d appears to be available.", port);
    return used;
}

int first_free_port(int first, bool logBusy, bool* allBusy) {
    *allBusy = false;
    // From 3443 the candidates run up to 65443; the next, 66443, is above GUI_PORT_LAST and ends
    // the loop.
    for (int port = first; port <= GUI_PORT_LAST; port += GUI_PORT_STEP) {
        // Only 1 moves the search on. A free port ends it, and so does a negative result of the
        // probe.
        if (probe_local_port(nullptr, "localhost", port) != 1) return port;
        if (logBusy) log_printf(nullptr, SLOG_INFO, "TCPport %d in use, will try +1000\n", port);
    }
    *allBusy = true;
    return first;
}

int write_port_file(const std::string& name, int port) {
    // A port file is named by the engine name: one plain name, nothing that
    // could lead elsewhere.
    if (!isPlainName(name)) return EINVAL;
    std::string folder = port_file_folder();
    int rc = createDirectories(folder.c_str());
    // A positive result is an error number and is passed on; a negative one carries none, so
    // EINVAL stands in and the caller still sees a failure.
    if (rc != 0) return rc > 0 ? rc : EINVAL;
    // The folder may exist already with other permissions, or the umask may have narrowed them, so
    // the mode is set on every write.
    chmod(folder.c_str(), 0755);
    std::string path = folder + name;
    return writeFileAtomically(path.c_str(), std::to_string(port), 0644) ? 0 : errno;
}

int remove_port_file(const std::string& name) {
    if (!isPlainName(name)) return EINVAL;
    std::string path = port_file_folder() + name;
    // A file that is already gone is the wanted outcome, so ENOENT gives 0 and the call can be
    // repeated.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

void write_pem_and_www_folder() {
    const ServiceIdentity& id = service_identity();
    // Needs pemPath and installFolder, so derive_service_names must have run.
    make_gui_certificate_if_missing(id.pemPath);
    createDirectories(installation_path("WWW").c_str());
}
