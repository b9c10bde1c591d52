#!/usr/bin/env bash
# The backup benchmark: our backup against Debian's restic on the same data.
#
#   bench/bench.sh [work folder] [--scale S] [--engine krels3|backup|cut]
#                  [--data-from FOLDER] [--ours-only] [--folder N]
#                  [--tree N] [--mixed N] [--rounds N] [--load N]
#                  [--restore-only]
#
# Generates a deterministic data set (bench/gen_dataset.py), backs it up
# three times with each tool (initial; unchanged re-run; re-run after the
# edits) and prints wall time, CPU time, peak memory and stored bytes. With
# the krels3 engine it then restores the whole edited data set with each
# tool into an empty folder (`krels3 -r`, `restic restore latest`), prints
# the same figures (the last column then holds the bytes restored) and
# compares both copies with the data set.
# Both tools read the data from a warm page cache (the generator has just
# written it); nothing here drops the machine's caches.
#
# --engine krels3 (the default) runs `krels3 -upload` (the whole run:
# preamble, archives, scan, pass, finisher) from an installation it makes in
# <work>/install whose local vault is <work>/ours. --engine backup runs the
# backup pass alone through bench_backup (bench/backup_dataset.cpp): it
# marks new and changed files in fs.db as the scan does and runs backupV2
# into a local vault (databases in memory). --engine cut runs the cutting
# core alone through bench_cut, which deflates new blocks but does not
# encrypt them.
#
# --data-from copies a data set that gen_dataset.py made earlier (same
# scale) instead of generating it again; --ours-only skips restic (for
# repeated runs on a busy machine).
#
# --folder N takes another data set: one folder of N small files
# (gen_dataset.py folder), backed up twice (initial, unchanged) and
# restored, without the edit run. bench/folders.sh runs it for several
# sizes and prints the cost per file.
#
# --tree N takes a tree like a home folder: N files of 1 to 4 KiB, half
# text-like and half random, 100 to a folder (gen_dataset.py tree); the
# edit run deletes, rewrites and adds one file in a hundred.
#
# --mixed N takes a mixed set where small files are the majority: a tree
# of N small files (as --tree) beside the data set of --scale S (its small,
# medium and large files); the edit run edits both.
#
# --load N keeps N processors busy while both tools run (N busy loops,
# started before the first run and ended after the last): a machine whose
# cores the backup shares, as users' machines are while backups run.
#
# Each of our runs also prints the pauses its closing steps took (each
# 1.001 s: two at the end of the pass, one at the end of each validation
# and each clean-up, counted from the run's log) and its wall time net of
# them, the figure to compare with restic's.
#
# --rounds N restores N times with each tool instead of once, in turns
# (ours first in odd rounds, restic first in even ones, each into an empty
# folder), and prints every round and the medians with ours / restic per
# figure: on a shared machine only figures taken side by side in the same
# minute compare.
#
# --restore-only measures the restores alone, from the installation, vault
# and restic repository an earlier run left in the same work folder (the
# engine is copied from the build again, so a new build is measured on the
# same vault).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KRELS3_BUILD_DIR:-$top/build}
work=/tmp/krels3-bench
scale=1
engine=krels3
data_from=
with_restic=1
folder_files=
tree_files=
mixed_files=
rounds=1
load=0
restore_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) scale=$2; shift 2 ;;
        --engine) engine=$2; shift 2 ;;
        --data-from) data_from=$(cd "$2" && pwd); shift 2 ;;
        --ours-only) with_restic=0; shift ;;
        --folder) folder_files=$2; shift 2 ;;
        --tree) tree_files=$2; shift 2 ;;
        --mixed) mixed_files=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --load) load=$2; shift 2 ;;
        --restore-only) restore_only=1; shift ;;
        *) work=$1; shift ;;
    esac
done

command -v restic >/dev/null || { echo "bench: restic is missing (scripts/install-deps)"; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package time)"; exit 1; }

