// A load generator for HTTPS servers: connections from many threads, each
// one request (GET, "Connection: close") with a full TLS handshake, or a
// resumed one when asked. Prints requests/s and latency percentiles.
//   httpd_load <port> <connections> <seconds> <max requests> <full|resume> [path]
// Loopback only; bounded in time and in count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int port = 0;
    int connections = 10;
    double seconds = 5;
    // A limit for all workers together, not for each connection.
    long maxRequests = 100000;
    bool resume = false;
    std::string path = "/";
};

struct Totals {
    // Counts claims, not requests made: a worker that finds the limit reached has already added
    // one. The printed total therefore comes from the latencies.
    std::atomic<long> started{0};
    std::atomic<long> failed{0};
    std::atomic<long> resumed{0};
};

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that stops answering fails the request after 10 seconds without progress instead of
    // holding its worker for good.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a new connection: true when a 200 reply came back whole.
bool oneRequest(const Settings& s, SSL_CTX* ctx, SSL_SESSION** session, Totals* totals) {
    int fd = connectLoopback(s.port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The session has to be set before SSL_connect() to be offered. While it is null, the
    // handshake is a full one.
    if (*session) SSL_set_session(ssl, *session);
    bool ok = SSL_connect(ssl) == 1;
    if (ok && SSL_session_reused(ssl)) totals->resumed++;
    std::string request = "GET " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = ok && SSL_write(ssl, request.data(), (int)request.size()) == (int)request.size();
    std::string reply;
    char buffer[16384];
    // The request asks the server to close the connection after its reply, so reading goes on
    // until SSL_read() returns 0 or less.
    while (ok) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, (size_t)n);
    }
    // Compares the first 12 characters only; an empty or shorter reply does not match and counts
    // as failed.
    ok = ok && (reply.compare(0, 12, "HTTP/1.1 200") == 0 || reply.compare(0, 12, "HTTP/1.0 200") == 0);
    // Taken after the reply has been read, since under TLS 1.3 session tickets arrive after the
    // handshake. SSL_get1_session() returns a reference of our own, so the one it replaces must be
    // freed. A session that was just reused is kept.
    if (ok && s.resume && !SSL_session_reused(ssl)) {
        SSL_SESSION* fresh = SSL_get1_session(ssl);
        if (fresh) {
            if (*session) SSL_SESSION_free(*session);
            *session = fresh;
        }
    }
    // A session freed without a shutdown of ours is marked as not resumable.
    if (ok) SSL_shutdown(ssl);
    // SSL_set_fd() leaves the socket ours to close, so SSL_free() doesn't do it.
    SSL_free(ssl);
    close(fd);
    return ok;
}

// Each worker keeps its own session and its own latency list, so only the totals are shared. A
// request begun before the end time is allowed to finish.
void worker(const Settings& s, SSL_CTX* ctx, Clock::time_point end, Totals* totals, std::vector<double>* latencies) {
    SSL_SESSION* session = nullptr;
    // fetch_add() returns the value before the addition: with a limit of 3, the claims 0, 1 and 2
    // go ahead and the next one stops its worker.
    while (Clock::now() < end && totals->started.fetch_add(1) < s.maxRequests) {
        auto start = Clock::now();
        bool ok = oneRequest(s, ctx, &session, totals);
        double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (ok) {
            latencies->push_back(micros);
        } else {
            totals->failed++;
        }
    }
    if (session) SSL_SESSION_free(session);
}

// Needs ascending order. For 200 values, p = 99 gives index 198; the min keeps p = 100 on the last
// value. Without values the result is 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t index = std::min(sorted.size() - 1, (size_t)(p / 100.0 * (double)sorted.size()));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s <port> <connections> <seconds> <max requests> <full|resume> [path]\n", argv[0]);
        return 2;
    }
    Settings s;
    s.port = atoi(argv[1]);
    s.connections = std::max(1, atoi(argv[2]));
    s.seconds = atof(argv[3]);
    s.maxRequests = atol(argv[4]);
    s.resume = strcmp(argv[5], "resume") == 0;
    if (argc > 6) s.path = argv[6];

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The server's certificate is not checked, so a self-signed one will do.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!s.resume) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    Totals totals;
    // Has its full size before the threads start, because each keeps a pointer to its own element.
    std::vector<std::vector<double>> latencies((size_t)s.connections);
    auto begin = Clock::now();
    auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < s.connections; i++)
        threads.emplace_back(worker, std::cref(s), ctx, end, &totals, &latencies[(size_t)i]);
    for (std::thread& t : threads) t.join();
    // Measured after the joins, so it includes requests that ran past the end time, and the rate
    // is taken over the time really spent.
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Requests, rate and percentiles cover successful requests only. Latencies are kept in
    // microseconds, hence the division by 1000.
    printf("requests %zu failed %ld resumed %ld seconds %.2f rps %.0f p50_ms %.2f p99_ms %.2f\n", all.size(),
           totals.failed.load(), totals.resumed.load(), elapsed, (double)all.size() / elapsed,
           percentile(all, 50) / 1000, percentile(all, 99) / 1000);
    SSL_CTX_free(ctx);
    return 0;
}
