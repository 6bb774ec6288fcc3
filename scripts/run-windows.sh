#!/usr/bin/env bash
# Builds quillmoot.exe and runs it under Wine: on the user's display, or on a virtual one
# when DISPLAY is not set. Wine keeps its own prefix under build/windows/run-wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target quillmoot
export WINEPREFIX="$PWD/build/windows/run-wine" WINEARCH=win32 WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>build/windows/run-display >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -s build/windows/run-display ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -d '\n' <build/windows/run-display)"
  echo "No DISPLAY is set: Quillmoot runs on the virtual display $DISPLAY."
  echo "To look at it: import -display $DISPLAY -window root window.png"
fi
echo "Quillmoot relays on port 7777; close its window (or press Ctrl+C here) to stop it."
wine build/windows/src/platform/win32/quillmoot.exe
