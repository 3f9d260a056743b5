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
