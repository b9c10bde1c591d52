// Who may connect: the local user behind each accepted connection, asked
// of the host program before a TLS byte is exchanged, so that a refused
// user costs no handshake and reaches nothing of the server.
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "httpd/httpd_int.h"
#include "foundation/text.h"
#include "sysdeps/sockowner.h"

namespace {

constexpr int64_t UNKNOWN_USER = -1;
constexpr size_t USER_NAME_BUFFER = 4096;

std::string userName(uid_t uid) {
    passwd entry{}, *found = nullptr;
    char buffer[USER_NAME_BUFFER];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "?";
}

// The same user refused again and again would fill the log: one line a
// minute per user, saying how many refusals it stands for.
void logRefusal(RefusalNotes* notes, int64_t user, const ServerSocket& client) {
    int64_t now = monotonic_ms();
    RefusalNote& note = (*notes)[user];
    if (note.loggedAtMs != 0 && now - note.loggedAtMs < REFUSAL_LOG_INTERVAL_MS) {
        note.unlogged++;
        return;
    }
    std::string more;
    if (note.unlogged) more = strFormat(" (and %llu more since the last line)", (unsigned long long)note.unlogged);
    std::string address = dotted_address(ntohl(client.remote.sin_addr.s_addr));
    unsigned port = ntohs(client.remote.sin_port);
    if (user == UNKNOWN_USER)
        server_logf(HTTPD_LOG_WARNING,
                    "REJECTED: connection from %s (client port %u): no local user holds it, so it may not use "
                    "the GUI%s\n",
                    address.c_str(), port, more.c_str());
    else
        server_logf(HTTPD_LOG_WARNING,
                    "REJECTED: connection from user %s (uid %lld, client port %u): not allowed to use the GUI%s\n",
                    userName((uid_t)user).c_str(), (long long)user, port, more.c_str());
    note.loggedAtMs = now;
    note.unlogged = 0;
}

}  // namespace

bool connection_user_allowed(const ServerSocket& client, RefusalNotes* notes) {
    auto mayConnect = httpdServices().userMayConnect;
    if (!mayConnect) return true;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uid_t uid = 0;
    bool found = getsockname(client.fd, (sockaddr*)&local, &length) == 0 &&
                 tcpSocketOwner(client.remote, local, &uid) == 0;
    if (found && mayConnect((uint32_t)uid) != 0) return true;
    logRefusal(notes, found ? (int64_t)uid : UNKNOWN_USER, client);
    return false;
}
