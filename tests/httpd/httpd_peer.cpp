// The server's entry as the daemon runs it, with a handler that answers
// "/text" and the service log on standard error: the tests of
// webserver_main run it as a program.
#include <cstdio>
#include <cstring>

#include "httpd/webserver.h"

namespace {

int answer(HttpConnection* conn, const DispatchedRequest& request) {
    if (strcmp(request.uri, "/text") == 0) {
        snprintf(request.reply, request.replySize, "hello");
        return 200;
    }
    send_error_reply(conn, 404, "Not Found", "%s", request.uri);
    return 404;
}

void logToStandardError(int, const char* text) {
    fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    HttpdServices services;
    services.processRequest = answer;
    services.logLine = logToStandardError;
    setHttpdServices(&services);
    return webserver_main(argc, argv);
}
