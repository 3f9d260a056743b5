#!/usr/bin/env bash
# Builds the library and runs the example daemon in the foreground for a few
# seconds: it starts with info-level logging, gets more verbose when its
# rules file changes and SIGHUP arrives, and stops on SIGTERM. Its log is
# shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B build/release "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DNUBIX_BUILD_TESTS=OFF -DNUBIX_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
NUBIXD=./build/release/examples/nubixd

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/nubixd.conf" <<CONF
# nubixd settings
interval=400 batch=3
rules=$work/nubixd.rules
CONF
echo "/nubixd/worker info" >"$work/nubixd.rules"

echo "=== $NUBIXD -v"
"$NUBIXD" -v
echo "=== $NUBIXD -c nubixd.conf -o nubixd.log (foreground, 4 seconds)"
"$NUBIXD" -c "$work/nubixd.conf" -o "$work/nubixd.log" &
pid=$!
sleep 2
echo "/nubixd/worker debug" >"$work/nubixd.rules"
kill -HUP "$pid"    # re-read the rules: the worker's debug lines appear
sleep 2
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "exit status $status"
echo "=== nubixd.log"
cat "$work/nubixd.log"
exit "$status"
