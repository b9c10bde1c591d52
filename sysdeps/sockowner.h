// The local user behind a TCP connection made on this computer: the kernel
// records the owner of every socket, so a server can ask who holds the
// client's end of a loopback connection (stands in for the peer credentials
// that a local socket would carry). Asked through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG), else read from /proc/net/tcp and tcp6.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// The owner of the TCP socket whose own address is `local` and whose peer
// is `remote` (an IPv4 socket, or an IPv6 one speaking IPv4), among the
// sockets that a process holds open. 0 with *uid set; ENOENT when no held
// socket matches (it was closed, or the client is on another computer);
// another error number when neither source could be read.
int tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid);

// The same from one source: the socket diagnostics, or the tables in the
// form of /proc/net/tcp and /proc/net/tcp6 at the paths given.
int tcpSocketOwnerFromDiag(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid);
int tcpSocketOwnerFromTables(const sockaddr_in& local, const sockaddr_in& remote, uid_t* uid,
                             const char* tcpTable = "/proc/net/tcp", const char* tcp6Table = "/proc/net/tcp6");
