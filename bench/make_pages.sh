#!/bin/sh
# Writes the many-page benchmark files: 100,000 real 1x1 pages in one IFD chain,
# little- and big-endian.
#   bench/make_pages.sh [BUILD_DIR] [OUT_DIR]     (defaults: build, bench/images)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/bench/images}
writer=$build/bin/tiffpages
if [ ! -x "$writer" ]; then
  echo "make_pages.sh: $writer not found; build the project first (cmake --build $build)" >&2
  exit 1
fi
mkdir -p "$out"
"$writer" "$out/pages-100000.tif" 100000
"$writer" "$out/pages-100000-be.tif" 100000 -B
ls -l "$out"/pages-100000*.tif
