#!/usr/bin/env bash
# The databases' system calls a file: a first backup and an unchanged
# re-run of a data set, each under strace, counted by call and file.
#
#   bench/catalogue_io.sh ENGINE DATA WORK
#
# ENGINE a built krels3, DATA a folder (bench/gen_dataset.py tree DATA
# --files N), WORK a folder this script empties and fills: an installation
# whose local vault is WORK/ours, as bench.sh makes one. Prints, for each
# run, pread64, pwrite64 and fdatasync by file (fs.db, the vault database,
# status.db and their journals) in all and a file of DATA. strace runs with
# --seccomp-bpf, so that only these calls stop the engine.
set -euo pipefail
[ $# = 3 ] || { sed -n 2,12p "$0"; exit 2; }
engine=$1 data=$(cd "$2" && pwd) work=$3
rm -rf "$work"
mkdir -p "$work/install"
chmod 700 "$work/install"
cp -f "$engine" "$work/install/krels3"
printf 'organization = Bench\ndolocal = 1\nvault = %s\npublicipurl = http://127.0.0.1:9/ip\n' "$work/ours" \
    > "$work/install/krels3.ini"
chmod 600 "$work/install/krels3.ini"
printf '[Everyday]\n+  %s  /s\n' "$data" > "$work/install/krels3.sel"
"$work/install/krels3" -ident bench-account benchpc workgroup >/dev/null
files=$(find "$data" -type f | wc -l)
for run in initial unchanged; do
    strace -f --seccomp-bpf -y -o "$work/$run.trace" -e trace=pread64,pwrite64,fdatasync \
        "$work/install/krels3" -upload >/dev/null 2>&1 || true
    echo "== $run ($files files)"
    awk -v files="$files" '
        match($0, /^[0-9]+ +(pread64|pwrite64|fdatasync)\([0-9]+<[^>]*>/) {
            call = $2; sub(/\(.*/, "", call)
            path = $0; sub(/^[^<]*</, "", path); sub(/>.*/, "", path)
            n = split(path, part, "/"); base = part[n]
            kind = base ~ /^fs\.db/ ? "fs.db" : base ~ /^vault.*\.db/ ? "vault db" : base ~ /^status\.db/ ? "status.db" : ""
            if (kind == "") next
            if (base ~ /-journal$/) kind = kind " journal"
            count[call " " kind]++
        }
        END { for (k in count) printf "%-10s %-20s %9d %8.3f a file\n", substr(k, 1, index(k, " ") - 1),
                  substr(k, index(k, " ") + 1), count[k], count[k] / files }' "$work/$run.trace" | sort
    rm -f "$work/$run.trace"
done
