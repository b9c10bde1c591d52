// The daemon's web GUI: the one request handler that the HTTPS server calls
// for every request of the GUI's pages (and of the launcher and the engine's
// liveness probe). It checks the request's origin and its tokens as the
// setting lockGUI demands, runs the endpoint's handler (settings, selections,
// monitoring, restore browsing, engine operations) and serves the GUI's
// static files from <install>/WWW/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpd/webserver.h"

// A RequestHandler (httpd/webserver.h): the HTTP status; 200 and 401 leave
// their reply text in `reply` for the server to send, any other status has
// been answered already (or is answered by nothing).
int krel_process_request(HttpConnection* conn, const DispatchedRequest& in);
