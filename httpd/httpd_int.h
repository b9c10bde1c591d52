// Internals of the HTTPS server shared by its source files: the option
// table, the server and connection records, and the layers below the
// public helpers (sockets and TLS, the request worker, the utilities).
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpd/request_int.h"
#include "httpd/webserver.h"

// ---- Limits and texts ---------------------------------------------------------
constexpr const char* SERVER_VERSION = "3.2";
constexpr int QUEUE_SLOTS = 20;
constexpr unsigned MIN_WORKERS = 6;
constexpr unsigned MAX_WORKERS = 512;
constexpr size_t REPLY_BUFFER_SIZE = 131068;
constexpr size_t CREDENTIALS_SIZE = 1024;
constexpr size_t SERVER_MESSAGE_SIZE = 32767;
constexpr size_t ERROR_BODY_SIZE = 32767;
constexpr size_t TEXT_REPLY_LIMIT = 163834;
constexpr size_t FILE_PIECE_SIZE = 1048576;
constexpr int LISTEN_BACKLOG = 100;
constexpr size_t THREAD_STACK_BYTES = 4u << 20;
// Smallest and largest request buffer (head, and the bound of a body).
constexpr int64_t MIN_REQUEST_SIZE = 1024;
constexpr int64_t MAX_REQUEST_SIZE = 1LL << 30;
// A client must send its first byte, then complete the TLS handshake, and
// then send its request head, each within this time; a body read waits for
// no longer.
constexpr int DEFAULT_REQUEST_DEADLINE_MS = 30000;
// A reply write that makes no progress for this long ends the connection.
constexpr int WRITE_STALL_MS = 300000;
// A worker waits this long after a handshake for the request to start;
// then it parks the connection with the master and serves the next one.
constexpr int REQUEST_START_GRACE_MS = 100;
// Connections accepted and waiting for their first byte, their handshake
// or their request, at most.
constexpr size_t MAX_WAITING_CONNECTIONS = 512;
// A local user refused again within this time is counted, not logged.
constexpr int REFUSAL_LOG_INTERVAL_MS = 60000;
// A stop waits this long for the workers before it gives up freeing.
constexpr int STOP_BOUND_MS = 30000;

// ---- Options ---------------------------------------------------------------------
enum ServerOptionIndex {
    OPT_CGI_PATTERN,
    OPT_CGI_ENVIRONMENT,
    OPT_PUT_DELETE_PASSWORDS_FILE,
    OPT_CGI_INTERPRETER,
    OPT_MAX_REQUEST_SIZE,
    OPT_PROTECT_URI,
    OPT_AUTHENTICATION_DOMAIN,
    OPT_SSI_PATTERN,
    OPT_ACCESS_LOG_FILE,
    OPT_SSL_CHAIN_FILE,
    OPT_ENABLE_DIRECTORY_LISTING,
    OPT_ERROR_LOG_FILE,
    OPT_GLOBAL_PASSWORDS_FILE,
    OPT_INDEX_FILES,
    OPT_ENABLE_KEEP_ALIVE,
    OPT_ACCESS_CONTROL_LIST,
    OPT_EXTRA_MIME_TYPES,
    OPT_LISTENING_PORTS,
    OPT_DOCUMENT_ROOT,
    OPT_SSL_CERTIFICATE,
    OPT_NUM_THREADS,
    OPT_RUN_AS_USER,
    OPT_URL_REWRITE_PATTERNS,
    OPT_HIDE_FILES_PATTERNS,
    OPT_NETWORK_ACCESS,
    OPTION_COUNT
};

struct ServerOption {
    const char* shortName;
    const char* longName;
    const char* defaultValue;  // null: none
};

// OPTION_COUNT rows, then an empty row.
extern const ServerOption ServerOptionTable[OPTION_COUNT + 1];

// ---- Records ---------------------------------------------------------------------
struct ServerSocket {
    int fd = -1;
    sockaddr_in local{};
    sockaddr_in remote{};
    bool tls = false;
    SSL* ssl = nullptr;  // a session whose handshake is done (a parked connection)
};

