#!/usr/bin/env bash
# Installs what is missing, configures and builds with the tests, runs ctest.
#   scripts/test.sh             build/       (RelWithDebInfo)
#   scripts/test.sh --sanitize  build-asan/  (AddressSanitizer and UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIFFMOD_TESTS=ON)
for arg in "$@"; do
  case "$arg" in
    --sanitize) dir=build-asan; options+=(-DTIFFMOD_SANITIZE=ON) ;;
    -h|--help) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# An existing build tree keeps its generator.
[ -f "$dir/CMakeCache.txt" ] && generator=()
cmake -S . -B "$dir" "${generator[@]}" "${options[@]}"
cmake --build "$dir" -j"$(nproc)"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
