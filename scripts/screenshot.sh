#!/usr/bin/env bash
# Takes docs/screenshot.png: Quillmoot under Wine in a virtual desktop (which gives the
# window its title bar), after two clients have exchanged a few texts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target quillmoot
dir=build/windows/screenshot
tests/wine/wine-env.sh start "$dir" >/dev/null
trap 'tests/wine/wine-env.sh stop "$dir"' EXIT
# shellcheck disable=SC1091
. "$dir/env"
exe=build/windows/src/platform/win32/quillmoot.exe
wine explorer /desktop=shot,480x360 "$(winepath -w "$PWD/$exe")" >/dev/null 2>&1 &
/usr/bin/python3 - <<'PY'
import socket, time
deadline = time.monotonic() + 60
while True:
    try:
        a = socket.create_connection(("127.0.0.1", 7777), timeout=10)
        break
    except OSError:
        assert time.monotonic() < deadline, "Quillmoot did not start"
        time.sleep(0.1)
b = socket.create_connection(("127.0.0.1", 7777), timeout=10)
time.sleep(0.5)  # both accepted: one pass each
a.settimeout(10)
b.settimeout(10)
a.sendall(b"Hello from the first client!\n\0")
b.recv(100)
b.sendall(b"Hi, the second one here.\n\0")
a.recv(100)
time.sleep(0.5)  # the pane has been redrawn
PY
mkdir -p docs
import -display "$DISPLAY" -window root -crop 480x360+0+0 +repage docs/screenshot.png
echo "wrote docs/screenshot.png"