// Closes a socket the server gives up on, with its TLS session if any.
void discard_socket(ServerSocket* socket);

// A connection the master holds until a worker can serve it without
// waiting: until its first byte comes, while its TLS handshake goes on
// (the master drives it), and until its request starts.
enum WaitPhase { WAIT_FIRST_BYTE, WAIT_HANDSHAKE, WAIT_REQUEST };
struct WaitingConnection {
    ServerSocket socket;
    int64_t deadlineMs = 0;
    WaitPhase phase = WAIT_FIRST_BYTE;
    short events = POLLIN;  // what the phase waits for
};

// The local users the master refused, for its log lines: per user (or -1,
// a user that could not be found), when the last line was written and how
// many refusals came since. Touched by the master thread only.
struct RefusalNote {
    int64_t loggedAtMs = 0;
    uint64_t unlogged = 0;
};
using RefusalNotes = std::map<int64_t, RefusalNote>;

struct ServerContext {
    std::atomic<int> stopFlag{0};  // 0 running, 1 stop requested, 2 master finished
    SSL_CTX* serverTls = nullptr;
    std::array<std::optional<std::string>, OPTION_COUNT> options;
    ServerCallback callback = nullptr;
    void* userData = nullptr;
    std::vector<ServerSocket> listeners;

    size_t requestBufferSize = 0;
    unsigned workerTarget = MIN_WORKERS;
    std::atomic<int> deadlineMs{DEFAULT_REQUEST_DEADLINE_MS};

    std::mutex mutex;  // the queue, the counts below and masterReady
    std::condition_variable workersFinished;
    std::condition_variable queueNotEmpty;
    std::condition_variable masterReadyChanged;
    bool masterReady = false;
    int workerCount = 0;
    int replacementCount = 0;
    uint64_t launchCounter = 0;
    std::vector<ServerSocket> parked;  // handed back by workers: silent after the handshake
    ServerSocket queue[QUEUE_SLOTS];
    uint32_t head = 0;
    uint32_t tail = 0;
    // Written by a worker that frees a queue slot or parks a connection,
    // and by a stop, so that the master's wait ends at once.
    int wakeFd = -1;

    ~ServerContext();
};

struct HttpConnection {
    void* userData = nullptr;
    RequestHead request;
    const char* logMessage = nullptr;
    SSL_CTX* eventTlsContext = nullptr;
    uint32_t remoteIp = 0;  // host order
    uint16_t remotePort = 0;
    int statusCode = -1;
    bool tls = false;
    ServerContext* ctx = nullptr;
    SSL* ssl = nullptr;
    ServerSocket socket;
    char clientAddress[INET_ADDRSTRLEN] = "";
    time_t birthTime = 0;
    int64_t bytesSent = 0;
    int64_t contentLength = -1;
    int64_t consumedContent = 0;
    char* buffer = nullptr;
    size_t bufferSize = 0;
    size_t headLength = 0;
    size_t dataLength = 0;
    size_t bodyOffset = 0;         // first buffered body byte not consumed
    size_t nextRequestOffset = 0;  // end of this request's buffered bytes
    bool mustClose = false;
    bool badConnection = false;
    int64_t deadlineMs = 0;  // of the current read phase; 0: per-read idle limit
};

