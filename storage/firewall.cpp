// The firewall test: TCP probes of the installation's hosts.
#include "storage/firewall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/aes.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/phrases.h"
#include "foundation/storage_methods.h"
#include "storage/slots.h"

namespace {

const char PAYLOAD[] = "firewall_test";
// The terminating NUL is left out, so 13 bytes go on the wire.
constexpr size_t PAYLOAD_SIZE = sizeof PAYLOAD - 1;

// A descriptor closed with its scope.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// Takes the first IPv4 address the resolver gives and ignores further ones, so a host with several
// addresses is tested on one. On failure *address is left untouched.
bool resolveIPv4(const char* host, struct in_addr* address) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    *address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A connect that gives up after PROBE_CONNECT_SECONDS.
bool connectWithTimeout(int fd, const struct sockaddr_in& to) {
    // The original flags are kept so that blocking mode can be put back once the connection
    // stands.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and finishes in the background;
        // another error is final. An immediate success skips the wait altogether.
        if (errno != EINPROGRESS) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, PROBE_CONNECT_SECONDS * 1000);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        // A socket becomes writable when its connect fails as well as when it succeeds, so poll
        // alone proves nothing: SO_ERROR holds the real outcome. A ready of 0 means the time ran
        // out.
        if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    // sendPayload counts on a blocking socket: on a non-blocking one a full buffer would give
    // EAGAIN, which it takes as a failure.
    return fcntl(fd, F_SETFL, flags) == 0;
}

