#!/usr/bin/env bash
# Builds one libFuzzer harness and runs it for a given time.
#
#   fuzz/run.sh <harness> <seconds> [libFuzzer options]
#   fuzz/run.sh all <seconds>        each harness in turn, <seconds> each
#
# Harnesses: encfile zip settings selection keychain s3xml httpd. The run starts
# from the seed corpus fuzz/corpus/<harness> (kept in the repository, never
# written by a run) and keeps what it finds in build-fuzz/corpus/<harness>;
# a crash is written to build-fuzz/findings/<harness>/ and ends the run
# with a non-zero status. What the parsers themselves print (their error
# lines) is dropped; libFuzzer's and the sanitizers' reports are not.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
harnesses=(encfile zip settings selection keychain s3xml httpd)

if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh <harness|all> <seconds> [libFuzzer options]; harnesses: ${harnesses[*]}" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
case " all ${harnesses[*]} " in
  *" $name "*) ;;
  *) echo "fuzz/run.sh: no harness named $name" >&2; exit 2 ;;
esac

"$top/fuzz/install-deps"
build=${KRELS3_FUZZ_BUILD_DIR:-$top/build-fuzz}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRELS3_FUZZ=ON >/dev/null

run_one() {
  local harness=$1
  shift
  cmake --build "$build" --target "fuzz_$harness"
  local corpus="$build/corpus/$harness" findings="$build/findings/$harness"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$harness for ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    "$build/fuzz/fuzz_$harness" -max_total_time="$seconds" -artifact_prefix="$findings/" \
    -print_final_stats=1 -close_fd_mask=3 "$@" "$corpus" "$top/fuzz/corpus/$harness"
}

if [ "$name" = all ]; then
  for h in "${harnesses[@]}"; do run_one "$h" "$@"; done
else
  run_one "$name" "$@"
fi