// ---- Services and server messages (services.cpp) ------------------------------
HttpdServices httpdServices();
void server_log(int level, const char* text);
void server_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A trace line ("text\r\n" at the information level), written when forced
// or while the trace switch is on.
void server_trace(const char* text, bool force);
void server_tracef(bool force, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool server_trace_enabled();
void note_rejected_connection(const char* clientAddress, const char* reason, const char* uri, const char* user,
                              int code);
// A message about the server (not one connection): offered to the callback
// as event 2, then, unless it returns non-zero, logged as an error.
void report_server_error(ServerContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The callback's answer to an event (0 without a callback).
int call_server_callback(ServerContext* ctx, int event, HttpConnection* conn);

// ---- Clock --------------------------------------------------------------------------
int64_t monotonic_ms();

// ---- Sockets and TLS (tls.cpp) ----------------------------------------------------
// The server's side of a TLS handshake, driven by the master thread on the
// non-blocking socket as bytes arrive, so that a slow client never holds a
// worker. begin_handshake puts a session on the socket (no byte is
// exchanged): false when it cannot be made (traced).
bool begin_handshake(SSL_CTX* tlsContext, ServerSocket* socket);
enum HandshakeStep { HANDSHAKE_DONE, HANDSHAKE_WAITS, HANDSHAKE_FAILED };
// Runs the handshake as far as the bytes at hand allow, never waiting.
// HANDSHAKE_WAITS sets *events to what the socket must become ready for;
// HANDSHAKE_FAILED has reported the failure, with a log line when it was
// worth one (*logged; a reset while tracing is off is not).
HandshakeStep continue_handshake(ServerSocket* socket, const char* clientAddress, short* events, bool* logged);
// A handshake not finished by its deadline, reported as timed out.
void report_handshake_timeout(const char* clientAddress);
// Hands a connection whose client is silent after the handshake back to
// the master, which queues it again once it is readable.
void park_connection(HttpConnection* conn);
// Waits for and reads what the client sent: the bytes read, 0 at end of
// stream, -1 after a failure, a missed deadline or a stop of the server.
// `mustStop` is set when the connection cannot go on.
int recv_from_client(HttpConnection* conn, char* buffer, int length, bool* mustStop);
// Writes all `length` bytes (TLS or plain); the count written before a
// failure.
int64_t send_to_client(HttpConnection* conn, const char* data, size_t length);
// Ends the TLS session and closes the socket so the last reply is not lost.
void close_client(HttpConnection* conn);
// The TLS library's text of its earliest queued error ("" for none).
std::string last_tls_error_text();

// ---- The request worker (request.cpp) --------------------------------------------
// Serves the request of a connection whose handshake (TLS) is done.
void process_new_connection(HttpConnection* conn);
// What a connection whose handshake failed leaves behind, as a served one
// does: the service log's lines (when `logged`), the callback's event 4
// and the access-log line. Nothing is answered.
void finish_failed_handshake(ServerContext* ctx, const ServerSocket& socket, bool logged);

// ---- Who may connect (owners.cpp) -------------------------------------------------
// Whether the local user holding the client's end of an accepted
// connection may use the server (the host program's userMayConnect); a
// refusal, or a user that cannot be found, is logged (see RefusalNotes).
bool connection_user_allowed(const ServerSocket& client, RefusalNotes* notes);
// Sends bytes and counts them as sent.
int64_t send_counted(HttpConnection* conn, const char* data, size_t length);

// ---- Replies (reply.cpp) ----------------------------------------------------------
const char* connection_header_value(const HttpConnection* conn);
const char* builtin_mime_type(const char* path);
// Content type of a file reply: the first extra_mime_types item whose
// suffix ends the path, else the built-in table, else "text/plain".
std::string file_content_type(const ServerContext* ctx, const char* path);

// ---- Utilities (util.cpp) ------------------------------------------------------------
// 1 allowed, 0 refused, -1 malformed (reported).
int check_acl(ServerContext* ctx, uint32_t remoteIp);
// The next comma-separated item of the list; returns the rest, or null at
// the end. With `value`, "name=value" items are split at the first '='.
const char* next_list_item(const char* list, std::string* item, std::string* value);
int option_index(const char* name);
const char* option_value(const ServerContext* ctx, int index);  // null when unset
std::string md5_hex(std::initializer_list<const char*> texts);
int edit_htdigest_file(const char* file, const char* realm, const char* user, const char* password);
int start_detached_thread(void* (*function)(void*), void* argument);
void close_listeners(ServerContext* ctx);
std::string system_error_text(int error);
std::string dotted_address(uint32_t hostOrderIp);

// ---- Start and stop (server.cpp) --------------------------------------------------
// Frees a server that no thread uses any more.
void free_server_context(ServerContext* ctx);
// The port the index-th listening socket is bound to (-1 for none).
int server_port(const ServerContext* ctx, size_t index);
