// The firewall test (-firewall): a plain TCP connection to every host and
// port the installation uses, without logging in, and a report on the
// standard output that ends in a verdict line of its own.
#pragma once

#include <cstdint>

#include "storage/slots.h"

// Probe results.
enum ProbeResult {
    PROBE_OK = 0,            // connected and sent; also when there is nothing to try
    PROBE_NO_ADDRESS = 2,    // the host name did not resolve
    PROBE_NO_SOCKET = 3,
    PROBE_NOT_REACHED = 4,   // refused, unreachable or timed out
    PROBE_SEND_FAILED = 5,
};

// Seconds a probe's connection may take.
constexpr int PROBE_CONNECT_SECONDS = 15;

// Connects to the host's first IPv4 address at the port and sends the 13
// bytes "firewall_test". A port of 0 or an empty host is not tried (0). A
// failure prints its line; with verbose a success prints one too.
int probeTcpPort(const char* host, uint16_t port, int verbose);

// Probes the registration and data host of every remote slot whose method
// is set and that is enabled or listed, then every web portal with a
// protocol, prints a failure summary or the success line, and then
// PHRASE_FIREWALL_PASSED or PHRASE_FIREWALL_FAILED. Logs nothing. 0.
int runFirewallTest(VaultAccess ctx);
