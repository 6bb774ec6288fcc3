#!/usr/bin/env bash
# Starts or stops a private Wine set-up under the given folder: a 32-bit Wine prefix with a
# persistent wineserver, on an Xvfb display of its own or on the caller's.
#   wine-env.sh start DIR     a new Xvfb display and the prefix; writes DIR/env (DISPLAY,
#                             WINEPREFIX, WINEARCH, WINEDEBUG)
#   wine-env.sh prefix DIR    the prefix only, for the caller's DISPLAY; writes DIR/env likewise
#   wine-env.sh stop DIR      stops the wineserver and the display
#   wine-env.sh run DIR CMD.. runs the command in the network namespace the set-up was started in:
#                             Wine's sockets are the wineserver's, so its programs listen there
# Every prefix gets the same window set-up: Wine's own fonts and unmanaged windows.
set -euo pipefail
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
fonts=/usr/share/wine/fonts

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

start_display() {
  # Xvfb picks a free display itself and writes its number once it accepts clients. In a session
  # of its own it outlives a Ctrl+C meant for the caller.
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    sleep 0.1
  done
  [ -s "$dir/display" ] || { echo "wine-env: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  DISPLAY=":$(tr -d '\n' <"$dir/display")"
}

# Makes the prefix, or brings an existing one up to date, for the display in DISPLAY.
make_prefix() {
  [ -n "${DISPLAY:-}" ] || { echo "wine-env: no DISPLAY for the Wine prefix" >&2; exit 1; }
  ls "$fonts"/*.ttf >/dev/null 2>&1 || { echo "wine-env: no fonts in $fonts (Debian's fonts-wine)" >&2; exit 1; }
  cat >"$dir/env" <<ENV
export DISPLAY=$DISPLAY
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
  # Wine takes "MS Sans Serif" and the caption's symbols from the prefix's fonts: without its own
  # fonts there, the dialog is drawn in another font and size, and its buttons show letters.
  cp -u "$fonts"/* "$WINEPREFIX/drive_c/windows/Fonts/"
  # Without a window manager Wine waits for one whenever a window closes; unmanaged windows need
  # none, and Wine draws their caption and close button itself.
  timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$dir/wine.log" 2>&1
  echo "wine-env: ready on $DISPLAY"
}

start() {
  stop
  rm -f "$dir/display" "$dir/env"
  start_display
  make_prefix
}

prefix() {
  stop
  rm -f "$dir/env"
  make_prefix
}

run() {
  # A set-up on the caller's display shares the caller's namespace; Xvfb holds that of its own.
  [ -f "$dir/xvfb.pid" ] || exec "$@"
  local enter=(--net)
  [ "$(id -u)" -eq 0 ] || enter=(--user --net --preserve-credentials)
  exec nsenter --target "$(cat "$dir/xvfb.pid")" "${enter[@]}" "$@"
}

"$action" "$@"
