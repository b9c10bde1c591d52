// Starting and stopping the server: the options, the TLS context, the
// listening sockets, the master thread that accepts and queues connections,
// and the workers that serve them.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "httpd/httpd_int.h"
#include "foundation/curlutil.h"
#include "foundation/testseam.h"
#include "foundation/version.h"

namespace {

const char* const CIPHER_LIST =
    "ECDH+AESGCM:ECDH+CHACHA20:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS:"
    "!AESCCM";
const unsigned char SESSION_ID_CONTEXT[] = "krels3-httpd";
constexpr int MASTER_ROUND_MS = 1000;
constexpr int ACCEPTS_PER_ROUND = 64;
constexpr int ACCEPT_PAUSE_MS = 100;

// ---- Options ------------------------------------------------------------------------------
bool apply_options(ServerContext* ctx, const char** options) {
    for (size_t i = 0; options && options[i]; i += 2) {
        int index = option_index(options[i]);
        if (index < 0) {
            report_server_error(ctx, "Invalid option: %s", options[i]);
            return false;
        }
        if (!options[i + 1]) {
            report_server_error(ctx, "%s: option value cannot be NULL", options[i]);
            return false;
        }
        if (ctx->options[(size_t)index]) report_server_error(ctx, "warning: %s: duplicate option", options[i]);
        ctx->options[(size_t)index] = options[i + 1];
    }
    for (int i = 0; i < OPTION_COUNT; i++)
        if (!ctx->options[(size_t)i] && ServerOptionTable[i].defaultValue)
            ctx->options[(size_t)i] = ServerOptionTable[i].defaultValue;
    return true;
}

// The request buffer's size: a plain number within bounds. Anything else
// would leave every worker without a usable buffer.
bool take_request_size(ServerContext* ctx) {
    const char* value = option_value(ctx, OPT_MAX_REQUEST_SIZE);
    char* end = nullptr;
    errno = 0;
    long long size = value ? strtoll(value, &end, 10) : 0;
    if (!value || end == value || *end || errno || size < MIN_REQUEST_SIZE || size > MAX_REQUEST_SIZE) {
        report_server_error(ctx, "%s: must be a number from %lld to %lld: [%s]", "max_request_size",
                            (long long)MIN_REQUEST_SIZE, (long long)MAX_REQUEST_SIZE, value ? value : "");
        return false;
    }
    ctx->requestBufferSize = (size_t)size;
    return true;
}

bool check_passwords_file(ServerContext* ctx) {
    const char* path = option_value(ctx, OPT_GLOBAL_PASSWORDS_FILE);
    struct stat facts;
    if (!path || stat(path, &facts) == 0) return true;
    report_server_error(ctx, "%s: cannot open %s: %s", "global_passwords_file", path, system_error_text(errno).c_str());
    return false;
}

// ---- TLS ---------------------------------------------------------------------------------
const char* certificate_path(const ServerContext* ctx) {
    auto pem = httpdServices().pemPath;
    const char* path = pem ? pem() : nullptr;
    if (path && *path) return path;
    path = option_value(ctx, OPT_SSL_CERTIFICATE);
    return path && *path ? path : nullptr;
}

bool set_up_tls(ServerContext* ctx) {
    ctx->serverTls = SSL_CTX_new(TLS_server_method());
    if (!ctx->serverTls) {
        // Nothing could be served over TLS without it.
        report_server_error(ctx, "SSL_CTX_new error: %s", last_tls_error_text().c_str());
        return false;
    }
    HttpConnection event;
    event.ctx = ctx;
    event.userData = ctx->userData;
    event.eventTlsContext = ctx->serverTls;
    call_server_callback(ctx, SERVER_EVENT_TLS_CONTEXT, &event);

    if (const char* path = certificate_path(ctx)) {
        if (SSL_CTX_use_certificate_chain_file(ctx->serverTls, path) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx->serverTls, path, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx->serverTls) != 1) {
            report_server_error(ctx, "%s: cannot open %s: %s", "set_ssl_option", path, last_tls_error_text().c_str());
            return false;
        }
    }
    const char* chain = option_value(ctx, OPT_SSL_CHAIN_FILE);
    SSL_CTX_set_options(ctx->serverTls, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->serverTls, TLS1_2_VERSION) != 1) {
        report_server_error(ctx, "%s: cannot secure protocol %s: %s", "set_ssl_option", chain ? chain : "",
                            last_tls_error_text().c_str());
        return false;
    }
    if (SSL_CTX_set_cipher_list(ctx->serverTls, CIPHER_LIST) != 1) {
        report_server_error(ctx, "%s: cannot secure ciphers %s: %s", "set_ssl_option", chain ? chain : "",
                            last_tls_error_text().c_str());
        return false;
    }
    SSL_CTX_set_session_id_context(ctx->serverTls, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);
    // Every connection carries one request: one ticket lets the client
    // resume its next connection, a second would only cost time.
    SSL_CTX_set_num_tickets(ctx->serverTls, 1);
    return true;
}

