// The HTTPS server with a handler that answers every request with a short
// text (as the liveness endpoint does), for bench/httpd_bench.sh:
//   httpd_bench_server <port> <pem file> [num_threads]
// Runs until its standard input closes or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "httpd/webserver.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

int answer(HttpConnection*, const DispatchedRequest& request) {
    snprintf(request.reply, request.replySize, "krel_status_up");
    return 200;
}

void onSignal(int) {
    stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <port> <pem file> [num_threads]\n", argv[0]);
        return 2;
    }
    HttpdServices services;
    services.processRequest = answer;
    setHttpdServices(&services);
    std::string port = std::string(argv[1]) + "s";
    const char* options[] = {"listening_ports", port.c_str(), "ssl_certificate", argv[2],
                             "num_threads", argc > 3 ? argv[3] : "10", nullptr};
    ServerContext* server = start_web_server(nullptr, nullptr, options);
    if (!server) return 1;
    // Without SA_RESTART: the signal must end the read below.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    printf("ready\n");
    fflush(stdout);
    char byte;
    while (!stopRequested && read(0, &byte, 1) > 0) {
    }
    stop_web_server(server);
    return 0;
}
