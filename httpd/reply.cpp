// Replies on a connection: error and plain-text replies, chunked replies
// for streamed JSON, file replies with ranges, and the connection facts
// handlers read.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "httpd/httpd_int.h"
#include "foundation/text.h"

namespace {

// The size includes the terminating null, so conn_write_formatted sends at most 131067 bytes of
// text.
constexpr size_t FORMATTED_WRITE_SIZE = 131068;
// servedPath cuts the path to this length before it looks for a version suffix.
constexpr size_t GUI_PATH_LIMIT = 32766;
// Chunks up to this size go out in one write with their framing.
constexpr size_t CHUNK_COPY_LIMIT = 65536;

// One content type by file ending. The suffix includes its dot and is compared without regard to
// case.
struct MimeRow {
    const char* suffix;
    const char* type;
};

// Each suffix has a single dot, at its start, so it can match only what follows the last dot of a
// path: "a.tar.gz" takes the ".gz" row and "a.tgz" the ".tgz" row. The order of the rows therefore
// does not matter as long as new ones keep to this form.
const MimeRow BUILTIN_MIME_TYPES[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain"},
    {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},
    {".m3u", "audio/x-mpegurl"},
    {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},
    {".json", "text/json"},
    {".xslt", "application/xml"},
    {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"},
    {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-arj-compressed"},
    {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},
    {".webm", "video/webm"},
    {".mpeg", "video/mpeg"},
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".asf", "video/x-ms-asf"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
    {".woff", "application/x-font-woff"},
    {".woff2", "application/x-font-woff2"},
};

// No Access-Control-Allow-Origin: the GUI's pages come from the server
// itself, and no other site's page may read its replies.
const char* const SECURITY_HEADERS = "Strict-Transport-Security: max-age=31536000\r\n";
const char* const ALLOW_HEADERS =
    "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept, Authorization\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n";
// Text replies carry this line, and so do file replies unless isCacheableName accepts the name.
const char* const NO_CACHE = "Cache-Control: no-cache, no-store, must-revalidate\r\n";

// The length test must come first: it keeps the subtraction from wrapping round and the pointer
// from landing before the text. An empty suffix matches any text.
bool endsWithNoCase(const char* text, size_t textLength, const char* suffix, size_t suffixLength) {
    return textLength >= suffixLength && strncasecmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

// The result is in UTC, as the literal GMT says. A usual date takes 29 characters, so 64 bytes
// leave room.
std::string httpDate(time_t when) {
    tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Sets the status and offers the reply to the callback: false when the
// callback takes it over.
bool offerReply(HttpConnection* conn, int status) {
    // The status is stored before the callback runs, so that the callback can read it through
    // connection_status_code, and connection_header_value can see a 401 when the head is built.
    conn->statusCode = status;
    return call_server_callback(conn->ctx, SERVER_EVENT_REPLY, conn) == 0;
}

// The part of `path` to serve: without the version suffixes the GUI adds.
std::string servedPath(const char* path) {
    // A null path becomes an empty one.
    std::string served = std::string(path ? path : "").substr(0, GUI_PATH_LIMIT);
    // Both suffixes are cut in turn, so the earlier one decides wherever it stands: "a.js?_=1?v=2"
    // becomes "a.js?_=1" and then "a.js". Other query strings stay part of the path.
    for (const char* suffix : {"?v=", "?_="}) {
        size_t at = served.find(suffix);
        if (at != std::string::npos) served.resize(at);
    }
    return served;
}

// A Range header as first byte and length; 206 for a range, 416 for one
// outside the file, 200 for no (usable) range.
int resolveRange(const HttpConnection* conn, long long size, long long* first, long long* length) {
    *first = 0;
    *length = size;
    // One matched field means an open end ("bytes=500-") or a suffix range ("bytes=-200"), two a
    // full range. A missing header, or one that does not parse, gives less than 1, and the whole
    // file is sent with 200.
    const char* range = lookup_header(conn, "Range");
    long long a = 0, b = 0;
    int fields = range ? sscanf(range, "bytes=%lld-%lld", &a, &b) : 0;
    if (fields < 1) return 200;
    long long last = size - 1;
    // The minus sign is read as part of the number, so "bytes=-200" gives a = -200. With a size of
    // 1000 the range starts at 800 and is 200 long; an N beyond the size starts at 0 and covers
    // the whole file.
    if (fields == 1 && a < 0) {  // "bytes=-N": the last N bytes
        if (size == 0 || a == LLONG_MIN) return 416;
        *first = std::max(0LL, size + a);
    } else {
        if (a < 0) return 416;
        *first = a;
        // An end past the file is pulled back to its last byte: with a size of 1000,
        // "bytes=900-2000" ends at 999 and is 100 long.
        if (fields == 2) last = std::min(b, size - 1);
        // An empty file has no valid first byte, so this test refuses any range on it that starts
        // at 0 or later.
        if (*first >= size || (fields == 2 && b < a)) return 416;
    }
    *length = last - *first + 1;
    return 206;
}

void sendRangeNotSatisfiable(HttpConnection* conn, long long size) {
    conn->statusCode = 416;
    std::string head = strFormat(
        "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n"
        "Connection: %s\r\n\r\n",
        size, connection_header_value(conn));
    send_to_client(conn, head.data(), head.size());
}

bool isCacheableName(const char* name) {
    size_t length = name ? strlen(name) : 0;
    // Without this test an empty name would compare zero characters below and count as a match.
    if (length == 0) return false;
    return strncasecmp(name, "LICENSE.TXT", length) == 0 || strncasecmp(name, "LEGAL.TXT", length) == 0;
}

// Sends `length` bytes from the file's current position, so the caller must have moved to the
// start of the range. The buffer is no larger than the body, with one byte as the least for an
// empty one.
void sendFileBody(HttpConnection* conn, FILE* file, long long length) {
    size_t pieceSize = (size_t)std::min<long long>(length, (long long)FILE_PIECE_SIZE);
    std::unique_ptr<char[]> piece(new (std::nothrow) char[std::max<size_t>(pieceSize, 1)]);
    if (!piece) return;
    while (length > 0) {
        size_t want = (size_t)std::min<long long>(length, (long long)pieceSize);
        size_t got = fread(piece.get(), 1, want, file);
        // End of file or a read error: `length` would not shrink any more, and the loop would not
        // end.
        if (got == 0) break;
        int64_t sent = send_counted(conn, piece.get(), got);
        // After a short send the next piece would leave a gap in the body, so nothing more is
        // sent.
        if (sent < (int64_t)got) break;
        length -= (long long)got;
    }
}

// Sends the open file (closed afterwards); `path` gives its content type.
void send_open_file(HttpConnection* conn, FILE* file, const char* path, const char* name, const struct stat& facts) {
    // `path` decides the content type, while `name` only decides about caching. The callback is
    // not offered file replies: this function sets the status itself instead of going through
    // offerReply.
    std::string type = file_content_type(conn->ctx, path);
    conn->statusCode = 200;
    long long size = (long long)facts.st_size;
    long long first = 0, length = size;
    int status = resolveRange(conn, size, &first, &length);
    if (status == 416) {
        sendRangeNotSatisfiable(conn, size);
        fclose(file);
        return;
    }
    std::string rangeLine;
    const char* reason = "OK";
    if (status == 206) {
        conn->statusCode = 206;
        reason = "Partial Content";
        // The last position is inclusive, hence the minus one: first 800 and length 200 of 1000
        // give "bytes 800-999/1000".
        rangeLine = strFormat("Content-Range: bytes %lld-%lld/%lld\r\n", first, first + length - 1, size);
        fseeko(file, (off_t)first, SEEK_SET);
    }
    // The tag is the modification time in hex and the size in decimal, so a change of either gives
    // a new tag. A time of 1700000000 and a size of 1000 give "6553f100.1000".
    std::string etag = strFormat("\"%lx.%lld\"", (unsigned long)facts.st_mtime, size);
    // Each optional line brings its own line end. An empty range line thus leaves no gap, and the
    // last line end in the format closes the head. Content-Length is the length of the range, not
    // of the file.
    std::string head = strFormat("HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\nContent-Type: %.*s\r\n"
                                 "Content-Length: %lld\r\n%s%s%sConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
                                 conn->statusCode, reason, httpDate(time(nullptr)).c_str(),
                                 httpDate(facts.st_mtime).c_str(), etag.c_str(), (int)type.size(), type.c_str(),
                                 length, isCacheableName(name) ? "" : NO_CACHE, SECURITY_HEADERS, ALLOW_HEADERS,
                                 connection_header_value(conn), rangeLine.c_str());
    int64_t sent = send_to_client(conn, head.data(), head.size());
    const char* method = conn->request.method;
    // HEAD gets the same head, with the length a GET would have, but no body. The body also stays
    // back when the head did not go out whole. Only the body passes through send_counted, so
    // bytesSent leaves out the head.
    if (sent == (int64_t)head.size() && !(method && strcmp(method, "HEAD") == 0)) sendFileBody(conn, file, length);
    fclose(file);
}

void send_file_reply(HttpConnection* conn, const char* path, const char* name, const struct stat& facts) {
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    FILE* file = fopen(path, "rbe");
    if (!file) {
        send_error_reply(conn, 500, "Internal Server Error", "fopen(%s): %s", path, system_error_text(errno).c_str());
        return;
    }
    send_open_file(conn, file, path, name, facts);
}

}  // namespace

// ---- Connection facts ----------------------------------------------------------------
void* connection_user_data(const HttpConnection* conn) {
    return conn ? conn->userData : nullptr;
}

const char* connection_log_message(const HttpConnection* conn) {
    return conn ? conn->logMessage : nullptr;
}

SSL_CTX* connection_tls_context(const HttpConnection* conn) {
    return conn ? conn->eventTlsContext : nullptr;
}

// The -1 for a null connection is also the value resetForConnection sets before a reply has chosen
// a status.
int connection_status_code(const HttpConnection* conn) {
    return conn ? conn->statusCode : -1;
}

const char* connection_method(const HttpConnection* conn) {
    return conn ? conn->request.method : nullptr;
}

const char* connection_uri(const HttpConnection* conn) {
    return conn ? conn->request.uri : nullptr;
}

const char* lookup_header(const HttpConnection* conn, const char* name) {
    return conn ? find_request_header(&conn->request, name) : nullptr;
}

const char* get_authorization_header(const HttpConnection* conn) {
    return lookup_header(conn, "Authorization");
}

// The Connection value for a reply head. It depends on statusCode and mustClose, so both must be
// set before the head is formatted. `conn` must not be null here, unlike in the accessors above.
const char* connection_header_value(const HttpConnection* conn) {
    const char* keepAlive = option_value(conn->ctx, OPT_ENABLE_KEEP_ALIVE);
    // These conditions outrank what the client asks for. Keep-alive must be switched on by the
    // option: a missing value counts as off.
    if (conn->mustClose || conn->statusCode == 401 || !keepAlive || strcasecmp(keepAlive, "yes") != 0) return "close";
    const char* header = lookup_header(conn, "Connection");
    // The whole header value is compared, so a list such as "keep-alive, Upgrade" gives "close".
    if (header) return strcasecmp(header, "keep-alive") == 0 ? "keep-alive" : "close";
    // Without a Connection header the version decides: 1.1 keeps the connection and 1.0 closes it.
    // The version is accepted with or without its "HTTP/" prefix, and a missing one is treated
    // like 1.1.
    const char* version = conn->request.version;
    if (version && strncmp(version, "HTTP/", 5) == 0) version += 5;
    return !version || strcmp(version, "1.1") == 0 ? "keep-alive" : "close";
}

// ---- Content types -------------------------------------------------------------------
const char* builtin_mime_type(const char* path) {
    size_t length = strlen(path);
    for (const MimeRow& row : BUILTIN_MIME_TYPES) {
        size_t suffixLength = strlen(row.suffix);
        // The path must be longer than the suffix, so a bare ".html" gets no type from the table.
        if (length > suffixLength && endsWithNoCase(path, length, row.suffix, suffixLength)) return row.type;
    }
    return nullptr;
}

// The configured list is searched first, so an entry there overrides the built-in type for the
// same suffix. The first match wins, and an unknown ending falls back to text/plain.
std::string file_content_type(const ServerContext* ctx, const char* path) {
    size_t length = strlen(path);
    std::string suffix, type;
    const char* list = option_value(ctx, OPT_EXTRA_MIME_TYPES);
    while ((list = next_list_item(list, &suffix, &type)) != nullptr)
        if (endsWithNoCase(path, length, suffix.c_str(), suffix.size())) return type;
    const char* builtin = builtin_mime_type(path);
    return builtin ? builtin : "text/plain";
}

// ---- Replies ------------------------------------------------------------------------------
int conn_write_formatted(HttpConnection* conn, const char* format, ...) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[FORMATTED_WRITE_SIZE]);
    if (!text) return 0;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text.get(), FORMATTED_WRITE_SIZE, format, args);
    va_end(args);
    if (length <= 0) return 0;
    // vsnprintf returns the length the full text would have had. For 200000 characters the buffer
    // holds 131067, and sending `length` bytes would read past its end.
    size_t toSend = std::min<size_t>((size_t)length, FORMATTED_WRITE_SIZE - 1);
    return (int)send_to_client(conn, text.get(), toSend);
}

// Formats "Error <status>: <reason>" and the caller's text into one plain-text body and sends it
// with its head in a single call. Nothing is sent when the callback takes the reply over.
void send_error_reply(HttpConnection* conn, int status, const char* reason, const char* format, ...) {
    if (!offerReply(conn, status)) return;
    std::string body = strFormat("Error %d: %s\n", status, reason ? reason : "null");
    va_list args;
    va_start(args, format);
    body += strFormatV(format, args);
    va_end(args);
    // The cut has to come before the head is built, so that Content-Length states the size really
    // sent.
    if (body.size() > ERROR_BODY_SIZE - 1) body.resize(ERROR_BODY_SIZE - 1);
    std::string reply = strFormat("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n",
                                  status, reason ? reason : "null", body.size(), connection_header_value(conn));
    size_t headSize = reply.size();
    reply += body;
    int64_t sent = send_to_client(conn, reply.data(), reply.size());
    // Only body bytes count. With a head of 120 and a body of 30, a full send of 150 adds 30; a
    // send that fails or stops within the head adds 0.
    conn->bytesSent += std::max<int64_t>(0, sent - (int64_t)headSize);
}

void send_text_reply(HttpConnection* conn, int status, const char* reason, const char* text) {
    if (!offerReply(conn, status)) return;
    std::string body;
    // 204 and 304 replies have no body. Other statuses get the text, cut at TEXT_REPLY_LIMIT, plus
    // a newline, so an empty text still makes a body of one byte.
    if (status != 204 && status != 304) {
        body.assign(text ? text : "", std::min(text ? strlen(text) : 0, TEXT_REPLY_LIMIT));
        body += '\n';
    }
    std::string reply = strFormat("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%s%s%s"
                                  "Connection: %s\r\n\r\n",
                                  status, reason ? reason : "null", body.size(), SECURITY_HEADERS, NO_CACHE,
                                  ALLOW_HEADERS, connection_header_value(conn));
    reply += body;
    // The head and the body go out as one block, so bytesSent includes the head here, unlike in
    // send_error_reply.
    send_counted(conn, reply.data(), reply.size());
}

// Starts a streamed reply. The caller goes on with any number of send_chunk calls and ends with
// send_last_chunk; no Content-Length is given, so the chunk framing alone marks the end. These
// three functions do not add to bytesSent.
int send_chunked_header(HttpConnection* conn) {
    conn->statusCode = 200;
    std::string head = strFormat("HTTP/1.1 %d OK\r\nDate: %s\r\nContent-Type: multipart/form-data\r\n%s%s"
                                 "Connection: %s\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 200, httpDate(time(nullptr)).c_str(), SECURITY_HEADERS, ALLOW_HEADERS,
                                 connection_header_value(conn));
    send_to_client(conn, head.data(), head.size());
    return 1;
}

int send_chunk(HttpConnection* conn, size_t length, const char* text) {
    // A chunk of length 0 would end the reply early: there is nothing to send.
    if (length == 0 || !text) return 0;
    char size[32];
    // Chunk sizes are written in hex: 300 bytes are announced as "12c".
    int sizeLength = snprintf(size, sizeof size, "%zx\r\n", length);
    // A small chunk is copied to save writes, while a larger one is sent from the caller's memory
    // in three steps. Each step needs the one before to have gone out whole, or the closing line
    // end would land inside the chunk's data.
    if (length <= CHUNK_COPY_LIMIT) {
        std::string chunk(size, (size_t)sizeLength);
        chunk.append(text, length);
        chunk += "\r\n";
        send_to_client(conn, chunk.data(), chunk.size());
    } else if (send_to_client(conn, size, (size_t)sizeLength) == sizeLength &&
               send_to_client(conn, text, length) == (int64_t)length) {
        send_to_client(conn, "\r\n", 2);
    }
    return 0;
}

// The zero-length chunk is what tells the client that the reply is complete, so it has to follow
// the last send_chunk.
int send_last_chunk(HttpConnection* conn) {
    send_to_client(conn, "0\r\n\r\n", 5);
    return 0;
}

// Takes over `fd` and closes it on each path, so the caller must not use or close it afterwards.
// `path` serves only to find the content type; the file is not opened by name again. Returns 1
// when the file was handed on for sending, 0 after the 404.
int send_opened_gui_file(HttpConnection* conn, int fd, const char* path, const char* name) {
    struct stat facts;
    FILE* file = nullptr;
    // fstat asks the open descriptor, so the size and time belong to the very file that is sent.
    // Once fdopen succeeds the stream owns the descriptor, and fclose in send_open_file closes
    // both.
    if (fd < 0 || fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || !(file = fdopen(fd, "rb"))) {
        if (fd >= 0) close(fd);
        send_error_reply(conn, 404, "Not Found", "%s", "File not found");
        return 0;
    }
    send_open_file(conn, file, path, name, facts);
    return 1;
}

// Returns 0 after the 404 and 1 otherwise, also when send_file_reply could not open the file and
// answered 500.
int send_gui_file(HttpConnection* conn, const char* path, const char* name) {
    std::string served = servedPath(path);
    struct stat facts;
    if (stat(served.c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) {
        send_error_reply(conn, 404, "Not Found", "%s", "File not found");
        return 0;
    }
    send_file_reply(conn, served.c_str(), name, facts);
    return 1;
}
