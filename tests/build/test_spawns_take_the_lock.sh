#!/bin/sh
# Every program a test starts goes through spawnProgram (tests/support),
# which never starts one while copyProgram writes a program into an
# installation: a child started meanwhile would hold the copy open for
# writing, and running the copy would fail with "Text file busy". This
# lists every other posix_spawn call under the tests.
# Usage: test_spawns_take_the_lock.sh <tests folder>
tests=$1
found=$(grep -rnE '\bposix_spawnp?[[:space:]]*\(' "$tests" --include='*.cpp' --include='*.h' |
        grep -v "^$tests/support/test_support.cpp:")
if [ -n "$found" ]; then
  echo "programs started past spawnProgram (use testsupport::spawnProgram):"
  echo "$found"
  exit 1
fi
echo "every test starts its programs through spawnProgram"
