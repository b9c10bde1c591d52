// The daemon's liveness answer, asked over HTTPS with the daemon's own
// certificate (its PEM file) as the only one trusted, so that no other
// program on the port, on the computer or the network, passes for the
// daemon. The engine asks it before it opens the GUI ("-GUI"), the daemon
// before it names the port its started service's GUI listens on ("-s").
#pragma once

// The daemon's status request on this computer; the port is given apart.
constexpr const char DAEMON_STATUS_URL[] = "https://127.0.0.1/krel_webserver_status";

// One GET of the URL on the port, connect time-out `connectSeconds`, no
// retry, and no limit on the whole request unless `totalSeconds` gives one.
// The server's certificate is checked against `pinnedCertificate` (the
// daemon's own PEM file) when given, else against the system's bundle. 0
// when the reply begins with the daemon's status text (any case), 1
// otherwise.
int probeWebService(const char* url, int port, int connectSeconds, const char* pinnedCertificate,
                    int totalSeconds = 0);
