// The daemon's web GUI: the one request handler that the HTTPS server calls
// for every request of the GUI's pages (and of the launcher and the engine's
// liveness probe). It checks the request's origin and its tokens as the
// setting lockGUI demands, runs the endpoint's handler (settings, selections,
// monitoring, restore browsing, engine operations) and serves the GUI's
// static files from <install>/WWW/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "httpd/webserver.h"

// A RequestHandler (httpd/webserver.h): the HTTP status; 200 and 401 leave
// their reply text in `reply` for the server to send, any other status has
// been answered already (or is answered by nothing).
int krel_process_request(HttpConnection* conn, const DispatchedRequest& in);

// The endpoint table as others may read it, in its order: each request
// name and the methods that reach it. Which token a name needs stays the
// dispatcher's own; a test asks the running GUI.
enum GuiEndpointMethods { GUI_ENDPOINT_GET, GUI_ENDPOINT_POST, GUI_ENDPOINT_ANY_METHOD };
struct GuiEndpointName {
    const char* name;
    GuiEndpointMethods methods;
};
std::vector<GuiEndpointName> guiEndpointNames();
