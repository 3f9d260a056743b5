#!/usr/bin/env bash
# Builds the library and shows the main program, nubixd, at work on a
# temporary directory: it starts a local next hop (aiosmtpd, nubixd/
# mail_sink.py), starts nubixd in daemon mode relaying to it, sends mail
# with swaks and with Python's smtplib, asks the console (nubixctl) about
# it, waits until every message reached the next hop, and stops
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

step "next hop: aiosmtpd (nubixd/mail_sink.py), one file per message in sink/"
"$PY" nubixd/mail_sink.py --dir "$work/sink" --verbose >"$work/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 50); do grep -q '^port ' "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
sink_port=$(sed -n 's/^port //p' "$work/sink.out")
[ -n "$sink_port" ] || fail "aiosmtpd did not start: $(cat "$work/sink.out")"
echo "aiosmtpd listens on 127.0.0.1:$sink_port"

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
    m["To"] = "dave@example.net, erin@example.net"
    m["Subject"] = "smtplib message %d" % i
    m.set_content("Hello number %d from smtplib.\n.a line starting with a dot\n" % i)
    with smtplib.SMTP("127.0.0.1", port) as s:
        refused = s.send_message(m)
        print("smtplib message %d: accepted, refused recipients: %s" % (i, refused or "none"))
PY

step "ask the console"
ctl mail count
ctl mail list
ctl mail show 4
ctl mail xml 1
ctl stats
ctl gettimeofday
ctl log info

step "wait until the relay handed every message to aiosmtpd"
for _ in $(seq 100); do
  queue=$("$NUBIXCTL" "$work/state/console" 'dict get [stats] relay_queue')
  [ "$queue" = 0 ] && break
  sleep 0.1
done
[ "$queue" = 0 ] || fail "relay queue still holds $queue messages"
ctl stats
echo "--- aiosmtpd:"
cat "$work/sink.out"
received=$(find "$work/sink" -name '*.eml' | wc -l)
stored=$("$NUBIXCTL" "$work/state/console" mail count)
relayed=$("$NUBIXCTL" "$work/state/console" 'llength [lsearch -all [split [mail list] \n] {* relayed *}]')
echo "stored $stored, marked relayed $relayed, files at the next hop $received"
[ "$stored" = 5 ] && [ "$relayed" = 5 ] && [ "$received" = 5 ] || fail "message counts differ"

step "stop nubixd with SIGTERM"
kill -TERM "$nubixd_pid"
for _ in $(seq 100); do kill -0 "$nubixd_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nubixd_pid" 2>/dev/null && fail "nubixd still runs"
nubixd_pid=
ls -A "$work/state/store" | grep -qx .ds_clean || fail "no clean-shutdown marker"
echo "stopped; the store holds its clean-shutdown marker"
step "nubixd.log"
cat "$work/nubixd.log"

step "restart: the messages are still there, none is relayed again"
"$NUBIXD" -d -c "$work/nubixd.conf" -o "$work/nubixd.log" || fail "nubixd did not restart"
nubixd_pid=$("$NUBIXCTL" "$work/state/console" pid)
ctl mail count
ctl stats
kill -TERM "$nubixd_pid"
for _ in $(seq 100); do kill -0 "$nubixd_pid" 2>/dev/null || break; sleep 0.1; done
nubixd_pid=
received=$(find "$work/sink" -name '*.eml' | wc -l)
[ "$received" = 5 ] || fail "the next hop got $received messages after the restart"
kill -TERM "$sink_pid"
wait "$sink_pid" || true
sink_pid=
printf '\nthe demonstration worked\n'
