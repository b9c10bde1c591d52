// The embedded HTTPS server: an HTTP/1.1 server over TLS 1.2 and 1.3 with a
// master thread that accepts connections and a pool of workers that serve
// one request per connection and hand it to the request handler.
//
// The daemon fills the services record once at start-up (service log,
// identity, the GUI dispatcher, the threads the master starts) and runs the
// server with `webserver_main`; tests and tools may call `start_web_server`
// and `stop_web_server` directly. GUI handlers answer through the reply
// helpers below.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpConnection;  // one connection and its request; owned by its worker
struct ServerContext;   // one started server
typedef struct ssl_ctx_st SSL_CTX;

// ---- The services the server calls in its host program -------------------
// Levels of the service log: 1 error, 2 warning, 4 information, 65413
// diagnostic.
enum {
    HTTPD_LOG_ERROR = 1,
    HTTPD_LOG_WARNING = 2,
    HTTPD_LOG_INFO = 4,
    HTTPD_LOG_DIAGNOSTIC = 65413,
};

// One request as the server hands it to the GUI dispatcher: the method,
// the whole URI (with its leading "/"), a zero-filled reply buffer of
// `replySize` bytes, a result-pointer slot the handler may set (ignored),
// the Basic user name ("" when none) and password (null when none), the
// client's dotted address, the body and its length (-1: no Content-Length).
struct DispatchedRequest {
    const char* method = nullptr;
    const char* uri = nullptr;
    char* reply = nullptr;
    size_t replySize = 0;
    void** resultSlot = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* clientAddress = nullptr;
    const char* body = nullptr;
    int32_t bodyLength = -1;
};

// The GUI dispatcher: called once per request. Result: 200 sends the reply
// text as "OK" (nothing when it is empty), 401 sends it as "Unauthorized";
// any other status means the handler replied itself (or nothing is sent).
using RequestHandler = int (*)(HttpConnection* conn, const DispatchedRequest& request);

// Every member may stay null: the server then does without (no log lines,
// no trace, certificate from the ssl_certificate option, no extra threads)
// and answers every request with 404.
struct HttpdServices {
    RequestHandler processRequest = nullptr;
    // One line of the service log; the text ends with a line feed.
    void (*logLine)(int level, const char* text) = nullptr;
    // The service log's trace switch: unforced trace lines are written only
    // while it is non-zero.
    int (*traceEnabled)() = nullptr;
    // The daemon's PEM file (certificate chain and private key). Empty or
    // unset: the file named by the ssl_certificate option.
    const char* (*pemPath)() = nullptr;
    // Non-zero once the daemon wants the server to stop serving (its
    // dispatcher ran out of memory); the master then ends the server.
    int (*serviceStopRequested)() = nullptr;
    // Thread bodies the master thread starts once (detached): the
    // remote-management client and the crash-report upload.
    void (*managementThread)() = nullptr;
    void (*crashReportThread)() = nullptr;
    // Told of every refused handshake (code -3) and request (code 0).
    void (*noteRejectedConnection)(const char* clientAddress, const char* reason, const char* uri,
                                   const char* user, int code) = nullptr;
    // Whether the local user `uid`, who holds the client's end of a new
    // connection, may use the server: non-zero to serve. Null serves every
    // client. When set, a connection is closed as soon as it is accepted,
    // before any TLS byte, when its user is refused or cannot be found (a
    // client on another computer has none), and the refusal is logged.
    int (*userMayConnect)(uint32_t uid) = nullptr;
    // Told the port of the first listener once webserver_main's server
    // listens, before it serves anyone: only then may the host program say
    // where the server is (a port another program holds is never named).
    void (*listening)(int port) = nullptr;
};

// Copies the record; null clears every service. Set before the server starts.
void setHttpdServices(const HttpdServices* services);

// ---- Running the server ---------------------------------------------------
// Events of the server callback.
enum {
    SERVER_EVENT_REPLY = 1,          // an error or text reply is about to go; non-zero suppresses it
    SERVER_EVENT_LOG = 2,            // connection_log_message() holds a message
    SERVER_EVENT_TLS_CONTEXT = 3,    // connection_tls_context() is the new server TLS context
    SERVER_EVENT_REQUEST_DONE = 4,   // a connection's request was completed
};
using ServerCallback = int (*)(int event, HttpConnection* conn);

