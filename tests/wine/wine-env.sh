#!/usr/bin/env bash
# Starts or stops the private Wine set-up of one test run: an Xvfb display and a 32-bit
# Wine prefix, both under the given folder, with a persistent wineserver.
#   wine-env.sh start DIR    writes DIR/env (DISPLAY, WINEPREFIX, WINEARCH, WINEDEBUG)
#   wine-env.sh stop DIR     stops the wineserver and the display
set -euo pipefail
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

stop() {
  if [ -f "$dir/env" ]; then
    # shellcheck disable=SC1091
    . "$dir/env"
    wineserver -k 2>/dev/null || true
  fi
  if [ -f "$dir/xvfb.pid" ]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$dir/xvfb.pid"
  fi
}

start() {
  stop
  rm -f "$dir/display" "$dir/env"
  # Xvfb picks a free display itself and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    sleep 0.1
  done
  [ -s "$dir/display" ] || { echo "wine-env: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  cat >"$dir/env" <<ENV
export DISPLAY=:$(tr -d '\n' <"$dir/display")
export WINEPREFIX="$dir/prefix"
export WINEARCH=win32
export WINEDEBUG=-all
ENV
  # shellcheck disable=SC1091
  . "$dir/env"
  # Wine's own processes outlive this script: none may hold the caller's output open.
  cd "$dir"
  exec </dev/null
  mkdir -p "$WINEPREFIX"
  wineserver -p >>"$dir/wine.log" 2>&1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-env: making the Wine prefix $WINEPREFIX"
    WINEDLLOVERRIDES="mscoree,mshtml=" timeout 120 wineboot -i >>"$dir/wine.log" 2>&1
  fi
  # Without a window manager Wine waits for one whenever a window closes; unmanaged windows need none.
  timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$dir/wine.log" 2>&1
  echo "wine-env: ready on $DISPLAY"
}

"$action"
