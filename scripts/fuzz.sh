#!/usr/bin/env bash
# Builds the libFuzzer target for Unmarshal with clang (ASan + UBSan) and
# runs it. Not part of the normal build.
#   scripts/fuzz.sh [seconds] [extra libFuzzer flags...]
# The library areas are built with clang in build/fuzz (coverage
# instrumented), the target is linked against them, and the corpus is kept
# in build/fuzz/corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-180}
shift || true
CXX=${CXX:-clang++}
CC=${CC:-clang}
command -v "$CXX" >/dev/null 2>&1 || { echo "fuzz: $CXX not found" >&2; exit 1; }
OUT=build/fuzz
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B "$OUT" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DNUBIX_SANITIZE=address \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DNUBIX_BUILD_TESTS=OFF -DNUBIX_BUILD_BENCH=OFF -DNUBIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$OUT" --target nubix_serialize nubix_util nubix_debug nubix_thread nubix_io -j2
LIBS=()
for a in serialize util debug thread io; do
  LIBS+=("$(find "$OUT" -name "libnubix_$a.a" | head -1)")
done
"$CXX" -std=c++17 -O1 -g -I. -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  fuzz/UnmarshalFuzz.cc -Wl,--start-group "${LIBS[@]}" -Wl,--end-group \
  -o "$OUT/unmarshal_fuzz" -ldl -lpthread -latomic
mkdir -p "$OUT/corpus"
"$OUT/unmarshal_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=2048 \
  -rss_limit_mb=1024 "$@" "$OUT/corpus"
