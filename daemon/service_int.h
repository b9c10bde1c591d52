// Inside the service run: the GUI server thread, the wiring of the server's
// services, and the end of the process.
#pragma once

#include "daemon/service.h"

constexpr int BACKTRACE_FRAMES = 512;

// The server with the argument vector of the service run (port, document
// folder, PEM file); returns when the server has stopped: 0, or 1 when it
// could not start (why is on standard error).
int gui_server_thread();
// The services record of the HTTPS server: the request handler, the service
// log, the trace switch, the PEM path and the service stop.
void set_daemon_services(const DaemonStart& start);

// Tells the workers to stop, writes "End, ..." and "Signal: (exiting)" and
// ends the process with the status at once (no destructor runs, no mutex is
// destroyed under a thread that may hold it).
[[noreturn]] void exit_on_signal(int status);

// The calling thread's return addresses as symbol texts: to the descriptor
// (safe in a signal handler), or to standard error as "STACK-TRACE: [...]"
// and the service log as trace lines.
void write_backtrace_to(int fd);
void log_backtrace();