// ---- Listening sockets ----------------------------------------------------------------
// "[a.b.c.d:]port[s]": the address to bind and the TLS flag; false for
// anything else.
bool parse_port_item(const std::string& item, bool networkAccess, sockaddr_in* address, bool* tls) {
    int a = -1, b = -1, c = -1, d = -1, port = -1, consumed = 0;
    uint32_t host = 0;
    if (sscanf(item.c_str(), "%d.%d.%d.%d:%d%n", &a, &b, &c, &d, &port, &consumed) == 5) {
        for (int part : {a, b, c, d})
            if (part < 0 || part > 255) return false;
        host = (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
    } else if (!item.empty() && isdigit((unsigned char)item[0]) && sscanf(item.c_str(), "%d%n", &port, &consumed) == 1 &&
               (item[(size_t)consumed] == '\0' || item[(size_t)consumed] == ',' || item[(size_t)consumed] == 's')) {
        // A port alone stays on this computer unless the GUI is opened to
        // the network.
        host = networkAccess ? INADDR_ANY : INADDR_LOOPBACK;
    } else {
        return false;
    }
    if (port < 0 || port > 65535) return false;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons((uint16_t)port);
    address->sin_addr.s_addr = htonl(host);
    *tls = item[(size_t)consumed] == 's';
    return true;
}

// A bound, listening, non-blocking socket, or -1 with errno.
int open_listener(const sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        bind(fd, (const sockaddr*)&address, sizeof address) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool open_listeners(ServerContext* ctx) {
    const char* network = option_value(ctx, OPT_NETWORK_ACCESS);
    bool networkAccess = network && strcasecmp(network, "yes") == 0;
    std::string item;
    const char* list = option_value(ctx, OPT_LISTENING_PORTS);
    while ((list = next_list_item(list, &item, nullptr)) != nullptr) {
        ServerSocket listener;
        if (!parse_port_item(item, networkAccess, &listener.local, &listener.tls)) {
            report_server_error(ctx, "%s: %.*s: invalid port spec. Expecting list of: %s", "set_ports_option",
                                (int)item.size(), item.c_str(), "[IP_ADDRESS:]PORT[s|p]");
            close_listeners(ctx);
            return false;
        }
        if (listener.tls && (!ctx->serverTls || !certificate_path(ctx))) {
            report_server_error(ctx, "Cannot add SSL socket, is -ssl_certificate option set?");
            close_listeners(ctx);
            return false;
        }
        listener.fd = open_listener(listener.local);
        if (listener.fd < 0) {
            report_server_error(ctx, "%s: cannot bind to %.*s: %s", "set_ports_option", (int)item.size(), item.c_str(),
                                system_error_text(errno).c_str());
            close_listeners(ctx);
            return false;
        }
        socklen_t length = sizeof listener.local;
        getsockname(listener.fd, (sockaddr*)&listener.local, &length);
        ctx->listeners.push_back(listener);
    }
    return true;
}

bool switch_user(ServerContext* ctx) {
    const char* name = option_value(ctx, OPT_RUN_AS_USER);
    if (!name) return true;
    passwd* user = getpwnam(name);
    if (!user) {
        report_server_error(ctx, "%s: unknown user [%s]", "set_uid_option", name);
        return false;
    }
    // The user's own groups replace those of the starting account.
    if (initgroups(name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0) {
        report_server_error(ctx, "%s: setgid(%s): %s", "set_uid_option", name, system_error_text(errno).c_str());
        return false;
    }
    if (setuid(user->pw_uid) != 0) {
        report_server_error(ctx, "%s: setuid(%s): %s", "set_uid_option", name, system_error_text(errno).c_str());
        return false;
    }
    return true;
}

// ---- Threads -----------------------------------------------------------------------------
void wake_master(ServerContext* ctx) {
    uint64_t one = 1;
    if (ctx->wakeFd >= 0) (void)!write(ctx->wakeFd, &one, sizeof one);
}

struct CompanionThread {
    void (*body)();
};

void* run_companion(void* argument) {
    std::unique_ptr<CompanionThread> companion((CompanionThread*)argument);
    companion->body();
    return nullptr;
}

void start_companion(void (*body)()) {
    if (!body) return;
    auto* companion = new (std::nothrow) CompanionThread{body};
    if (!companion) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_companion, companion) == 0) {
        pthread_detach(thread);
    } else {
        delete companion;
    }
}

void* request_worker_thread(void* argument);

// Starts the workers that left their loop; a failure waits for the next
// round rather than retrying under the lock.
void launch_replacements(ServerContext* ctx) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (ctx->replacementCount <= 0 || ctx->stopFlag.load() != 0) return;
    server_tracef(true, "Will launch %d thread(s) (have launched %llu so far)", ctx->replacementCount,
                  (unsigned long long)ctx->launchCounter);
    while (ctx->replacementCount > 0) {
        ctx->workerCount++;
        int rc = start_detached_thread(request_worker_thread, ctx);
        if (rc != 0) {
            ctx->workerCount--;
            server_tracef(true, "Failed[%d] to start thread, MSDN %ld, thread counter %llu", ctx->replacementCount,
                          (long)rc, (unsigned long long)ctx->launchCounter);
            return;
        }
        ctx->launchCounter++;
        server_tracef(false, "Launched[%d] thread counter %llu", ctx->replacementCount,
                      (unsigned long long)ctx->launchCounter);
        ctx->replacementCount--;
    }
}

