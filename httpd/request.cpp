// One connection, one request: the TLS handshake, the head, the checks,
// the body, the request handler and the reply it asks for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <poll.h>
#include <sys/file.h>
#include <strings.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "httpd/httpd_int.h"
#include "foundation/timeutil.h"

namespace {

// The most one read asks for while a body is received; a larger body takes several reads.
constexpr size_t BODY_PULL_SIZE = 1048576;
// A body that took at least this many pulls gets a log line with its transfer rate.
constexpr int BODY_PULL_REPORT = 64;
// One more than the number of characters kept: a name of 33 stays whole, and one of 34 is cut to
// 33 plus "...".
constexpr size_t SHORT_NAME_LIMIT = 34;

// Passing a null pointer to %s is undefined, and the method and URI can be null when a head was
// not split.
const char* orNull(const char* text) {
    return text ? text : "null";
}

void logRequestLine(int level, const char* what, const HttpConnection* conn) {
    server_logf(level, "%s      METHOD \"%s\" IP \"%s\" URL \"%s\"\n", what, orNull(conn->request.method),
                conn->clientAddress, orNull(conn->request.uri));
}

void rejectRequest(HttpConnection* conn) {
    note_rejected_connection(conn->clientAddress, conn->request.method, conn->request.uri, "", 0);
}

// Clears what belongs to one request and leaves the socket, the context and the buffer as they
// are. dataLength 0 makes any old buffer content count as absent.
void resetForConnection(HttpConnection* conn) {
    conn->request = RequestHead{};
    conn->statusCode = -1;
    conn->consumedContent = 0;
    conn->bytesSent = 0;
    conn->bodyOffset = 0;
    conn->nextRequestOffset = 0;
    // -1 means that no length was announced, which differs from an announced length of 0: a POST
    // is refused with 411 for the first but not for the second.
    conn->contentLength = -1;
    conn->headLength = 0;
    conn->dataLength = 0;
    conn->mustClose = false;
    conn->badConnection = false;
    conn->deadlineMs = 0;
}

// Reads until the buffer holds a whole head: its length, 0 when the client
// closed or the buffer filled first, -1 when a read failed or the head is
// no HTTP head.
long receive_request_head(HttpConnection* conn) {
    for (;;) {
        // 0 means the head is still incomplete, so reading goes on. A positive length or a
        // negative error ends the loop.
        long headLength = request_head_length(conn->buffer, conn->dataLength);
        if (headLength != 0) return headLength;
        // The caller tells a full buffer from a closed connection by comparing dataLength with
        // bufferSize, since both return 0.
        if (conn->dataLength >= conn->bufferSize) return 0;
        bool mustStop = false;
        // The read takes an int, so the free space is capped before it is narrowed.
        int room = (int)std::min<size_t>(conn->bufferSize - conn->dataLength, INT32_MAX);
        int got = recv_from_client(conn, conn->buffer + conn->dataLength, room, &mustStop);
        if (got < 0) return -1;
        if (got == 0) return 0;
        conn->dataLength += (size_t)got;
        // No further read is allowed, but the bytes just received may have completed the head, so
        // they are checked once more.
        if (mustStop) return request_head_length(conn->buffer, conn->dataLength);
    }
}

// The request name for log lines: the URI without its "/", up to its first
// '?' or '.', and cut with "..." after 33 characters.
std::string shortRequestName(const char* uri) {
    // The first character is dropped unseen, on the assumption that it is the "/": "/krelget?x=1"
    // gives "krelget". replyByStatus compares this name too, so a change here affects more than
    // the log.
    if (!uri || !*uri) return "";
    std::string rest = uri + 1;
    size_t end = rest.find_first_of("?.");
    if (end == std::string::npos) end = rest.size();
    if (end + 1 > SHORT_NAME_LIMIT) return rest.substr(0, SHORT_NAME_LIMIT - 1) + "...";
    return rest.substr(0, end);
}

// ---- Credentials ------------------------------------------------------------------------
struct Credentials {
    // `user` and `password` point into `text` once the credentials are split. A copy of the struct
    // would still point into the original, so it must stay in place while they are used.
    char text[CREDENTIALS_SIZE] = "";
    const char* user = "";
    // Null means that no credentials were given, while an empty string is a given but empty
    // password.
    const char* password = nullptr;
    // OPENSSL_cleanse is used because a plain memset of memory about to go away may be optimised
    // out.
    ~Credentials() { OPENSSL_cleanse(text, sizeof text); }
};

// 1 with the credentials split (or none), 0 when they are too long for
// their buffer (the request is refused, nothing is copied).
int basic_credentials(const HttpConnection* conn, Credentials* out) {
    // A missing header or another scheme is no error here: the handler is then called with an
    // empty user and a null password and decides for itself.
    const char* header = find_request_header(&conn->request, "Authorization");
    if (!header || strncasecmp(header, "Basic ", 6) != 0) return 1;
    const char* encoded = header + 6;
    size_t symbols = strcspn(encoded, "=");
    // An upper bound for the decoded size: 18 symbols count as 4 * 3 + 2 = 14 bytes, although they
    // decode to 13. Equality is refused as well, which leaves room for the terminator.
    if (symbols / 4 * 3 + (symbols % 4) >= CREDENTIALS_SIZE) return 0;
    if (base64_decode_text(encoded, out->text, sizeof out->text) < 0) return 1;
    // The split is at the first colon, so a password may contain more of them: "ann:a:b" gives the
    // user "ann" and the password "a:b". Text without a colon counts as no credentials.
    char* colon = strchr(out->text, ':');
    if (!colon) return 1;
    *colon = '\0';
    out->user = out->text;
    out->password = colon + 1;
    return 1;
}

// ---- Dispatch -------------------------------------------------------------------------
int no_request_handler(HttpConnection* conn, const DispatchedRequest&) {
    // The 404 goes out here, and replyByStatus does nothing for that status, so the client gets
    // one reply.
    send_error_reply(conn, 404, "Not Found", "%s", "No request handler");
    return 404;
}

// What one request needs from the credentials check to the final reply. It lives in
// handle_request, so the pointers handed to the handler stay valid throughout the call, and the
// credentials are wiped when that function returns.
struct Dispatch {
    std::unique_ptr<char[]> reply;
    Credentials credentials;
    std::string shortName;
};

// Fills a DispatchedRequest with pointers to memory owned by the connection, `d` and the caller,
// then runs the handler. A bodyLength of -1 passes through and tells the handler that no body was
// announced.
int dispatch(HttpConnection* conn, Dispatch* d, const char* body, int64_t bodyLength) {
    RequestHandler handler = httpdServices().processRequest;
    if (!handler) handler = no_request_handler;
    void* resultSlot = nullptr;
    DispatchedRequest request;
    request.method = conn->request.method;
    request.uri = conn->request.uri;
    request.reply = d->reply.get();
    request.replySize = REPLY_BUFFER_SIZE;
    request.resultSlot = &resultSlot;
    request.user = d->credentials.user;
    request.password = d->credentials.password;
    request.clientAddress = conn->clientAddress;
    request.body = body;
    request.bodyLength = (int32_t)bodyLength;
    int status = handler(conn, request);
    // The handler may have filled the buffer to its last byte; replyByStatus reads it as a string
    // and needs the end.
    d->reply[REPLY_BUFFER_SIZE - 1] = '\0';
    return status;
}

void replyByStatus(HttpConnection* conn, Dispatch* d, int status) {
    // Other statuses send nothing from here. That covers -1, which the body functions return after
    // they have replied themselves, and the 404 of no_request_handler. A 200 with an empty buffer
    // sends nothing either, which leaves a handler free to write to the connection itself.
    if (status == 401) {
        send_text_reply(conn, 401, "Unauthorized", d->reply.get());
    } else if (status == 200 && d->reply[0] && d->shortName != "krelget") {
        send_text_reply(conn, 200, "OK", d->reply.get());
    }
}

// ---- Body -------------------------------------------------------------------------------
void logBodyFailure(const char* tag, const HttpConnection* conn, size_t held) {
    server_logf(HTTPD_LOG_ERROR, "%s(get_body_data) content_len=%lld consumed_content=%lld buf_indx=%lld\n", tag,
                (long long)conn->contentLength, (long long)conn->consumedContent, (long long)held);
}

// Reads the whole body (Content-Length bytes) into `body`, terminated:
// true, or false after the 577 reply.
bool read_request_body(HttpConnection* conn, std::unique_ptr<char[]>* body) {
    // The length must not be negative: it goes straight into the allocation size. Both callers
    // check this first, and take_content_length has already limited it to the size of the
    // connection's buffer.
    int64_t wanted = conn->contentLength;
    double started = getMicroseconds();
    body->reset(new (std::nothrow) char[(size_t)wanted + 1]);
    if (!*body) {
        logBodyFailure("FAILED-2a", conn, 0);
        conn->consumedContent = 0;
        send_error_reply(conn, 577, "Internal Server Error", "%s", "");
        return false;
    }
    char* into = body->get();
    // Part of the body may have arrived with the head. With a head of 300, a length of 1000 and
    // 700 bytes held, 400 are copied from the buffer and 600 are still to be read.
    size_t buffered = std::min<size_t>(conn->nextRequestOffset - conn->bodyOffset, (size_t)wanted);
    memcpy(into, conn->buffer + conn->bodyOffset, buffered);
    conn->bodyOffset += buffered;
    conn->consumedContent = (int64_t)buffered;
    // The part that came with the head counts as one pull.
    int64_t pulls = buffered ? 1 : 0;
    int lastRead = 0;
    int lastAsked = 0;
    while (conn->consumedContent < wanted) {
        bool mustStop = false;
        // Asking for no more than what is missing keeps the read within the allocation and leaves
        // any bytes after the body unread.
        lastAsked = (int)std::min<int64_t>(wanted - conn->consumedContent, BODY_PULL_SIZE);
        lastRead = recv_from_client(conn, into + conn->consumedContent, lastAsked, &mustStop);
        pulls++;
        if (lastRead <= 0) {
            server_logf(HTTPD_LOG_ERROR,
                        "FAILED-1(get_body_data) content_len=%lld consumed_content=%lld to_read=%d nread=%d pp=%lld\n",
                        (long long)wanted, (long long)conn->consumedContent, lastAsked, lastRead, 0LL);
            break;
        }
        conn->consumedContent += lastRead;
        if (mustStop) break;
    }
    // Both ways out of the loop meet here. A stop flagged on the read that completed the body is
    // no failure, because the count decides and not the flag.
    if (conn->consumedContent != wanted) {
        server_logf(HTTPD_LOG_ERROR, "Warning(get_body_data(577)) in forward_body_data content=%lld len=%lld pp=%lld nread=%d\n",
                    (long long)conn->consumedContent, (long long)wanted, (long long)std::max(lastRead, 0), lastRead);
        send_error_reply(conn, 577, "Internal Server Error", "%s", "");
        return false;
    }
    // The extra byte allocated above lets a handler treat the body as a string.
    into[wanted] = '\0';
    if (pulls >= BODY_PULL_REPORT) {
        double seconds = elapsedSeconds(started, getMicroseconds());
        // Megabits per second with 1024 as the step: 67108864 bytes in 4 seconds give 128. A
        // measured time of zero would divide by zero, so it reports a rate of 0.
        double rate = seconds > 0 ? (double)wanted * 8 / seconds / 1024 / 1024 : 0;
        server_logf(HTTPD_LOG_INFO,
                    "CONSUMED-TOTAL(get_body_data)   [%5.1f Mbs]   time: %f   #bytes = %lld   #packets (pulls) = %lld\n",
                    rate, seconds, (long long)wanted, (long long)pulls);
    }
    return true;
}

// POST and PUT: the body must be announced and arrive whole before the
// handler runs.
int krel_get_body_data(HttpConnection* conn, Dispatch* d) {
    // The -1 returned here and below means that the client has its reply already, so replyByStatus
    // must not add another.
    if (conn->contentLength < 0) {
        send_error_reply(conn, 411, "Length Required", "%s", "");
        return -1;
    }
    const char* expect = find_request_header(&conn->request, "Expect");
    if (expect) {
        if (strcasecmp(expect, "100-continue") != 0) {
            send_error_reply(conn, 417, "Expectation Failed", "%s", "");
            return -1;
        }
        static const char proceed[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // A client that sent this header may hold the body back until it sees the interim reply,
        // so it has to go out before the body is read.
        send_to_client(conn, proceed, sizeof proceed - 1);
    }
    std::unique_ptr<char[]> body;
    if (!read_request_body(conn, &body)) return -1;
    return dispatch(conn, d, body.get(), conn->contentLength);
}

bool isBodyMethod(const char* method) {
    // The comparison is case-sensitive, so "post" does not count, and `method` must not be null.
    return strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0;
}

// 1 with the Content-Length (or -1 without one) in the connection; 0 after
// refusing the request for it.
int take_content_length(HttpConnection* conn) {
    const char* value = find_request_header(&conn->request, "Content-Length");
    if (!value) return 1;
    int64_t length = 0;
    // The value is quoted in the reply up to 64 characters at most.
    if (!parse_content_length(value, &length)) {
        send_error_reply(conn, 400, "Bad Request", "Invalid Content-Length: [%.64s]", value);
        return 0;
    }
    // The body gets its own allocation, so this is not about fitting into the buffer: the buffer's
    // size serves as the limit for what read_request_body will allocate.
    if (length > (int64_t)conn->bufferSize) {
        logRequestLine(HTTPD_LOG_INFO, "Request Too Large:", conn);
        send_error_reply(conn, 413, "Request Too Large", "%s", "");
        return 0;
    }
    conn->contentLength = length;
    size_t held = conn->dataLength - conn->headLength;
    // nextRequestOffset starts at the end of the head and moves past the body bytes already in the
    // buffer. read_request_body relies on the distance to bodyOffset to know how many it can copy.
    if (length > 0) conn->nextRequestOffset += std::min<size_t>((size_t)length, held);
    return 1;
}

void handle_request(HttpConnection* conn) {
    if (!take_content_length(conn)) {
        // The body of the refused request was not read, so what follows on the connection cannot
        // be taken for a new head.
        conn->mustClose = true;
        return;
    }
    // Replaces the time set when the connection started; the access log prints this one.
    conn->birthTime = time(nullptr);
    Dispatch d;
    // The parentheses zero the buffer, so a handler that writes nothing leaves an empty string,
    // which replyByStatus tests for.
    d.reply.reset(new (std::nothrow) char[REPLY_BUFFER_SIZE]());
    if (!d.reply) {
        server_log(HTTPD_LOG_ERROR, "Out of memory in handle_request\n");
        return;
    }
    // Credentials too long for their buffer end in a 401 before the handler is called.
    if (!basic_credentials(conn, &d.credentials)) {
        send_text_reply(conn, 401, "Unauthorized", "");
        return;
    }
    d.shortName = shortRequestName(conn->request.uri);
    int status = -1;
    if (isBodyMethod(conn->request.method)) {
        status = krel_get_body_data(conn, &d);
    } else if (conn->contentLength > 0) {
        // A body announced on another method is read whole too: the
        // handler never gets a length beyond the bytes received.
        std::unique_ptr<char[]> body;
        if (read_request_body(conn, &body)) status = dispatch(conn, &d, body.get(), conn->contentLength);
    } else {
        // There is no body here, and the length is 0 or -1. The pointer is just the place after
        // the head, so a handler has to go by the length and not read it as a string.
        status = dispatch(conn, &d, conn->buffer + conn->bodyOffset, conn->contentLength);
    }
    replyByStatus(conn, &d, status);
    if (server_trace_enabled())
        server_logf(HTTPD_LOG_INFO, "RETURN[2][%s] USER[%s]\n", d.shortName.c_str(), d.credentials.user);
}

// A complete head: split it, refuse what cannot be served, else serve it.
void serve_head(HttpConnection* conn, long headLength) {
    conn->headLength = (size_t)headLength;
    conn->bodyOffset = conn->nextRequestOffset = (size_t)headLength;
    // The copy is made before split_request_head gets the buffer, so that the 400 reply can quote
    // the bytes as they arrived.
    std::string received(conn->buffer, conn->dataLength);
    long split = split_request_head(conn->buffer, conn->dataLength, &conn->request);
    // A head that cannot be split is treated like one that fails the check, and both end in the
    // 400 branch.
    int verdict = split > 0 ? check_request_head(&conn->request) : 400;
    if (verdict == 400) {
        logRequestLine(HTTPD_LOG_WARNING, "REJECTING BAD-METHOD:", conn);
        rejectRequest(conn);
        if (received.size() > ERROR_BODY_SIZE) received.resize(ERROR_BODY_SIZE);
        send_error_reply(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]", (int)received.size(),
                         received.c_str());
        conn->mustClose = true;
    } else if (verdict == 505) {
        server_logf(HTTPD_LOG_WARNING, "REJECTING UNEXPECTED-HTTP-VERSION-%s:      METHOD \"%s\" IP \"%s\" URL \"%s\"\n",
                    conn->request.version, orNull(conn->request.method), conn->clientAddress,
                    orNull(conn->request.uri));
        rejectRequest(conn);
        send_error_reply(conn, 505, "HTTP version not supported", "%s", "");
    } else {
        handle_request(conn);
    }
}

// ---- Access log --------------------------------------------------------------------------
const char* versionForLog(const char* version) {
    if (!version) return "-";
    // The log format writes "HTTP/" itself, so the prefix is taken off: "HTTP/1.1" becomes "1.1".
    return strncmp(version, "HTTP/", 5) == 0 ? version + 5 : version;
}

// The access-log line of a request (without the file handling).
std::string access_log_line(const HttpConnection* conn, const char* when) {
    // A very long URI is cut by this buffer, and the status and byte count after it may be lost.
    // The two headers are appended outside of it and keep their full length.
    char head[4096];
    snprintf(head, sizeof head, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld", conn->clientAddress, "-", when,
             conn->request.method ? conn->request.method : "-", conn->request.uri ? conn->request.uri : "-",
             versionForLog(conn->request.version), conn->statusCode, (long long)conn->bytesSent);
    std::string line = head;
    for (const char* name : {"Referer", "User-Agent"}) {
        const char* value = find_request_header(&conn->request, name);
        // A header that is present is put in quotes, and a missing one becomes a bare "-".
        line += value ? std::string(" \"") + value + "\"" : std::string(" -");
    }
    return line + "\n";
}

void write_access_log(const HttpConnection* conn) {
    const char* path = option_value(conn->ctx, OPT_ACCESS_LOG_FILE);
    if (!path) return;
    // Request lines may carry what the GUI puts into its URIs: the log is
    // private, and never written through a link.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        // fdopen failed, so no stream owns the descriptor and it has to be closed here.
        if (fd >= 0) close(fd);
        return;
    }
    char when[64] = "";
    tm local{};
    localtime_r(&conn->birthTime, &local);
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
    std::string line = access_log_line(conn, when);
    // Every request opens the log anew, so the lock works between threads as well as between
    // processes that take it too. The flush must come before the unlock: the line sits in the
    // stream's buffer until then and would otherwise be written by fclose without the lock.
    flock(fileno(file), LOCK_EX);
    fputs(line.c_str(), file);
    fflush(file);
    flock(fileno(file), LOCK_UN);
    fclose(file);
}

