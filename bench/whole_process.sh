#!/usr/bin/env bash
# whole_process.sh [--runs N] [--build DIR] [--images DIR] [--convert-only | --save-only] [--png] [FILE.tif...]
#
# Whole-process comparisons of tiffhost against libtiff's tools, the way a user
# runs them (process start, file reading and writing included):
#
#   convert: tiffhost convert FILE -o OUT.pam (OUT.pbm for bilevel pages; every
#            page with --all --format pnm into a folder for files of several
#            pages) against
#            tiffcp -c none FILE OUT.tif (the same pixels decoded into an
#            uncompressed file); with --png also tiffhost convert FILE -o OUT.png
#            against the same tiffcp run (no target).
#   save:    tiffhost save IN -o OUT.tif --compression C (PPM, PGM, PBM and PNG
#            input) against tiffcp -c C -r HEIGHT of the same pixels stored as a
#            one-strip uncompressed TIFF; Deflate at level 6 on both sides
#            (--level 6, -c zip:p6) with both output sizes printed.
#
# The two sides alternate and the first side changes every run; the median of N
# runs (default 5) is taken. The ratio is libtiff's time over tiffhost's (above
# 1: tiffhost is faster). Targets: convert >= 1.0, LZW >= 1.3; save >= 1.0 for
# none and Deflate, >= 1.5 for LZW, PackBits and G4. The machine's load average
# is printed before and after; on a shared machine repeat and compare ratios.
#
# Images: bench/images as bench/README.md makes them (make_images.sh and
# make_tiffs.sh from the shared benchmark scripts). Without FILE arguments every
# benchmark TIFF there (NAME_COMP_LAYOUT.tif) is converted, and rgb.ppm,
# grey.pgm and bilevel.pbm (and PNGs made from the first two) are saved.
set -euo pipefail

runs=5
build=build
images=bench/images
doConvert=1
doSave=1
png=0
files=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --images) images=$2; shift 2 ;;
    --convert-only) doSave=0; shift ;;
    --save-only) doConvert=0; shift ;;
    --png) png=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "whole_process.sh: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done

