// The GUI's request handler until the GUI handlers are built: it answers
// the liveness request "krel_webserver_status" with "krel_status_up" (which
// the engine's probe looks for) and everything else with 404.
#pragma once

#include "httpd/webserver.h"

int standin_process_request(HttpConnection* conn, const char* method, const char* uri, char* reply,
                            void** resultSlot, const char* user, const char* password, const char* clientAddress,
                            const char* body, int32_t bodyLength, size_t replySize);
