// The owner of a TCP socket, from the kernel's socket diagnostics or from
// its socket tables.
#include "sysdeps/sockowner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int DIAG_REPLY_WAIT_SECONDS = 1;

// An IPv4 address as an IPv6 socket holds it: ::ffff:a.b.c.d, in the
// kernel's four 32-bit words (network order).
void mappedAddress(uint32_t ipv4, uint32_t words[4]) {
    words[0] = words[1] = 0;
    words[2] = htonl(0xffff);
    words[3] = ipv4;
}

// ---- Socket diagnostics ---------------------------------------------------------------

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The request for the one socket bound to `local` and connected to `remote`.
DiagRequest exactSocketRequest(int family, const sockaddr_in& local, const sockaddr_in& remote) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = (uint8_t)family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    if (family == AF_INET) {
        request.body.id.idiag_src[0] = local.sin_addr.s_addr;
        request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    } else {
        mappedAddress(local.sin_addr.s_addr, request.body.id.idiag_src);
        mappedAddress(remote.sin_addr.s_addr, request.body.id.idiag_dst);
    }
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The kernel's answer about one socket. A socket that no process holds any
// more (closed, or the short-lived record of a closing connection, which
// the kernel shows with uid 0) has no inode: it has no owner worth naming.
int ownerFromDiagReply(const char* reply, ssize_t length, uid_t* uid) {
    for (const nlmsghdr* h = (const nlmsghdr*)reply; NLMSG_OK(h, (size_t)length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const nlmsgerr* error = (const nlmsgerr*)NLMSG_DATA(h);
            return error->error < 0 ? -error->error : ENOENT;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const inet_diag_msg* socket = (const inet_diag_msg*)NLMSG_DATA(h);
        if (socket->idiag_inode == 0) return ENOENT;
        *uid = socket->idiag_uid;
        return 0;
    }
    return ENOENT;
}

int askDiag(int family, const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno;
    timeval wait{DIAG_REPLY_WAIT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    DiagRequest request = exactSocketRequest(family, local, remote);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int rc = ENOENT;
    if (sendto(fd, &request, sizeof request, 0, (const sockaddr*)&kernel, sizeof kernel) < 0) {
        rc = errno;
    } else {
        alignas(nlmsghdr) char reply[8192];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        rc = n < 0 ? errno : ownerFromDiagReply(reply, n, uid);
    }
    close(fd);
    return rc;
}

// ---- Socket tables --------------------------------------------------------------------

struct TableAddress {
    uint32_t words[4] = {0, 0, 0, 0};  // as the kernel holds them; IPv4 in words[0]
    unsigned port = 0;
};

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel
// prints each 32-bit word of the address as it lies in memory.
bool parseTableAddress(const std::string& text, size_t wordCount, TableAddress* out) {
    size_t colon = text.find(':');
    if (colon != wordCount * 8 || text.size() <= colon + 1) return false;
    for (size_t i = 0; i < wordCount; i++) {
        std::string word = text.substr(i * 8, 8);
        char* end = nullptr;
        out->words[i] = (uint32_t)strtoul(word.c_str(), &end, 16);
        if (*end) return false;
    }
    char* end = nullptr;
    out->port = (unsigned)strtoul(text.c_str() + colon + 1, &end, 16);
    return *end == '\0';
}

bool sameEnd(const TableAddress& seen, size_t wordCount, const sockaddr_in& wanted) {
    if (seen.port != ntohs(wanted.sin_port)) return false;
    if (wordCount == 1) return seen.words[0] == wanted.sin_addr.s_addr;
    uint32_t mapped[4];
    mappedAddress(wanted.sin_addr.s_addr, mapped);
    return memcmp(seen.words, mapped, sizeof mapped) == 0;
}

// One table: "sl local remote st queues timer retransmits uid timeout inode ...".
int ownerFromTable(const char* path, size_t wordCount, const sockaddr_in& local, const sockaddr_in& remote,
                   uid_t* uid) {
    std::ifstream in(path);
    if (!in) return errno ? errno : ENOENT;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits;
        unsigned long owner = 0, inode = 0;
        long timeout = 0;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> owner >>
              timeout >> inode))
            continue;
        TableAddress seenLocal, seenRemote;
        if (!parseTableAddress(localText, wordCount, &seenLocal) ||
            !parseTableAddress(remoteText, wordCount, &seenRemote))
            continue;
        if (!sameEnd(seenLocal, wordCount, local) || !sameEnd(seenRemote, wordCount, remote)) continue;
        if (inode == 0) return ENOENT;  // no process holds it (see ownerFromDiagReply)
        *uid = (uid_t)owner;
        return 0;
    }
    return ENOENT;
}

}  // namespace

int tcpSocketOwnerFromDiag(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid) {
    int rc = askDiag(AF_INET, local, remote, uid);
    // An IPv6 socket speaking IPv4 is normally found by the IPv4 question;
    // older kernels answer only the IPv6 one.
    if (rc == ENOENT) rc = askDiag(AF_INET6, local, remote, uid);
    return rc;
}

int tcpSocketOwnerFromTables(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid, const char* tcpTable,
                             const char* tcp6Table) {
    int rc = ownerFromTable(tcpTable, 1, local, remote, uid);
    if (rc == 0) return 0;
    int rc6 = ownerFromTable(tcp6Table, 4, local, remote, uid);
    if (rc6 == 0) return 0;
    return rc == ENOENT || rc6 == ENOENT ? ENOENT : rc;
}

int tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid) {
    // The diagnostics answer "no such socket" and "not supported here" with
    // the same error, so any failure is checked against the tables.
    if (tcpSocketOwnerFromDiag(local, remote, uid) == 0) return 0;
    return tcpSocketOwnerFromTables(local, remote, uid);
}
