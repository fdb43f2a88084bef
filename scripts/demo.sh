#!/usr/bin/env bash
# Installs what is missing, builds the module and tiffhost in build/, shows
# what tiffhost reads from the bundled sample and converts its first page to
# PNG (and every page to PAM).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build --target tiffhost -j"$(nproc)"

sample=samples/subsubifds.tif
echo
echo "\$ build/bin/tiffhost probe $sample"
build/bin/tiffhost probe "$sample"
echo
echo "\$ build/bin/tiffhost info $sample"
build/bin/tiffhost info "$sample"
echo
out=build/demo
mkdir -p "$out"
echo "\$ build/bin/tiffhost convert $sample -o $out/subsubifds.png"
build/bin/tiffhost convert "$sample" -o "$out/subsubifds.png"
echo "wrote $out/subsubifds.png ($(wc -c <"$out/subsubifds.png") bytes)"
echo
echo "\$ build/bin/tiffhost convert --all --format pam $sample -o $out/pages"
build/bin/tiffhost convert --all --format pam "$sample" -o "$out/pages"
ls -l "$out/pages"
