"""quillmoot-web between real browsers and the real server: headless Chromium pages, a raw TCP
client beside them, and the gateway's HTTP rules from raw sockets.

Environment: QM_WEB (the gateway, see web_harness.py), QM_SERVER and QM_EXE (see harness.py),
QM_WEB_VERSION (the version it reports). QM_WEB_MAIN_PATH=1 runs only the main path (under Wine).
"""
import base64
import http.client
import os
import socket
import subprocess
import time
import unittest

import harness
from harness import LISTENING, Client, wait_until, wine_environment
from web_harness import ON_WINE, WEB_PORT, WEB_URL, Gateway, Page

MAIN_PATH_ONLY = os.environ.get("QM_WEB_MAIN_PATH") == "1"
full_suite = unittest.skipIf(MAIN_PATH_ONLY, "the main path only, here")
OWN_ORIGIN = f"http://127.0.0.1:{WEB_PORT}"


def start_server(case):
    server = harness.make_server()
    server.start()
    case.addClassCleanup(server.stop) if isinstance(case, type) else case.addCleanup(server.stop)
    wait_until(lambda: (server.pane() or b"").find(LISTENING) >= 0, 60, "the server to listen")
    return server


def clients_seen(server):
    return (server.pane() or b"").count(b"New client.\n")


def upgrade_request(origin=OWN_ORIGIN, path="/ws"):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{WEB_PORT}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def response_head(sock, timeout=10):
    """The status code and head of the response on sock; fails if it does not come within timeout."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {data!r}")
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return int(head.split()[1]), head


def raw_exchange(request, timeout=10):
    with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=timeout) as sock:
        sock.sendall(request)
        return response_head(sock, timeout)


class Arguments(unittest.TestCase):
    def run_gateway(self, *args):
        """The gateway's run to its end, its output with line ends as on Linux (Windows writes CR LF)."""
        env = wine_environment() if ON_WINE else None
        run = subprocess.run(Gateway(*args).command(), capture_output=True, timeout=60, env=env)
        run.stdout, run.stderr = run.stdout.replace(b"\r\n", b"\n"), run.stderr.replace(b"\r\n", b"\n")
        return run

    def test_help_and_version(self):
        help_run = self.run_gateway("--help")
        self.assertEqual(help_run.returncode, 0)
        self.assertIn(b"--listen [ADDR:]PORT", help_run.stdout)
        version = self.run_gateway("--version")
        self.assertEqual(version.stdout, f"quillmoot-web {os.environ['QM_WEB_VERSION']}\n".encode())

    def test_bad_arguments_exit_2_with_one_line(self):
        for args in (["--listen"], ["--listen", "99999"], ["--listen", "1.2.3:80"], ["--relay", ":7777"],
                     ["--relay", "host:0"], ["--bogus"], ["extra"], ["--listen", "1", "--listen", "2"]):
            with self.subTest(args=args):
                run = self.run_gateway(*args)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                self.assertTrue(run.stderr.startswith(b"quillmoot-web: "), run.stderr)

    @full_suite
    def test_a_port_in_use_exits_2(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", WEB_PORT))
            taken.listen()
            run = self.run_gateway()
        self.assertEqual(run.returncode, 2)
        self.assertIn(b"cannot listen on 0.0.0.0:8080", run.stderr)
        self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)


@unittest.skipIf(ON_WINE, "the README's command starts the Linux program")
class ReadmeCommand(unittest.TestCase):
    README_COMMAND = "quillmoot-web"

    def test_the_readmes_command_serves_the_page_for_the_local_relay(self):
        """The command as the README shows it, with the built program first on PATH."""
        start_server(self)
        path = os.path.dirname(os.environ["QM_WEB"]) + os.pathsep + os.environ["PATH"]
        gateway = Gateway()
        gateway.command = lambda: ["sh", "-c", "exec " + self.README_COMMAND]
        os.environ["PATH"], saved = path, os.environ["PATH"]
        try:
            gateway.start()
        finally:
            os.environ["PATH"] = saved
        self.addCleanup(gateway.stop)
        self.assertIn(b"http://0.0.0.0:8080/ for the relay at 127.0.0.1:7777", gateway.log)
        self.assertEqual(raw_exchange(upgrade_request())[0], 101)


