#!/usr/bin/env bash
# The clean-up benchmark: `krels3 -cleanupvaults` of a vault that holds
# 1,000 block objects of this installation's key that no database names
# (its own orphans, which the clean-up reads and deletes), and of the same
# vault with none, in a local vault and in a bucket of the S3 test peer
# (moto over TLS on loopback, signatures checked, through
# tests/peers/fault_proxy.py with no delay, which logs each request). Each
# round runs an earlier engine and ours in turn on copies of the same
# installation and vault (A B A B).
#
#   bench/cleanup_bench.sh [work folder] [--rounds N] [--orphans N] [--no-build]
#                          [--retention]
#
# --retention measures retention instead: each installation keeps one
# version (`versions = 1`) of N files (--orphans N) already backed up; every
# file is rewritten, and the timed `krels3 -upload` stores the new versions
# and ages the old ones away, so that retention deletes N block objects
# from the vault (each read first, to see that it is this key's).
#
# KRELS3_ENGINE_BEFORE: the earlier engine (default /work/wt-old/build/krels3).
# Each row: wall seconds, processor seconds of the engine, and the block
# objects it fetched from the bucket (GET requests of 64-hex names: the key
# check's reads, plus the clean-up's own).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KRELS3_BUILD_DIR:-$top/build}
before=${KRELS3_ENGINE_BEFORE:-/work/wt-old/build/krels3}
work=/tmp/krels3-cleanup-bench
rounds=2
orphans=1000
build_first=1
retention=0
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --orphans) orphans=$2; shift 2 ;;
        --no-build) build_first=0; shift ;;
        --retention) retention=1; shift ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) work=$1; shift ;;
    esac
done
if [ $build_first = 1 ]; then
    KRELS3_BUILD_TARGETS=krels3 "$top/scripts/build" >/dev/null
fi
[ -x "$before" ] || { echo "bench: no earlier engine at $before (KRELS3_ENGINE_BEFORE)" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"
account=bench-account
layout=krels3/$account/vault/workgroup/benchpc

# A Python with moto, and the peer's certificates.
python=
for candidate in "${KRELS3_MOTO_PYTHON:-}" /root/.pyenv/shims/python3 /usr/local/bin/python3 /usr/bin/python3; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import moto, werkzeug' 2>/dev/null; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || { echo "bench: no Python with moto (set KRELS3_MOTO_PYTHON)" >&2; exit 2; }
certs=$work/peer
mkdir -p "$certs"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$certs/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.crt" -days 2 \
    -subj "/CN=krels3 bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$certs/server.key" -out "$certs/server.csr" -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -CAcreateserial \
    -out "$certs/server.crt" -days 2 -extfile "$certs/ext.cnf" 2>/dev/null

# The peer and the logging proxy in front of it; both stop when their
# standard input closes.
mkfifo "$certs/in" "$certs/out" "$certs/proxy-in" "$certs/proxy-out"
"$python" "$top/tests/peers/s3_peer.py" --cert "$certs/server.crt" --key "$certs/server.key" --ca "$certs/ca.crt" \
    <"$certs/in" >"$certs/out" 2>"$certs/peer.err" &
peer_pid=$!
exec 7>"$certs/in" 8<"$certs/out"
read -r ready <&8 || true
case "$ready" in READY*) ;; *) cat "$certs/peer.err" >&2; exit 1 ;; esac
peer_port=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' <<<"$ready")
peer_access=$(sed -n 's/.* access=\([^ ]*\).*/\1/p' <<<"$ready")
peer_secret=$(sed -n 's/.* secret=\([^ ]*\).*/\1/p' <<<"$ready")
requests=$work/requests.log
"$python" "$top/tests/peers/fault_proxy.py" --upstream-port "$peer_port" --cert "$certs/server.crt" \
    --key "$certs/server.key" --ca "$certs/ca.crt" --log "$requests" \
    <"$certs/proxy-in" >"$certs/proxy-out" 2>"$certs/proxy.err" &
proxy_pid=$!
exec 5>"$certs/proxy-in"
read -r ready <"$certs/proxy-out" || true
case "$ready" in READY*) ;; *) cat "$certs/proxy.err" >&2; exit 1 ;; esac
endpoint=127.0.0.1:$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$ready")
stop() {
    exec 5>&- 7>&- 8<&- || true
    wait "$proxy_pid" "$peer_pid" 2>/dev/null || true
}
trap stop EXIT
peer_command() {
    echo "$*" >&7
    local answer
    read -r answer <&8
}

