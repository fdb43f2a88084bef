#!/bin/sh
# dng_psnr.sh RGB.ppm [WORKDIR]
#
# Demosaic quality of CFA DNG pages: mosaics the benchmark photograph
# (make_images.sh's rgb.ppm) into a 16-bit RGGB DNG whose ColorMatrix1 is the
# sRGB matrix, so that camera values reach the output unchanged, and prints
# the PSNR against the photograph (an 8-pixel border left out) of the module's
# rendering, of bilinear interpolation, and of dcraw's -q 0 and -q 3 on the same
# file. Run from the project root after a build (build/bin).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 RGB.ppm [WORKDIR]" >&2; exit 2; }
photo=$1
work=${2:-$(mktemp -d)}
mkdir -p "$work"
bin=${BIN:-build/bin}

"$bin/dngimage" widen "$photo" "$work/rgb16.ppm"
"$bin/dnggen" "$work/cfa.dng" kind=cfa bps=16 cm=srgb pattern=RGGB in="$work/rgb16.ppm"
"$bin/tiffhost" convert "$work/cfa.dng" -o "$work/module.ppm"
"$bin/dngimage" bilinear "$photo" RGGB "$work/bilinear.ppm"
for q in 0 3; do
  dcraw -c -4 -o 0 -r 1 1 1 1 -W -g 1 1 -t 0 -q $q "$work/cfa.dng" > "$work/dcraw-q$q.ppm"
done
printf '| rendering | PSNR (dB) |\n|---|--:|\n'
printf '| module | %s |\n' "$("$bin/dngimage" psnr "$photo" "$work/module.ppm")"
printf '| bilinear | %s |\n' "$("$bin/dngimage" psnr "$photo" "$work/bilinear.ppm")"
printf '| dcraw -q 0 | %s |\n' "$("$bin/dngimage" psnr "$photo" "$work/dcraw-q0.ppm")"
printf '| dcraw -q 3 | %s |\n' "$("$bin/dngimage" psnr "$photo" "$work/dcraw-q3.ppm")"
