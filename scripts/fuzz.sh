#!/usr/bin/env bash
# Builds the libFuzzer targets of the readers with clang (ASan + UBSan) and
# runs each in turn. Not part of the normal build.
#   scripts/fuzz.sh [seconds per target] [extra libFuzzer flags...]
# FUZZ_TARGETS="unmarshal text_unmarshal" limits the run to those targets.
# The library areas are built with clang in build/fuzz (coverage
# instrumented), each target is linked against them, and the corpus of each
# is kept in build/fuzz/corpus/<target> between runs; fuzz/seeds/<target>,
# when there, gives it a start.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-180}
shift || true
CXX=${CXX:-clang++}
CC=${CC:-clang}
command -v "$CXX" >/dev/null 2>&1 || { echo "fuzz: $CXX not found" >&2; exit 1; }
# target name and source, in pairs
ALL_TARGETS=(
  unmarshal fuzz/UnmarshalFuzz.cc
  text_unmarshal fuzz/TextUnmarshalFuzz.cc
  text_uncode fuzz/TextUncodeFuzz.cc
  key_unmarshal fuzz/KeyUnmarshalFuzz.cc
  string_pair_unmarshal fuzz/StringPairUnmarshalFuzz.cc
  xml fuzz/ExpatXMLParserFuzz.cc
)
OUT=build/fuzz
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B "$OUT" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DNUBIX_SANITIZE=address \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DNUBIX_BUILD_TESTS=OFF -DNUBIX_BUILD_BENCH=OFF -DNUBIX_BUILD_DAEMON=OFF >/dev/null
cmake --build "$OUT" --target nubix_serialize nubix_util nubix_debug nubix_thread nubix_io nubix_xml -j2
LIBS=()
for a in serialize util debug thread io; do
  LIBS+=("$(find "$OUT" -name "libnubix_$a.a" | head -1)")
done
XML_LIB="$(find "$OUT" -name "libnubix_xml.a" | head -1)"
declare -A EXTRA_LIBS=([xml]="$XML_LIB -lexpat")
declare -A DICT=()
[ -f fuzz/xml.dict ] && DICT[xml]="-dict=fuzz/xml.dict"
TCL_LIB=$(grep -m1 '^NUBIX_TCL_LIBRARY:' "$OUT/CMakeCache.txt" | cut -d= -f2)
for ((i = 0; i < ${#ALL_TARGETS[@]}; i += 2)); do
  name=${ALL_TARGETS[i]}
  src=${ALL_TARGETS[i + 1]}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  echo "=== $name"
  "$CXX" -std=c++17 -O1 -g -I. -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    "$src" -Wl,--start-group "${LIBS[@]}" ${EXTRA_LIBS[$name]:-} -Wl,--end-group "$TCL_LIB" \
    -o "$OUT/${name}_fuzz" -ldl -lpthread -latomic
  mkdir -p "$OUT/corpus/$name"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  "$OUT/${name}_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=2048 \
    -rss_limit_mb=1024 ${DICT[$name]:-} "$@" "$OUT/corpus/$name" "${seeds[@]}"
done
