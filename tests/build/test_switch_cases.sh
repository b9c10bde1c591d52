#!/bin/sh
# The project's warning options make a switch that leaves out a value of
# its enum a build error: the probe builds when it lists every value and
# fails, naming the value left out, when it does not.
# Usage: test_switch_cases.sh <probe.cpp> <c++ compiler> <options...>
probe=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! "$@" -fsyntax-only -DPROBE_LISTS_EVERY_VALUE "$probe" >"$out" 2>&1; then
  echo "the probe listing every value does not build:"; cat "$out"; exit 1
fi
if "$@" -fsyntax-only "$probe" >"$out" 2>&1; then
  echo "a switch that leaves out an enum value builds: a value added to an enum would go undecided"
  cat "$out"; exit 1
fi
if ! grep -q "PROBE_ADDED" "$out"; then
  echo "the probe failed, but not for the value it leaves out:"; cat "$out"; exit 1
fi
echo "a switch that leaves out an enum value is a build error"
