#!/usr/bin/env bash
# Builds and runs every test: a normal build with clang, an AddressSanitizer
# + UndefinedBehaviorSanitizer build and a ThreadSanitizer build of the
# tests labelled "thread" with the default compiler (gcc), so that the code
# builds, links and passes with both compilers; plus zcount built without
# zlib and its test. The clang build also builds the fuzz targets and
# replays their seeds. Skipped test cases are listed with their reasons;
# one that is not in ALLOWED_SKIPS fails the run, as the tests must all
# run on a fresh machine as root. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)

# Skips a fresh machine as root may still see: "<build dir> <Suite.Case>",
# with the reason. Any other skipped test fails the run.
ALLOWED_SKIPS=(
  "build/asan FatalSignalsTest.DoubleFreeInAThreadedProcessEndsInACore"  # the sanitizer owns the heap
  "* IPSocketTest.MulticastMembership"  # a host without a multicast route (no network)
)
SKIPPED=()

# Prints the test cases that the last CTest run in <build dir> skipped,
# with their reasons, and remembers those not allowed above.
report_skips() {
  local dir=$1 log=$1/Testing/Temporary/LastTest.log line allowed a
  [ -f "$log" ] || return 0
  while IFS= read -r line; do
    echo "SKIPPED $line"
    allowed=0
    for a in "${ALLOWED_SKIPS[@]}"; do
      # shellcheck disable=SC2053
      if [[ "$dir" == ${a%% *} && "${line%% *}" == "${a#* }" ]]; then allowed=1; fi
    done
    [ $allowed = 1 ] || SKIPPED+=("$dir $line")
  done < <(awk '
    / Test: / { test = $NF }
    /: Skipped$/ { getline why; reason = why }
    /^\[  SKIPPED \] [^ ]+ \(/ { print $4 " (" test "): " reason; reason = "" }
  ' "$log")
}

run() {  # run <build dir> <cmake args...> -- <ctest args...>
  local dir=$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targs=("$@")
  echo "=== $dir"
  cmake -S . -B "$dir" "${GEN[@]}" -DNUBIX_BUILD_BENCH=OFF "${cargs[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "${targs[@]}")
  report_skips "$dir"
}

run build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ --
# zcount's other configuration, without zlib: only the tool and its test.
echo "=== build/nozlib"
cmake -S . -B build/nozlib "${GEN[@]}" -DNUBIX_BUILD_BENCH=OFF -DNUBIX_BUILD_DAEMON=OFF \
  -DNUBIX_ZCOUNT_ZLIB=OFF >/dev/null
cmake --build build/nozlib -j "$JOBS" --target zcount ZcountTest
(cd build/nozlib && ctest --output-on-failure -R '^ZcountTest$')
report_skips build/nozlib
LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build/asan -DCMAKE_BUILD_TYPE=Debug -DNUBIX_SANITIZE=address --
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run build/tsan -DCMAKE_BUILD_TYPE=Debug -DNUBIX_SANITIZE=thread -DNUBIX_BUILD_DAEMON=OFF -- -L thread
if [ ${#SKIPPED[@]} -gt 0 ]; then
  printf 'skipped, but they must run here:\n' >&2
  printf '  %s\n' "${SKIPPED[@]}" >&2
  exit 1
fi
echo "all test builds passed"
