// Every byte between the server and a client: the TLS handshake, reads,
// writes and the graceful close. Sockets are non-blocking. The handshake is
// driven step by step by the master thread and never waits; each wait of a
// worker is a poll bounded by the connection's deadline (head), an idle
// limit (body reads, writes) and, for reads, the server's stop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "httpd/httpd_int.h"

namespace {

// A stop is noticed within this time by a waiting worker.
constexpr int WAIT_ROUND_MS = 1000;
// With the 4096-byte buffer in close_client this limits the discarded input to 64 * 4096 = 262144
// bytes, so a client that keeps sending cannot hold the worker there.
constexpr int CLOSE_DRAIN_READS = 64;

// WAIT_STOPPED also stands for a failed poll, so it does not prove that the server is stopping.
enum WaitResult { WAIT_READY = 1, WAIT_TIMEOUT = 0, WAIT_STOPPED = -1 };

bool serverStopping(const HttpConnection* conn) {
    return conn->ctx && conn->ctx->stopFlag.load() != 0;
}

// Waits until the socket is ready for `events` or `deadline` (monotonic
// ms) passes; a read wait also ends when the server stops.
WaitResult waitSocket(HttpConnection* conn, short events, int64_t deadline, bool forRead) {
    // Stop flag and deadline are checked anew in each round, so an interrupted poll or an expired
    // round simply loops. With 2500 ms left and a silent socket, the polls last about 1000, 1000
    // and 500 ms.
    for (;;) {
        if (forRead && serverStopping(conn)) return WAIT_STOPPED;
        int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) return WAIT_TIMEOUT;
        pollfd entry{conn->socket.fd, events, 0};
        int rc = poll(&entry, 1, (int)std::min<int64_t>(remaining, WAIT_ROUND_MS));
        // Ready includes an error or hang-up on the socket, since poll reports those unasked; the
        // caller's next read or write then finds out which it is.
        if (rc > 0) return WAIT_READY;
        if (rc < 0 && errno != EINTR) return WAIT_STOPPED;
    }
}

// The deadline of the next read wait: the phase's own, else the idle limit.
int64_t readDeadline(const HttpConnection* conn) {
    // Zero means that the phase set no fixed deadline. The idle limit is a duration and is
    // therefore added to the current time, while conn->deadlineMs is already a point on the
    // monotonic clock.
    if (conn->deadlineMs) return conn->deadlineMs;
    int limit = conn->ctx ? conn->ctx->deadlineMs.load() : DEFAULT_REQUEST_DEADLINE_MS;
    return monotonic_ms() + limit;
}