data=$work/data
if [ $restore_only = 1 ]; then
    [ "$engine" = krels3 ] || { echo "bench: --restore-only measures krels3 -r"; exit 2; }
    [ -x "$work/install/krels3" ] && [ -d "$data" ] ||
        { echo "bench: --restore-only needs the work folder of an earlier krels3 run in $work"; exit 2; }
    [ $with_restic = 0 ] || [ -d "$work/restic" ] || { echo "bench: no restic repository in $work"; exit 2; }
elif true; then
    rm -rf "$work"
    mkdir -p "$work"
fi
if [ $restore_only = 1 ]; then
    :
elif [ -n "$data_from" ]; then
    echo "bench: copying the data set from $data_from"
    cp -a "$data_from" "$data"
elif [ -n "$folder_files" ]; then
    echo "bench: generating one folder of $folder_files files in $data"
    python3 "$top/bench/gen_dataset.py" folder "$data" --files "$folder_files"
elif [ -n "$tree_files" ]; then
    echo "bench: generating a tree of $tree_files small files in $data"
    python3 "$top/bench/gen_dataset.py" tree "$data" --files "$tree_files"
elif [ -n "$mixed_files" ]; then
    echo "bench: generating a mixed set of $mixed_files small files and the data set (scale $scale) in $data"
    python3 "$top/bench/gen_dataset.py" mixed "$data" --files "$mixed_files" --scale "$scale"
else
    echo "bench: generating the data set (scale $scale) in $data"
    python3 "$top/bench/gen_dataset.py" create "$data" --scale "$scale"
fi
echo "bench: $(du -sb "$data" | cut -f1) bytes in $(find "$data" -type f | wc -l) files and $(find "$data" -type l | wc -l) links"

