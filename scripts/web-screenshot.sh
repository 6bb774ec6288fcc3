#!/usr/bin/env bash
# Takes docs/web-page.png and docs/web-page-dark.png: the chat page of quillmoot-web in headless
# Chromium, at a laptop's width in the light theme and at a phone's in the dark one, after the two
# pages and a raw client have exchanged a few texts. Runs in a network namespace of its own (as
# root), so that ports 7777 and 8080 of this machine stay free.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --inside ]; then
  scripts/install-deps.sh
  cmake --preset native >/dev/null
  cmake --build --preset native --target quillmoot quillmoot-web
  exec unshare -n bash -c 'ip link set lo up; exec "$0" --inside' "$0"
fi
export QM_SERVER=native QM_EXE=build/native/src/platform/posix/quillmoot QM_WEB=build/native/src/web/quillmoot-web
PYTHONPATH=tests/e2e /usr/bin/python3 - <<'PY'
import time
from selenium.webdriver.common.keys import Keys
import harness
from web_harness import Gateway, Page

server = harness.make_server()
server.start()
gateway = pages = None
try:
    harness.wait_until(lambda: harness.LISTENING in server.pane(), 10, "the server")
    gateway = Gateway().start()
    pages = [Page(width=720, height=520), Page(phone=True, height=560)]
    for page in pages:
        page.wait_state("open")
    alice, bob = pages
    bob.set_scheme("dark")
    alice.set_name("alice")
    bob.set_name("bob")
    raw = harness.Client()
    time.sleep(0.3)
    alice.type("Hello! Anyone up for lunch at noon?", Keys.ENTER)
    alice.wait_items(1)
    bob.type("yes, count me in", Keys.SHIFT, Keys.ENTER, Keys.NULL, "I will book a table", Keys.ENTER)
    alice.wait_items(3)
    raw.send(b"build bot: tests passed \x1b[32mOK\x1b[0m, see https://ci.example.org/runs/42\n\0")
    alice.wait_items(4)
    bob.wait_items(4)
    alice.type("great, see you there")
    bob.type("menu?")
    alice.driver.save_screenshot("docs/web-page.png")
    bob.driver.save_screenshot("docs/web-page-dark.png")
    raw.close()
finally:
    for page in pages or []:
        page.stop()
    if gateway:
        gateway.stop()
    server.stop()
print("docs/web-page.png docs/web-page-dark.png")
PY
