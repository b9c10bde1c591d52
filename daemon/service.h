// The daemon's entry `scheduler_main` and its service run.
//
// Options (only argv[1] is read; "/" may stand for "-"):
//   -i  install the service and start it      -x  remove, install and start it
//   -e  stop the service                      -s  start the service
//   -u  remove the service                    -?  the usage text
//   -w  run the GUI server in the foreground  -r  the service run
// The service run loads the settings (none while the installation fails the
// engine's installation checks), picks the GUI port, starts the scheduler and
// the GUI server, publishes the port in the port file once the server
// listens on it, and ends on SIGTERM or SIGINT with status 1 (the service
// manager starts it again). A settings file that refuses values leaves the
// rest of the settings loaded: the service runs on, schedules, serves, and
// says why (settings_refusal). -i, -x and -s then say on which port the GUI
// listens, and exit with 1 when the service they started ended first.
#pragma once

#include <string>

#include "httpd/webserver.h"
#include "sysdeps/servicemanager.h"

struct GuiSettings;

// What the program wires in: the GUI's request handler (the daemon's
// library does not know the GUI) and, for tests, the service manager.
struct DaemonStart {
    RequestHandler processRequest = nullptr;
    // The restore that the management portal's RSTRDATA runs.
    int (*managementRestore)(const std::string& request, const GuiSettings& settings, size_t limit,
                             std::string* output) = nullptr;
    const ServiceManagerOps* serviceManager = nullptr;  // null: this machine's
};

// The process exit status of the option (see above).
int scheduler_main(int argc, char** argv, const DaemonStart& start);

// The daemon as a service of the service manager.
ServiceDefinition service_definition();
// The installation options -i, -x, -e, -s and -u through the service
// manager: 0, or 1 after a message on standard error naming the step that
// failed. -1 for any other option.
int run_service_option(char option, const ServiceManagerOps* ops);

// The GUI port of a service run: the settings' GUITCP when the settings file
// names it; otherwise the first port that nothing accepts on localhost from
// the identity's port (3443 when it has none) upwards in steps of 1000. The
// choice is stored in the identity and in `settings`. Logged.
int choose_gui_port(GuiSettings* settings, bool portFromSettings);

// The end of the service process for the signal that the server recorded:
// the alert on standard output and in the service log, "End, ..." and the
// exit (status 1 for SIGTERM and SIGINT). Returns only for SIGCONT and for
// signals it does not know.
void handleSignalGracefully(int signalNumber);
