#!/bin/sh
# One virtual X display shared by all the Wine tests of a build folder.
#   virtual-display.sh start <state dir>   starts Xvfb, records its display and pid
#   virtual-display.sh stop <state dir>    stops that Xvfb
# Tests in parallel share one wineserver per prefix, and with it one desktop process
# that lives on the display of whichever test came first; with a private xvfb-run per
# test, that display vanished with its test and the others failed to create windows.
set -eu
action=$1
state=$2
case $action in
  start)
    mkdir -p "$state"
    if [ -f "$state/xvfb.pid" ] && kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null; then
      echo "virtual display :$(cat "$state/display") already running"
      exit 0
    fi
    rm -f "$state/display" "$state/xvfb.pid"
    # -displayfd picks a free display number and writes it once the server is ready.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
      3>"$state/display" </dev/null >/dev/null 2>&1 &
    echo $! >"$state/xvfb.pid"
    i=0
    while [ ! -s "$state/display" ]; do
      i=$((i + 1))
      if [ $i -gt 100 ] || ! kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null; then
        echo "Xvfb did not start"
        exit 1
      fi
      sleep 0.1
    done
    echo "virtual display :$(cat "$state/display")"
    ;;
  stop)
    if [ -f "$state/xvfb.pid" ]; then
      kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
      rm -f "$state/xvfb.pid" "$state/display"
    fi
    ;;
  *)
    echo "usage: virtual-display.sh start|stop <state dir>"
    exit 2
    ;;
esac
