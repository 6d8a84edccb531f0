#!/bin/sh
# Makes the Wine prefix the Windows tests run in, once per build folder.
#   wine-prefix.sh <prefix>
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.deconv-ready" ]; then
  mkdir -p "$prefix"
  xvfb-run -a wineboot -i
  # Unmanaged windows: hiding a window then costs no ~2 s wait on the window manager.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
  wineserver -w
  touch "$prefix/.deconv-ready"
fi