// True when the request's first bytes are there or arrive within the
// grace time; an idle client (a browser's spare connection) is parked.
bool request_starts_soon(HttpConnection* conn) {
    // OpenSSL may have read bytes from the socket already. poll would not see those, and the
    // connection would be parked with its request waiting.
    if (SSL_has_pending(conn->ssl)) return true;
    pollfd entry{conn->socket.fd, POLLIN, 0};
    // Only a timeout gives 0. A poll error counts as a start, so the read that follows meets the
    // failure and deals with it.
    return poll(&entry, 1, REQUEST_START_GRACE_MS) != 0;
}

// The connection's facts from its socket.
void start_connection(HttpConnection* conn) {
    // The reset comes first, since the lines below fill in the new facts. conn->socket must be set
    // before this call, because the address, port and TLS flag are taken from it.
    resetForConnection(conn);
    conn->birthTime = time(nullptr);
    conn->remotePort = ntohs(conn->socket.remote.sin_port);
    conn->remoteIp = ntohl(conn->socket.remote.sin_addr.s_addr);
    conn->tls = conn->socket.tls;
    snprintf(conn->clientAddress, sizeof conn->clientAddress, "%s", dotted_address(conn->remoteIp).c_str());
}

// Nothing is answered on a connection whose handshake failed; `logged`
// when the failure was worth the service log's lines.
void refuse_failed_handshake(HttpConnection* conn, bool logged) {
    conn->badConnection = true;
    conn->mustClose = true;
    if (!logged) return;
    server_logf(HTTPD_LOG_INFO, "sslize(IP: %s): -> %d\n", conn->clientAddress, 0);
    server_logf(HTTPD_LOG_WARNING, "Ignoring non-SSL (or bad SSL) connection from IP %s\n", conn->clientAddress);
    server_logf(HTTPD_LOG_INFO, "ssl_fail; IP: %s; new request 0a\n", conn->clientAddress);
}

