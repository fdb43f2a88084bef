#!/usr/bin/env bash
# Installs what is missing, configures and builds with the tests, runs ctest.
#   scripts/test.sh             build/       (RelWithDebInfo)
#   scripts/test.sh --sanitize  build-asan/  (AddressSanitizer and UndefinedBehaviorSanitizer)
#   scripts/test.sh --tsan      build-tsan/  (ThreadSanitizer; only the module, the host library and
#                                             the concurrency test, label tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIFFMOD_TESTS=ON)
targets=()
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) dir=build-asan; options+=(-DTIFFMOD_SANITIZE=ON) ;;
    --tsan)
      dir=build-tsan; options+=(-DTIFFMOD_TSAN=ON -DTIFFMOD_BENCH=OFF)
      targets=(--target concurrency_tests); ctest_args=(-L tsan) ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# An existing build tree keeps its generator.
[ -f "$dir/CMakeCache.txt" ] && generator=()
cmake -S . -B "$dir" "${generator[@]}" "${options[@]}"
# One compiler process per core, but no more than the free memory holds (about
# 700 MB each under the sanitizers), so that parallel builds do not run the
# machine out of memory.
jobs=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [ "${avail_kb:-0}" -gt 0 ]; then
  by_memory=$((avail_kb / 700000))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
cmake --build "$dir" -j"$jobs" "${targets[@]}"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# A race is a failure: the report is printed and the test exits non-zero.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" "${ctest_args[@]}"
