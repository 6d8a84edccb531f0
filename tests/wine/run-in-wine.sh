#!/bin/sh
# Runs a Windows program of the tests under Wine on a private virtual display.
#   run-in-wine.sh <prefix> <program.exe> [arguments...]
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec xvfb-run -a wine "$@"
