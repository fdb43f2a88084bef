#!/bin/sh
# dng_bench.sh RGB.ppm [WORKDIR] [RUNS]
#
# Whole-process wall time of rendering a 24-megapixel CFA DNG (6000 x 4000,
# mosaicked from the benchmark photograph mirrored out to that size, 14-bit
# samples; once uncompressed and packed, once as 256 x 256 lossless JPEG
# tiles): `tiffhost convert FILE -o OUT.pam` against `dcraw -q 3 -4 -c FILE`
# and LibRaw's `dcraw_emu` (libraw-bin; its default interpolation, output to
# a file), each on one thread, alternating in the same run. Prints the median
# of RUNS (default 5) runs and the ratios. Run from the project root after a
# build (build/bin).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 RGB.ppm [WORKDIR] [RUNS]" >&2; exit 2; }
photo=$1
work=${2:-$(mktemp -d)}
runs=${3:-5}
mkdir -p "$work"
bin=${BIN:-build/bin}
export OMP_NUM_THREADS=1

[ -f "$work/rgb24.ppm" ] || "$bin/dngimage" widen "$photo" "$work/rgb24.ppm" 6000 4000
[ -f "$work/none.dng" ] || "$bin/dnggen" "$work/none.dng" kind=cfa bps=14 rps=16 black=512 white=16383 in="$work/rgb24.ppm"
[ -f "$work/ljpeg.dng" ] || "$bin/dnggen" "$work/ljpeg.dng" kind=cfa bps=14 comp=7 tile=256x256 black=512 white=16383 in="$work/rgb24.ppm"

seconds() { # command...: wall seconds of one run
  s=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for f in none ljpeg; do
  : > "$work/t-module" ; : > "$work/t-dcraw" ; : > "$work/t-libraw"
  for i in $(seq "$runs"); do
    seconds "$bin/tiffhost" convert "$work/$f.dng" -o "$work/$f.pam" >> "$work/t-module"
    seconds sh -c "dcraw -q 3 -4 -c '$work/$f.dng' > '$work/$f-dcraw.ppm'" >> "$work/t-dcraw"
    seconds dcraw_emu -4 -Z "$work/$f-libraw.ppm" "$work/$f.dng" >> "$work/t-libraw"
  done
  m=$(median < "$work/t-module"); d=$(median < "$work/t-dcraw"); l=$(median < "$work/t-libraw")
  printf '%s: module %.2f s, dcraw -q 3 %.2f s (%.1fx), dcraw_emu %.2f s (%.1fx)\n' "$f" "$m" "$d" \
    "$(echo "$d / $m" | bc -l)" "$l" "$(echo "$l / $m" | bc -l)"
done