// Reads the head within its deadline and serves it, or says why not.
void read_and_serve(HttpConnection* conn) {
    // The context holds a duration, the connection a point in time on the monotonic clock. Setting
    // it back to 0 once the head is read keeps the head's limit from applying to the body and the
    // reply.
    conn->deadlineMs = monotonic_ms() + conn->ctx->deadlineMs;
    long headLength = receive_request_head(conn);
    conn->deadlineMs = 0;
    // A result of 0 alone may also mean that the client closed; the full buffer is what marks an
    // oversized head.
    if (headLength == 0 && conn->dataLength == conn->bufferSize) {
        logRequestLine(HTTPD_LOG_WARNING, "REJECTING OVERFLOW-ATTEMPT:", conn);
        rejectRequest(conn);
        send_error_reply(conn, 413, "Request Too Large", "%s", "");
        logRequestLine(HTTPD_LOG_INFO, "Request Too Large:", conn);
        conn->mustClose = true;
    } else if (headLength <= 0) {
        // A connection that closed without sending a byte gets no log line here. No reply is sent
        // in this branch, so the status stays -1 in the access log.
        if (conn->dataLength > 0)
            server_logf(HTTPD_LOG_INFO, "CLIENT-CLOSED:  length: %ld    METHOD \"%s\" IP \"%s\" URL \"%s\"\n", headLength,
                        "null", conn->clientAddress, "null");
        rejectRequest(conn);
        conn->mustClose = true;
    } else {
        serve_head(conn, headLength);
    }
}

}  // namespace

