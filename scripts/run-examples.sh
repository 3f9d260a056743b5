#!/usr/bin/env bash
# Builds the library and runs the example programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B build/release "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DNUBIX_BUILD_TESTS=OFF -DNUBIX_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "=== examples/nubixd"
./build/release/examples/nubixd
