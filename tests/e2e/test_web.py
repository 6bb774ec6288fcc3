"""quillmoot-web between real browsers and the real server: headless Chromium pages, a raw TCP
client beside them, and the gateway's HTTP rules from raw sockets.

Environment: QM_WEB (the gateway, see web_harness.py), QM_SERVER and QM_EXE (see harness.py),
QM_WEB_VERSION (the version it reports). QM_WEB_MAIN_PATH=1 runs only the main path (under Wine).
"""
import concurrent.futures
import http.client
import os
import selectors
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import LISTENING, Client, wait_until, wine_environment
from web_harness import ON_WINE, OWN_ORIGIN, WEB_PORT, WEB_URL, Gateway, Page, WebSocket, upgrade_request

MAIN_PATH_ONLY = os.environ.get("QM_WEB_MAIN_PATH") == "1"
full_suite = unittest.skipIf(MAIN_PATH_ONLY, "the main path only, here")


def start_server(case):
    server = harness.make_server()
    server.start()
    case.addClassCleanup(server.stop) if isinstance(case, type) else case.addCleanup(server.stop)
    wait_until(lambda: (server.pane() or b"").find(LISTENING) >= 0, 60, "the server to listen")
    return server


def clients_seen(server):
    return (server.pane() or b"").count(b"New client.\n")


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
        self.assertIn(b"--host NAME", help_run.stdout)
        version = self.run_gateway("--version")
        self.assertEqual(version.stdout, f"quillmoot-web {os.environ['QM_WEB_VERSION']}\n".encode())

    def test_bad_arguments_exit_2_with_one_line(self):
        for args in (["--listen"], ["--listen", "99999"], ["--listen", "1.2.3:80"], ["--relay", ":7777"],
                     ["--relay", "host:0"], ["--bogus"], ["extra"], ["--listen", "1", "--listen", "2"],
                     ["--host", "chat.lan:8080"]):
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
    README_HOST_COMMAND = "quillmoot-web --host chat.example.org"

    def start_readme_command(self, command):
        """The command as the README shows it, with the built program first on PATH."""
        start_server(self)
        path = os.path.dirname(os.environ["QM_WEB"]) + os.pathsep + os.environ["PATH"]
        gateway = Gateway()
        gateway.command = lambda: ["sh", "-c", "exec " + command]
        os.environ["PATH"], saved = path, os.environ["PATH"]
        try:
            gateway.start()
        finally:
            os.environ["PATH"] = saved
        self.addCleanup(gateway.stop)
        return gateway

    def test_the_readmes_command_serves_the_page_for_the_local_relay(self):
        gateway = self.start_readme_command(self.README_COMMAND)
        self.assertIn(b"http://0.0.0.0:8080/ for the relay at 127.0.0.1:7777", gateway.log)
        self.assertEqual(raw_exchange(upgrade_request())[0], 101)

    def test_the_readmes_host_command_answers_to_that_name_too(self):
        self.start_readme_command(self.README_HOST_COMMAND)
        for host, status in (("chat.example.org", 101), ("127.0.0.1:8080", 101), ("other.example.org", 421)):
            with self.subTest(host=host):
                self.assertEqual(raw_exchange(upgrade_request(origin=f"https://{host}", host=host))[0], status)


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


MAX_TEXT = 1048576  # the relay's bound on one text, and so on a message's signed lines
TOO_BIG = 1009  # the WebSocket close code for a message too big


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1]) / 1024


