#!/bin/sh
# Runs a Windows program of the tests under Wine.
#   run-in-wine.sh <prefix> <program.exe> [arguments...]
# Uses the shared virtual display that virtual-display.sh started for this prefix (in
# <prefix>.display), or a private one from xvfb-run when there is none.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -s "$prefix.display/display" ]; then
  DISPLAY=:$(tr -d '\n' <"$prefix.display/display")
  export DISPLAY
  exec wine "$@"
fi
exec xvfb-run -a wine "$@"
