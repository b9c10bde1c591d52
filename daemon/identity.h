// The daemon's identity: its names and paths, all taken from the location
// of its executable (never from the prefs), the GUI port and a few switches;
// the daemon's keys in the prefs file <name>.prefs that the engine shares;
// the GUI port probe and the port file that the launcher reads.
#pragma once

#include <atomic>
#include <string>

#include "foundation/platform.h"

struct ServiceIdentity {
    // Set once at start-up, read without a lock afterwards.
    std::string engineName;     // <name>: the executable's base name cut at its first "_"
    std::string installFolder;  // <dir>, ending in "/"
    std::string serviceName;    // "<name>_scheduler"
    std::string prefsFolder;    // folder of the prefs file and of the daemon
    std::string logPath;        // <dir><service name>.log
    std::string pemPath;        // <dir><name>.PEM: the GUI's key and certificate

    std::atomic<int> guiPort{0};
    std::atomic<int> debug{0};        // Debug lines reach the service log
    std::atomic<int> rmgrEnabled{1};  // remote management
    std::atomic<int> rmgrId{0};
    std::atomic<int> eventLog{1};     // kept in the prefs; nothing else reads it
    std::atomic<int> trace{0};        // unforced trace lines
};

ServiceIdentity& service_identity();

// <install folder>/<leaf>: a file or folder of the installation. The one
// way the daemon and the GUI name a path in the install folder.
std::string installation_path(const std::string& leaf);

// Every start of the daemon: the identity from the executable's path, the
// GUI's key and certificate and the GUI folder, then the daemon's prefs read
// and written back. `seekFreePort`: a free port is sought when the prefs
// name none (the service run seeks its own once the settings are loaded).
void init_service_names(bool seekFreePort);
// The names and paths of the identity for the daemon at `executablePath`
// (also the installation that the settings load reads).
void derive_service_names(const std::string& executablePath);

// <prefs folder><name>.prefs
std::string service_prefs_path();
// Reads Debug, RMGR_enable, RMGR_ID, EventLog and TCPPort (the paths are
// never read back: they come from the executable); with `seekFreePort` a
// port of 0 is then sought from 3443 upwards in steps of 1000.
void read_service_prefs(bool seekFreePort);
// Writes the ten keys in one locked update. 0, or -1.
int write_service_prefs();
// Re-reads RMGR_enable and RMGR_ID before a management check-in, logging a
// change of the switch; the switch's value.
int read_rmgr_state();
int write_rmgr_state();

// A TCP connection to `host` (cut at its first "/") on `port`: 1 when it was
// accepted, or not answered within PORT_PROBE_LIMIT_MS (the port is in
// use), 0 when refused (free), -3 when the host does not resolve, -4 when no
// socket can be made. *message says which.
int probe_local_port(std::string* message, const char* host, int port);
constexpr int PORT_PROBE_LIMIT_MS = 1000;
// The GUI's port candidates: 3443, 4443, ... up to 65534.
constexpr int GUI_PORT_FIRST = DEFAULT_GUI_PORT;
constexpr int GUI_PORT_STEP = 1000;
constexpr int GUI_PORT_LAST = 65534;
// The first candidate from `first` on that nothing on localhost accepts;
// `first` itself when every one is in use (*allBusy then true). `logBusy`
// logs "TCPport <n> in use, will try +1000" for each one in use.
int first_free_port(int first, bool logBusy, bool* allBusy);

// Writes <port folder><name> holding the port in decimal, nothing else,
// mode 0644, replacing the old file whole; the folder is made (0755) when
// missing. 0, or the error number.
int write_port_file(const std::string& name, int port);

// Deletes <port folder><name> (a missing file is fine). 0, or the error number.
int remove_port_file(const std::string& name);

// <dir>/WWW, and the key and certificate of the GUI (made when missing).
void write_pem_and_www_folder();