# Small files of their own content each, in `folder`.
make_files() {  # folder count seed
    mkdir -p "$1"
    "$python" - "$1" "$2" "$3" <<'EOF'
import os, random, sys
folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
for i in range(count):
    with open(os.path.join(folder, f"f{i:05d}"), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
EOF
}

# An installation of the bench identity and key in `folder`, its settings
# lines given, selecting `data`.
make_install() {  # folder data settings
    mkdir -p "$1"
    cp -f "$build/krels3" "$1/krels3"
    printf 'organization = Bench\nmaxdeletepercent = 100\npublicipurl = http://127.0.0.1:9/ip\n%b' "$3" \
        > "$1/krels3.ini"
    printf '[Everyday]\n+  %s  /s\n' "$2" > "$1/krels3.sel"
    "$1/krels3" -ident "$account" benchpc workgroup >/dev/null
    printf 'BenchKey1\n' | "$1/krels3" -pwe - >/dev/null
}

if [ $retention = 1 ]; then
    make_files "$work/data" "$orphans" 1
    extra="versions = 1\n"
else
    make_files "$work/data" 20 1
    extra=
fi
make_files "$work/orphan-data" "$orphans" 2
# The orphans: a donor of the same identity and key backs their files up.
make_install "$work/donor" "$work/orphan-data" "dolocal = 1\nvault = $work/donor-vault\n"
"$work/donor/krels3" -upload >/dev/null
orphan_objects=$work/donor-vault/$layout
echo "bench: $(find "$orphan_objects" -maxdepth 1 -type f | wc -l) orphan objects made"

# The local installation, and the S3 one (its only vault the bucket).
make_install "$work/local" "$work/data" "${extra}dolocal = 1\nvault = $work/local-vault\n"
"$work/local/krels3" -upload >/dev/null
make_install "$work/s3" "$work/data" "${extra}dolocal = 0\n"
printf '[Everyday]\n' > "$work/s3/krels3.sel"
"$work/s3/krels3" -upload >/dev/null 2>&1 || true  # writes the CA bundle the peer's CA joins
cat "$certs/ca.crt" >> "$work/s3/krels3.crt"
printf '[Everyday]\n+  %s  /s\n' "$work/data" > "$work/s3/krels3.sel"
printf '%s\n' "$peer_secret" | "$work/s3/krels3" -pwr s3 1 Cloud "$endpoint" "$peer_access" - "" 1 0 0 >/dev/null
"$work/s3/krels3" -upload >/dev/null

# Retention: the rewritten files each timed run backs up, and the bucket as
# the first backup left it, put back before each run.
if [ $retention = 1 ]; then
    make_files "$work/data-edited" "$orphans" 3
    mkdir -p "$work/bucket"
    echo "LIST krel-krels3 krels3/" >&7
    read -r keys <&8
    for key in ${keys#KEYS}; do
        saved=$work/bucket/$(printf '%s' "$key" | tr '/' '%')
        peer_command SAVE krel-krels3 "$key" "$saved"
    done
fi
put_bucket_back() {
    peer_command CLEAR krel-krels3
    for saved in "$work/bucket"/*; do
        peer_command PUT krel-krels3 "$(basename "$saved" | tr '%' '/')" "$saved"
    done
}

results=()
measure() {  # name with-orphans engine kind
    local name=$1 with=$2 engine=$3 kind=$4 round=$work/round wall user sys gets deletes objects
    rm -rf "$round" "$work/round-vault"
    cp -a "$work/$kind" "$round"
    cp -f "$engine" "$round/krels3"
    if [ "$kind" = local ]; then
        cp -a "$work/local-vault" "$work/round-vault"
        sed -i "s|^vault = .*|vault = $work/round-vault|" "$round/krels3.ini"
        if [ "$with" = 1 ]; then cp "$orphan_objects"/* "$work/round-vault/$layout/"; fi
    elif [ "$with" = 1 ]; then
        for object in "$orphan_objects"/*; do
            peer_command PUT krel-krels3 "$layout/$(basename "$object")" "$object"
        done
    fi
    local command=-cleanupvaults
    if [ $retention = 1 ]; then
        command=-upload
        rm -rf "$work/data"
        cp -a "$work/data-edited" "$work/data"
        if [ "$kind" = s3 ]; then put_bucket_back; fi
    fi
    : > "$requests"
    sync
    if ! /usr/bin/time -o "$work/time.out" -f "%e %U %S" "$round/krels3" $command >"$work/last.out" 2>&1; then
        cat "$work/last.out" >&2
        echo "bench: $name failed" >&2
        exit 1
    fi
    read -r wall user sys < <(tail -n 1 "$work/time.out")
    gets=$(grep -cE '^GET [^ ]*/[0-9a-f]{64}[ ?]' "$requests" || true)
    deletes=$(grep -cE '^DELETE ' "$requests" || true)
    if [ "$kind" = local ]; then
        objects=$(find "$work/round-vault/$layout" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9a-f]{64}' | wc -l)
    else
        echo "LIST krel-krels3 $layout/" >&7
        read -r objects <&8
        objects=$(tr ' ' '\n' <<<"${objects#KEYS}" | grep -cE '/[0-9a-f]{64}$' || true)
    fi
    results+=("$(printf '%-44s %8.2f s %8.2f s %6s GETs %6s DELETEs %6s objects left' "$name" "$wall" \
        "$(awk "BEGIN{print $user + $sys}")" "$gets" "$deletes" "$objects")")
    echo "bench: ${results[-1]}"
}

for r in $(seq "$rounds"); do
    for kind in local s3; do
        if [ $retention = 1 ]; then
            measure "before: $kind, $orphans aged away" 0 "$before" "$kind"
            measure "ours:   $kind, $orphans aged away" 0 "$build/krels3" "$kind"
            continue
        fi
        for with in 1 0; do
            what=$([ "$with" = 1 ] && echo "$orphans orphans" || echo "no orphan")
            measure "before: $kind, $what" "$with" "$before" "$kind"
            measure "ours:   $kind, $what" "$with" "$build/krels3" "$kind"
        done
    done
done
echo
printf '%-44s %10s %10s\n' "run" "wall" "cpu"
printf '%s\n' "${results[@]}"
