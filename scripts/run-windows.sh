#!/usr/bin/env bash
# Builds quillmoot.exe and runs it under Wine, with the tests' Wine set-up: on the user's
# display, or on a virtual one when DISPLAY is not set. Wine keeps its own prefix under
# build/windows/run-wine. Ctrl+C closes the window as its close button does, and the script
# ends with Quillmoot's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target quillmoot
dir=build/windows/run-wine
if [ -n "${DISPLAY:-}" ]; then
  tests/wine/wine-env.sh prefix "$dir"
else
  tests/wine/wine-env.sh start "$dir"
fi
trap 'tests/wine/wine-env.sh stop "$dir"' EXIT
# shellcheck disable=SC1091
. "$dir/env"
if [ -f "$dir/xvfb.pid" ]; then
  echo "No DISPLAY is set: Quillmoot runs on the virtual display $DISPLAY."
  echo "To look at it: import -display $DISPLAY -window root window.png"
fi
echo "Quillmoot relays on port 7777; close its window (or press Ctrl+C here) to stop it."
# In a session of its own Wine never sees the terminal's Ctrl+C (on which it would end with an
# X error and exit code 1); this script closes the window instead.
setsid --wait wine build/windows/src/platform/win32/quillmoot.exe &
quillmoot=$!
trap 'interrupted=1; wine taskkill /im quillmoot.exe >/dev/null 2>&1 || true' INT TERM
while true; do
  interrupted=0 status=0
  wait "$quillmoot" || status=$?
  [ "$interrupted" = 1 ] || break  # a signal cut the wait short: wait for the end itself
done
exit "$status"
