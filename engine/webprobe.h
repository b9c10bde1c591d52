// The daemon's liveness probe and "-GUI", which opens the daemon's web GUI
// in the browser once the daemon answers.
#pragma once

struct EngineContext;
struct CommandRun;

// One GET of the URL on the port, connect time-out `connectSeconds`, no
// retry. The server's certificate is checked against `pinnedCertificate`
// (the daemon's own PEM file) when given, else against the system's bundle.
// 0 when the reply begins with the daemon's status text (any case), 1
// otherwise.
int probeWebService(const char* url, int port, int connectSeconds, const char* pinnedCertificate);

// Probes every min(seconds, 2) seconds, sleeping one step after each probe:
// 1 when the daemon answered alive within `seconds`, 0 otherwise (also for
// 0 seconds).
int waitForWebService(const char* url, int port, int seconds, const char* pinnedCertificate);

// "-GUI": finds the daemon <name>_scheduler, its GUI port and its answer on
// 127.0.0.1, and opens its index page (xdg-open); otherwise prints that the
// GUI service does not run and opens the provider's page about it.
int toolOpenGUI(EngineContext* ctx, CommandRun* run);
