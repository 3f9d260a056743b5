#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, runs lintian
# on them, installs them on this machine, builds a program against
# libnubix-dev, starts nubixd as its service would (the unit's ExecStart,
# User and Group; systemd need not run), sends it a message, and purges
# the packages again, checking that nothing of them is left.
#
# Usage: debian_package_test.sh <source dir> <work dir>
# NUBIX_PACKAGE_DEBS=<dir>: take the .deb and .changes files from there
# instead of building them.
# Needs root (it installs packages). Status 77: not run (not root, or the
# packages are already installed on this machine).
set -euo pipefail
src=$1 work=$2
PACKAGES=(libnubix1 libnubix-dev nubixd nubix-tools)

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root"; exit 77
fi
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "package test: $p is already installed here; not touching it"; exit 77
  fi
done
if getent passwd nubixd >/dev/null; then
  echo "package test: a user nubixd already exists; not touching it"; exit 77
fi

daemon_pid=""
installed=0
cleanup() {
  local status=$?
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
  if [ "$installed" -eq 1 ]; then
    dpkg --purge "${PACKAGES[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; exit 1; }
step() { echo "=== $*"; }

# --- build --------------------------------------------------------------
rm -rf "$work"
mkdir -p "$work/src"
if [ -n "${NUBIX_PACKAGE_DEBS:-}" ]; then
  # Packages built before (by this test or by hand): skips the build.
  step "taking the packages from $NUBIX_PACKAGE_DEBS"
  cp "$NUBIX_PACKAGE_DEBS"/*.deb "$NUBIX_PACKAGE_DEBS"/*.changes "$NUBIX_PACKAGE_DEBS"/*.buildinfo "$work"/
else
step "building the packages"
tar -C "$src" --exclude=./build --exclude=./.git --exclude='./obj-*' --exclude=./debian/.debhelper \
  -cf - . | tar -C "$work/src" -xf -
# debhelper points HOME elsewhere during the build: keep the compiler cache.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
   dpkg-buildpackage -b -uc -us >"$work/build.log" 2>&1) \
  || { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }
fi
debs=()
for p in "${PACKAGES[@]}"; do
  f=$(ls "$work"/${p}_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || fail "no package $p was built"
  debs+=("$f")
done
ls -l "${debs[@]}"
for f in "${debs[@]}"; do
  echo "--- $(basename "$f"): $(dpkg-deb -f "$f" Depends)"
done
# The dependencies on the shared libraries come from dpkg-shlibdeps.
dpkg-deb -f "$work"/nubixd_*.deb Depends | grep -q 'libtcl8.6' || fail "nubixd lacks its library dependencies"

# --- lintian ------------------------------------------------------------
step "lintian"
lintian --fail-on error,warning --info --display-info "$work"/*.changes || fail "lintian"

# --- install ------------------------------------------------------------
step "installing"
installed=1
dpkg -i "${debs[@]}" || fail "dpkg -i"
getent passwd nubixd >/dev/null || fail "no system user nubixd"
[ "$(stat -c '%U %a' /var/lib/nubixd)" = "nubixd 700" ] || fail "/var/lib/nubixd: $(stat -c '%U %a' /var/lib/nubixd)"
[ -f /etc/nubixd.conf ] && [ -f /etc/logrotate.d/nubixd ] || fail "settings or logrotate snippet missing"
man -w nubixd >/dev/null && man -w 5 nubixd.conf >/dev/null && man -w zcount >/dev/null \
  || fail "manual pages not found by man"
[ "$(seq 1000 | zcount | cut -d' ' -f1)" = 3893 ] || fail "zcount"
quietwatch 5 /bin/true || fail "quietwatch"

# --- a program built against libnubix-dev -------------------------------
step "building a program against libnubix-dev"
mkdir -p "$work/consumer"
cat >"$work/consumer/main.cc" <<'CC'
#include <cstdio>
#include <cstring>
#include "nubix/compat/nubix-version.h"
#include "nubix/debug/Log.h"
#include "nubix/util/CRC32.h"
int main() {
  nubix::Log::init("-", nubix::LOG_INFO, "", "/nonexistent");
  nubix::logf("/consumer", nubix::LOG_INFO, "%s", nubix_version);
  const char* text = "123456789";
  nubix::CRC32 crc;
  crc.update(reinterpret_cast<const u_char*>(text), strlen(text));
  return crc.value() == 0xCBF43926u ? 0 : 1;
}
CC
cat >"$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
find_package(nubix 1 REQUIRED)
add_executable(consumer main.cc)
target_link_libraries(consumer PRIVATE nubix::nubix_shared nubix::nubixcompat)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" >/dev/null || fail "find_package(nubix)"
cmake --build "$work/consumer/build" >/dev/null || fail "consumer build (CMake)"
"$work/consumer/build/consumer" | grep -q "NUBIX Library version" || fail "consumer (CMake) run"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
used=$(ldd "$work/consumer/build/consumer" | sed -n 's/^\s*libnubix.so.1 => \(\S*\).*/\1/p')
[ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f /usr/lib/"$multiarch"/libnubix.so.1)" ] \
  || fail "consumer uses '$used', not the packaged libnubix.so.1"
dpkg -S "$(readlink -f /usr/lib/"$multiarch"/libnubix.so.1)" | grep -q '^libnubix1:' \
  || fail "libnubix.so.1 does not come from libnubix1"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/consumer/pc" "$work/consumer/main.cc" $(pkg-config --cflags --libs nubix nubixcompat) \
  || fail "consumer build (pkg-config)"
"$work/consumer/pc" >/dev/null || fail "consumer (pkg-config) run"

# --- the daemon, as its unit starts it ----------------------------------
step "starting nubixd from its unit's command"
unit=/lib/systemd/system/nubixd.service
[ -f "$unit" ] || unit=/usr/lib/systemd/system/nubixd.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
umask_unit=$(sed -n 's/^UMask=//p' "$unit")
[ "$user" = nubixd ] && [ -n "$exec_start" ] || fail "unit not understood"
# A spare loopback port in place of the default 2525, which may be taken.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/listen_port=2525/listen_port=$port/" /etc/nubixd.conf
grep -q "listen_port=$port" /etc/nubixd.conf || fail "could not set the port"
# systemd would create these (LogsDirectory, StateDirectory); the
# maintainer scripts did.
[ -d /var/log/nubixd ] || fail "no /var/log/nubixd"
# The environment systemd gives a service with User=: the user's home
# (where the log rules file ~/.debug is looked for), names and a plain PATH.
home=$(getent passwd "$user" | cut -d: -f6)
# shellcheck disable=SC2086
(umask "$umask_unit"
 exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" \
   USER="$user" LOGNAME="$user" setpriv --reuid "$user" --regid "$group" --init-groups $exec_start \
   2>"$work/nubixd.stderr") &
daemon_pid=$!
for _ in $(seq 100); do
  [ -s /var/lib/nubixd/nubixd.pid ] && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "nubixd exited at start: $(cat /var/log/nubixd/nubixd.log)"
  sleep 0.1
done
[ -s /var/lib/nubixd/nubixd.pid ] || fail "nubixd did not start"
[ "$(stat -c %U /var/lib/nubixd/store)" = nubixd ] || fail "store not owned by nubixd"
[ ! -s "$work/nubixd.stderr" ] || fail "nubixd complained at start: $(cat "$work/nubixd.stderr")"

step "sending a message"
python3 - "$port" <<'PY' || fail "smtplib could not hand in the message"
import smtplib, sys
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=30) as s:
    s.sendmail("alice@example.org", ["bob@example.net"],
               "Subject: package test\r\n\r\nDelivered by the package test.\r\n")
PY
[ "$(nubixctl /var/lib/nubixd/console mail count)" = 1 ] || fail "mail count is not 1"
nubixctl /var/lib/nubixd/console 'dict get [mail show 1] text' | grep -q "Delivered by the package test" \
  || fail "stored text differs"

step "stopping nubixd"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || fail "nubixd did not exit 0 on SIGTERM"
daemon_pid=""
grep -q "ready" /var/log/nubixd/nubixd.log && grep -q "stopped: 1 messages taken" /var/log/nubixd/nubixd.log \
  || fail "log: $(cat /var/log/nubixd/nubixd.log)"

# --- removal ------------------------------------------------------------
step "purging the packages"
dpkg --purge "${PACKAGES[@]}" || fail "dpkg --purge"
installed=0
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then fail "$p still installed"; fi
done
for f in /etc/nubixd.conf /etc/logrotate.d/nubixd /var/lib/nubixd /var/log/nubixd /usr/sbin/nubixd \
         /usr/bin/nubixctl /usr/include/nubix /lib/systemd/system/nubixd.service \
         /etc/systemd/system/multi-user.target.wants/nubixd.service; do
  [ ! -e "$f" ] || fail "$f is left after the purge"
done
if getent passwd nubixd >/dev/null || getent group nubixd >/dev/null; then
  fail "user or group nubixd left after the purge"
fi
echo "package test passed"