// Option names, short or long, of the server (see webserver_usage):
// listening_ports ("8080"; "[a.b.c.d:]port[s]" items, "s" for TLS; a port
// alone binds 127.0.0.1 unless network_access is "yes"), num_threads,
// max_request_size, ssl_certificate, access_control_list, access_log_file,
// document_root, extra_mime_types, enable_keep_alive, run_as_user, ...
// `options` is a list of text pairs (name, value) ended by a null name.
// Returns the started server, or null after reporting why.
ServerContext* start_web_server(ServerCallback callback, void* userData, const char** options);
// Stops accepting, lets each worker finish its request, and frees the
// server once every thread of it has ended. When a worker does not finish
// within the stop bound the server is left allocated (never freed under a
// running thread) and 0 is returned; 1 when stopped and freed.
int stop_web_server(ServerContext* ctx);

// The daemon's entry of the server: options from webserver.conf beside
// argv[0] (or a named file) and the command line ("-p 3443s -s cert.pem
// ..."), then runs until SIGTERM or SIGINT and returns 0. Start-up failures
// print their reason to standard error and return 1 (the process goes on:
// in the daemon the server is one thread of several).
int webserver_main(int argc, char** argv);

// The SIGTERM or SIGINT that webserver_main's handler recorded, 0 for none.
int stop_signal_number();
// "YYYY-MM-DD HH:MM", the local time webserver_main started at ("" before).
const char* webserver_start_text();

// ---- Facts of a connection ------------------------------------------------
void* connection_user_data(const HttpConnection* conn);
const char* connection_log_message(const HttpConnection* conn);  // event 2
SSL_CTX* connection_tls_context(const HttpConnection* conn);      // event 3
int connection_status_code(const HttpConnection* conn);          // -1 before a reply
const char* connection_method(const HttpConnection* conn);
const char* connection_uri(const HttpConnection* conn);
// The value of the first request header of that name (case ignored), or null.
const char* lookup_header(const HttpConnection* conn, const char* name);
// The request's Authorization header, or null.
const char* get_authorization_header(const HttpConnection* conn);

// ---- Replies ----------------------------------------------------------------
// Each sets the connection's status code. A write that fails part-way is not
// reported: the worker closes the connection afterwards in any case.

// "Error <status>: <reason>", a line feed and the formatted text, as plain text.
void send_error_reply(HttpConnection* conn, int status, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The text and a line feed (no body for 204 and 304), with the security and
// cache headers of the GUI.
void send_text_reply(HttpConnection* conn, int status, const char* reason, const char* text);
// A chunked reply: the head, then any number of chunks, then the last one.
// A chunk of length 0 is not sent (it would end the reply).
int send_chunked_header(HttpConnection* conn);  // 1
int send_chunk(HttpConnection* conn, size_t length, const char* text);  // 0
int send_last_chunk(HttpConnection* conn);  // 0
// The file at `path` (a "?v=" or "?_=" suffix is dropped), honouring a
// Range header; `name` decides whether the reply may be cached. 1 when the
// file exists, 0 after a 404.
int send_gui_file(HttpConnection* conn, const char* path, const char* name);
// The same for a file the caller opened (for reading; the descriptor is
// closed here): `path` gives its content type. 1 when it is a regular file
// and was sent, 0 after a 404.
int send_opened_gui_file(HttpConnection* conn, int fd, const char* path, const char* name);
// printf into at most 131,067 bytes, then sent as they are; the bytes sent.
int conn_write_formatted(HttpConnection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Utilities ----------------------------------------------------------------
// The form variable `name` (case ignored) of a "a=1&b=2" text, '+' and
// "%XX" decoded into `destination`, terminated. The decoded length, or -1
// when the variable is absent or its encoded value does not fit.
int web_get_var(const char* data, size_t length, const char* name, char* destination, size_t size);
// Decodes standard Base64 (up to the first '=' or the end) into `output`,
// terminated. The decoded length, or -1 (output cleared) when it would not
// fit `size` bytes with the terminator.
int base64_decode_text(const char* text, char* output, size_t size);