std::string tlsCodeText(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// ---- Handshake failures ----------------------------------------------------------
// Logs a failed handshake; false when it is not worth a line (a reset by
// the client while tracing is off).
bool reportHandshakeFailure(const char* ip, int rc, int code, int error) {
    const char* user = "";
    std::string codeText = tlsCodeText((unsigned long)code);
    const char* tag = "";
    if (error == ECONNRESET) {
        if (!server_trace_enabled()) return false;
        // With tracing on, a reset writes two lines: this one and the general one further down,
        // which carries the tag.
        server_logf(HTTPD_LOG_WARNING,
                    "WSAECONNRESET:%d %s (OpenSSL error:%lu [%s]) (errno: %d) (msdn: %lu) (wsa:%d) (IP: %s) (user: %s)\n",
                    rc, "WSAECONNRESET", (unsigned long)code, codeText.c_str(), error, (unsigned long)ECONNRESET,
                    error, ip, user);
        tag = "WSAECONNRESET";
    } else if (error == ETIMEDOUT) {
        server_logf(HTTPD_LOG_INFO,
                    "Client connection timeout >5 mins: SSL_accept() timeout (%d) (OpenSSL error:%lu [%s]) (errno: %d) "
                    "(msdn: WSAETIMEDOUT) (wsa:%d) (IP: %s) (user: %s)\n",
                    rc, (unsigned long)code, codeText.c_str(), error, error, ip, user);
        // Returns after its own note, so a timeout is not counted a second time as a rejection
        // below.
        note_rejected_connection(ip, "Timeout SSL_accept()", nullptr, ip, -3);
        return true;
    }
    note_rejected_connection(ip, "Reject SSL_accept()", nullptr, "(anonymous)", -3);
    // Both formats take the same seven arguments in the same order, because a single server_logf
    // call serves them. Change the conversions in one and the other and the call must follow.
    const char* format = code == SSL_ERROR_SSL
        ? "Client connection reject/drop (not SSL?) during: SSL_accept() %s (OpenSSL error:%lu [%s]) (msdn: %lu) %d "
          "(IP: %s) (user: %s)\n"
        : "Client connection reject/drop during: SSL_accept() %s (OpenSSL error:%lu [%s]) (msdn: %lu) %d (IP: %s) "
          "(user: %s)\n";
    server_logf(HTTPD_LOG_WARNING, format, tag, (unsigned long)code, codeText.c_str(), (unsigned long)error, rc, ip,
                user);
    return true;
}

// ---- Read failures --------------------------------------------------------------------
struct ReadFailure {
    const char* name;
    // Passed up through the caller's mustStop flag; it is only ever set here, never cleared, as
    // recv_from_client resets it before each read.
    bool mustStop;
    // Stores 577 in conn->statusCode, even when the log line itself is suppressed.
    bool status577;
    // Limits the log line to times when tracing is on; the other two flags still take effect.
    bool traceOnly;
    const char* tail;  // what follows "ssle=%ld"
};

ReadFailure classifyByErrno(int error) {
    switch (error) {
    case ENETRESET: return {"WSAENETRESET", false, false, false, ""};
    case ECONNABORTED: return {"WSAECONNABORTED", true, true, false, ""};
    case ECONNRESET: return {"WSAECONNRESET", false, true, false, ""};
    case ENOTCONN: return {"WSAENOTCONN", true, true, false, ""};
    case ESHUTDOWN: return {"WSAESHUTDOWN", false, false, false, ""};
    case ETIMEDOUT: return {"WSAETIMEDOUT", false, false, false, " may try again"};
    // Unlisted errors are treated as severely as an aborted connection. The -1 from
    // noteReadFailure lands here too.
    default: return {"WSA", true, true, false, ", try again?"};
    }
}

// No entry here asks for a stop or sets the status: TLS codes affect only what is logged. System
// errors reach the connection through classifyByErrno instead.
ReadFailure classifyByTlsCode(int code) {
    switch (code) {
    case SSL_ERROR_SSL: return {"SSL_ERROR_SSL", false, false, true, ""};
    case SSL_ERROR_WANT_READ: return {"SSL_ERROR_WANT_READ", false, false, true, ""};
    case SSL_ERROR_WANT_WRITE: return {"SSL_ERROR_WANT_WRITE", false, false, true, ""};
    case SSL_ERROR_WANT_X509_LOOKUP: return {"SSL_ERROR_WANT_X509_LOOKUP", false, false, false, ""};
    case SSL_ERROR_SYSCALL: return {"SSL_ERROR_SYSCALL", false, false, false, ""};
    case SSL_ERROR_ZERO_RETURN: return {"SSL_ERROR_ZERO_RETURN", false, false, false, ""};
    case SSL_ERROR_WANT_CONNECT: return {"SSL_ERROR_WANT_CONNECT", false, false, false, ""};
    case SSL_ERROR_WANT_ACCEPT: return {"SSL_ERROR_WANT_ACCEPT", false, false, false, " may try again"};
    default: return {"SSL", false, false, false, ", try again?"};
    }
}

// Logs a failed TLS read and applies its effect on the connection.
void noteReadFailure(HttpConnection* conn, int rc, int length, int attempt, int error, int code, bool* mustStop) {
    // A system error outranks the TLS code, being more specific. When both are zero, -1 matches no
    // case and selects the default entry.
    ReadFailure failure = error ? classifyByErrno(error) : code ? classifyByTlsCode(code) : classifyByErrno(-1);
    if (failure.mustStop) *mustStop = true;
    if (failure.status577) conn->statusCode = 577;
    if (failure.traceOnly && !server_trace_enabled()) return;
    server_logf(HTTPD_LOG_INFO, "Warning(577): %s; %d = SSL_read() len=%d, attempts=%d, wsa=%ld, ssle=%ld%s (IP: %s)\n",
                failure.name, rc, length, attempt, (long)error, (long)code, failure.tail,
                conn->clientAddress);
}

// Reads first and waits only when nothing is there. Returns the byte count, 0 when the client has
// closed its side, or -1 for an error, a timeout or a stop.
int recvPlain(HttpConnection* conn, char* buffer, int length) {
    for (;;) {
        ssize_t n = recv(conn->socket.fd, buffer, (size_t)length, 0);
        if (n >= 0) return (int)n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The deadline is worked out again for each wait: a fixed phase deadline stays put, while
        // the idle limit starts afresh.
        if (waitSocket(conn, POLLIN, readDeadline(conn), true) != WAIT_READY) return -1;
    }
}

int recvTls(HttpConnection* conn, char* buffer, int length, bool* mustStop) {
    // Taken once for the whole call, so TLS records that wake the socket without yielding
    // application data do not extend the wait.
    int64_t deadline = readDeadline(conn);
    for (int attempt = 1;; attempt++) {
        // SSL_get_error also looks at this thread's OpenSSL error queue, so an entry left by an
        // earlier call could make a harmless result look fatal. errno is cleared because a zero
        // after SSL_ERROR_SYSCALL has its own meaning below.
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(conn->ssl, buffer, length);
        if (n > 0) return n;
        int code = SSL_get_error(conn->ssl, n);
        // errno says something about this call only for SSL_ERROR_SYSCALL; for other codes it is
        // ignored.
        int error = code == SSL_ERROR_SYSCALL ? errno : 0;
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            // A TLS read can need the socket to become writable, because the protocol may have to
            // send something first. The wait still counts as a read, so a server stop ends it.
            WaitResult waited = waitSocket(conn, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, true);
            if (waited == WAIT_READY) continue;
            if (waited == WAIT_TIMEOUT)
                server_logf(HTTPD_LOG_INFO,
                            "SSL_read() len=%d timed out -- very SLOW client, attempts=%d, will retry again  (IP: %s)\n",
                            length, attempt, conn->clientAddress);
            return -1;
        }
        if (error == EINTR) continue;
        if (code == SSL_ERROR_SYSCALL && error == 0) return 0;  // end of stream without close_notify
        noteReadFailure(conn, n, length, attempt, error, code, mustStop);
        if (server_trace_enabled() && code != SSL_ERROR_SYSCALL)
            server_logf(HTTPD_LOG_INFO,
                        "SSL_read error:2, requested %d and received %d (OpenSSL error:%lu) (errno: %d) (msdn: %ld) "
                        "(wsa:%d) (IP: %s)\n",
                        length, n, (unsigned long)code, error, (long)error, error, conn->clientAddress);
        // n is zero or negative here. Zero, as after the client's close_notify, is passed on as
        // end of stream; a negative result becomes -1.
        return n < 0 ? -1 : 0;
    }
}

}  // namespace

