#!/usr/bin/env bash
# Runs tests beside an installed daemon, and checks they left it alone.
#
#   tests/beside_a_daemon.sh <build folder> [ctest arguments]
#
# As root. A computer of its own is made with namespaces (mounts, network,
# processes), so that nothing of the real one is touched: systemd seems to
# run (process 1 is named systemd, /run/systemd/system exists, a recording
# systemctl is first on the PATH), and a "product" installation's daemon
# serves on the default port folder /usr/local/tarvola/ and port 3443, as an
# installed one would. Then ctest runs with the arguments given (for
# instance -R 'UpgradeRun|DaemonRun|DaemonSafety|DaemonOptions|Gui|Menu' -j3). The run fails when a
# test fails, when the product daemon is gone or was restarted, when its
# port file changed, when the machine's systemctl was called or a unit was
# written, or when the product daemon's log shows anything but its own
# idle lines (a connection, a signal, a restart).
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 <build folder> [ctest arguments]" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "$0: needs root (namespaces and mounts)" >&2; exit 2; }
  work=$(mktemp -d /tmp/krels3besideXXXXXX)
  chmod 755 "$work"
  # Process 1 of the new namespace carries the name systemd.
  cp /bin/bash "$work/systemd"
  unshare --mount --net --pid --fork --mount-proc --propagation private \
    "$work/systemd" "$0" --inside "$work" "$@"
  rc=$?
  rm -rf "$work"
  exit $rc
fi

shift
work=$1
build=$(cd "$2" && pwd)
shift 2

ip link set lo up
mkdir -p "$work/usrlocal/upper" "$work/usrlocal/work" "$work/units" "$work/bin" "$work/product"
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$work/usrlocal/upper,workdir=$work/usrlocal/work" /usr/local
mkdir -p /run/systemd
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/system /etc/systemd/system
mount --bind "$work/units" /etc/systemd/system
cat > "$work/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >> '$work/systemctl_calls'
EOF
chmod 755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH"
unset KRELS3_PORT_FOLDER KRELS3_SERVICE_MANAGER KRELS3_UNIT_FOLDER KRELS3_SYSTEMCTL

# The product installation, its daemon started as its service manager would.
product=$work/product
cp "$build/krels3" "$build/krels3_scheduler" "$product/"
cat > "$product/krels3.ini" <<EOF
organization = Product Org
dolocal = 1
vault = $product/vault
publicipurl = http://127.0.0.1:9/krelip.php
registrationhost = 127.0.0.1:9
registrationstaginghost = 127.0.0.1:9
upgradeurl = http://127.0.0.1:9
waituntil = 01/01/2099
EOF
chmod 600 "$product/krels3.ini"
"$product/krels3" -ident product-account productpc workgroup > "$work/ident.out" 2>&1
setsid "$product/krels3_scheduler" -r > "$work/product.out" 2>&1 < /dev/null &
daemon=$!
for _ in $(seq 1 300); do
  [ "$(cat /usr/local/tarvola/krels3 2>/dev/null)" = 3443 ] && curl -sk https://127.0.0.1:3443/krel_webserver_status |
    grep -q krel_status_up && break
  sleep 0.2
done
if [ "$(cat /usr/local/tarvola/krels3 2>/dev/null)" != 3443 ]; then
  echo "the product daemon did not start on 3443" >&2
  cat "$work/product.out" >&2
  exit 2
fi
started=$(cut -d' ' -f22 "/proc/$daemon/stat")
log=$product/krels3_scheduler.log
lines=$(wc -l < "$log")
ls -l --time-style=+%s /usr/local/tarvola > "$work/ports.before"
echo "product daemon $daemon serves on 3443; running the tests beside it"

(cd "$build" && ctest "$@")
tests=$?

failed=0
check() {
  echo "$1" >&2
  failed=1
}
if [ ! -e "/proc/$daemon" ] || [ "$(cut -d' ' -f22 "/proc/$daemon/stat")" != "$started" ]; then
  check "the product daemon is gone or was restarted"
fi
ls -l --time-style=+%s /usr/local/tarvola > "$work/ports.after"
cmp -s "$work/ports.before" "$work/ports.after" || check "the port folder changed: $(cat "$work/ports.after")"
[ "$(cat /usr/local/tarvola/krels3 2>/dev/null)" = 3443 ] || check "the product's port file changed"
[ ! -s "$work/systemctl_calls" ] || check "the machine's systemctl was called: $(cat "$work/systemctl_calls")"
[ -z "$(ls -A "$work/units")" ] || check "units were written: $(ls "$work/units")"
# Its own idle lines: the wait of its schedule, the hourly marker, the start
# of its crash-report thread.
touched=$(tail -n +"$((lines + 1))" "$log" | grep -v "Waiting until \[\|, Active$\|Launched crash reporting")
[ -z "$touched" ] || check "the product daemon saw the tests: $touched"
curl -sk https://127.0.0.1:3443/krel_webserver_status | grep -q krel_status_up || check "the product daemon no longer answers"
kill "$daemon"
[ $failed = 0 ] && echo "the product daemon was left alone"
[ $tests = 0 ] && [ $failed = 0 ]
