// Reachability from the routing table.
#include "sysdeps/netstate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool hasDefaultRoute4() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        // Interface and destination are the first two columns. The destination is in hexadecimal,
        // so eight zeros are 0.0.0.0. A default route on the loopback interface leads nowhere
        // outside and is not counted.
        if (fields >> iface >> destination && destination == "00000000" && iface != "lo") return true;
    }
    return false;
}

bool hasDefaultRoute6() {
    std::ifstream in("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, f3, f4, f5, f6, f7, f8, f9, iface;
        // The interface is the tenth and last column, so the ones between are read only to get
        // past them. A line with fewer columns is skipped.
        if (!(fields >> destination >> prefix >> f3 >> f4 >> f5 >> f6 >> f7 >> f8 >> f9 >> iface)) continue;
        // The prefix length is checked as well, because only a zero address with length 0 is ::/0;
        // with a longer prefix it covers just part of the address space.
        if (destination == std::string(32, '0') && prefix == "00" && iface != "lo") return true;
    }
    return false;
}

// A UDP socket "connects" by looking up the route only; nothing is sent.
bool routeExists(const struct sockaddr* address, socklen_t length) {
    // A failure here, as when the system has no support for the address family, counts as no
    // route.
    int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, address, length) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool networkMayReach(const char* host) {
    if (!host || !*host) return false;
    std::string h = host;
    // "[::1]" becomes "::1", since inet_pton does not accept the brackets that URLs put around
    // IPv6 addresses.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Answered before the route checks so that it holds on a machine with no default route.
    if (strcasecmp(h.c_str(), "localhost") == 0) return true;

    struct sockaddr_in v4;
    memset(&v4, 0, sizeof v4);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1)
        return routeExists((struct sockaddr*)&v4, sizeof v4);
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof v6);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1)
        return routeExists((struct sockaddr*)&v6, sizeof v6);

    // The host is not a numeric address, and its text plays no further part: every such name gets
    // the same answer. True therefore does not mean that the name exists.
    return hasDefaultRoute4() || hasDefaultRoute6();
}
