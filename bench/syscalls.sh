#!/usr/bin/env bash
# System calls a file of a first backup, by kind: our engine (one or more
# builds) against restic, on the same data, each under `strace -f -c`.
#
#   bench/syscalls.sh DATA WORK ENGINE...
#
# DATA a folder (bench/gen_dataset.py tree DATA --files N), WORK a folder
# this script empties and fills, ENGINE each a built krels3 (an older build
# beside the new one). Each engine backs DATA up into a fresh installation
# and local vault, as bench.sh makes them; then restic into a fresh
# repository. Prints, for each, the calls a file by kind (those above 0.01
# a file), the calls a file in all and without futex, and the run's wall,
# user and system time and peak memory (strace slows the run: those times
# are for comparing the runs here with one another, not with bench.sh's).
set -euo pipefail
[ $# -ge 3 ] || { sed -n 2,14p "$0"; exit 2; }
data=$(cd "$1" && pwd) work=$2
shift 2
files=$(find "$data" -type f | wc -l)

per_file() {  # strace -c's table → calls a file by kind, then the totals
    awk -v files="$files" '
        $1 ~ /^[0-9.]+$/ && NF >= 5 {
            calls = $4; name = $NF
            if (name == "total") next
            all += calls
            if (name != "futex") nofutex += calls
            if (calls / files >= 0.01) printf "  %-16s %7.2f\n", name, calls / files
        }
        END { printf "  %-16s %7.2f\n  %-16s %7.2f\n", "all", all / files, "all but futex", nofutex / files }' "$1"
}

timed() {  # runs a command under strace, prints its times
    local out=$1
    shift
    /usr/bin/time -f "  wall %e s, user %U s, system %S s, peak %M KB" \
        strace -f -c -o "$out" "$@" >/dev/null 2>"$out.err" || { cat "$out.err"; return 1; }
    tail -1 "$out.err"
}

n=0
for engine in "$@"; do
    n=$((n + 1))
    inst=$work/ours$n
    rm -rf "$inst"
    mkdir -p "$inst/install"
    chmod 700 "$inst/install"
    cp -f "$engine" "$inst/install/krels3"
    printf 'organization = Bench\ndolocal = 1\nvault = %s\npublicipurl = http://127.0.0.1:9/ip\n' "$inst/vault" \
        > "$inst/install/krels3.ini"
    chmod 600 "$inst/install/krels3.ini"
    printf '[Everyday]\n+  %s  /s\n' "$data" > "$inst/install/krels3.sel"
    "$inst/install/krels3" -ident bench-account benchpc workgroup >/dev/null
    echo "== $engine: first backup of $files files"
    timed "$inst/strace.txt" "$inst/install/krels3" -upload
    per_file "$inst/strace.txt"
done

repo=$work/restic
rm -rf "$repo"
export RESTIC_PASSWORD=bench
restic init -q --repo "$repo" >/dev/null
echo "== restic $(restic version | awk '{print $2}'): first backup of $files files"
timed "$work/restic.txt" restic -q --repo "$repo" backup "$data"
per_file "$work/restic.txt"
