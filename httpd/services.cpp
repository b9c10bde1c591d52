// The services the server calls in its host program (set once at
// start-up), and the server's own messages built on them.
#include <time.h>

#include <mutex>
#include <string>

#include "httpd/httpd_int.h"
#include "foundation/text.h"

namespace {

// The lock covers only copying the table in or out. Callers invoke a function pointer from their
// own copy after the lock is released, so a host callback that logs again cannot deadlock on this
// non-recursive mutex.
std::mutex servicesMutex;
HttpdServices services;

}  // namespace

void setHttpdServices(const HttpdServices* table) {
    std::lock_guard<std::mutex> lock(servicesMutex);
    services = table ? *table : HttpdServices{};
}

HttpdServices httpdServices() {
    std::lock_guard<std::mutex> lock(servicesMutex);
    return services;
}

void server_log(int level, const char* text) {
    auto fn = httpdServices().logLine;
    if (!fn || !text) return;
    std::string line = text;
    // Adds a newline only when one is missing, so an empty text becomes a single blank line.
    if (line.empty() || line.back() != '\n') line += '\n';
    fn(level, line.c_str());
}

void server_logf(int level, const char* format, ...) {
    // Tested first to skip formatting when nobody listens; server_log fetches the table again and
    // repeats the test, because the table may change in between.
    if (!httpdServices().logLine) return;
    va_list args;
    va_start(args, format);
    std::string text = strFormatV(format, args);
    va_end(args);
    server_log(level, text.c_str());
}

bool server_trace_enabled() {
    auto fn = httpdServices().traceEnabled;
    return fn && fn() != 0;
}

void server_trace(const char* text, bool force) {
    HttpdServices s = httpdServices();
    if (!s.logLine || !text) return;
    // force overrides the trace switch but not a missing logger, which has already ended the call.
    if (!force && !server_trace_enabled()) return;
    std::string line = std::string(text) + "\r\n";
    s.logLine(HTTPD_LOG_INFO, line.c_str());
}

void server_tracef(bool force, const char* format, ...) {
    if (!httpdServices().logLine || (!force && !server_trace_enabled())) return;
    va_list args;
    va_start(args, format);
    std::string text = strFormatV(format, args);
    va_end(args);
    server_trace(text.c_str(), force);
}

void note_rejected_connection(const char* clientAddress, const char* reason, const char* uri, const char* user,
                              int code) {
    auto fn = httpdServices().noteRejectedConnection;
    // uri and user are passed on unchanged and may be null, as they are for handshake failures, so
    // the host's function must accept that.
    if (fn) fn(clientAddress ? clientAddress : "", reason ? reason : "", uri, user, code);
}

int call_server_callback(ServerContext* ctx, int event, HttpConnection* conn) {
    if (!ctx || !ctx->callback) return 0;
    return ctx->callback(event, conn);
}

void report_server_error(ServerContext* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = strFormatV(format, args);
    va_end(args);
    // Leaves room for a terminating null within SERVER_MESSAGE_SIZE.
    if (text.size() > SERVER_MESSAGE_SIZE - 1) text.resize(SERVER_MESSAGE_SIZE - 1);

    HttpConnection event;
    event.ctx = ctx;
    event.userData = ctx ? ctx->userData : nullptr;
    // Points into the local text, so the callback must copy the message to keep it.
    event.logMessage = text.c_str();
    // A nonzero result means the callback took the message; zero, also given when there is no
    // context or callback, sends it to the log.
    if (call_server_callback(ctx, SERVER_EVENT_LOG, &event) != 0) return;
    std::string line = "ERROR: TCP [client ] " + text + "\n";
    server_log(HTTPD_LOG_ERROR, line.c_str());
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication to keep it in 64 bits. For example, 5 s and
    // 250999999 ns give 5000 + 250 = 5250.
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
