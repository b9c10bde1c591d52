// The stand-in request handler of the GUI server.
#include "daemon/request_standin.h"

#include <cstring>

#include "foundation/phrases.h"
#include "foundation/text.h"

namespace {

// Matched without the leading slash and without regard to letter case.
const char STATUS_REQUEST[] = "krel_webserver_status";

}  // namespace

int standin_process_request(HttpConnection* conn, const char* method, const char* uri, char* reply,
                            void** resultSlot, const char*, const char*, const char*, const char*, int32_t,
                            size_t replySize) {
    // Cleared before the request is judged, so the 200 and the 404 both leave a null result.
    if (resultSlot) *resultSlot = nullptr;
    // Skips the leading slash; a null or empty URI becomes an empty name and ends in the 404.
    const char* name = uri && *uri ? uri + 1 : "";
    if (method && strcmp(method, "GET") == 0 &&
        compareTextNoCase(name, STATUS_REQUEST, sizeof STATUS_REQUEST - 1) == 0) {
        copyText(reply, replySize, PHRASE_DAEMON_ALIVE);
        return 200;
    }
    send_error_reply(conn, 404, "Not Found", "%s", "The requested page is not available.");
    return 404;
}