void process_new_connection(HttpConnection* conn) {
    start_connection(conn);
    // The master ran the handshake; a TLS connection without its session
    // cannot be served.
    bool ready = !conn->tls || conn->socket.ssl;
    if (conn->tls) {
        // The session moves from the socket to the connection, and clearing the old pointer leaves
        // a single holder.
        conn->ssl = conn->socket.ssl;
        conn->socket.ssl = nullptr;
        if (ready && !request_starts_soon(conn)) {
            // Parking ends this call without the callback or an access-log line, because no
            // request has taken place yet.
            park_connection(conn);
            return;
        }
    }
    if (ready) {
        read_and_serve(conn);
    } else {
        refuse_failed_handshake(conn, true);
    }
    // The callback may ask for the user data, so it is set first. The callback and the log come
    // last, when the status and byte count are final, and they run for refused requests too.
    conn->userData = conn->ctx->userData;
    call_server_callback(conn->ctx, SERVER_EVENT_REQUEST_DONE, conn);
    write_access_log(conn);
}

// Gives a failed handshake the same closing steps as a request: the callback and the access log.
// They need an HttpConnection, so a temporary one is built from the address and the TLS flag. It
// receives neither the descriptor nor the session, which stay with the caller. If the allocation
// fails, both steps are skipped.
void finish_failed_handshake(ServerContext* ctx, const ServerSocket& socket, bool logged) {
    std::unique_ptr<HttpConnection> conn(new (std::nothrow) HttpConnection);
    if (!conn) return;
    conn->ctx = ctx;
    conn->socket.remote = socket.remote;
    conn->socket.tls = socket.tls;
    start_connection(conn.get());
    refuse_failed_handshake(conn.get(), logged);
    conn->userData = ctx->userData;
    call_server_callback(ctx, SERVER_EVENT_REQUEST_DONE, conn.get());
    write_access_log(conn.get());
}

// Use this instead of send_to_client when the bytes should appear in the access log's count. The
// result is handed back so that a caller such as sendFileBody can detect a short send.
int64_t send_counted(HttpConnection* conn, const char* data, size_t length) {
    int64_t sent = send_to_client(conn, data, length);
    conn->bytesSent += sent;
    return sent;
}