host=$build/bin/tiffhost
[ -x "$host" ] || { echo "whole_process.sh: $host not built" >&2; exit 2; }
command -v tiffcp >/dev/null || { echo "whole_process.sh: tiffcp (libtiff-tools) is missing" >&2; exit 2; }
[ "${BASH_VERSINFO[0]}" -ge 5 ] || { echo "whole_process.sh: needs bash 5 (EPOCHREALTIME)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/whole_process.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# Seconds of one run of the command (stdout and stderr dropped); a failed
# command prints its message and gives "fail".
elapsed() {
  local t0 t1
  t0=$EPOCHREALTIME
  if ! "$@" >/dev/null 2>"$work/err"; then
    echo "  failed: $* : $(head -c 300 "$work/err")" >&2
    echo fail
    return
  fi
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.6f", $2 - $1 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME TARGET then the two commands as strings: module, libtiff.
# Sets mod_s, lt_s, ratio and prints nothing.
compare() {
  local modCmd=$1 ltCmd=$2 r a b
  local -a ma=() la=()
  for ((r = 0; r < runs; ++r)); do
    if ((r % 2 == 0)); then
      a=$(elapsed bash -c "$modCmd"); b=$(elapsed bash -c "$ltCmd")
    else
      b=$(elapsed bash -c "$ltCmd"); a=$(elapsed bash -c "$modCmd")
    fi
    if [ "$a" = fail ] || [ "$b" = fail ]; then mod_s=fail; lt_s=fail; ratio=fail; status=1; return; fi
    ma+=("$a"); la+=("$b")
  done
  mod_s=$(median "${ma[@]}")
  lt_s=$(median "${la[@]}")
  ratio=$(awk -v m="$mod_s" -v l="$lt_s" 'BEGIN { printf "%.2f", l / m }')
}

verdict() {  # ratio target -> PASS / MISS / -
  [ "$2" = - ] && { echo -; return; }
  [ "$1" = fail ] && { echo FAIL; return; }
  awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t) ? "PASS" : "MISS" }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; runs $runs, medians"

# ---- convert
if ((doConvert)); then
  if [ ${#files[@]} -eq 0 ]; then
    for f in "$images"/*_*.tif; do [ -e "$f" ] && files+=("$f"); done
  fi
  echo
  echo "convert: tiffhost convert FILE -o OUT.pam (.pbm for bilevel) against tiffcp -c none FILE OUT.tif"
  printf '%-26s %-5s %9s %9s %6s %-6s %-5s' file out tiffhost tiffcp ratio target ""
  ((png)) && printf ' %9s %6s' "png s" "ratio"
  echo
  for f in "${files[@]}"; do
    name=$(basename "$f")
    case $name in bilevel_*) ext=pbm ;; *) ext=pam ;; esac
    case $name in *_lzw*) target=1.3 ;; *) target=1.0 ;; esac
    # tiffcp copies every page: a file of several pages is converted whole
    # (--all, into a folder; the PNM family, PBM for bilevel pages).
    pages=$(tiffinfo "$f" 2>/dev/null | grep -c '^TIFF Directory' || true)
    if [ "${pages:-1}" -gt 1 ]; then
      ext="pnm*$pages"
      compare "'$host' convert --all --format pnm '$f' -o '$work/out.d/'" "tiffcp -c none '$f' '$work/out.tif'"
    else
      compare "'$host' convert '$f' -o '$work/out.$ext'" "tiffcp -c none '$f' '$work/out.tif'"
    fi
    printf '%-26s %-5s %9s %9s %6s >=%-4s %-5s' "$name" "$ext" "$mod_s" "$lt_s" "$ratio" "$target" \
      "$(verdict "$ratio" "$target")"
    if ((png)); then
      compare "'$host' convert '$f' -o '$work/out.png'" "tiffcp -c none '$f' '$work/out.tif'"
      printf ' %9s %6s' "$mod_s" "$ratio"
    fi
    echo
    rm -rf "$work"/out.*
  done
fi

# ---- save
if ((doSave)); then
  echo
  echo "save: tiffhost save IN -o OUT.tif --compression C against tiffcp -c C -r HEIGHT (one-strip uncompressed source)"
  printf '%-12s %-9s %9s %9s %6s %-6s %-5s %11s %11s\n' input comp tiffhost tiffcp ratio target "" "tiffhost B" "tiffcp B"
  typeFor() { case $1 in grey) echo --type 10 ;; bilevel) echo --type 1 ;; *) echo "" ;; esac; }
  declare -a jobs=()
  for base in rgb grey bilevel; do
    case $base in rgb) ext=ppm ;; grey) ext=pgm ;; bilevel) ext=pbm ;; esac
    src=$images/$base.$ext
    [ -e "$src" ] || { echo "  $src missing: skipped" >&2; continue; }
    # The reference: the same pixels as one uncompressed strip, written by
    # tiffhost (so that both sides read the same pixels) and checked below.
    type=$(typeFor $base)
    "$host" save "$src" -o "$work/$base.tif" $type || { echo "  tiffhost save $src failed" >&2; status=1; continue; }
    jobs+=("$src|$work/$base.tif|$base")
    if [ $base != bilevel ]; then
      "$host" convert "$work/$base.tif" -o "$work/$base.png" >/dev/null
      jobs+=("$work/$base.png|$work/$base.tif|$base")
    fi
  done
  for job in "${jobs[@]}"; do
    IFS='|' read -r src ref base <<<"$job"
    height=$(tiffinfo "$ref" 2>/dev/null | awk '/Image Length/ { print $NF; exit }')
    type=$(typeFor $base)
    comps="none lzw packbits deflate"
    [ $base = bilevel ] && comps="$comps g4"
    for c in $comps; do
      case $c in
        none) lt="none"; opt="--compression none"; target=1.0 ;;
        lzw) lt="lzw"; opt="--compression lzw"; target=1.5 ;;
        packbits) lt="packbits"; opt="--compression packbits"; target=1.5 ;;
        deflate) lt="zip:p6"; opt="--compression deflate --level 6"; target=1.0 ;;
        g4) lt="g4"; opt="--compression g4"; target=1.5 ;;
      esac
      compare "'$host' save '$src' -o '$work/mod.tif' $type $opt" "tiffcp -c $lt -r $height '$ref' '$work/lt.tif'"
      ms=-; ls_=-
      if [ "$ratio" != fail ]; then
        ms=$(stat -c %s "$work/mod.tif"); ls_=$(stat -c %s "$work/lt.tif")
        # Both files must hold the same pixels: tiffcmp decodes both with
        # libtiff and compares the rows.
        if ! tiffcmp "$work/mod.tif" "$work/lt.tif" >"$work/cmp" 2>&1; then
          echo "  pixels differ: $(head -c 300 "$work/cmp")" >&2
          status=1
        fi
      fi
      printf '%-12s %-9s %9s %9s %6s >=%-4s %-5s %11s %11s\n' "$(basename "$src")" "$c" "$mod_s" "$lt_s" "$ratio" \
        "$target" "$(verdict "$ratio" "$target")" "$ms" "$ls_"
      rm -f "$work"/mod*.tif "$work"/lt*.tif
    done
  done
fi

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