// ---- Master ----------------------------------------------------------------------------------
struct MasterState {
    std::vector<WaitingConnection> waiting;  // accepted, not yet ready for a worker
    std::deque<ServerSocket> ready;          // ready for a worker, no queue slot yet
    int64_t acceptPausedUntil = 0;           // out of descriptors: accept again then
    RefusalNotes refusals;                   // local users refused, for the log
};

bool service_stop_requested() {
    auto fn = httpdServices().serviceStopRequested;
    return fn && fn() != 0;
}

bool readable_now(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

std::string client_address(const ServerSocket& socket) {
    return dotted_address(ntohl(socket.remote.sin_addr.s_addr));
}

void drop_failed_handshake(ServerContext* ctx, WaitingConnection* w, bool logged) {
    finish_failed_handshake(ctx, w->socket, logged);
    discard_socket(&w->socket);
}

// Moves a connection whose socket has what its phase waited for as far as
// it goes without waiting: the TLS handshake runs here, on the master, so
// that a client sending its handshake slowly (or not at all) holds no
// worker. It ends in the ready list once a worker can serve it at once,
// back in the waiting list, or closed after a failed handshake.
void advance(ServerContext* ctx, MasterState* state, WaitingConnection w) {
    if (w.phase == WAIT_FIRST_BYTE && w.socket.tls) {
        if (!ctx->serverTls || !begin_handshake(ctx->serverTls, &w.socket)) {
            drop_failed_handshake(ctx, &w, true);
            return;
        }
        w.phase = WAIT_HANDSHAKE;
        w.deadlineMs = monotonic_ms() + ctx->deadlineMs.load();
    }
    if (w.phase == WAIT_HANDSHAKE) {
        bool logged = false;
        switch (continue_handshake(&w.socket, client_address(w.socket).c_str(), &w.events, &logged)) {
            case HANDSHAKE_WAITS: state->waiting.push_back(w); return;
            case HANDSHAKE_FAILED: drop_failed_handshake(ctx, &w, logged); return;
            case HANDSHAKE_DONE: break;
        }
        // The request usually follows the handshake's last bytes; a client
        // that keeps its connection for later (a browser's spare one) waits
        // here for it.
        if (!SSL_has_pending(w.socket.ssl) && !readable_now(w.socket.fd)) {
            w.phase = WAIT_REQUEST;
            w.events = POLLIN;
            w.deadlineMs = monotonic_ms() + ctx->deadlineMs.load();
            state->waiting.push_back(w);
            return;
        }
    }
    state->ready.push_back(w.socket);
}

// A connection that missed its deadline: a handshake left half-way is
// reported, a client that never sent anything (or no request) is dropped.
void expire(ServerContext* ctx, WaitingConnection* w) {
    std::string address = client_address(w->socket);
    if (w->phase == WAIT_HANDSHAKE) {
        report_handshake_timeout(address.c_str());
        drop_failed_handshake(ctx, w, true);
        return;
    }
    server_tracef(false, "Dropping silent connection from IP %s", address.c_str());
    discard_socket(&w->socket);
}

void accept_from(ServerContext* ctx, const ServerSocket& listener, MasterState* state) {
    for (int i = 0; i < ACCEPTS_PER_ROUND && state->waiting.size() < MAX_WAITING_CONNECTIONS; i++) {
        if (ctx->stopFlag.load() != 0) return;
        ServerSocket client;
        socklen_t length = sizeof client.remote;
        client.fd = accept4(listener.fd, (sockaddr*)&client.remote, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client.fd < 0) {
            // Without a free descriptor the listener stays readable: polling
            // it again at once would spin, so it rests a little.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                state->acceptPausedUntil = monotonic_ms() + ACCEPT_PAUSE_MS;
            return;
        }
        uint32_t ip = ntohl(client.remote.sin_addr.s_addr);
        if (check_acl(ctx, ip) != 1) {
            report_server_error(ctx, "%s: %s is not allowed to connect", "accept_new_connection",
                                dotted_address(ip).c_str());
            close(client.fd);
            continue;
        }
        if (!connection_user_allowed(client, &state->refusals)) {
            close(client.fd);
            continue;
        }
        client.local = listener.local;
        client.tls = listener.tls;
        int on = 1;
        setsockopt(client.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        WaitingConnection w{client, monotonic_ms() + ctx->deadlineMs.load(), WAIT_FIRST_BYTE, POLLIN};
        // A client's first bytes usually arrive with its connection: they
        // are taken at once instead of after another round.
        if (readable_now(client.fd)) {
            advance(ctx, state, w);
        } else {
            state->waiting.push_back(w);
        }
    }
}

// Moves ready connections into the queue while it has room.
void queue_ready(ServerContext* ctx, MasterState* state) {
    if (state->ready.empty()) return;
    std::lock_guard<std::mutex> lock(ctx->mutex);
    while (!state->ready.empty() && ctx->head - ctx->tail < (uint32_t)QUEUE_SLOTS) {
        ctx->queue[ctx->head % QUEUE_SLOTS] = state->ready.front();
        ctx->head++;
        state->ready.pop_front();
        ctx->queueNotEmpty.notify_one();
    }
}

// One round: waits up to a second for new connections, for what the
// waiting ones wait for, or for a worker freeing a queue slot.
void master_round(ServerContext* ctx, MasterState* state) {
    std::vector<pollfd> fds;
    fds.push_back({ctx->wakeFd, POLLIN, 0});
    int64_t now = monotonic_ms();
    bool accepting = state->ready.empty() && state->waiting.size() < MAX_WAITING_CONNECTIONS &&
                     now >= state->acceptPausedUntil;
    size_t listenerCount = accepting ? ctx->listeners.size() : 0;
    for (size_t i = 0; i < listenerCount; i++) fds.push_back({ctx->listeners[i].fd, POLLIN, 0});
    int64_t timeout = MASTER_ROUND_MS;
    if (now < state->acceptPausedUntil) timeout = state->acceptPausedUntil - now;
    for (const WaitingConnection& w : state->waiting) {
        fds.push_back({w.socket.fd, w.events, 0});
        timeout = std::min(timeout, std::max<int64_t>(0, w.deadlineMs - now));
    }
    int rc = poll(fds.data(), fds.size(), (int)timeout);
    if (rc < 0) return;
    if (fds[0].revents) {
        uint64_t count = 0;
        (void)!read(ctx->wakeFd, &count, sizeof count);
    }
    now = monotonic_ms();
    std::vector<WaitingConnection> held;
    held.swap(state->waiting);
    for (size_t i = 0; i < held.size(); i++) {
        WaitingConnection& w = held[i];
        if (fds[1 + listenerCount + i].revents) {
            advance(ctx, state, w);
        } else if (now >= w.deadlineMs) {
            expire(ctx, &w);
        } else {
            state->waiting.push_back(w);
        }
    }
    for (size_t i = 0; i < listenerCount; i++)
        if (fds[1 + i].revents) accept_from(ctx, ctx->listeners[i], state);
}

// Connections the workers handed back wait again for their request.
void adopt_parked(ServerContext* ctx, MasterState* state) {
    std::vector<ServerSocket> parked;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        parked.swap(ctx->parked);
    }
    int64_t deadline = monotonic_ms() + ctx->deadlineMs.load();
    for (const ServerSocket& socket : parked) state->waiting.push_back({socket, deadline, WAIT_REQUEST, POLLIN});
}

void close_unserved(ServerContext* ctx, MasterState* state) {
    adopt_parked(ctx, state);
    for (WaitingConnection& w : state->waiting) discard_socket(&w.socket);
    for (ServerSocket& s : state->ready) discard_socket(&s);
    std::lock_guard<std::mutex> lock(ctx->mutex);
    for (uint32_t i = ctx->tail; i != ctx->head; i++) discard_socket(&ctx->queue[i % QUEUE_SLOTS]);
    ctx->tail = ctx->head;
    ctx->queueNotEmpty.notify_all();
}

void* master_thread(void* argument) {
    auto* ctx = (ServerContext*)argument;
    server_log(HTTPD_LOG_INFO, "Master thread started\n");
    server_logf(HTTPD_LOG_INFO, "Starting version %s\n", BUILD_VERSION_TEXT);
    HttpdServices services = httpdServices();
    start_companion(services.managementThread);
    start_companion(services.crashReportThread);
    server_logf(HTTPD_LOG_INFO, "Using %ld threads\n", (long)ctx->workerTarget);
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->masterReady = true;
    }
    ctx->masterReadyChanged.notify_all();
    server_log(HTTPD_LOG_INFO, "Entering master loop");

    MasterState state;
    while (ctx->stopFlag.load() == 0 && !service_stop_requested()) {
        launch_replacements(ctx);
        adopt_parked(ctx, &state);
        queue_ready(ctx, &state);
        master_round(ctx, &state);
        queue_ready(ctx, &state);
    }

    server_trace("Stopping workers", true);
    int running = 0;
    ctx->stopFlag.compare_exchange_strong(running, 1);  // a stop of the service: the workers end too
    close_listeners(ctx);
    close_unserved(ctx, &state);
    server_trace("Waiting on workers", false);
    {
        std::unique_lock<std::mutex> lock(ctx->mutex);
        ctx->workersFinished.wait(lock, [ctx] { return ctx->workerCount == 0; });
    }
    server_trace("Freeing mutexes", true);
    ctx->stopFlag.store(2);  // the last touch: the server may be freed from now on
    {
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        curl_global_cleanup();
    }
    server_trace("Exiting main thread", true);
    return nullptr;
}

