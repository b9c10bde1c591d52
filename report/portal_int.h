// The post queues behind krel_web_portal_status. Not for use outside
// report/portal*.cpp.
#pragma once

#include <cstdint>
#include <string>


// Portal indexes run 0..7; one queue each.
constexpr int PORTAL_QUEUES = 8;

// Where and how one request goes.
struct PortalPostTarget {
    int portal = 0;  // 0..7
    int port = 0;
    bool https = false;
    int verifyPeer = 0;  // the portal's own switches, as stored
    int verifyHost = 0;
    std::string user, password;  // Basic credentials ("" none)
    std::string caBundle;        // "" the system's bundle
    bool debugLines = false;     // the run's debug setting: retry lines
};

// Hands one request to the portal's queue; the portal's thread sends it
// after every request handed over before it. patch: PATCH, else POST.
// Never waits for the network.
void http_post_async(const PortalPostTarget& target, const std::string& url, const std::string& body, bool patch);

// One request with its retries, on the calling thread: the libcurl code (0
// success; 22 for an HTTP status that is not 2xx), or -1 when it was
// skipped (the portal was switched off after a certificate failure).
int http_post_or_patch(const PortalPostTarget& target, const std::string& url, const std::string& body, bool patch);

// "[N bytes, not shown]": post bodies carry personal and account fields and
// never reach a log line.
std::string redactedBody(const std::string& body);

// The peer and host verification of a portal's requests, POST and PATCH
// alike: the peer is checked unless both switches are 0; the host name
// unless verify-host is 0.
long portalVerifyPeerValue(int verifyPeer, int verifyHost);
long portalVerifyHostValue(int verifyHost);

// The newer of two queued PATCH bodies of one session with the older one's
// fields that it does not carry itself; the tail fields tran_id and
// client_date stay last.
std::string mergeFormBodies(const std::string& older, const std::string& newer);

// Forgets the request state (first request, last record posted, counters,
// stage override).
void resetPortalPostRequests();
