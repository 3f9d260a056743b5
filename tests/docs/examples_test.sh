#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds docs/examples against
# it with find_package(nubix) and runs every example program; each must
# exit 0. Usage: examples_test.sh <build dir> <source dir> <C++ compiler>
# <C compiler> [extra compile/link flags]
set -euo pipefail
build=$1 src=$2 cxx=$3 cc=$4 flags=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/nubix-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/docs/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" -j 2

failed=0 ran=0
for example in "$src"/docs/examples/*.cc; do
  name=$(basename "$example" .cc)
  # counterd is a server that runs until stopped: CounterdTest drives it.
  [ "$name" = counterd ] && continue
  ran=$((ran + 1))
  if (cd "$work" && timeout 60 "$work/build/$name" >"$work/$name.out" 2>&1); then
    echo "ok      $name"
  else
    echo "FAILED  $name (status $?):"
    sed 's/^/    /' "$work/$name.out"
    failed=$((failed + 1))
  fi
done
echo "$((ran - failed)) passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$ran" -gt 0 ]
