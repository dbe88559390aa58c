#!/bin/sh
# Runs a test program on a private Xvfb display, with a tray host when one is
# installed, under umockdev. Usage: xvfb-screens.sh SHOT_DIR PROGRAM [ARGS...]
set -u
shots=$1
shift
mkdir -p "$shots"
fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x700x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
xvfb=$!
n=0
while [ ! -s "$fdfile" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
display=$(cat "$fdfile")
rm -f "$fdfile"
if [ -z "$display" ]; then
  echo "xvfb-screens: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
tray=""
if command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align right --widthtype request --height 24 --transparent false --tint 0x556677 &
  tray=$!
  sleep 0.5
fi
QT_QPA_PLATFORM=xcb USERTOOL_SHOT_DIR="$shots" umockdev-wrapper "$@"
rc=$?
[ -n "$tray" ] && kill "$tray" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait 2>/dev/null
exit $rc
