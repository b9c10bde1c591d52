#!/usr/bin/env bash
# The synchronisation benchmark: `krels3 -sync` of a filled vault into an
# empty second vault, against `restic copy` between two repositories of the
# same data, in the same run.
#
#   bench/sync_bench.sh [work folder] [--scale S | --random | --tree N] [--data-from FOLDER] [--no-s3]
#                       [--no-folder] [--delays "0 20"] [--rounds N] [--no-build] [--backup]
#                       [--peers "1 4"] [--fronts F] [--ours-only]
#
# Generates the data set of bench/gen_dataset.py (scale 2 gives a vault of
# about 1 GiB), or with --random 1 GiB of random bytes (2,000 files of
# 64 KiB, 400 of 1 MiB, 8 of 64 MiB: quick to make, and the vault holds as
# much as the files since nothing compresses), backs it up once with `krels3 -upload` into a local vault
# and once with `restic backup` into a local repository (neither timed),
# then times:
#   - ours into a folder: the synchronisation of the local vault into an
#     empty second vault in a folder on the same disk (bench_sync,
#     bench/sync_vault.cpp: the storage service's operations served from
#     the folder, so the whole synchronisation runs but no network);
#   - restic into a folder: `restic copy` into an empty second local
#     repository made with the first one's chunker parameters;
#   - ours into S3: `krels3 -sync` of the local vault into an empty bucket of
#     the S3 test peer (moto over TLS on loopback, signatures checked);
#   - restic into S3: `restic copy` into an empty repository in a bucket of
#     the same peer.
# The S3 runs go once straight to the peer and once through a proxy that
# holds every request 20 ms, as a store across a network answers
# (tests/peers/fault_proxy.py --delay-ms; --delays lists the delays, 0 for
# none), each N times (--rounds, 1 by default), ours and restic's in turn
# into an emptied bucket. Each row says the processor seconds of the peer
# (moto) and of the proxy during the run besides the tool's own.
# --peers N runs the S3 runs against N peer processes behind the front of
# bench/s3_shards.py (which holds each request the delay itself, and keeps
# the bucket's objects spread over the peers by key), with F front
# processes (--fronts, as many as the peers by default); the peer and proxy
# columns then add up all peers' and all fronts' processor time. A list
# ("1 4") runs each count in turn on the same data set; 1 is the one peer
# and fault_proxy.py as described above.
# Each copy is compared with its source afterwards (names and sizes of our
# block objects; `restic check` for restic's, in the first round). --no-s3
# skips the S3 runs, --no-folder the runs into a folder; --no-build takes
# krels3 and bench_sync as they are in the build folder.
#
# --backup times the first backup of the data set straight into the bucket
# instead of the copies, behind the same proxy: ours `krels3 -upload` with
# the bucket as its only vault (no local vault), restic `restic backup`
# into a new repository in a bucket; nothing is backed up beforehand and
# there are no runs into a folder. --tree N takes N small files of 1 to
# 4 KiB (gen_dataset.py tree) as the data set: one request per file.
# --ours-only leaves restic out (comparisons of two of our builds).
# KRELS3_ENGINE_BEFORE: an earlier engine whose backup (or, without
# --backup, whose synchronisation into S3) runs in each round too, just
# before ours.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KRELS3_BUILD_DIR:-$top/build}
work=/tmp/krels3-sync-bench
scale=2
data_from=
random=0
with_s3=1
with_folder=1
build_first=1
delays="0 20"
rounds=1
backup_only=0
tree_files=
peer_counts=1
fronts=
with_restic=1
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) scale=$2; shift 2 ;;
        --data-from) data_from=$(cd "$2" && pwd); shift 2 ;;
        --random) random=1; shift ;;
        --no-s3) with_s3=0; shift ;;
        --no-folder) with_folder=0; shift ;;
        --delays) delays=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --no-build) build_first=0; shift ;;
        --backup) backup_only=1; with_folder=0; shift ;;
        --tree) tree_files=$2; shift 2 ;;
        --peers) peer_counts=$2; shift 2 ;;
        --fronts) fronts=$2; shift 2 ;;
        --ours-only) with_restic=0; shift ;;
        *) work=$1; shift ;;
    esac
done