// On success the SSL object belongs to the socket. If SSL_set_fd fails it stays in socket->ssl,
// where discard_socket frees it along with the descriptor.
bool begin_handshake(SSL_CTX* tlsContext, ServerSocket* socket) {
    socket->ssl = SSL_new(tlsContext);
    if (!socket->ssl) {
        server_trace("*** CHECK-SSL (b): SSL_new() failed", true);
        return false;
    }
    if (SSL_set_fd(socket->ssl, socket->fd) != 1) {
        server_trace("*** CHECK-SSL (c): SSL_set_fd() failed", true);
        return false;
    }
    // SSL_do_handshake has no role of its own and fails unless the accepting side has been chosen
    // first.
    SSL_set_accept_state(socket->ssl);
    return true;
}

// The SSL object remembers how far the handshake got, so the caller polls for *events and calls
// again with the same socket. *events is written only for HANDSHAKE_WAITS, and *logged can become
// true only for HANDSHAKE_FAILED.
HandshakeStep continue_handshake(ServerSocket* socket, const char* clientAddress, short* events, bool* logged) {
    *logged = false;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_do_handshake(socket->ssl);
        if (rc == 1) return HANDSHAKE_DONE;
        int code = SSL_get_error(socket->ssl, rc);
        int error = code == SSL_ERROR_SYSCALL ? errno : 0;
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            *events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return HANDSHAKE_WAITS;
        }
        if (error == EINTR) continue;
        *logged = reportHandshakeFailure(clientAddress, rc, code, error);
        return HANDSHAKE_FAILED;
    }
}

void report_handshake_timeout(const char* clientAddress) {
    // Here ETIMEDOUT selects the timeout branch of the report; the -1 and SSL_ERROR_WANT_READ
    // merely fill its log line.
    reportHandshakeFailure(clientAddress, -1, SSL_ERROR_WANT_READ, ETIMEDOUT);
}

int recv_from_client(HttpConnection* conn, char* buffer, int length, bool* mustStop) {
    *mustStop = false;
    if (serverStopping(conn)) return -1;
    int n = conn->ssl ? recvTls(conn, buffer, length, mustStop) : recvPlain(conn, buffer, length);
    // Checked again because the stop may have come during the read; bytes already received are
    // then dropped and the caller sees -1.
    return serverStopping(conn) ? -1 : n;
}

