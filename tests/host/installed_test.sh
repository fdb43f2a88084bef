#!/usr/bin/env bash
# The installed tiffhost, as a user gets it.
#   installed_test.sh install BUILD_DIR SAMPLE   cmake --install into a scratch prefix
#   installed_test.sh package BUILD_DIR SAMPLE   cpack -G DEB, the dependencies checked, unpacked with dpkg-deb -x
# Either way the tiffhost inside is run from elsewhere, with no TIFFHOST_MODULE,
# and must convert the sample to the bytes the build tree's tiffhost writes.
# CMAKE and CPACK name the programs (default: cmake and cpack on the PATH).
set -euo pipefail
mode=$1 build=$2 sample=$3
cmake=${CMAKE:-cmake} cpack=${CPACK:-cpack}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tiffhost-$mode.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset TIFFHOST_MODULE
fail() { echo "FAIL: $*" >&2; exit 1; }

# The files of an installed tree under $1 (bin/, lib/..., share/...).
check_layout() {
  local root=$1 files
  files=$(cd "$root" && find . -type f | sort)
  local expected
  expected=$(printf '%s\n' ./bin/tiffhost ./lib/tiff-format-module/libformat_tiff.so \
    ./lib/tiff-format-module/libkcodec40.so ./lib/tiff-format-module/libkrt40.so ./share/man/man1/tiffhost.1.gz)
  [ "$files" = "$expected" ] || fail "installed files differ from the layout:"$'\n'"$files"
  gzip -t "$root/share/man/man1/tiffhost.1.gz" || fail "the manual page is not gzip"
}

# Runs the installed tiffhost at $1 from a folder of its own.
check_program() {
  local exe=$1 work="$scratch/work"
  mkdir -p "$work"
  (cd "$work" && "$exe" --version) | grep -q '^tiffhost [0-9]' || fail "--version"
  (cd "$work" && "$exe" convert --page 1 "$sample" -o page.png) || fail "the installed tiffhost cannot convert"
  "$build/bin/tiffhost" convert --page 1 "$sample" -o "$scratch/expected.png"
  cmp "$work/page.png" "$scratch/expected.png" || fail "the installed tiffhost wrote other bytes"
  # It loaded the installed module, not the build tree's.
  local maps
  maps=$(cd "$work" && LD_DEBUG=libs "$exe" probe "$sample" 2>&1 >/dev/null | grep 'calling init:' || true)
  echo "$maps" | grep -q "init: $(dirname "$(dirname "$exe")")/.*lib/tiff-format-module/libformat_tiff.so\$" ||
    fail "the module was not loaded from the installed folder:"$'\n'"$maps"
  if echo "$maps" | grep -q "$build/"; then fail "a library of the build tree was loaded:"$'\n'"$maps"; fi
  rm -rf "$work"
}

case "$mode" in
  install)
    "$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
    check_layout "$scratch/prefix"
    # Nothing in the tree refers to where it was installed: it still works moved.
    mv "$scratch/prefix" "$scratch/moved"
    check_program "$scratch/moved/bin/tiffhost"
    ;;
  package)
    (cd "$build" && "$cpack" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
    deb=$(ls "$scratch"/out/*.deb)
    [ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one .deb, got: $deb"
    [ "$(dpkg-deb -f "$deb" Package)" = tiff-format-module ] || fail "package name"
    dpkg-deb -x "$deb" "$scratch/unpacked"
    check_layout "$scratch/unpacked/usr"
    # Every library the packaged programs and libraries need is in the package
    # or comes from a package the control file depends on.
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g')
    # Whole-line match without a pipe (under pipefail a reader that stops early
    # can fail the writer).
    in_depends() { [[ $'\n'"$names"$'\n' == *$'\n'"$1"$'\n'* ]]; }
    for required in libc6 libstdc++6 libpng16-16 zlib1g; do
      in_depends "$required" || fail "Depends lacks $required"
    done
    for elf in "$scratch"/unpacked/usr/bin/tiffhost "$scratch"/unpacked/usr/lib/tiff-format-module/*.so; do
      for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$scratch/unpacked/usr/lib/tiff-format-module/$needed" ] && continue
        # The first 64-bit entry, else the first (awk reads to the end: an early
        # exit would fail ldconfig on a closed pipe).
        path=$(ldconfig -p | awk -v n="$needed" '$1 == n { if (/x86-64|AArch64|64bit/) { if (!w) w = $NF } else if (!o) o = $NF }
          END { print w ? w : o }')
        [ -n "$path" ] || fail "$(basename "$elf") needs $needed, which the system lacks"
        owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
          dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || true)
        # "pkg:arch: path", or "pkg1, pkg2: path" when several packages hold it.
        found=${owner%%$'\n'*}
        found=${found%: *}
        ok=
        IFS=',' read -ra owners <<<"$found"
        for o in "${owners[@]}"; do
          o=${o// /}
          o=${o%%:*}
          [ -n "$o" ] && in_depends "$o" && ok=1
        done
        [ -n "$found" ] || fail "no package owns $path"
        [ -n "$ok" ] || fail "$(basename "$elf") needs $needed from '$owner', not in Depends"
      done
    done
    check_program "$scratch/unpacked/usr/bin/tiffhost"
    ;;
  *) fail "mode install or package" ;;
esac
echo "ok: $mode"
