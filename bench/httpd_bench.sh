#!/usr/bin/env bash
# The HTTPS server against a reference TLS server on the same machine.
#
#   bench/httpd_bench.sh [--seconds S] [--max N] [--rounds R]
#
# Starts our server (bench/httpd_bench_server.cpp: the server with its
# default ten workers and a handler that answers every request with a short
# text, as the liveness endpoint does) and `openssl s_server -www` with the
# same P-256 certificate, both on loopback ports. bench/httpd_load.cpp then
# drives each with 10 and with 100 concurrent clients, one request per
# connection, first with a full TLS handshake per request and then with
# TLS session resumption, and prints requests per second, the 50th and
# 99th percentile latency and the server's processor time per request (the
# figure a busy machine disturbs least). Runs alternate between the two servers, each
# bounded by --seconds (default 5) and --max requests (default 200000);
# --rounds repeats the whole set (default 2) so a busy machine shows.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KRELS3_BUILD_DIR:-$top/build}
seconds=5
max=200000
rounds=2
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --max) max=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        *) echo "usage: $0 [--seconds S] [--max N] [--rounds R]"; exit 2 ;;
    esac
done

cmake --build "$build" --target httpd_bench_server httpd_load >/dev/null
work=$(mktemp -d /tmp/krels3-httpd-bench.XXXXXX)
pids=()
cleanup() {
    exec 3>&- 4>&- || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" > "$work/server.pem"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

ours=$(free_port)
mkfifo "$work/ours.in"
"$build/bench/httpd_bench_server" "$ours" "$work/server.pem" < "$work/ours.in" > "$work/ours.log" 2>&1 &
ours_pid=$!
pids+=($ours_pid)
exec 3> "$work/ours.in"   # the server runs while this stays open

reference=$(free_port)
mkfifo "$work/reference.in"
openssl s_server -quiet -www -accept "$reference" -cert "$work/cert.pem" -key "$work/key.pem" \
    < "$work/reference.in" > "$work/reference.log" 2>&1 &
reference_pid=$!
pids+=($reference_pid)
exec 4> "$work/reference.in"   # s_server ends at the end of its standard input

wait_for() {
    for _ in $(seq 100); do
        if "$build/bench/httpd_load" "$1" 1 1 1 full / | grep -q 'requests 1 failed 0'; then return 0; fi
        sleep 0.1
    done
    echo "bench: the server on port $1 does not answer"; exit 1
}
wait_for "$ours"
wait_for "$reference"

# Processor time (user + system, in clock ticks) a process has used.
cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
printf '%-10s %-8s %5s %10s %9s %9s %12s %8s\n' server tls clients "req/s" "p50 ms" "p99 ms" "cpu ms/req" failed
for round in $(seq "$rounds"); do
    for mode in full resume; do
        for clients in 10 100; do
            for server in ours reference; do
                port=$ours pid=$ours_pid
                [ "$server" = reference ] && port=$reference pid=$reference_pid
                before=$(cpu_ticks "$pid")
                set -- $("$build/bench/httpd_load" "$port" "$clients" "$seconds" "$max" "$mode" /)
                # requests N failed F resumed R seconds S rps X p50_ms Y p99_ms Z
                used=$(( $(cpu_ticks "$pid") - before ))
                per=$(awk -v t="$used" -v n="$2" -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", n ? t * 1000 / hz / n : 0 }')
                printf '%-10s %-8s %5s %10s %9s %9s %12s %8s\n' "$server" "$mode" "$clients" "${10}" "${12}" "${14}" "$per" "$4"
            done
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