// Returns the number of bytes handed over, never a negative value. A result below length means
// that the connection failed or stalled, and the caller must compare the two.
int64_t send_to_client(HttpConnection* conn, const char* data, size_t length) {
    size_t total = 0;
    while (total < length) {
        // SSL_write takes an int, so longer data goes out in pieces: 3000000000 bytes are offered
        // as 2147483647 first, then the remaining 852516353 if all of those were taken.
        int piece = (int)std::min<size_t>(length - total, INT_MAX);
        short waitFor = POLLOUT;
        if (conn->ssl) {
            ERR_clear_error();
            errno = 0;
            // After a wait, total is unchanged, so the retry passes the same pointer and length.
            // OpenSSL demands this, as part of the record may already be under way.
            int n = SSL_write(conn->ssl, data + total, piece);
            if (n > 0) {
                total += (size_t)n;
                continue;
            }
            int code = SSL_get_error(conn->ssl, n);
            int error = code == SSL_ERROR_SYSCALL ? errno : 0;
            if (error == EINTR) continue;
            if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                if (server_trace_enabled() && code != SSL_ERROR_SYSCALL)
                    server_logf(HTTPD_LOG_INFO,
                                "SSL_write error:1, tried %d and did %d (OpenSSL error:%lu) (errno: %d) (msdn: %ld) "
                                "(wsa:%d)\n",
                                piece, n, (unsigned long)code, error, (long)error, error);
                break;
            }
            // A TLS write may first have to read from the client; polling for POLLOUT then could
            // return at once again and again without progress.
            if (code == SSL_ERROR_WANT_READ) waitFor = POLLIN;
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE, whose default action ends the process.
            ssize_t n = send(conn->socket.fd, data + total, (size_t)piece, MSG_NOSIGNAL);
            if (n > 0) {
                total += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        // Each wait gets a fresh WRITE_STALL_MS, so a slow client that keeps taking data is not
        // cut off. Passing false lets a reply continue while the server stops, still bounded by
        // this limit.
        if (waitSocket(conn, waitFor, monotonic_ms() + WRITE_STALL_MS, false) != WAIT_READY) break;
    }
    return (int64_t)total;
}

void close_client(HttpConnection* conn) {
    if (conn->ssl) {
        // A close_notify after a complete handshake tells the client the
        // reply is whole; after a failed one nothing more may be sent.
        if (SSL_is_init_finished(conn->ssl)) SSL_shutdown(conn->ssl);
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
    }
    // The descriptor is set to -1 at the end, so a repeated call stops here.
    if (conn->socket.fd < 0) return;
    // Lingering is on with a limit of one second: close may wait that long for unsent data. A
    // limit of zero would instead discard the data and reset the connection.
    linger lingering{1, 1};
    setsockopt(conn->socket.fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    // Ends the sending side before draining, so the client sees the end of the reply. Closing with
    // unread input would make TCP send a reset, which can cost the client the last part of that
    // reply. The drain stops at the first empty read and does not wait for more.
    shutdown(conn->socket.fd, SHUT_WR);
    char discard[4096];
    for (int i = 0; i < CLOSE_DRAIN_READS; i++)
        if (recv(conn->socket.fd, discard, sizeof discard, 0) <= 0) break;
    close(conn->socket.fd);
    conn->socket.fd = -1;
}

// Drops a connection with no close_notify and no draining. Both fields are cleared, so calling it
// twice is harmless.
void discard_socket(ServerSocket* socket) {
    if (socket->ssl) SSL_free(socket->ssl);
    socket->ssl = nullptr;
    // SSL_set_fd does not give the descriptor to the SSL object, so SSL_free leaves it open and it
    // must be closed here.
    if (socket->fd >= 0) close(socket->fd);
    socket->fd = -1;
}

// Gives the open connection, with its TLS session, back to the server through ctx->parked.
// conn->ctx must be set. Afterwards conn owns neither the SSL object nor the descriptor.
void park_connection(HttpConnection* conn) {
    conn->socket.ssl = conn->ssl;
    // Cleared because the socket now owns the session; otherwise close_client would free it while
    // it is parked.
    conn->ssl = nullptr;
    if (serverStopping(conn)) {
        discard_socket(&conn->socket);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(conn->ctx->mutex);
        conn->ctx->parked.push_back(conn->socket);
    }
    conn->socket = ServerSocket{};
    uint64_t one = 1;
    // Signalled only after the entry is in the list, so whoever wakes up can find it. A failed
    // write is ignored, as the connection is already parked.
    if (conn->ctx->wakeFd >= 0) (void)!write(conn->ctx->wakeFd, &one, sizeof one);
}