bool sendPayload(int fd) {
    size_t sent = 0;
    while (sent < PAYLOAD_SIZE) {
        // send may take only part of the bytes, hence the offset and the loop. MSG_NOSIGNAL turns
        // a connection closed by the peer into an error return, where SIGPIPE would by default end
        // the process.
        ssize_t n = send(fd, PAYLOAD + sent, PAYLOAD_SIZE - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

// Resolves, connects and sends in that order, and the first step that fails decides the result.
// The Socket closes the descriptor on whichever return is taken.
int probeAddress(const char* host, uint16_t port, std::string* addressText) {
    struct in_addr address {};
    if (!resolveIPv4(host, &address)) return PROBE_NO_ADDRESS;
    Socket s;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return PROBE_NO_SOCKET;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    *addressText = text;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(port);
    if (!connectWithTimeout(s.fd, to)) return PROBE_NOT_REACHED;
    return sendPayload(s.fd) ? PROBE_OK : PROBE_SEND_FAILED;
}

struct Tally {
    int tests = 0;
    int failures = 0;
};

void probe(const std::string& host, uint16_t port, int verbose, Tally* tally) {
    tally->tests++;
    if (probeTcpPort(host.c_str(), port, verbose) != PROBE_OK) tally->failures++;
}

// A host text may carry its port ("store.example:9000"); that port wins.
void splitHostPort(std::string* host, uint16_t* port) {
    size_t colon = host->rfind(':');
    // Text with more than one colon, such as an IPv6 address, is left whole, and so is a colon
    // with nothing after it.
    if (colon == std::string::npos || colon + 1 >= host->size() || host->find(':') != colon) return;
    std::string digits = host->substr(colon + 1);
    // At most five digits keeps the value within strtoul's range; the check after it refuses what
    // is still no port. "store.example:70000" passes here with five digits, fails there, and host
    // and port both stay as they were.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return;
    unsigned long value = strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return;
    *port = (uint16_t)value;
    host->resize(colon);
}

// Tests a slot's two endpoints, registration and data, as separate probes, so one slot adds two to
// the tally.
void probeSlot(const EngineSettings* settings, const EngineIdentity* identity, int slot, int verbose, Tally* tally) {
    std::string registration = DecryptProtectedField(settings, &identity->rregfqdn[(size_t)slot]);
    uint16_t registrationPort = settings->rregport[(size_t)slot];
    splitHostPort(&registration, &registrationPort);
    probe(registration, registrationPort, verbose, tally);

    std::string data = DecryptProtectedField(settings, &identity->rhostfqdn[(size_t)slot]);
    uint16_t dataPort = settings->rdataport[(size_t)slot];
    const StorageMethodOps* method = slotMethod(settings, slot);
    // The method's default host stands in only when the slot names none, and it brings its own
    // port, replacing the configured one. This comes before splitHostPort, so a port written in
    // the default host's text would still win.
    if (method && method->defaultDataHost && data.empty()) {
        data = method->defaultDataHost;
        dataPort = method->defaultDataPort;
    }
    splitHostPort(&data, &dataPort);
    probe(data, dataPort, verbose, tally);
}

void printSummary(const EngineSettings* settings, const Tally& t) {
    if (t.failures == 0) {
        printf("Congratulations, firewall test completed successfully (%d connection tests were performed).\n", t.tests);
        printf(PHRASE_FIREWALL_PASSED);
        return;
    }
    int succeeded = t.tests - t.failures;
    const char* folder = settings->path.c_str();
    if (t.failures == 1 && t.tests == 1)
        printf("\n%d connection test failed (%d connection succeeded)\n\nYou must resolve this problem before continuing.  "
               "As a first step please verify that no antimalware or firewall is blocking any of the .EXE files in '%s' "
               "from making outbound Internet connections!\n",
               t.failures, succeeded, folder);
    else if (t.failures == 1)
        printf("\n%d connection test failed (%d connections succeeded).\n\nYou must resolve this problem before "
               "continuing.  As a first step please verify that no antimalware or firewall is blocking any of the .EXE "
               "files in '%s' from making outbound Internet connections!\n",
               t.failures, succeeded, folder);
    else
        printf("\n%d connection tests failed (%d connections succeeded).\n\nYou must resolve these problems before "
               "continuing.  As a first step please verify that no antimalware or firewall is blocking any of the .EXE "
               "files in '%s' from making outbound Internet connections!\n",
               t.failures, succeeded, folder);
    printf(PHRASE_FIREWALL_FAILED);
}

}  // namespace

// An unset host or port gives PROBE_OK without a connection or a message, so endpoints that are
// not configured do not fail the test.
int probeTcpPort(const char* host, uint16_t port, int verbose) {
    if (port == 0 || !host || !*host) return PROBE_OK;
    std::string address = "?.?.?.?";
    int rc = probeAddress(host, port, &address);
    if (rc == PROBE_OK) {
        if (verbose) printf("Successfully connected to [%s] (%s) on TCP port %d\n", host, address.c_str(), port);
    } else if (address[0] == '?') {
        printf("FAILED to DNS resolve [%s] to an IP address so couldn't test connection through firewall! Is your "
               "network up?\n",
               host);
    } else {
        printf("FAILED to reach [%s] at IP [%s] on TCP port %d outbound!\n", host, address.c_str(), port);
    }
    // Standard output is block-buffered when it goes to a pipe or file; flushing after each probe
    // shows its result before the next one, which may wait for its whole timeout.
    fflush(stdout);
    return rc;
}

// Returns 0 whatever the probes found: failures are told only in the printed text.
int runFirewallTest(VaultAccess ctx) {
    const EngineSettings* settings = ctx.settings;
    int verbose = settings->debug != 0;
    Tally tally;
    // Slot 0 is the local vault, so the loop starts at 1. Slots with a folder storage method are
    // passed over, as are those with neither of the two lowest flag bits set.
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if (!isFolderStorageMethod(settings->rmethod[(size_t)slot]) && (settings->rflags[(size_t)slot] & 3u) != 0)
            probeSlot(settings, ctx.identity, slot, verbose, &tally);
    for (int p = 0; p < PORTAL_COUNT; p++) {
        // A protocol of 0 leaves the portal out before its host is deciphered, so it does not
        // count as a test.
        if (settings->portalProtocol[(size_t)p] == 0) continue;
        std::string host = DecryptProtectedField(settings, &ctx.identity->portalHost[(size_t)p]);
        uint16_t port = settings->portalPort[(size_t)p];
        splitHostPort(&host, &port);
        probe(host, port, verbose, &tally);
    }
    printSummary(settings, tally);
    fflush(stdout);
    return 0;
}
