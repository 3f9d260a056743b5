#!/usr/bin/env bash
# Builds and runs every benchmark (Release build); each prints its ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B build/bench "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DNUBIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $b"
  "$b" "$@"
done