// ---- Workers ---------------------------------------------------------------------------------
// The worker's connection record and its request buffer. The buffer comes
// zero-filled from calloc, which maps large blocks lazily: an idle worker
// costs no resident memory for it.
struct ConnectionBlock {
    HttpConnection conn;
    std::unique_ptr<char, decltype(&free)> buffer{nullptr, &free};
};

// The next queued connection, or false when the server stops.
bool take_connection(ServerContext* ctx, ServerSocket* socket) {
    {
        std::unique_lock<std::mutex> lock(ctx->mutex);
        ctx->queueNotEmpty.wait(lock, [ctx] { return ctx->head != ctx->tail || ctx->stopFlag.load() != 0; });
        if (ctx->stopFlag.load() != 0) return false;
        *socket = ctx->queue[ctx->tail % QUEUE_SLOTS];
        ctx->tail++;
        if (ctx->tail >= (uint32_t)QUEUE_SLOTS) {
            ctx->tail -= QUEUE_SLOTS;
            ctx->head -= QUEUE_SLOTS;
        }
    }
    wake_master(ctx);  // a slot is free
    return true;
}

void* request_worker_thread(void* argument) {
    auto* ctx = (ServerContext*)argument;
    std::unique_ptr<ConnectionBlock> block(new (std::nothrow) ConnectionBlock);
    if (block) block->buffer.reset((char*)calloc(ctx->requestBufferSize, 1));
    if (!block || !block->buffer) {
        server_log(HTTPD_LOG_ERROR, "Out of memory\n");
        report_server_error(ctx, "Cannot create new connection struct, OOM");
    } else {
        HttpConnection* conn = &block->conn;
        conn->ctx = ctx;
        conn->userData = ctx->userData;
        conn->buffer = block->buffer.get();
        conn->bufferSize = ctx->requestBufferSize;
        while (take_connection(ctx, &conn->socket)) {
            process_new_connection(conn);
            close_client(conn);
        }
    }
    block.reset();
    server_trace("Thread exiting", true);
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->replacementCount++;
    ctx->workerCount--;
    ctx->workersFinished.notify_all();
    return nullptr;
}

