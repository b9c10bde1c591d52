// Whether the network can reach a host at all, answered at once from the
// routing table, so that a fetch is skipped without a delay when it cannot
// succeed (no DNS query, no packet sent).
#pragma once

// True when `host` (a name or a numeric address) may be reachable: a
// numeric or loopback host has a route, or any other host has a default
// route (/proc/net/route, /proc/net/ipv6_route) to be resolved and reached
// through.
bool networkMayReach(const char* host);