command -v restic >/dev/null || { echo "bench: restic is missing (scripts/install-deps)"; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package time)"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
data=$work/data
# Files of random bytes: <count> files of <size> in <folder>.
random_files() {
    mkdir -p "$data/$3"
    for i in $(seq "$1"); do head -c "$2" /dev/urandom > "$data/$3/f$i"; done
}
if [ -n "$data_from" ]; then
    echo "bench: copying the data set from $data_from"
    cp -a "$data_from" "$data"
elif [ -n "$tree_files" ]; then
    echo "bench: generating a tree of $tree_files small files in $data"
    python3 "$top/bench/gen_dataset.py" tree "$data" --files "$tree_files"
elif [ $random = 1 ]; then
    echo "bench: 1 GiB of random bytes in $data"
    random_files 2000 65536 small
    random_files 400 1048576 medium
    random_files 8 67108864 large
else
    echo "bench: generating the data set (scale $scale) in $data"
    python3 "$top/bench/gen_dataset.py" create "$data" --scale "$scale"
fi
echo "bench: $(du -sb "$data" | cut -f1) bytes in $(find "$data" -type f | wc -l) files"

if [ $build_first = 1 ]; then cmake --build "$build" --target krels3 bench_sync >/dev/null; fi
install=$work/install
account=bench-account
layout=krels3/$account/vault/workgroup/benchpc
mkdir -p "$install"
# KRELS3_ENGINE: another engine to measure (an earlier build, say).
cp -f "${KRELS3_ENGINE:-$build/krels3}" "$install/krels3"
if [ $backup_only = 1 ]; then
    printf 'organization = Bench\ndolocal = 0\nsync = 1\npublicipurl = http://127.0.0.1:9/ip\n' \
        > "$install/krels3.ini"
else
    printf 'organization = Bench\ndolocal = 1\nsync = 1\nvault = %s\npublicipurl = http://127.0.0.1:9/ip\n' \
        "$work/ours" > "$install/krels3.ini"
fi
printf '[Everyday]\n+  %s  /s\n' "$data" > "$install/krels3.sel"
"$install/krels3" -ident "$account" benchpc workgroup >/dev/null
if [ $backup_only = 1 ]; then
    # A first run writes the built-in CA bundle, which the peer's CA joins
    # below; with nothing selected and no vault it ends at once.
    printf '[Everyday]\n' > "$install/krels3.sel"
    "$install/krels3" -upload >/dev/null 2>&1 || true
    printf '[Everyday]\n+  %s  /s\n' "$data" > "$install/krels3.sel"
fi
local_objects=$work/ours/$layout
export RESTIC_PASSWORD=bench-only-password RESTIC_FROM_PASSWORD=bench-only-password
export RESTIC_CACHE_DIR=$work/restic-cache
if [ $backup_only = 0 ]; then
    echo "bench: backing up with krels3"
    "$install/krels3" -upload >/dev/null
    echo "bench: the vault holds $(find "$local_objects" -maxdepth 1 -type f | wc -l) block objects," \
        "$(du -sb "$local_objects" | cut -f1) bytes"
    if [ $with_restic = 1 ]; then
        restic init --repo "$work/restic" >/dev/null
        echo "bench: backing up with restic"
        restic backup --repo "$work/restic" --quiet "$data"
        echo "bench: the restic repository holds $(du -sb "$work/restic" | cut -f1) bytes"
    fi
fi

results=()
peer_pid=
proxy_pid=
# The processes whose processor time the peer and proxy columns add up.
peer_cpu_pids=
proxy_cpu_pids=
# Processor seconds the given processes have used so far (0 when there is
# none).
cpu_of() {
    local pid total=0
    for pid in $1; do
        if [ -r "/proc/$pid/stat" ]; then
            total=$(awk -v hz="$(getconf CLK_TCK)" -v sum="$total" \
                '{ sub(/^.*\) /, ""); printf "%.2f", sum + ($12 + $13) / hz }' "/proc/$pid/stat")
        fi
    done
    echo "$total"
}
measure() {  # name command...
    local name=$1 wall user sys rss peer0 proxy0 peer proxy
    shift
    sync
    peer0=$(cpu_of "$peer_cpu_pids")
    proxy0=$(cpu_of "$proxy_cpu_pids")
    if ! /usr/bin/time -o "$work/time.out" -f "%e %U %S %M" "$@" >"$work/last.out" 2>&1; then
        cat "$work/last.out" >&2
        echo "bench: $name failed" >&2
        exit 1
    fi
    peer=$(awk "BEGIN{print $(cpu_of "$peer_cpu_pids") - $peer0}")
    proxy=$(awk "BEGIN{print $(cpu_of "$proxy_cpu_pids") - $proxy0}")
    read -r wall user sys rss < <(tail -n 1 "$work/time.out")
    results+=("$(printf '%-38s %8.2f s %8.2f s %10d KiB %8.2f s %8.2f s' "$name" "$wall" \
        "$(awk "BEGIN{print $user + $sys}")" "$rss" "$peer" "$proxy")")
    echo "bench: ${results[-1]}"
}