unsigned worker_target(const ServerContext* ctx) {
    const char* value = option_value(ctx, OPT_NUM_THREADS);
    unsigned long wanted = value ? strtoul(value, nullptr, 10) : 0;
    return (unsigned)std::min<unsigned long>(std::max<unsigned long>(wanted, MIN_WORKERS), MAX_WORKERS);
}

// Everything before the threads start; false after reporting why.
bool prepare_server(ServerContext* ctx, const char** options) {
    return apply_options(ctx, options) && take_request_size(ctx) && check_passwords_file(ctx) && set_up_tls(ctx) &&
           open_listeners(ctx) && switch_user(ctx) && check_acl(ctx, 0) != -1;
}

bool start_threads(ServerContext* ctx) {
    signal(SIGPIPE, SIG_IGN);
    // SIGCHLD keeps its default: every program the daemon starts is
    // collected by its launcher, and an ignored SIGCHLD would have the
    // kernel discard the exit statuses that callers read (the SQLite shell
    // of a database rebuild among them).
    ctx->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctx->wakeFd < 0) {
        report_server_error(ctx, "Cannot create the master's wake-up event: %s", system_error_text(errno).c_str());
        return false;
    }
    server_log(HTTPD_LOG_INFO, "\n");
    server_log(HTTPD_LOG_INFO, "Initializing SSL\n");
    {
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        curl_global_init(CURL_GLOBAL_ALL);
    }
    server_log(HTTPD_LOG_INFO, "Launching master thread\n");
    ctx->workerTarget = worker_target(ctx);
    int rc = start_detached_thread(master_thread, ctx);
    if (rc != 0) {
        report_server_error(ctx, "Cannot start master thread: %d", rc);
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        curl_global_cleanup();
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(ctx->mutex);
        ctx->masterReadyChanged.wait(lock, [ctx] { return ctx->masterReady; });
    }
    server_logf(HTTPD_LOG_INFO, "Launching %d worker threads\n", (int)ctx->workerTarget);
    for (unsigned i = 0; i < ctx->workerTarget; i++) {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->workerCount++;
        rc = start_detached_thread(request_worker_thread, ctx);
        if (rc != 0) {
            ctx->workerCount--;
            report_server_error(ctx, "Cannot start worker thread: %d", rc);
        }
    }
    return true;
}

}  // namespace

