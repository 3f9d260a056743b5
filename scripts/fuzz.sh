#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each in
# turn: Unmarshal, then ExpatXMLParser::parse. Not part of the normal build.
#   scripts/fuzz.sh [seconds per target] [extra libFuzzer flags...]
#   FUZZ_TARGETS="xml" scripts/fuzz.sh ...   runs only the targets named
# The library areas are built with clang in build/fuzz (coverage
# instrumented), each target is linked against them, and the corpora are
# kept in build/fuzz/corpus (Unmarshal) and build/fuzz/corpus-xml between
# runs; fuzz/seeds/<target> and fuzz/<target>.dict are used where present.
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
cmake --build "$OUT" --target nubix_serialize nubix_util nubix_debug nubix_thread nubix_io nubix_xml -j2
LIBS=()
for a in serialize util debug thread io; do
  LIBS+=("$(find "$OUT" -name "libnubix_$a.a" | head -1)")
done
XML_LIB="$(find "$OUT" -name "libnubix_xml.a" | head -1)"

# fuzz_one <name> <source> <corpus> <max_len> <link args...>
fuzz_one() {
  local name=$1 src=$2 corpus=$3 max_len=$4
  shift 4
  "$CXX" -std=c++17 -O1 -g -I. -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    "$src" -Wl,--start-group "$@" -Wl,--end-group \
    -o "$OUT/${name}_fuzz" -ldl -lpthread -latomic
  mkdir -p "$OUT/$corpus"
  local extra=()
  [ -d "fuzz/seeds/$name" ] && extra+=("fuzz/seeds/$name")
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict+=(-dict="fuzz/$name.dict")
  echo "=== $name"
  "$OUT/${name}_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len="$max_len" \
    -rss_limit_mb=1024 "${dict[@]}" "${ARGS[@]}" "$OUT/$corpus" "${extra[@]}"
}

ARGS=("$@")
TARGETS=${FUZZ_TARGETS:-"unmarshal xml"}
for t in $TARGETS; do
  case $t in
    unmarshal) fuzz_one unmarshal fuzz/UnmarshalFuzz.cc corpus 2048 "${LIBS[@]}" ;;
    xml) fuzz_one xml fuzz/ExpatXMLParserFuzz.cc corpus-xml 8192 "$XML_LIB" "${LIBS[@]}" -lexpat ;;
    *) echo "fuzz: unknown target $t" >&2; exit 1 ;;
  esac
done