# Names and sizes of the block objects below a folder, sorted.
objects_of() { find "$1" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{64}' -printf '%f %s\n' | sort; }
status=0
same_objects() {  # what listing-of-the-copy
    if [ "$(objects_of "$local_objects")" != "$2" ]; then
        echo "bench: $1 does not hold every block object of the local vault" >&2
        status=1
    fi
}

if [ $with_folder = 1 ]; then
    measure "ours into a folder" "$build/bench/bench_sync" "$install" "$work/ours" "$layout" "$work/second"
    same_objects "the second vault" "$(objects_of "$work/second/$layout")"
fi
if [ $with_folder = 1 ] && [ $with_restic = 1 ]; then
    restic init --repo "$work/restic2" --from-repo "$work/restic" --copy-chunker-params >/dev/null
    measure "restic into a folder" restic copy --repo "$work/restic2" --from-repo "$work/restic"
    restic check --repo "$work/restic2" >/dev/null || { echo "bench: restic's copy fails its check" >&2; status=1; }
fi

stop_proxy() {
    if [ -n "$proxy_pid" ]; then
        exec 5>&- || true
        wait "$proxy_pid" 2>/dev/null || true
        proxy_pid=
        proxy_cpu_pids=
    fi
}
stop_peer() {
    stop_proxy
    if [ -n "$peer_pid" ]; then
        exec 7>&- 8<&- || true
        wait "$peer_pid" 2>/dev/null || true
        peer_pid=
        peer_cpu_pids=
    fi
}
trap stop_peer EXIT

# The S3 test peer's certificates, and a Python that has moto.
make_certs() {
    local certs=$work/peer python=
    for candidate in "${KRELS3_MOTO_PYTHON:-}" /root/.pyenv/shims/python3 /usr/local/bin/python3 /usr/bin/python3; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import moto, werkzeug' 2>/dev/null; then
            python=$candidate
            break
        fi
    done
    [ -n "$python" ] || { echo "bench: no Python with moto (set KRELS3_MOTO_PYTHON)"; return 1; }
    peer_python=$python
    mkdir -p "$certs"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$certs/ext.cnf"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.crt" -days 2 \
        -subj "/CN=krels3 bench CA" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$certs/server.key" -out "$certs/server.csr" \
        -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -CAcreateserial \
        -out "$certs/server.crt" -days 2 -extfile "$certs/ext.cnf" 2>/dev/null
    peer_ca=$certs/ca.crt
}

# Reads the peer's ready line from fd 8; sets the port and the key, and
# hands the key to restic.
read_peer_ready() {  # what log-file
    local ready
    read -r ready <&8 || true
    case "$ready" in
        READY*) ;;
        *) cat "$2" >&2; echo "bench: $1 did not start" >&2; return 1 ;;
    esac
    peer_port=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' <<<"$ready")
    peer_access=$(sed -n 's/.* access=\([^ ]*\).*/\1/p' <<<"$ready")
    peer_secret=$(sed -n 's/.* secret=\([^ ]*\).*/\1/p' <<<"$ready")
    peer_shards=$(sed -n 's/.* peers=\([^ ]*\).*/\1/p' <<<"$ready" | tr , ' ')
    peer_fronts=$(sed -n 's/.* fronts=\([^ ]*\).*/\1/p' <<<"$ready" | tr , ' ')
    export AWS_ACCESS_KEY_ID=$peer_access AWS_SECRET_ACCESS_KEY=$peer_secret
}

