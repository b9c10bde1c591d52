#!/usr/bin/env bash
# The cost per file of one large folder against one small folder.
#
#   bench/folders.sh [work folder] [--sizes "1000 100000"] [--rounds R]
#                    [--ours-only]
#
# For an empty folder and for each size N, bench/bench.sh --folder N backs
# up one folder of N small files with our krels3 and with restic (initial
# backup, unchanged re-run) and restores it. The sizes take turns, R rounds
# (default 3), so that a change of the machine's load touches all of them;
# each run keeps its fastest round. The cost per file is the run's time
# above the empty folder's, divided by N: the empty run holds what every
# run pays whatever its size (the preamble and vault test, the archives of
# settings, logs and catalogue, the finisher; restic's repository opening).
# The last lines compare the largest size's cost per file with the
# smallest's.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/krels3-folders
sizes="1000 100000"
rounds=3
pass=()
while [ $# -gt 0 ]; do
    case "$1" in
        --sizes) sizes=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --ours-only) pass+=(--ours-only); shift ;;
        *) work=$1; shift ;;
    esac
done

mkdir -p "$work/sets"
for n in 0 $sizes; do
    if [ ! -d "$work/sets/$n" ]; then
        echo "folders: generating one folder of $n files"
        python3 "$top/bench/gen_dataset.py" folder "$work/sets/$n.part" --files "$n"
        mv "$work/sets/$n.part" "$work/sets/$n"
    fi
done

# Results: "<size> <run name> <wall> <cpu>" per line, every round.
results=$work/results
: > "$results"
for round in $(seq "$rounds"); do
    for n in 0 $sizes; do
        echo "folders: round $round, $n files"
        "$top/bench/bench.sh" "$work/run" --folder "$n" --data-from "$work/sets/$n" "${pass[@]}" > "$work/out.$n.$round"
        awk -v n="$n" '$1 == "ours" || $1 == "restic" { print n, $1 "_" $2, $3, $5 }' "$work/out.$n.$round" >> "$results"
    done
done
rm -rf "$work/run"

awk -v sizes="$sizes" '
    { key = $1 " " $2
      if (!(key in wall) || $3 < wall[key]) wall[key] = $3
      if (!(key in cpu) || $4 < cpu[key]) cpu[key] = $4
      if (!($2 in seen)) { seen[$2] = 1; runs[++count] = $2 } }
    END {
        n = split(sizes, size, " ")
        printf "%-18s %8s %9s %9s %14s %14s\n", "run", "files", "wall", "cpu", "wall per file", "cpu per file"
        for (r = 1; r <= count; r++) {
            name = runs[r]; gsub("_", " ", name)
            printf "%-18s %8d %7.2f s %7.2f s\n", name, 0, wall[0 " " runs[r]], cpu[0 " " runs[r]]
            for (i = 1; i <= n; i++) {
                k = size[i] " " runs[r]
                w[r, i] = (wall[k] - wall[0 " " runs[r]]) / size[i] * 1e6
                c[r, i] = (cpu[k] - cpu[0 " " runs[r]]) / size[i] * 1e6
                printf "%-18s %8d %7.2f s %7.2f s %11.1f us %11.1f us\n", name, size[i], wall[k], cpu[k], w[r, i], c[r, i]
            }
        }
        print ""
        for (r = 1; r <= count; r++) {
            name = runs[r]; gsub("_", " ", name)
            printf "%-18s %d files against %d: %.2fx the cost per file (wall), %.2fx (cpu)\n", name, size[n], size[1],
                   (w[r, 1] > 0 ? w[r, n] / w[r, 1] : 0), (c[r, 1] > 0 ? c[r, n] / c[r, 1] : 0)
        }
    }' "$results"
