#!/usr/bin/env bash
# The installed package as a user meets it:
#   package_test.sh <build dir> <source dir> <work dir> <CounterdTest> <cc> <c++>
# installs the build into a prefix and moves the prefix elsewhere (nothing
# may depend on where it was installed), builds docs/examples against it
# with find_package(nubix), builds counterd.cc with pkg-config, and runs
# CounterdTest against both daemons.
set -euo pipefail
build=$1 src=$2 work=$3 counterd_test=$4 cc=$5 cxx=$6

rm -rf "$work"
mkdir -p "$work"
echo "== install"
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

echo "== find_package(nubix)"
cmake -S "$src/docs/examples" -B "$work/examples" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/examples" -j 2

echo "== pkg-config nubix"
pcdir=$(dirname "$(find "$prefix" -name nubix.pc | head -1)")
libdir=$(dirname "$pcdir")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs nubix)
# shellcheck disable=SC2086
mkdir -p "$work/pkgconfig"
"$cxx" -std=c++17 -Wall -Wextra -rdynamic -o "$work/pkgconfig/counterd" \
  "$src/docs/examples/counterd.cc" $flags -Wl,-rpath,"$libdir"

for daemon in "$work/examples/counterd" "$work/pkgconfig/counterd"; do
  echo "== CounterdTest with $daemon"
  COUNTERD=$daemon NUBIXCTL=$prefix/bin/nubixctl "$counterd_test"
done

# Installed programs are stripped: with nubix_named_frames (ENABLE_EXPORTS)
# the crash trace still names the global functions in the program (here
# the skeleton's, linked in from libnubix.a; main itself is a tail call).
echo "== named frames in the crash trace of a stripped program"
strip -o "$work/stripped-counterd" "$work/examples/counterd"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/crash"
"$work/stripped-counterd" -d -o "$work/crash/log" -p "$port" -D "$work/crash" \
  --pid-file "$work/crash/pid"
kill -SEGV "$(cat "$work/crash/pid")"
named='nubix::App::main(int, char\* const\*)+0x[0-9a-f]* (.*/stripped-counterd)'
for _ in $(seq 100); do grep -q "$named" "$work/crash/log" && break; sleep 0.1; done
if ! grep -q "$named" "$work/crash/log"; then
  echo "no named frame of the program in the trace:"
  cat "$work/crash/log"
  exit 1
fi