@full_suite
class TextBound(unittest.TestCase):
    """A browser's message is bounded by its signed lines: the bytes the gateway would queue for the
    relay. One past the bound is refused whole, before any of it is queued."""

    SHORT_LINES = ("n" * 256, "a\n" * (MAX_TEXT // 2 - 200))  # under 1 MiB, about 136 MB signed

    @classmethod
    def setUpClass(cls):
        cls.server = start_server(cls)
        cls.raw = Client()
        cls.addClassCleanup(cls.raw.close)

    def setUp(self):
        self.gateway = Gateway().start()
        self.addCleanup(self.gateway.stop)

    def browser(self):
        browser = WebSocket()
        self.addCleanup(browser.close)
        return browser

    def relayed(self, size):
        """The bytes the relay sent the raw client, up to size of them."""
        wire = b""
        while len(wire) < size:
            wire += self.raw.unit()
        return wire

    def assert_nothing_relayed(self):
        """Nothing reached the relay before a marker sent now."""
        self.browser().send_text(b"\nmarker")
        self.assertEqual(self.raw.unit(), b"marker\n")

    def test_a_message_whose_signed_lines_pass_the_bound_is_refused_whole(self):
        cases = [("short lines under a 256-byte name", *self.SHORT_LINES, True),
                 ("one byte past the bound", "", "x" * MAX_TEXT, True),
                 ("past the bound on a raw message", "", "\n" * (MAX_TEXT + 300), False)]
        for what, name, text, told in cases:
            with self.subTest(what):
                browser = self.browser()
                try:
                    browser.send_text(f"{name}\n{text}".encode())
                except BrokenPipeError:
                    self.assertFalse(told)  # refused by its frame's header, before the rest was read
                code, reason = browser.close_frame()
                self.assertEqual(code, TOO_BIG)
                if told:
                    self.assertIn("1 MiB", reason)
                    self.assertLessEqual(len(reason.encode()), 123)
                self.assert_nothing_relayed()
        line = b"connected): The text is too long"
        wait_until(lambda: self.gateway.log.count(line) >= len(cases), 10, "a journal line for each")
        self.assertEqual(self.gateway.log.count(b"The text is too long"), len(cases), self.gateway.log)

    def test_a_message_at_the_bound_goes_whole(self):
        lines = "b" * 1020 + "\n"  # 1,024 signed bytes under "n: "
        cases = [("", "x" * (MAX_TEXT - 1), b"x" * (MAX_TEXT - 1) + b"\n"),
                 ("n", lines * (MAX_TEXT // 1024), ("n: " + lines).encode() * (MAX_TEXT // 1024))]
        for name, text, wire in cases:
            with self.subTest(name=name):
                self.assertEqual(len(wire), MAX_TEXT)
                self.browser().send_text(f"{name}\n{text}".encode())
                self.assertEqual(self.relayed(len(wire)), wire)

    def test_what_ten_such_messages_cost(self):
        """Figures: the gateway's peak memory, and the bytes the relay's reader got, when ten browsers
        send the issue's message at once, and when ten send one at the bound."""
        pid = self.gateway.process.pid
        before = peak_rss_mib(pid)
        browsers = [self.browser() for _ in range(10)]
        message = "{}\n{}".format(*self.SHORT_LINES).encode()
        for browser in browsers:
            browser.send_text(message)
        self.assertEqual([browser.close_frame()[0] for browser in browsers], [TOO_BIG] * 10)
        refused = peak_rss_mib(pid)
        self.assert_nothing_relayed()
        wire = 0
        for _ in range(10):  # one after another, each browser gone before the next: none reads its texts
            browser = WebSocket()
            browser.send_text(b"\n" + b"y" * (MAX_TEXT - 1))
            wire += len(self.relayed(MAX_TEXT))
            browser.close()
        print(f"\ngateway peak RSS: {before:.1f} MiB at start, {refused:.1f} MiB after ten browsers' messages of "
              f"{len(message)} bytes at once (short lines under a 256-byte name: 0 bytes relayed), "
              f"{peak_rss_mib(pid):.1f} MiB after ten at the bound ({wire} bytes relayed)", flush=True)
        self.assertEqual(wire, 10 * MAX_TEXT)


@full_suite
class HostNames(unittest.TestCase):
    """Only the names the gateway answers to are served (against DNS rebinding); the port aside."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server(cls)
        cls.gateway = Gateway("--host", "chat.example.org").start()
        cls.addClassCleanup(cls.gateway.stop)

    def test_other_names_get_421_on_every_path(self):
        own = socket.gethostname()
        cases = [("127.0.0.1:8080", True), ("localhost:8080", True), (f"{own}:8080", True), (own.upper(), True),
                 ("chat.example.org:8080", True), ("chat.example.org.:80", True),
                 ("evil.example:8080", False), ("chat.example.org.evil.example:8080", False),
                 ("localhost.evil.example:8080", False)]
        for host, own_name in cases:
            with self.subTest(host=host):
                for path in ("/", "/chat.js", "/nope"):
                    status = raw_exchange(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())[0]
                    self.assertEqual(status, (404 if path == "/nope" else 200) if own_name else 421, path)
                # A rebinding page's origin is of the very name it reached the gateway by.
                status = raw_exchange(upgrade_request(origin=f"http://{host}", host=host))[0]
                self.assertEqual(status, 101 if own_name else 421)
                if not own_name:  # one journal line for each request refused
                    line = f"the host {host} is not one of this gateway's names".encode()
                    wait_until(lambda: self.gateway.log.count(line) >= 4, 10, "a line for each refusal")
                    self.assertEqual(self.gateway.log.count(line), 4)

    def test_a_request_without_host_is_served_in_http_1_0_only(self):
        self.assertEqual(raw_exchange(b"GET / HTTP/1.0\r\n\r\n")[0], 200)
        self.assertEqual(raw_exchange(b"GET / HTTP/1.1\r\n\r\n")[0], 400)

    def test_outside_bytes_reach_the_journal_escaped(self):
        hostile = b"\xc2\x9b2J\xe2\x80\xaeevil\x9b31m"  # a UTF-8 CSI, a bidi override, a raw CSI
        self.assertEqual(raw_exchange(upgrade_request(origin="http://x").replace(b"http://x", hostile))[0], 403)
        self.assertEqual(raw_exchange(b"GET / HTTP/1.1\r\nHost: " + hostile + b"\r\n\r\n")[0], 421)
        escaped = b"\\xc2\\x9b2J\\xe2\\x80\\xaeevil\\x9b31m"
        self.gateway.wait_log(b"the host " + escaped + b" is not", "the host's line")
        self.gateway.wait_log(b"a page of " + escaped + b" asked", "the origin's line")
        self.assertEqual([byte for byte in self.gateway.log if byte >= 0x7F or (byte < 0x20 and byte != 10)], [])


@full_suite
@unittest.skipUnless(os.geteuid() == 0, "needs root, for a host name and hosts file of the test's own")
class OwnNames(unittest.TestCase):
    def test_this_machines_names_are_its_host_name_and_that_names_canonical_name(self):
        start_server(self)
        with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
            hosts.write("127.0.0.1 localhost\n127.0.1.1 chat-host.example.net chat-host\n")
            hosts.flush()
            names = 'hostname chat-host && mount --bind "$0" /etc/hosts && exec "$@"'
            gateway = Gateway(wrapper=["unshare", "--mount", "--uts", "sh", "-c", names, hosts.name]).start()
            self.addCleanup(gateway.stop)
            for host, status in (("chat-host:8080", 200), ("chat-host.example.net", 200), ("CHAT-HOST.", 200),
                                 ("example.net", 421), ("other-host.example.net", 421)):
                with self.subTest(host=host):
                    self.assertEqual(raw_exchange(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())[0], status)


def raise_descriptor_limit():
    """This process may hold as many descriptors as its hard limit allows."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Flood(threading.Thread):
    """Connections from the given source addresses, held open and nothing sent, each opened again as
    soon as the gateway closes it, until stopped."""

    def __init__(self, sources, count):
        super().__init__(daemon=True)
        self.sources, self.count = sources, count
        self.selector = selectors.DefaultSelector()
        self.done = threading.Event()

    def open(self, source):
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((source, 0))
        sock.connect_ex(("127.0.0.1", WEB_PORT))
        self.selector.register(sock, selectors.EVENT_READ, source)

    def run(self):
        for n in range(self.count):
            self.open(self.sources[n % len(self.sources)])
        while not self.done.is_set():
            for key, _ in self.selector.select(0.1):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.open(key.data)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.done.set()
        self.join(10)


@full_suite
class ConnectionFlood(unittest.TestCase):
    """Under a systemd service's 1,024 descriptors, idle connections from elsewhere keep no person out."""

    @classmethod
    def setUpClass(cls):
        raise_descriptor_limit()
        cls.server = start_server(cls)

    def person_gets_in(self, _):
        """One page load and one WebSocket from 127.0.0.1, each within 3 s (a flood's connections are
        closed after 5 s idle, which would let anyone in); True when both came."""
        try:
            status = raw_exchange(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{WEB_PORT}\r\n\r\n".encode(), timeout=3)[0]
            WebSocket(timeout=3).close()
            return status == 200
        except (OSError, AssertionError):
            return False

    @staticmethod
    def settled(pid):
        """True once the gateway holds more than 400 descriptors, as many as 0.2 s before."""
        before = len(os.listdir(f"/proc/{pid}/fd"))
        time.sleep(0.2)
        return before > 400 and len(os.listdir(f"/proc/{pid}/fd")) == before

    def test_a_person_gets_in_during_a_flood(self):
        for sources in (["127.0.0.2"], [f"127.0.0.{n}" for n in range(2, 6)]):
            with self.subTest(sources=len(sources)):
                gateway = Gateway(wrapper=["prlimit", "--nofile=1024:1024"]).start()
                self.addCleanup(gateway.stop)
                flood = Flood(sources, 1200)
                flood.start()
                self.addCleanup(flood.stop)
                wait_until(lambda: self.settled(gateway.process.pid), 10, "the flood to fill what it can")
                with concurrent.futures.ThreadPoolExecutor(10) as pool:
                    came = sum(pool.map(self.person_gets_in, range(10)))
                self.assertEqual(came, 10, "of 10 page loads and WebSockets")
                self.doCleanups()


FAILING_ALLOC = os.environ.get("QM_FAILING_ALLOC")


@full_suite
@unittest.skipUnless(FAILING_ALLOC, "needs the failing-allocation preload, which the sanitizers leave out")
class ThreadsRefused(unittest.TestCase):
    """When threads cannot be made (a unit at its TasksMax): it runs on those it has, journal and all."""

    def test_it_serves_on_the_threads_it_could_make(self):
        start_server(self)
        raw = Client()
        self.addCleanup(raw.close)
        for setting in ({"QM_FAIL_THREADS_FROM": "1"}, *({"QM_FAIL_THREAD": str(n)} for n in range(1, 6))):
            with self.subTest(**setting):
                gateway = Gateway(env=dict(setting, LD_PRELOAD=FAILING_ALLOC, QM_FAIL_SIZE="0")).start()
                try:
                    self.assertEqual(raw_exchange(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())[0], 200)
                    browser = WebSocket()
                    browser.send_text(b"\nthreads refused")
                    self.assertEqual(raw.unit(), b"threads refused\n")
                    browser.close()
                finally:
                    self.assertEqual(gateway.stop(), 0, gateway.log)
                self.assertIn(b"Stopped.", gateway.log)
                told = gateway.log.count(b"no thread for the journal's writer")
                if "QM_FAIL_THREADS_FROM" in setting:
                    self.assertEqual(told, 1, "said once")
                self.assertLessEqual(told, 1)


@full_suite
class RelayStoppedOrFull(unittest.TestCase):
    """A relay that closes at once, with nothing sent: the gateway looks again to tell the page why."""

    def test_the_page_is_told_whether_the_relay_stopped_or_is_full(self):
        for stops, code, words in ((True, 1001, "has stopped"), (False, 1013, "The chat is full")):
            with self.subTest(stops=stops):
                relay = socket.create_server(("127.0.0.1", 7778))
                self.addCleanup(relay.close)
                done = threading.Event()
                closer = threading.Thread(target=self.close_at_once, args=(relay, stops, done), daemon=True)
                closer.start()
                self.addCleanup(closer.join, 10)
                self.addCleanup(done.set)
                gateway = Gateway("--relay", "127.0.0.1:7778").start()
                self.addCleanup(gateway.stop)
                browser = WebSocket()
                self.addCleanup(browser.close)
                close_code, reason = browser.close_frame()
                self.assertEqual(close_code, code)
                self.assertIn(words, reason)
                self.doCleanups()

    @staticmethod
    def close_at_once(relay, stops, done):
        """Takes each connection and closes it, until done; one that stops closes its listening socket first."""
        relay.settimeout(0.1)
        while not done.is_set() and relay.fileno() >= 0:
            try:
                connection, _ = relay.accept()
            except socket.timeout:
                continue
            if stops:
                relay.close()
            connection.close()


if __name__ == "__main__":
    unittest.main()