ServerContext::~ServerContext() {
    if (serverTls) SSL_CTX_free(serverTls);
    for (ServerSocket& listener : listeners)
        if (listener.fd >= 0) close(listener.fd);
    for (ServerSocket& socket : parked) discard_socket(&socket);
    if (wakeFd >= 0) close(wakeFd);
}

ServerContext* start_web_server(ServerCallback callback, void* userData, const char** options) {
    auto* ctx = new (std::nothrow) ServerContext;
    if (!ctx) return nullptr;
    ctx->callback = callback;
    ctx->userData = userData;
    if (!prepare_server(ctx, options) || !start_threads(ctx)) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

int stop_web_server(ServerContext* ctx) {
    if (!ctx) return 1;
    int running = 0;
    ctx->stopFlag.compare_exchange_strong(running, 1);
    wake_master(ctx);
    int64_t giveUp = monotonic_ms() + STOP_BOUND_MS;
    while (ctx->stopFlag.load() != 2) {
        if (monotonic_ms() > giveUp) {
            server_log(HTTPD_LOG_ERROR, "The server's threads did not finish; it stays allocated\n");
            return 0;
        }
        usleep(10000);
    }
    free_server_context(ctx);
    return 1;
}

void free_server_context(ServerContext* ctx) {
    delete ctx;
}

void set_request_deadline_ms(ServerContext* ctx, int milliseconds) {
    ctx->deadlineMs.store(milliseconds);
}

int server_port(const ServerContext* ctx, size_t index) {
    if (!ctx || index >= ctx->listeners.size()) return -1;
    return ntohs(ctx->listeners[index].local.sin_port);
}