case "$engine" in
    backup)
        cmake --build "$build" --target bench_backup >/dev/null
        ours() { "$build/bench/bench_backup" "$work/ours" "$data"; }
        ours_stored() { du -sb "$work/ours/vault" | cut -f1; }
        ;;
    cut)
        cmake --build "$build" --target bench_cut >/dev/null
        ours() { "$build/bench/bench_cut" "$work/ours" "$data"; }
        ours_stored() { du -sb "$work/ours" | cut -f1; }
        ;;
    krels3)
        # An installation in $work/install whose local vault is $work/ours
        # and whose selection is the data set.
        # KRELS3_ENGINE: a built engine to take instead (an older build, for
        # a comparison of two builds).
        engine_file=${KRELS3_ENGINE:-$build/krels3}
        [ -n "${KRELS3_ENGINE:-}" ] || cmake --build "$build" --target krels3 >/dev/null
        mkdir -p "$work/install"
        chmod 700 "$work/install"  # a run as root refuses one others could change
        cp -f "$engine_file" "$work/install/krels3"
        if [ $restore_only = 0 ]; then
            printf 'organization = Bench\ndolocal = 1\nvault = %s\npublicipurl = http://127.0.0.1:9/ip\n' \
                "$work/ours" > "$work/install/krels3.ini"
            chmod 600 "$work/install/krels3.ini"
            printf '[Everyday]\n+  %s  /s\n' "$data" > "$work/install/krels3.sel"
            "$work/install/krels3" -ident bench-account benchpc workgroup >/dev/null
        fi
        ours() { "$work/install/krels3" -upload; }
        # The latest versions of the whole data set, into an empty folder.
        ours_restore() { "$work/install/krels3" -r "$work/ours-restored$round_suffix" "$data/" 1 M 0; }
        # The block objects only: the vault also receives the run's
        # archives (settings, logs, the enciphered catalogue).
        ours_stored() { du -sb "$work/ours"/krels3/*/vault | cut -f1; }
        ;;
    *) echo "bench: unknown engine $engine"; exit 2 ;;
esac

export RESTIC_PASSWORD=bench-only-password
export RESTIC_CACHE_DIR=$work/restic-cache
if [ $with_restic = 1 ] && [ $restore_only = 0 ]; then restic init --repo "$work/restic" >/dev/null; fi
theirs() { restic backup --repo "$work/restic" --quiet "$data"; }
theirs_stored() { du -sb "$work/restic" | cut -f1; }
theirs_restore() { restic restore latest --repo "$work/restic" --quiet --target "$work/restic-restored$round_suffix"; }
restored_bytes() { if [ -e "$1" ]; then du -sb "$1" | cut -f1; else echo 0; fi; }
ours_restored() { restored_bytes "$work/ours-restored$round_suffix"; }
theirs_restored() { restored_bytes "$work/restic-restored$round_suffix"; }

# The closing pauses our last run took (each 1.001 s), from its log: one at
# the end of each validation that checked the rows ("... remote blocks
# found in [...]") and of each clean-up ("Cleanup of vault ... resulted"),
# and the pass's two, after its synchronisation ("Synchronizing backup
# vaults" after the backup's first line) and after retention ("Applying
# retention policy").
ours_pauses() {
    local log
    log=$(ls -t "$work/install/logs/"*.html 2>/dev/null | head -1)
    [ -n "$log" ] || { echo 0; return; }
    awk '
        /remote blocks found in \[/ { n++ }
        /Cleanup of vault .* resulted in deletion/ { n++ }
        /Backup  : (Backing up approximately|No files selected)/ { pass = 1 }
        pass && /Sync: Synchronizing backup vaults/ { n++; pass = 0 }
        /Applying retention policy/ { n++ }
        END { print n + 0 }' "$log"
}

# Each restore writes into a folder of its own, and older copies are removed
# only after the measurements: a file system that has just freed many inodes
# passes over them for a minute or more whenever it makes a new one, which
# would charge a restore for the deletion before it.
round_suffix=
stale=$work/stale-restores
mkdir -p "$stale"
for old in "$work"/ours-restored* "$work"/restic-restored*; do
    if [ -e "$old" ]; then mv "$old" "$stale/$(basename "$old").$$"; fi
done

export build work data round_suffix
export -f ours theirs
if [ "$engine" = krels3 ]; then export -f ours_restore theirs_restore; fi
echo "bench: load average at the start $(cut -d" " -f1-3 /proc/loadavg)"
results=()
measured_wall=0 measured_cpu=0 measured_rss=0
measure() {  # name tool-function stored-function
    local name=$1 run=$2 stored=$3 out
    if [ $with_restic = 0 ] && [ "${name#restic}" != "$name" ]; then return; fi
    sync
    out=$( { /usr/bin/time -f "TIME %e %U %S %M" bash -c "$run" >/dev/null; } 2>&1 | grep '^TIME' )
    read -r _ wall user sys rss <<<"$out"
    measured_wall=$wall measured_cpu=$(awk "BEGIN{print $user + $sys}") measured_rss=$rss
    local pauses=0 net=$wall
    if [ "$run" = ours ] && [ "$engine" = krels3 ]; then
        pauses=$(ours_pauses)
        net=$(awk "BEGIN{print $wall - $pauses * 1.001}")
    fi
    results+=("$(printf '%-22s %8.2f s %8.2f s %10d KiB %14d B %7d %8.2f s' "$name" "$wall" "$measured_cpu" "$rss" "$($stored)" "$pauses" "$net")")
}

# --load: spinners that keep N processors busy while the tools run.
spinners=()
stop_load() { for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_load EXIT
for _ in $(seq 1 "$load"); do
    bash -c 'while :; do :; done' &
    spinners+=($!)
done
[ "$load" = 0 ] || echo "bench: $load spinning processes beside the tools; load now $(cut -d' ' -f1 /proc/loadavg)"

if [ $restore_only = 0 ]; then
    measure "ours initial" ours ours_stored
    measure "restic initial" theirs theirs_stored
    measure "ours unchanged" ours ours_stored
    measure "restic unchanged" theirs theirs_stored
    if [ -z "$folder_files" ]; then
        if [ -n "$tree_files" ]; then
            python3 "$top/bench/gen_dataset.py" tree-edit "$data"
        elif [ -n "$mixed_files" ]; then
            python3 "$top/bench/gen_dataset.py" mixed-edit "$data"
        else
            python3 "$top/bench/gen_dataset.py" edit "$data"
        fi
        measure "ours edited" ours ours_stored
        measure "restic edited" theirs theirs_stored
    fi
fi

# The restores, in turns, each into an empty folder; one line of figures
# per restore ("tool wall cpu rss") for the medians.
restore_figures=()
restore_with() {  # tool
    if [ "$1" = ours ]; then
        measure "ours restore" ours_restore ours_restored
    else
        [ $with_restic = 1 ] || return 0
        measure "restic restore" theirs_restore theirs_restored
    fi
    restore_figures+=("$1 $measured_wall $measured_cpu $measured_rss")
}
if [ "$engine" = krels3 ]; then
    for round in $(seq 1 "$rounds"); do
        export round_suffix=.$round
        if [ $((round % 2)) = 1 ]; then restore_with ours; restore_with restic
        else restore_with restic; restore_with ours; fi
    done
    # The last round's copies are kept for the comparison below.
    for tool in ours restic; do
        if [ -e "$work/$tool-restored.$rounds" ]; then mv "$work/$tool-restored.$rounds" "$work/$tool-restored"; fi
        for copy in "$work/$tool-restored".*; do
            if [ -e "$copy" ]; then mv "$copy" "$stale/"; fi
        done
    done
    round_suffix=
fi
rm -rf "$stale"

echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg), $load busy loops beside the runs"
printf '%-22s %10s %10s %14s %16s %7s %10s\n' run wall cpu "peak memory" stored pauses "net wall"
for r in "${results[@]}"; do echo "$r"; done

# Medians of the restores (ours / restic per figure) when there were rounds.
median() { sort -g | awk '{v[NR]=$1} END{if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
if [ "$rounds" -gt 1 ]; then
    printf '\nmedians of %d restores each (load at the end %s)\n' "$rounds" "$(cut -d' ' -f1 /proc/loadavg)"
    printf '%-10s %10s %10s %14s\n' tool wall cpu "peak memory"
    for tool in ours restic; do
        printf '%s\n' "${restore_figures[@]}" | grep -q "^$tool " || continue
        figures=()
        for column in 2 3 4; do
            figures+=("$(printf '%s\n' "${restore_figures[@]}" | awk -v t="$tool" -v c="$column" '$1==t{print $c}' | median)")
        done
        eval "${tool}_medians=(\"\${figures[@]}\")"
        printf '%-10s %8.2f s %8.2f s %10d KiB\n' "$tool" "${figures[0]}" "${figures[1]}" "${figures[2]}"
    done
    if [ $with_restic = 1 ]; then
        printf '%-10s %10.2f %10.2f %14.2f\n' "ours/restic" \
            "$(awk "BEGIN{print ${ours_medians[0]} / ${restic_medians[0]}}")" \
            "$(awk "BEGIN{print ${ours_medians[1]} / ${restic_medians[1]}}")" \
            "$(awk "BEGIN{print ${ours_medians[2]} / ${restic_medians[2]}}")"
    fi
fi

# Both restored copies must equal the data set. Our vault keeps the files
# the edit deleted and `-r` brings them back too (restic restores the last
# snapshot only): files only in our copy are counted, not a difference.
status=0
if [ "$engine" = krels3 ]; then
    for copy in "$work/ours-restored$data" "$work/restic-restored$data"; do
        [ -d "$copy" ] || [ $with_restic = 1 ] || continue
        # An empty data set restores nothing, not even its folder.
        [ -d "$copy" ] || [ -n "$(find "$data" ! -type d -print -quit)" ] || continue
        differences=$(diff -r --no-dereference -q "$data" "$copy" || true)
        extra=$(grep -c "^Only in $copy" <<<"$differences" || true)
        others=$(grep -v "^Only in $copy" <<<"$differences" | grep -c . || true)
        if [ "$others" != 0 ]; then
            grep -v "^Only in $copy" <<<"$differences" >&2
            echo "bench: the restored copy $copy differs from the data set" >&2
            status=1
        elif [ "$extra" != 0 ]; then
            echo "bench: $copy equals the data set, plus $extra deleted files kept by the vault"
        fi
    done
fi
exit $status
