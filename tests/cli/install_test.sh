#!/bin/sh
# cmake --install into a fresh prefix, then the installed tree moved elsewhere: the tool
# must find its plug-in and libraries relative to itself, with no path of the build tree
# in any installed file, and run from there. (Source file names may remain: sanitizer
# builds keep them for their reports; nothing opens them.)
set -eu
cmake=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/first" --strip >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for f in bin/deconvolve lib/libdeconvolution.so lib/libheadless_ui.so; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
for f in "$prefix"/bin/* "$prefix"/lib/*; do
  if grep -q -F -e "$build" "$f"; then fail "$f holds a path of the build tree"; fi
done
runpath=$(readelf -d "$prefix/bin/deconvolve" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "the tool's RUNPATH is '$runpath'"

# The manual page (made by help2man where the build found it) and bash completion, which
# reads the installed tool's own --help.
if [ -f "$build/cli/deconvolve.1" ]; then
  grep -q '^\.SH OPTIONS' "$prefix/share/man/man1/deconvolve.1" 2>/dev/null || fail "no manual page with OPTIONS installed"
fi
completion=$prefix/share/bash-completion/completions/deconvolve
if [ -f "$completion" ]; then
  words=$(bash -c '. "$1"; COMP_WORDS=("$2" --model ""); COMP_CWORD=2; _deconvolve; echo "${COMPREPLY[*]}"
                   COMP_WORDS=("$2" --iter); COMP_CWORD=1; _deconvolve; echo "${COMPREPLY[*]}"' sh "$completion" "$prefix/bin/deconvolve")
  [ "$words" = "coma tracking
--iterations" ] || fail "bash completion offered '$words'"
else
  fail "no bash completion installed"
fi

cd "$work"
env -u DECONVOLVE_PLUGIN -u LD_LIBRARY_PATH "$prefix/bin/deconvolve" --make-sample sample.fits || fail "--make-sample"
loaded=$(env -u DECONVOLVE_PLUGIN -u LD_LIBRARY_PATH LD_DEBUG=libs \
  "$prefix/bin/deconvolve" -q -n 1 sample.fits sharp.fits 2>&1 | sed -n 's/.*calling init: \(.*libdeconvolution.so\)$/\1/p')
[ -f sharp.fits ] || fail "the installed tool wrote no result"
case "$loaded" in
  "$prefix"/*) ;;
  *) fail "the plug-in came from '$loaded', not the installed tree" ;;
esac
[ "$failures" -eq 0 ] && echo "installed tool: relocatable and self-contained"
exit "$failures"