# The S3 test peer, started with a pipe on each side; it stops when its
# standard input closes.
start_peer() {
    local certs=$work/peer
    rm -f "$certs/in" "$certs/out"
    mkfifo "$certs/in" "$certs/out"
    "$peer_python" "$top/tests/peers/s3_peer.py" --cert "$certs/server.crt" --key "$certs/server.key" \
        --ca "$certs/ca.crt" <"$certs/in" >"$certs/out" 2>"$certs/peer.err" &
    peer_pid=$!
    exec 7>"$certs/in" 8<"$certs/out"
    read_peer_ready "the S3 peer" "$certs/peer.err"
    peer_cpu_pids=$peer_pid
}

# $1 peers behind bench/s3_shards.py's fronts, which hold every request
# $2 ms; the fronts' port is the endpoint.
start_shards() {
    local certs=$work/peer
    rm -f "$certs/in" "$certs/out"
    mkfifo "$certs/in" "$certs/out"
    "$peer_python" "$top/bench/s3_shards.py" --shards "$1" --fronts "${fronts:-$1}" --delay-ms "$2" \
        --cert "$certs/server.crt" --key "$certs/server.key" --ca "$certs/ca.crt" \
        <"$certs/in" >"$certs/out" 2>"$certs/peer.err" &
    peer_pid=$!
    exec 7>"$certs/in" 8<"$certs/out"
    read_peer_ready "the S3 peers" "$certs/peer.err"
    peer_cpu_pids=$peer_shards
    proxy_cpu_pids=$peer_fronts
}

# The keys of the bucket below the prefix, as the peer lists them.
bucket_keys() {
    echo "LIST $1 $2" >&7
    local answer
    read -r answer <&8
    tr ' ' '\n' <<<"${answer#KEYS}" | grep . || true
}

# The latency proxy in front of the peer, holding every request $1 ms;
# sets endpoint_port.
start_proxy() {
    local certs=$work/peer ready
    rm -f "$certs/proxy-in" "$certs/proxy-out"
    mkfifo "$certs/proxy-in" "$certs/proxy-out"
    "$peer_python" "$top/tests/peers/fault_proxy.py" --upstream-port "$peer_port" --cert "$certs/server.crt" \
        --key "$certs/server.key" --ca "$certs/ca.crt" --delay-ms "$1" \
        <"$certs/proxy-in" >"$certs/proxy-out" 2>"$certs/proxy.err" &
    proxy_pid=$!
    proxy_cpu_pids=$proxy_pid
    exec 5>"$certs/proxy-in"
    read -r ready <"$certs/proxy-out" || true
    case "$ready" in
        READY*) ;;
        *) cat "$certs/proxy.err" >&2; echo "bench: the proxy did not start" >&2; return 1 ;;
    esac
    endpoint_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$ready")
}

clear_bucket() {
    echo "CLEAR $1" >&7
    local answer
    read -r answer <&8
}

# ours: a copy of the filled installation whose slot 1 is an empty bucket
# behind the given port; with an engine, that engine runs it.
ours_into_s3() {  # row-name port [engine]
    local round=$work/round-install
    rm -rf "$round"
    cp -a "$install" "$round"
    if [ -n "${3:-}" ]; then cp -f "$3" "$round/krels3"; fi
    clear_bucket krel-krels3
    printf '%s\n' "$peer_secret" | "$round/krels3" -pwr s3 1 Cloud "127.0.0.1:$2" "$peer_access" - "" 1 0 0 \
        >/dev/null
    # KRELS3_PERF=1: a processor profile of each of our runs (perf).
    if [ -n "${KRELS3_PERF:-}" ]; then
        measure "$1" perf record -q -g -o "$work/perf-${1//[^a-z0-9]/_}.data" "$round/krels3" -sync
    else
        measure "$1" "$round/krels3" -sync
    fi
    keys=$(bucket_keys krel-krels3 "$layout/" | sed "s|^$layout/||" | grep -E '^[0-9a-f]{64}$' | sort)
    if [ "$keys" != "$(objects_of "$local_objects" | cut -d' ' -f1)" ]; then
        echo "bench: the bucket does not hold every block object of the local vault" >&2
        status=1
    fi
    clear_bucket krel-krels3 
}

