#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) in build-fuzz/ and
# runs every target once over its inputs: all of fuzz/regressions/<target>/ and
# a sample of fuzz/seeds/<target>/ (the first files in name order, up to
# --seeds N per target, default 64). No mutation: each file is executed once,
# in the same order every time. Fails on any crash, leak, sanitizer report or
# time-out, and on an input folder whose target does not exist.
#   scripts/fuzz_replay.sh [--seeds N] [--all-seeds] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=64
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds="$2"; shift ;;
    --all-seeds) seeds=0 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz_replay.sh: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1") ;;
  esac
  shift
done

scripts/setup.sh
dir=build-fuzz
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
[ -f "$dir/CMakeCache.txt" ] && generator=()
CC=clang CXX=clang++ cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTIFFMOD_FUZZ=ON -DTIFFMOD_TESTS=OFF -DTIFFMOD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"

# The fuzz targets are the programs of the fuzz folder that hold libFuzzer's
# entry point (fuzz_jpeg_seeds, say, only writes seeds).
targets=()
for program in "$dir"/bin/fuzz_*; do
  [ -x "$program" ] || continue
  if nm --defined-only "$program" 2>/dev/null | grep ' LLVMFuzzerTestOneInput$' >/dev/null; then
    targets+=("$(basename "$program")")
  fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz_replay.sh: no fuzz targets built in $dir/bin" >&2; exit 1; }

# Every input folder belongs to a target that exists.
status=0
for folder in fuzz/seeds/* fuzz/regressions/*; do
  [ -d "$folder" ] || continue
  name=$(basename "$folder")
  if [[ ! " ${targets[*]} " == *" $name "* ]]; then
    echo "fuzz_replay.sh: $folder has no target $name" >&2
    status=1
  fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for target in "${targets[@]}"; do
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $target "* ]]; then continue; fi
  inputs=()
  empty=
  if [ -d "fuzz/regressions/$target" ]; then
    while IFS= read -r -d '' f; do inputs+=("$f"); done \
      < <(find "fuzz/regressions/$target" -type f ! -name 'README*' -print0 | LC_ALL=C sort -z)
  fi
  regressions=${#inputs[@]}
  if [ -d "fuzz/seeds/$target" ]; then
    n=0
    while IFS= read -r -d '' f; do
      if [ "$seeds" -ne 0 ] && [ "$n" -ge "$seeds" ]; then break; fi
      inputs+=("$f")
      n=$((n + 1))
    done < <(find "fuzz/seeds/$target" -type f ! -name 'README*' -print0 | LC_ALL=C sort -z)
  fi
  if [ ${#inputs[@]} -eq 0 ]; then
    # No inputs yet: the empty input, so that the target at least starts.
    empty=$(mktemp)
    inputs=("$empty")
  fi
  what="$regressions regressions, $((${#inputs[@]} - regressions)) seeds"
  [ -n "${empty:-}" ] && what="no inputs, the empty one"
  start=$(date +%s)
  if "$dir/bin/$target" -timeout=60 -rss_limit_mb=2560 -error_exitcode=77 "${inputs[@]}" >"$log" 2>&1; then
    echo "$target: $what, $(($(date +%s) - start)) s: ok"
  else
    echo "$target: FAILED" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
  if [ -n "$empty" ]; then rm -f "$empty"; fi
done
exit $status
