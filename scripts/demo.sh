#!/usr/bin/env bash
# Builds the library and shows the main program, nubixd, at work on a
# temporary directory: it starts nubixd in daemon mode relaying to a local
# next hop (aiosmtpd, nubixd/mail_sink.py) that is not up yet, sends mail
# with swaks and with Python's smtplib (one recipient refused), asks the
# console (nubixctl) about it, starts the next hop, waits until the queue is
# empty and the sender of the refused recipient got its bounce, and stops
# everything. Exits 0 only if the whole flow worked.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B build/release "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DNUBIX_BUILD_TESTS=OFF \
  -DNUBIX_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target nubixd nubixctl
NUBIXD=$root/build/release/nubixd/nubixd
NUBIXCTL=$root/build/release/nubix/tclcmd/nubixctl
PY=/usr/bin/python3

work=$(mktemp -d)
sink_pid=
nubixd_pid=
cleanup() {
  [ -n "$nubixd_pid" ] && kill -TERM "$nubixd_pid" 2>/dev/null || true
  [ -n "$sink_pid" ] && kill -TERM "$sink_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n=== %s\n' "$*"; }
fail() { printf '\nFAILED: %s\n' "$*"; [ -f "$work/nubixd.log" ] && tail -20 "$work/nubixd.log"; exit 1; }
ctl() { echo "\$ nubixctl console $*"; "$NUBIXCTL" "$work/state/console" "$@"; }
free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The next hop starts only after the messages were sent, so the console
# shows them waiting first.
sink_port=$(free_port)
start_sink() {
  step "next hop: aiosmtpd (nubixd/mail_sink.py) on 127.0.0.1:$sink_port, one file per message in sink/; it refuses nobody@..."
  "$PY" nubixd/mail_sink.py --dir "$work/sink" --port "$sink_port" --verbose >"$work/sink.out" 2>&1 &
  sink_pid=$!
  for _ in $(seq 50); do grep -q '^port ' "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^port ' "$work/sink.out" || fail "aiosmtpd did not start: $(cat "$work/sink.out")"
}

smtp_port=$(free_port)
cat >"$work/nubixd.conf" <<CONF
# nubixd settings: everything under the temporary directory
dir=$work/state
listen_addr=127.0.0.1 listen_port=$smtp_port
store_type=berkeleydb max_nondurable_transactions=64
relay_host=127.0.0.1 relay_port=$sink_port relay_retry_min=200 relay_retry_max=2000
rules=$work/nubixd.rules
CONF
echo "* info" >"$work/nubixd.rules"
step "nubixd.conf"
cat "$work/nubixd.conf"

step "start nubixd in daemon mode: $NUBIXD -d -c nubixd.conf -o nubixd.log"
"$NUBIXD" -d -c "$work/nubixd.conf" -o "$work/nubixd.log" || fail "nubixd did not start"
nubixd_pid=$("$NUBIXCTL" "$work/state/console" pid) || fail "console not reachable"
echo "nubixd runs as process $nubixd_pid"

step "send 3 messages with swaks"
for i in 1 2 3; do
  swaks --server "127.0.0.1:$smtp_port" --from "alice@example.org" --to "bob$i@example.net" \
    --header "Subject: swaks message $i" --body "Hello number $i from swaks." \
    --hide-informational --suppress-data 2>&1 | grep -E '^<-  (250|354|221)' | tail -2 ||
    fail "swaks message $i"
done

step "send 2 messages with Python's smtplib"
"$PY" - "$smtp_port" <<'PY' || fail "smtplib"
import smtplib, sys
from email.message import EmailMessage
port = int(sys.argv[1])
for i in (1, 2):
    m = EmailMessage()
    m["From"] = "carol@example.org"
    # The second one has a recipient the next hop refuses: carol gets a bounce.
    m["To"] = "dave@example.net, erin@example.net" if i == 1 else "dave@example.net, nobody@example.net"
    m["Subject"] = "smtplib message %d" % i
    m.set_content("Hello number %d from smtplib.\n.a line starting with a dot\n" % i)
    with smtplib.SMTP("127.0.0.1", port) as s:
        refused = s.send_message(m)
        print("smtplib message %d: accepted, refused recipients: %s" % (i, refused or "none"))
PY

step "ask the console: the next hop is not up yet, so every message waits"
sleep 0.5
ctl mail count
ctl mail list
ctl queue
ctl mail show 4
ctl mail xml 1
ctl stats

start_sink
step "retry now (mail flush) and wait until the queue is empty"
ctl mail flush
for _ in $(seq 100); do
  stored=$("$NUBIXCTL" "$work/state/console" mail count)
  queue=$("$NUBIXCTL" "$work/state/console" 'dict get [stats] relay_queue')
  [ "$stored" = 0 ] && [ "$queue" = 0 ] && break
  sleep 0.1
done
[ "$stored" = 0 ] && [ "$queue" = 0 ] || fail "the queue still holds $stored messages"
ctl queue
ctl stats
echo "--- aiosmtpd:"
cat "$work/sink.out"
received=$(find "$work/sink" -name '*.eml' | wc -l)
bounce=$(grep -l 'report-type=delivery-status' "$work/sink"/*.eml | head -1)
echo "files at the next hop: $received (5 messages and the bounce to carol)"
[ "$received" = 6 ] && [ -n "$bounce" ] || fail "message counts differ"
echo "--- the bounce ($bounce):"
sed -n '/^Content-Type: message\/delivery-status/,/^--/p' "$bounce"

step "stop nubixd with SIGTERM"
kill -TERM "$nubixd_pid"
for _ in $(seq 100); do kill -0 "$nubixd_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nubixd_pid" 2>/dev/null && fail "nubixd still runs"
nubixd_pid=
ls -A "$work/state/store" | grep -qx .ds_clean || fail "no clean-shutdown marker"
echo "stopped; the store holds its clean-shutdown marker"
step "nubixd.log"
cat "$work/nubixd.log"

step "restart: the queue is empty, nothing is relayed again"
"$NUBIXD" -d -c "$work/nubixd.conf" -o "$work/nubixd.log" || fail "nubixd did not restart"
nubixd_pid=$("$NUBIXCTL" "$work/state/console" pid)
ctl mail count
ctl stats
kill -TERM "$nubixd_pid"
for _ in $(seq 100); do kill -0 "$nubixd_pid" 2>/dev/null || break; sleep 0.1; done
nubixd_pid=
received=$(find "$work/sink" -name '*.eml' | wc -l)
[ "$received" = 6 ] || fail "the next hop got $received messages after the restart"
kill -TERM "$sink_pid"
wait "$sink_pid" || true
sink_pid=
printf '\nthe demonstration worked\n'