class BrowserChat(unittest.TestCase):
    """Two pages, alice's and an unnamed one, and a raw client, all on one relay through one gateway."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server(cls)
        cls.gateway = Gateway().start()
        cls.addClassCleanup(cls.gateway.stop)
        cls.alice = Page()
        cls.addClassCleanup(cls.alice.stop)
        cls.other = Page()
        cls.addClassCleanup(cls.other.stop)
        for page in (cls.alice, cls.other):
            page.wait_state("open")
        cls.alice.set_name("alice")
        cls.raw = Client()
        cls.addClassCleanup(cls.raw.close)
        wait_until(lambda: clients_seen(cls.server) >= 3, 20, "the relay to have both pages and the raw client")

    def new_items(self, page, before, count=1, timeout=10):
        return page.wait_items(before + count, timeout)[before:]

    def test_a_text_reaches_the_other_page_and_the_raw_client(self):
        from selenium.webdriver.common.keys import Keys
        cases = [(("hello from alice", Keys.ENTER), b"alice: hello from alice\n"),
                 (("one", Keys.SHIFT, Keys.ENTER, Keys.NULL, "two", Keys.ENTER), b"alice: one\nalice: two\n")]
        for keys, wire in cases:
            with self.subTest(wire=wire):
                mine, theirs = len(self.alice.items()), len(self.other.items())
                self.alice.type(*keys)
                self.assertEqual(self.raw.unit(), wire)
                shown = wire.decode().rstrip("\n")
                self.assertEqual(self.new_items(self.other, theirs), [(shown, False)])
                self.assertEqual(self.new_items(self.alice, mine), [(shown, True)])
        theirs = len(self.alice.items())
        self.other.type("unsigned", Keys.ENTER)
        self.assertEqual(self.raw.unit(), b"unsigned\n")
        self.assertEqual(self.new_items(self.alice, theirs), [("unsigned", False)])

    def test_markup_and_escape_sequences_show_as_text(self):
        sent = b"<img src=x onerror=\"document.title='owned'\"><b>bold</b> \x1b[31mred\x1b[0m\x07\r\n"
        shown = "<img src=x onerror=\"document.title='owned'\"><b>bold</b> ^[[31mred^[[0m^G"
        self.assert_raw_text_shows(sent, shown)
        for page in (self.alice, self.other):
            self.assertEqual(page.run("return document.querySelectorAll('#messages :not(li)').length;"), 0)
            self.assertNotEqual(page.run("return document.title;"), "owned")

    def test_bytes_that_are_not_utf8_read_as_windows_1252(self):
        self.assert_raw_text_shows(b"caf\xe9 \x93quoted\x94 \x80 and \xc3\xbc stays", "café “quoted” € and ü stays")

    def assert_raw_text_shows(self, sent, shown):
        before = [len(page.items()) for page in (self.alice, self.other)]
        self.raw.send(sent + b"\0")
        for page, count in zip((self.alice, self.other), before):
            self.assertEqual(self.new_items(page, count), [(shown, False)])

    def test_a_paste_of_200_lines_arrives_whole_and_in_order(self):
        lines = [f"line {n:03} of the paste" for n in range(200)]
        theirs = len(self.other.items())
        self.alice.paste("\n".join(lines))
        wire = b""
        while wire.count(b"\n") < 200:
            wire += self.raw.unit()
        self.assertEqual(wire, "".join(f"alice: {line}\n" for line in lines).encode())
        received = wait_until(lambda: (lambda texts: texts if "\n".join(texts).count("\n") >= 199 else None)(
            [text for text, _ in self.other.items()[theirs:]]), 10, "the whole paste on the other page")
        self.assertEqual("\n".join(received).split("\n"), [f"alice: {line}" for line in lines])

    @full_suite
    def test_the_name_is_remembered(self):
        page = Page()
        self.addCleanup(page.stop)
        page.set_name("carol")
        page.driver.refresh()
        page.wait_state("open")
        self.assertEqual(page.element("name").get_attribute("value"), "carol")

    @full_suite
    def test_a_full_relay_is_told_on_the_page_and_left_when_room_comes(self):
        seen, quits = clients_seen(self.server), self.server.pane().count(b"Client quit.\n")
        self.addCleanup(self.other.wait_state, "open")
        self.addCleanup(lambda: self.other.driver.current_url == WEB_URL or self.other.driver.get(WEB_URL))
        self.other.driver.get("about:blank")
        wait_until(lambda: self.server.pane().count(b"Client quit.\n") > quits, 10, "the page's relay connection to end")
        fillers = [Client() for _ in range(100 - 2)]
        self.addCleanup(lambda: [filler.close() for filler in fillers])
        wait_until(lambda: clients_seen(self.server) >= seen + len(fillers), 20, "the relay's table to fill")
        self.other.driver.get(WEB_URL)
        wait_until(lambda: "full" in self.other.status_words(), 20, "the page to say the chat is full")
        self.assertEqual(self.other.state(), "closed")
        fillers.pop().close()
        self.other.wait_state("open")


class Reconnection(unittest.TestCase):
    def test_the_relay_stopped_and_started_again(self):
        from selenium.webdriver.common.keys import Keys
        server = start_server(self)
        gateway = Gateway().start()
        self.addCleanup(gateway.stop)
        pages = [Page(), Page()]
        for page in pages:
            self.addCleanup(page.stop)
            page.wait_state("open")
        pages[0].type("typed while it was up", Keys.ENTER)
        pages[1].wait_items(1)
        server.stop()
        for page in pages:
            page.wait_state("closed")
            self.assertIn("relay", page.status_words())
        pages[0].type("kept while it was down", Keys.ENTER)
        start_server(self)
        for page in pages:
            page.wait_state("open", timeout=30)
        self.assertEqual(pages[0].element("text").get_attribute("value"), "kept while it was down")
        pages[0].type(Keys.ENTER)
        self.assertEqual(pages[1].wait_items(2)[1], ("kept while it was down", False))


@full_suite
class HttpRules(unittest.TestCase):
    """The gateway's rules for requests, from raw sockets; the relay behind it is real."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server(cls)
        cls.gateway = Gateway().start()
        cls.addClassCleanup(cls.gateway.stop)

    def get(self, path, method="GET", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", WEB_PORT, timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def test_the_page_and_its_files_carry_the_security_headers(self):
        for path, kind in (("/", "text/html"), ("/style.css", "text/css"), ("/chat.js", "text/javascript")):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(kind))
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                policy = headers["Content-Security-Policy"]
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self';", policy)
                self.assertIn("style-src 'self';", policy)
        page = self.get("/")[2].decode()
        for element_id in ("messages", "text", "name", "status"):
            self.assertIn(f'id="{element_id}"', page)
        self.assertNotRegex(page, r'(src|href)="(\w+:)?//')  # nothing from anywhere else

    def test_other_paths_404_other_methods_405(self):
        for method, path, status in (("GET", "/nope", 404), ("GET", "/chat.js/x", 404), ("POST", "/", 405),
                                     ("PUT", "/nope", 405), ("DELETE", "/ws", 405), ("GET", "/ws", 426)):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(path, method)[0], status)
        self.assertEqual(self.get("/", "POST")[1]["Allow"], "GET, HEAD")

    def test_a_websocket_from_another_origin_is_refused(self):
        for origin, status in (("http://evil.example", 403), ("http://127.0.0.1:8081", 403),
                               ("null", 403), (OWN_ORIGIN, 101), (None, 101)):
            with self.subTest(origin=origin):
                self.assertEqual(raw_exchange(upgrade_request(origin))[0], status)
        self.gateway.wait_log(b"a page of http://evil.example asked for the WebSocket", "the refusal's log line")

    def test_oversized_request_heads_get_431(self):
        for request in (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 10000 + b"\r\n\r\n",
                        b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % n for n in range(2000)) + b"\r\n"):
            with self.subTest(size=len(request)):
                self.assertEqual(raw_exchange(request)[0], 431)

    def test_half_a_request_is_closed_and_holds_nothing(self):
        for start in (b"", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"GET / HT"):
            with self.subTest(start=start):
                with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=15) as half:
                    half.sendall(start)
                    self.assertEqual(self.get("/")[0], 200)
                    began = time.monotonic()
                    self.assertEqual(half.recv(65536), b"")  # closed, not answered
                    self.assertLess(time.monotonic() - began, 15)

    def test_the_101st_websocket_is_refused(self):
        sockets = []
        self.addCleanup(lambda: [sock.close() for sock in sockets])
        for _ in range(100):
            sock = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=10)
            sockets.append(sock)
            sock.sendall(upgrade_request())
            self.assertEqual(response_head(sock)[0], 101)
        status, head = raw_exchange(upgrade_request())
        self.assertEqual(status, 503)
        self.assertIn("Retry-After", head)
        sockets.pop().close()
        self.gateway.wait_log(b"left (99 connected)", "a browser to leave")
        self.assertEqual(raw_exchange(upgrade_request())[0], 101)

    def test_a_browser_that_stops_reading_is_disconnected(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", WEB_PORT))
        self.addCleanup(stalled.close)
        stalled.sendall(upgrade_request())
        self.assertEqual(response_head(stalled)[0], 101)
        sender = Client()
        self.addCleanup(sender.close)
        wait_until(lambda: self.gateway.log.count(b"joined") >= 1, 10, "the browser to join")
        text = b"x" * 500000 + b"\n\0"
        for _ in range(40):
            if b"did not read its texts" in self.gateway.log:
                break
            sender.send(text)
            time.sleep(0.02)
        self.gateway.wait_log(b"did not read its texts", "the stalled browser to be left")
        self.assertEqual(self.get("/")[0], 200)


if __name__ == "__main__":
    unittest.main()