restic_into_s3() {  # row-name port bucket check
    local s3repo=s3:https://127.0.0.1:$2/$3
    restic init --repo "$s3repo" --cacert "$peer_ca" --from-repo "$work/restic" --copy-chunker-params >/dev/null
    measure "$1" restic copy --repo "$s3repo" --cacert "$peer_ca" --from-repo "$work/restic"
    if [ "$4" = 1 ]; then
        restic check --repo "$s3repo" --cacert "$peer_ca" >/dev/null || {
            echo "bench: restic's copy in S3 fails its check" >&2
            status=1
        }
    fi
    clear_bucket "$3"
}

# ours: the first backup of the data set into an empty bucket behind the
# given port, the bucket the installation's only vault. Every round must
# leave as many block objects as the first.
backup_objects=
ours_backup_into_s3() {  # row-name port [engine]
    local round=$work/round-install count
    rm -rf "$round"
    cp -a "$install" "$round"
    if [ -n "${3:-}" ]; then cp -f "$3" "$round/krels3"; fi
    clear_bucket krel-krels3
    printf '%s\n' "$peer_secret" | "$round/krels3" -pwr s3 1 Cloud "127.0.0.1:$2" "$peer_access" - "" 1 0 0 \
        >/dev/null
    measure "$1" "$round/krels3" -upload
    count=$(bucket_keys krel-krels3 "$layout/" | sed "s|^$layout/||" | grep -cE '^[0-9a-f]{64}$' || true)
    echo "bench: the bucket holds $count block objects"
    if [ -z "$backup_objects" ]; then
        backup_objects=$count
    elif [ "$count" != "$backup_objects" ]; then
        echo "bench: the bucket holds $count block objects, an earlier round $backup_objects" >&2
        status=1
    fi
    clear_bucket krel-krels3
}

restic_backup_into_s3() {  # row-name port bucket
    local s3repo=s3:https://127.0.0.1:$2/$3
    restic init --repo "$s3repo" --cacert "$peer_ca" >/dev/null
    measure "$1" restic backup --repo "$s3repo" --cacert "$peer_ca" --quiet "$data"
    clear_bucket "$3"
}

s3_rounds() {  # via peers delay
    local via=$1 peers=$2 delay=$3 r
    for r in $(seq "$rounds"); do
        if [ $backup_only = 1 ]; then
            if [ -n "${KRELS3_ENGINE_BEFORE:-}" ]; then
                ours_backup_into_s3 "before: backup into $via" "$endpoint_port" "$KRELS3_ENGINE_BEFORE"
            fi
            ours_backup_into_s3 "ours backup into $via" "$endpoint_port"
            [ $with_restic = 1 ] || continue
            restic_backup_into_s3 "restic backup into $via" "$endpoint_port" "restic-backup-$peers-$delay-$r"
        else
            if [ -n "${KRELS3_ENGINE_BEFORE:-}" ]; then
                ours_into_s3 "before: into $via" "$endpoint_port" "$KRELS3_ENGINE_BEFORE"
            fi
            ours_into_s3 "ours into $via" "$endpoint_port"
            [ $with_restic = 1 ] || continue
            restic_into_s3 "restic into $via" "$endpoint_port" "restic-bench-$peers-$delay-$r" \
                "$([ "$r" = 1 ] && echo 1)"
        fi
    done
}

if [ $with_s3 = 1 ] && make_certs; then
    # Slot 1 is the bucket; the peer's CA joins the installation's bundle.
    cat "$peer_ca" >> "$install/krels3.crt"
    for peers in $peer_counts; do
        if [ "$peers" = 1 ]; then
            start_peer
            for delay in $delays; do
                endpoint_port=$peer_port
                via="S3"
                if [ "$delay" != 0 ]; then
                    start_proxy "$delay"
                    via="S3 +${delay}ms"
                fi
                s3_rounds "$via" 1 "$delay"
                stop_proxy
            done
            stop_peer
        else
            for delay in $delays; do
                start_shards "$peers" "$delay"
                endpoint_port=$peer_port
                via="S3 +${delay}ms, $peers peers"
                [ "$delay" != 0 ] || via="S3, $peers peers"
                s3_rounds "$via" "$peers" "$delay"
                stop_peer
            done
        fi
    done
fi

printf '%-38s %10s %10s %14s %10s %10s\n' run wall cpu "peak memory" "peer cpu" "proxy cpu"
for r in "${results[@]}"; do echo "$r"; done
exit $status
