#!/bin/sh
# Runs one scenario through the native build and through the DLL under Wine, on the
# same star field, and requires the two records to be identical: field texts, window
# titles and the pixels of every refresh, bit for bit.
#   compare-with-native.sh <make_starfield> <native_run> <libdeconvolution.so>
#       <win32 build dir> <work dir> <width> <height> <plain|nan-block> [scenario arguments...]
# WINEPREFIX names a prepared prefix (wine-prefix.sh).
# Exits 77 (skipped) when the win32 build is missing, unless DECONV_REQUIRE_WIN32 is set.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
make_starfield=$1 native_run=$2 native_lib=$3 win32=$4 work=$5 width=$6 height=$7 variant=$8
shift 8

host_exe=$win32/tests/wine/wine_host.exe
dll=$win32/plugin/deconvolution.dll
if [ ! -f "$host_exe" ] || [ ! -f "$dll" ]; then
  echo "no win32 build at $win32 (build the win32 preset first)"
  [ -n "${DECONV_REQUIRE_WIN32:-}" ] && exit 1
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/native" "$work/win32"
"$make_starfield" "$work/field.raw" "$width" "$height" "$variant"

"$native_run" --dll "$native_lib" --image "$work/field.raw" --width "$width" --height "$height" \
  --out "$work/native" "$@"

"$here/run-in-wine.sh" "$WINEPREFIX" "$host_exe" run --dll "$dll" \
  --image "$work/field.raw" --width "$width" --height "$height" --out "$work/win32" "$@"

status=0
for name in $(ls "$work/native" "$work/win32" | grep -v ':$' | sort -u); do
  if [ ! -f "$work/native/$name" ] || [ ! -f "$work/win32/$name" ]; then
    echo "FAIL: $name was written by one build only"
    status=1
  elif ! cmp -s "$work/native/$name" "$work/win32/$name"; then
    echo "FAIL: $name differs between the native build and the DLL"
    case $name in
      *.txt) diff "$work/native/$name" "$work/win32/$name" || true ;;
      *) cmp "$work/native/$name" "$work/win32/$name" || true ;;
    esac
    status=1
  fi
done
[ -s "$work/native/refreshes.txt" ] || { echo "FAIL: no refresh recorded"; status=1; }
[ $status -eq 0 ] && echo "identical: $(ls "$work/native" | wc -l) files, $(wc -l <"$work/native/refreshes.txt") refreshes"
exit $status
