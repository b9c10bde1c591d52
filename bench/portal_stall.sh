#!/usr/bin/env bash
# The cost of a web portal that stalls: the same first backup of the data
# set of gen_dataset.py, three times without a portal and three times with
# one portal (tests/peers/portal_peer.py over TLS) that holds every request
# without answering. Prints the wall time of each `krels3 -upload` and the
# time from the run's first to its last log line before the finisher first closes
# the posts ("calling close_post_threads(A)"), which leaves out the
# bounded wait for the silent portal at the end.
#
#     bench/portal_stall.sh [work folder] [--scale S]
#
# Nothing is asserted; compare the two groups by eye.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KRELS3_BUILD_DIR:-$top/build}
work=${1:-/tmp/krels3-portal-bench}
scale=0.25
[ "${2:-}" = --scale ] && scale=${3:-0.25}

mkdir -p "$work"
data="$work/data"
[ -d "$data" ] || python3 "$top/bench/gen_dataset.py" create "$data" --scale "$scale" >/dev/null
cmake --build "$build" --target krels3 >/dev/null

# A test CA and a certificate for localhost, trusted by the installation.
certs="$work/certs"
if [ ! -f "$certs/portal.crt" ]; then
    mkdir -p "$certs"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.crt" -days 2 \
        -subj "/CN=bench CA" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$certs/portal.key" -out "$certs/portal.csr" \
        -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$certs/ext.cnf"
    openssl x509 -req -in "$certs/portal.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -CAcreateserial \
        -out "$certs/portal.crt" -days 2 -extfile "$certs/ext.cnf" 2>/dev/null
fi

# A fresh installation in $work/install with its local vault in $work/vault.
fresh_install() {
    rm -rf "$work/install" "$work/vault"
    mkdir -p "$work/install"
    cp -f "$build/krels3" "$work/install/krels3"
    printf 'organization = Bench\ndolocal = 1\nvault = %s\npublicipurl = http://127.0.0.1:9/ip\ndebug = 1\n' \
        "$work/vault" > "$work/install/krels3.ini"
    printf '[Everyday]\n+  %s  /s\n' "$data" > "$work/install/krels3.sel"
    "$work/install/krels3" -ident bench-account benchpc workgroup >/dev/null
}

# Seconds between two log time stamps "[YYYY/MM/DD-hh:mm:ss]".
log_span() {
    local log first last
    log=$(ls "$work/install/logs/"*.html | head -1)
    first=$(grep -m1 -o '^\[[0-9/:-]*\]' "$log" | tr -d '[]')
    last=$(grep -B1 'calling close_post_threads(A)' "$log" | head -1 | grep -o '^\[[0-9/:-]*\]' | tr -d '[]')
    [ -n "$last" ] || last=$(tail -1 "$log" | grep -o '^\[[0-9/:-]*\]' | tr -d '[]')
    echo $(( $(date -d "${last/-/ }" +%s) - $(date -d "${first/-/ }" +%s) ))
}

run_once() {
    local label=$1 start end
    start=$(date +%s.%N)
    "$work/install/krels3" -upload >/dev/null
    end=$(date +%s.%N)
    printf '%-14s wall %6.1f s   run before the first close %4d s\n' "$label" "$(echo "$end - $start" | bc)" "$(log_span)"
}

for i in 1 2 3; do
    fresh_install
    run_once "no portal"
done

for i in 1 2 3; do
    fresh_install
    # An engine command installs the CA bundle; the test CA goes after it.
    "$work/install/krels3" -connect >/dev/null
    cat "$certs/ca.crt" >> "$work/install/krels3.crt"
    echo '[{"action": "stall", "seconds": 600}]' > "$work/rules.json"
    : > "$work/posts.log"
    coproc PEER { exec python3 "$top/tests/peers/portal_peer.py" --cert "$certs/portal.crt" --key "$certs/portal.key" \
        --log "$work/posts.log" --rules "$work/rules.json"; }
    read -r ready <&"${PEER[0]}"
    port=${ready#READY port=}
    "$work/install/krels3" -pwp 0 2 localhost "$port" 0 1 >/dev/null
    run_once "portal stalls"
    eval "exec ${PEER[1]}>&-"
    wait "$PEER_PID" 2>/dev/null || true
done
