"""quillmoot-web between real browsers and the real server: headless Chromium pages, a raw TCP
client beside them, and the gateway's HTTP rules from raw sockets.

Environment: QM_WEB (the gateway, see web_harness.py), QM_SERVER and QM_EXE (see harness.py),
QM_WEB_VERSION (the version it reports). QM_WEB_MAIN_PATH=1 runs only the main path (under Wine).
"""
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import selectors
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

import documentation
import harness
from harness import LISTENING, Client, wait_until, wine_environment
from web_harness import (ON_WINE, OWN_ORIGIN, PHONE_WIDTH, WEB_PORT, WEB_URL, CertificateAuthority, Gateway, Page,
                         WebSocket, upgrade_request)

MAIN_PATH_ONLY = os.environ.get("QM_WEB_MAIN_PATH") == "1"
full_suite = unittest.skipIf(MAIN_PATH_ONLY, "the main path only, here")
MAX_TEXT = 1048576  # the gateway's bound on a message's signed lines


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


def raw_exchange(request, timeout=10, tls=None):
    """Sends request on a new connection (through the ssl.SSLContext tls, if given); the response's status and head."""
    with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=timeout) as sock:
        with tls.wrap_socket(sock) if tls else sock as stream:
            stream.sendall(request)
            return response_head(stream, timeout)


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
        self.assertIn(b"--tls-cert FILE", help_run.stdout)
        self.assertIn(b"the Windows build has no TLS", help_run.stdout)
        version = self.run_gateway("--version")
        self.assertEqual(version.stdout, f"quillmoot-web {os.environ['QM_WEB_VERSION']}\n".encode())

    def test_bad_arguments_exit_2_with_one_line(self):
        for args in (["--listen"], ["--listen", "99999"], ["--listen", "1.2.3:80"], ["--relay", ":7777"],
                     ["--relay", "host:0"], ["--bogus"], ["extra"], ["--listen", "1", "--listen", "2"],
                     ["--host", "chat.lan:8080"], ["--listen", "127.0.0.01:8081"], ["--version=1"],
                     ["--h", "x"]):
            with self.subTest(args=args):
                run = self.run_gateway(*args)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                self.assertTrue(run.stderr.startswith(b"quillmoot-web: "), run.stderr)

    def test_it_names_a_url_for_each_address_of_the_machine(self):
        """A second interface in this namespace (a veth pair's end): its address and loopback's are named."""
        added = subprocess.run(["ip", "link", "add", "qmweb0", "type", "veth", "peer", "name", "qmweb1"],
                               capture_output=True)
        if added.returncode != 0:
            self.skipTest(f"cannot add an interface here: {added.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["ip", "link", "del", "qmweb0"])
        subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "dev", "qmweb0"], check=True)
        for end in ("qmweb0", "qmweb1"):
            subprocess.run(["ip", "link", "set", end, "up"], check=True)
        for args, urls in (((), {"http://127.0.0.1:8080/", "http://10.77.0.1:8080/"}),
                           (("--listen", "10.77.0.1:8081"), {"http://10.77.0.1:8081/"})):
            with self.subTest(args=args):
                gateway = Gateway(*args).start()
                stopped = gateway.stop()
                line = re.search(rb"Serving the chat page on (.*) for the relay at 127\.0\.0\.1:7777\.", gateway.log)
                self.assertIsNotNone(line, gateway.log)
                self.assertEqual(set(line[1].decode().split(" ")), urls)
                self.assertEqual(stopped, 0)

    def test_tls_files_that_will_not_do_exit_2_with_one_line(self):
        """Each names the file at fault; the Windows build, which has no TLS, says so."""
        ca, cert, key = tls_files(self)
        folder = os.path.dirname(cert)
        other_key, encrypted_key = os.path.join(folder, "other.pem"), os.path.join(folder, "encrypted.pem")
        ca.openssl("genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key)
        ca.openssl("pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", encrypted_key)
        if ON_WINE:
            cases = (((cert, key), b"this build has no TLS"),)
        else:
            cases = (((os.path.join(folder, "absent.pem"), key), b"cannot read the certificate "),
                     ((key, key), b"holds no PEM certificate"),
                     ((cert, cert), b"holds no PEM private key"),
                     ((cert, other_key), b"is not the key of the certificate"),
                     ((cert, encrypted_key), b"without a passphrase"))
        for (cert_file, key_file), words in cases:
            with self.subTest(words=words):
                run = self.run_gateway("--tls-cert", cert_file, "--tls-key", key_file)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                self.assertRegex(run.stderr, b"^quillmoot-web: .*" + re.escape(words))
        for args in (["--tls-cert", cert], ["--tls-key", key], ["--tls-cert", cert, "--tls-cert", cert],
                     ["--tls-cert=", "--tls-key", key]):
            with self.subTest(args=args):
                run = self.run_gateway(*args)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)

    @full_suite
    def test_without_tls_sighup_ends_it_with_0(self):
        gateway = Gateway().start()
        gateway.process.send_signal(signal.SIGHUP)
        self.assertEqual(gateway.process.wait(5), 0)
        gateway.stop()
        self.assertIn(b"Stopped.", gateway.log)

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
        self.assertIn(b"http://127.0.0.1:8080/ for the relay at 127.0.0.1:7777", gateway.log)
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

    def assert_sent(self, send, wire, shown):
        """send() gives the relay wire; both pages then show the lines shown, alice's marked as hers."""
        mine, theirs = len(self.alice.items()), len(self.other.items())
        send()
        received = b""
        while len(received) < len(wire):
            received += self.raw.unit()
        self.assertEqual(received, wire)
        self.assertEqual(self.new_items(self.other, theirs, len(shown)), [(line, False) for line in shown])
        self.assertEqual(self.new_items(self.alice, mine, len(shown)), [(line, True) for line in shown])

    def test_texts_go_by_the_sending_rule_and_show_by_the_display_rule(self):
        """What alice's page shows of her text is its own copy of both rules; the other page shows what the
        gateway made of it by the programs' rules: the two must agree, and agree with the wire."""
        from selenium.webdriver.common.keys import Keys
        typed = [(("hello from alice", Keys.ENTER), b"alice: hello from alice\n", ["alice: hello from alice"]),
                 (("one", Keys.SHIFT, Keys.ENTER, Keys.NULL, "two", Keys.ENTER), b"alice: one\nalice: two\n",
                  ["alice: one", "alice: two"])]
        for keys, wire, shown in typed:
            with self.subTest(wire=wire):
                self.assert_sent(lambda: self.alice.type(*keys), wire, shown)
        pasted = [("a tab", "tab\there", b"alice: tab\there\n", ["alice: tab\there"]),
                  # the box itself makes a lone CR a line end, as it does CR LF
                  ("a lone CR", "lone\rCR", b"alice: lone\nalice: CR\n", ["alice: lone", "alice: CR"]),
                  ("CR LF and an empty line", "before\r\n\r\nafter", b"alice: before\nalice: after\n",
                   ["alice: before", "alice: after"]),
                  ("a NUL", "nul\0inside", b"alice: nulinside\n", ["alice: nulinside"]),
                  ("C1 controls", "c1 \x85 and \x9b[2J", "alice: c1 \x85 and \x9b[2J\n".encode(),
                   ["alice: c1 ^[E and ^[[[2J"]),
                  ("a line of only white space", "kept\n \t\v\f\nend", b"alice: kept\nalice: end\n",
                   ["alice: kept", "alice: end"])]
        for what, text, wire, shown in pasted:
            with self.subTest(what):
                self.assert_sent(lambda: self.alice.paste(text), wire, shown)
        theirs = len(self.alice.items())
        self.other.type("unsigned", Keys.ENTER)
        self.assertEqual(self.raw.unit(), b"unsigned\n")
        self.assertEqual(self.new_items(self.alice, theirs), [("unsigned", False)])

    @full_suite
    def test_each_received_line_is_an_entry_with_its_name_apart(self):
        before = len(self.other.items())
        self.raw.send(b"bob: one\ncarol: two\nno name here\n: no name either\nbob: three\n\0")
        self.assertEqual([text for text, _ in self.new_items(self.other, before, 5)],
                         ["bob: one", "carol: two", "no name here", ": no name either", "bob: three"])
        leads = self.other.run("""return Array.from(document.querySelectorAll('#messages li.line')).slice(-5)
            .map(li => { const who = li.querySelector('.who');
                         return who && [who.textContent, getComputedStyle(who).color, getComputedStyle(li).color]; });""")
        self.assertEqual([lead and lead[0] for lead in leads], ["bob", "carol", None, None, "bob"])
        self.assertEqual(leads[0][1], leads[4][1])  # a name keeps its colour
        self.assertNotEqual(leads[0][1], leads[0][2])  # and is told from the text
        alice_bob = self.alice.run("return Array.from(document.querySelectorAll('#messages .who'))"
                                   ".filter(who => who.textContent === 'bob').map(who => getComputedStyle(who).color);")
        self.assertEqual(set(alice_bob), {leads[0][1]})  # the same on every page

    @full_suite
    def test_http_and_https_urls_are_links_and_nothing_else_is(self):
        line = ("see https://example.org/a?b=1&c=2, (http://x.test/path) javascript:alert(1) ftp://x.test/ "
                "http:/half <a href=http://evil.test>x</a>")
        before = len(self.other.items())
        self.raw.send(line.encode() + b"\n\0")
        self.assertEqual(self.new_items(self.other, before), [(line, False)])
        links = self.other.run("""return Array.from(Array.from(document.querySelectorAll('#messages li.line')).pop()
            .querySelectorAll('a'), a => [a.getAttribute('href'), a.textContent, a.rel, a.target]);""")
        self.assertEqual(links, [["https://example.org/a?b=1&c=2", "https://example.org/a?b=1&c=2", "noopener noreferrer", "_blank"],
                                 ["http://x.test/path", "http://x.test/path", "noopener noreferrer", "_blank"],
                                 ["http://evil.test/", "http://evil.test", "noopener noreferrer", "_blank"]])

    def test_markup_and_escape_sequences_show_as_text(self):
        sent = b"<img src=x onerror=\"document.title='owned'\"><b>bold</b> \x1b[31mred\x1b[0m\x07\r\n"
        shown = "<img src=x onerror=\"document.title='owned'\"><b>bold</b> ^[[31mred^[[0m^G"
        self.assert_raw_text_shows(sent, shown)
        for page in (self.alice, self.other):
            made = page.run("return Array.from(document.querySelectorAll('#messages *'), e => e.tagName);")
            self.assertLessEqual(set(made), {"LI", "TIME", "SPAN", "B", "A"})
            self.assertEqual(page.run("return document.querySelectorAll('#messages [onerror], #messages [src]').length;"), 0)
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
        received = self.new_items(self.other, theirs, 200)
        self.assertEqual(received, [(f"alice: {line}", False) for line in lines])

    @full_suite
    def test_own_lines_say_so_in_words_and_the_status_dot_is_not_read_out(self):
        from selenium.webdriver.common.keys import Keys
        self.assert_sent(lambda: self.alice.type("mine", Keys.ENTER), b"alice: mine\n", ["alice: mine"])
        marks = self.alice.run("""return Array.from(document.querySelectorAll('#messages li.line')).slice(-2)
            .map(li => { const mark = li.querySelector('.yours'); return mark && [mark.textContent, mark.offsetWidth > 0]; });""")
        self.assertEqual(marks[-1], ["you", True])
        self.assertEqual(self.other.run("return document.querySelectorAll('#messages .yours').length;"), 0)
        # What a screen reader is given: the accessibility tree, where the dot must not be and the mark must.
        names = [node.get("name", {}).get("value", "") for node in self.alice.cdp("Accessibility.getFullAXTree")["nodes"]]
        self.assertNotIn("\u25cf", "".join(names))
        self.assertIn("you", names)
        self.assertIn("Connected to the chat.", names)

    @full_suite
    def test_send_gives_the_focus_back_to_the_box(self):
        for how in ("button", "enter"):
            with self.subTest(how):
                self.alice.run("document.getElementById('text').value = 'focus by ' + arguments[0];", how)
                if how == "button":
                    self.alice.element("send").click()
                else:
                    from selenium.webdriver.common.keys import Keys
                    self.alice.type(Keys.ENTER)
                self.assertEqual(self.raw.unit(), f"alice: focus by {how}\n".encode())
                self.assertEqual(self.alice.run("return document.activeElement.id;"), "text")

    @full_suite
    def test_up_in_an_empty_box_brings_back_ones_last_texts(self):
        from selenium.webdriver.common.keys import Keys
        for text in ("first of two", "second of two"):
            self.alice.type(text, Keys.ENTER)
            self.assertEqual(self.raw.unit(), f"alice: {text}\n".encode())
        box = self.alice.element("text")
        for key, value in ((Keys.ARROW_UP, "second of two"), (Keys.ARROW_UP, "first of two"),
                           (Keys.ARROW_DOWN, "second of two"), (Keys.ARROW_DOWN, ""), (Keys.ARROW_UP, "second of two")):
            self.alice.type(key)
            self.assertEqual(box.get_attribute("value"), value)
        self.alice.type(" edited", Keys.ARROW_UP)  # an edited text stays
        self.assertEqual(box.get_attribute("value"), "second of two edited")
        self.alice.type(Keys.ENTER)
        self.assertEqual(self.raw.unit(), b"alice: second of two edited\n")

    @full_suite
    def test_a_text_of_only_white_space_sends_nothing(self):
        from selenium.webdriver.common.keys import Keys
        mine = len(self.alice.items())
        self.alice.paste(" \t\n\r\n \f\v ")
        self.alice.run("document.getElementById('text').value = '';")
        self.alice.type("after the white space", Keys.ENTER)
        self.assertEqual(self.raw.unit(), b"alice: after the white space\n")  # nothing came before it
        self.assertEqual(self.new_items(self.alice, mine), [("alice: after the white space", True)])

    @full_suite
    def test_a_text_over_the_limit_is_refused_in_the_page_and_kept(self):
        """The limit counts signed lines in UTF-8 bytes: short lines under a name, and two-byte letters."""
        over = [("short lines that swell when signed", "ab\n" * (MAX_TEXT // len("alice: ab\n") + 1)),
                ("two-byte letters one byte over", "x" + "é" * ((MAX_TEXT - len("alice: \n")) // 2))]
        for what, text in over:
            with self.subTest(what):
                mine = len(self.alice.items())
                self.alice.paste(text)
                note = self.alice.element("note")
                wait_until(lambda: note.is_displayed(), 10, "the page to say the text is too long")
                self.assertIn("1 MiB (1,048,576 bytes)", note.text)
                self.assertTrue(self.alice.run("return document.getElementById('text').value === arguments[0];", text))
                self.assertEqual(len(self.alice.items()), mine)
        at_limit = "é" * ((MAX_TEXT - len("alice: \n")) // 2)
        theirs = len(self.other.items())
        self.alice.paste(at_limit)
        wire = f"alice: {at_limit}\n".encode()
        self.assertEqual(len(wire), MAX_TEXT)
        received = b""
        while len(received) < len(wire):
            received += self.raw.unit()
        self.assertEqual(received, wire)
        self.assertEqual(self.alice.state(), "open")
        self.assertFalse(self.alice.element("note").is_displayed())
        # The other page gets it in pieces, one a relay's read; all of it must be there before the next
        # case counts lines. Where a read ended inside an é, the two pieces show its two bytes as
        # Windows-1252, an Ã and a ©: each Ã counts for the é it stands for. Counted in the page: a
        # megabyte through the driver at every look slows a busy machine more.
        count = ("return Array.from(document.querySelectorAll('#messages li.line .said')).slice(arguments[0])"
                 ".reduce((n, said) => n + said.textContent.split(/[\u00e9\u00c3]/).length - 1, 0);")
        wait_until(lambda: self.other.run(count, theirs) >= len(at_limit), 60, "the whole text on the other page")

    @full_suite
    def test_the_name_is_remembered(self):
        page = Page()
        self.addCleanup(page.stop)
        page.set_name("carol")
        page.driver.refresh()
        page.wait_state("open")
        self.assertEqual(page.element("name").get_attribute("value"), "carol")

    @full_suite
    def test_a_full_relay_is_told_on_the_page_which_backs_off_and_joins_when_room_comes(self):
        seen, quits = clients_seen(self.server), self.server.pane().count(b"Client quit.\n")
        self.addCleanup(self.other.wait_state, "open")
        self.addCleanup(lambda: self.other.driver.current_url == WEB_URL or self.other.driver.get(WEB_URL))
        self.other.driver.get("about:blank")
        wait_until(lambda: self.server.pane().count(b"Client quit.\n") > quits, 10, "the page's relay connection to end")
        fillers = [Client() for _ in range(100 - 2)]
        self.addCleanup(lambda: [filler.close() for filler in fillers])
        wait_until(lambda: clients_seen(self.server) >= seen + len(fillers), 20, "the relay's table to fill")
        self.other.driver.get(WEB_URL)
        pauses = []

        def three_pauses():
            words = self.other.status_words()
            pause = re.search(r"full.* in (\d+) s", words)
            if pause and (not pauses or pauses[-1] != int(pause[1])):
                pauses.append(int(pause[1]))
            return len(pauses) >= 3

        wait_until(three_pauses, 20, "the page to try a full chat three times")
        self.assertEqual(pauses, [1, 2, 4])
        self.assertEqual(self.other.state(), "closed")
        fillers.pop().close()
        self.other.wait_state("open")


# Every colour the page shows against what lies under it, by WCAG's contrast ratio: text (and a field's
# placeholder) 4.5:1, the borders that show where a field or button is 3:1. Returns [texts seen, failures].
CONTRAST_CHECK = """
const failures = [];
let texts = 0;
function parse(colour) {
  const parts = colour.match(/[\\d.]+/g).map(Number);
  return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
}
function over(top, under) {
  const a = top.a;
  return { r: top.r * a + under.r * (1 - a), g: top.g * a + under.g * (1 - a), b: top.b * a + under.b * (1 - a), a: 1 };
}
function backdrop(element) {
  const chain = [];
  for (let e = element; e; e = e.parentElement) chain.unshift(parse(getComputedStyle(e).backgroundColor));
  return chain.reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
}
function luminance(c) {
  const f = v => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
}
function check(what, element, colour, under, least) {
  const x = luminance(over(colour, under)), y = luminance(under);
  const ratio = (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  if (ratio < least)
    failures.push(what + " of " + element.tagName + "#" + element.id + "." + element.className + " '" +
                  element.textContent.slice(0, 20) + "': " + ratio.toFixed(2) + " < " + least);
}
for (const e of document.body.querySelectorAll("*")) {
  if (e.getClientRects().length === 0 || getComputedStyle(e).visibility !== "visible" || e.disabled) continue;
  const style = getComputedStyle(e), under = backdrop(e);
  const field = (e.tagName === "INPUT" && e.type !== "checkbox") || e.tagName === "TEXTAREA";
  if (field || Array.from(e.childNodes).some(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "")) {
    check("text", e, parse(style.color), under, 4.5);
    ++texts;
  }
  if (field) {
    check("placeholder", e, parse(getComputedStyle(e, "::placeholder").color), under, 4.5);
    check("border", e, parse(style.borderTopColor), under, 3);
  }
  if (field || e.tagName === "BUTTON")
    check("border", e, parse(style.borderTopColor), backdrop(e.parentElement), 3);
}
return [texts, failures];
"""


@full_suite
class PageLooks(unittest.TestCase):
    """A laptop's page and a phone's on one gateway, with a line from each of the name colours, a link,
    one's own line and a reconnection's marker; then how the page looks and tells what is new."""

    @classmethod
    def setUpClass(cls):
        from selenium.webdriver.common.keys import Keys
        cls.server = start_server(cls)
        cls.gateway = Gateway().start()
        cls.addClassCleanup(lambda: cls.gateway.stop())
        cls.laptop = Page()
        cls.addClassCleanup(cls.laptop.stop)
        cls.phone = Page(phone=True)
        cls.addClassCleanup(cls.phone.stop)
        cls.pages = (cls.laptop, cls.phone)
        for page in cls.pages:
            page.wait_state("open")
        cls.laptop.set_name("alice")
        cls.raw = Client()
        cls.addClassCleanup(cls.raw.close)
        wait_until(lambda: clients_seen(cls.server) >= 3, 20, "the relay to have both pages and the raw client")
        cls.raw.send(b"".join(b"user%d: hello, see https://example.org/%d\n" % (n, n) for n in range(8)) + b"\0")
        cls.laptop.type("mine", Keys.ENTER)
        for page in cls.pages:
            page.wait_items(9)
        cls.gateway.stop()
        for page in cls.pages:
            page.wait_state("closed")
        cls.gateway = Gateway().start()
        for page in cls.pages:
            page.wait_state("open")
            wait_until(page.markers, 10, "the reconnection's marker")

    def test_every_colour_meets_wcag_aa_in_both_themes_at_both_widths(self):
        self.addCleanup(lambda: [page.set_scheme("light") for page in self.pages])
        for page in self.pages:
            self.assertEqual(len(set(page.run("return Array.from(document.querySelectorAll('.who'), "
                                              "who => getComputedStyle(who).color);"))), 8)
            # the notices that are hidden until needed, shown here for their colours
            page.run("for (const id of ['note', 'below']) document.getElementById(id).hidden = false;"
                     "document.getElementById('note').textContent = 'Not connected: this text will be sent.';")
            backgrounds = {}
            for scheme in ("light", "dark"):
                with self.subTest(width=page.run("return innerWidth;"), scheme=scheme):
                    page.set_scheme(scheme)
                    backgrounds[scheme] = page.run("return getComputedStyle(document.body).backgroundColor;")
                    texts, failures = page.run(CONTRAST_CHECK)
                    self.assertGreater(texts, 30)
                    self.assertEqual(failures, [])
            self.assertNotEqual(backgrounds["light"], backgrounds["dark"])
            page.run("for (const id of ['note', 'below']) document.getElementById(id).hidden = true;")

    def test_the_name_field_has_a_visible_label_and_nothing_is_wider_than_the_screen(self):
        self.assertEqual(self.phone.run("return innerWidth;"), PHONE_WIDTH)
        for page in self.pages:
            with self.subTest(width=page.run("return innerWidth;")):
                label = page.run("""const label = document.querySelector('label[for="name"]');
                    const box = label.getBoundingClientRect();
                    return [label.innerText, box.width > 0 && box.height > 0,
                            document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2) === label];""")
                self.assertEqual(label, ["Name", True, True])
                self.assertLessEqual(page.run("return document.documentElement.scrollWidth;"),
                                     page.run("return innerWidth;"))

    def test_when_hidden_the_title_counts_the_lines_that_came(self):
        self.addCleanup(self.laptop.set_hidden, False)
        self.laptop.set_hidden(True)
        for text, title in ((b"bob: one\nbob: two\n", "(2) Quillmoot chat"), (b"bob: three\n", "(3) Quillmoot chat")):
            self.raw.send(text + b"\0")
            wait_until(lambda: self.laptop.run("return document.title;") == title, 10, f"the title {title}")
        self.laptop.set_hidden(False)
        self.assertEqual(self.laptop.run("return document.title;"), "Quillmoot chat")

    def test_a_reader_who_scrolled_up_is_told_of_new_texts_below(self):
        page = self.phone
        below = page.element("below")
        before = len(page.items())
        self.raw.send(b"".join(b"filler line %d\n" % n for n in range(60)) + b"\0")
        page.wait_items(before + 60)
        self.assertFalse(below.is_displayed())  # followed to the newest
        page.run("document.getElementById('messages').scrollTop = 0;")
        self.raw.send(b"one more\n\0")
        page.wait_items(before + 61)
        wait_until(below.is_displayed, 10, "the button to the new texts")
        self.assertEqual(page.run("return document.getElementById('messages').scrollTop;"), 0)
        below.click()
        self.assertFalse(below.is_displayed())
        self.assertTrue(page.run("const list = document.getElementById('messages');"
                                 "return list.scrollHeight - list.scrollTop - list.clientHeight < 2;"))

    def test_times_beside_each_line_can_be_turned_off_and_that_is_remembered(self):
        page = Page()
        self.addCleanup(page.stop)

        def times_of_a_new_line():
            page.wait_state("open")
            before = len(page.items())
            self.raw.send(b"a line with its time\n\0")
            page.wait_items(before + 1)
            return page.run("return Array.from(document.querySelectorAll('#messages time'), "
                            "time => time.offsetWidth > 0 ? time.textContent : null);")

        times = times_of_a_new_line()
        self.assertTrue(times and all(re.fullmatch(r"\d\d:\d\d( [AP]M)?", time) for time in times), times)
        page.element("times").click()
        page.driver.refresh()
        self.assertEqual(times_of_a_new_line(), [None])
        self.assertFalse(page.element("times").is_selected())
        page.element("times").click()
        page.driver.refresh()
        self.assertNotEqual(times_of_a_new_line(), [None])
        self.assertTrue(page.element("times").is_selected())

    def test_a_notification_for_the_lines_that_come_while_the_page_is_hidden(self):
        page = Page(prefs={"profile.default_content_setting_values.notifications": 1})  # the browser allows them
        self.addCleanup(page.stop)
        page.wait_state("open")
        # Records each notification the browser shows and closes, the real one underneath.
        page.run("""window.shown = [];
            const Real = window.Notification;
            window.Notification = class extends Real {
              constructor(title, options) {
                super(title, options);
                this.addEventListener('show', () => shown.push(['shown', title, options.body]));
                this.addEventListener('close', () => shown.push(['closed', title, options.body]));
              }
            };""")
        notify = page.element("notify")
        notify.click()
        wait_until(lambda: notify.text == "Notifications: on", 10, "notifications to be on")
        self.assertEqual(notify.get_attribute("aria-pressed"), "true")
        self.raw.send(b"seen at once\n\0")
        page.wait_items(1)
        page.set_hidden(True)
        self.raw.send(b"bob: while away\n\0")
        wait_until(lambda: page.run("return shown;"), 10, "a notification")
        self.assertEqual(page.run("return shown;"), [["shown", "Quillmoot chat", "bob: while away"]])
        page.set_hidden(False)
        wait_until(lambda: len(page.run("return shown;")) == 2, 10, "the notification to be closed on return")
        notify.click()
        self.assertEqual(notify.text, "Notifications: off")
        page.set_hidden(True)
        self.raw.send(b"bob: not told\n\0")
        wait_until(lambda: page.run("return document.title;").startswith("(1)"), 10, "the line to come")
        page.set_hidden(False)
        self.assertEqual(len(page.run("return shown;")), 2)

    def test_the_page_works_when_the_browser_keeps_no_site_data(self):
        page = Page(prefs={"profile.content_settings.exceptions.cookies": {f"{OWN_ORIGIN},*": {"setting": 2}}})
        self.addCleanup(page.stop)
        self.assertIn("SecurityError", page.run("try { localStorage.length; return ''; } catch (e) { return e.name; }"))
        page.wait_state("open")
        seen = clients_seen(self.server)
        reader = Client()
        self.addCleanup(reader.close)
        wait_until(lambda: clients_seen(self.server) > seen, 10, "the reader to join")
        page.set_name("dora")
        page.element("times").click()
        page.paste("hello without site data")
        self.assertEqual(reader.unit(), b"dora: hello without site data\n")
        self.assertEqual(page.items(), [("dora: hello without site data", True)])


class Reconnection(unittest.TestCase):
    def test_the_relay_stopped_and_started_again(self):
        """While it is down, Send waits and Enter says the text will go; it goes once the chat is back."""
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
            self.assertFalse(page.element("send").is_enabled())
        pages[0].type("kept while it was down", Keys.ENTER)
        self.assertIn("will be sent when the chat is back", pages[0].element("note").text)
        self.assertEqual(pages[0].element("text").get_attribute("value"), "kept while it was down")
        server = start_server(self)
        for page in pages:
            page.wait_state("open", timeout=30)
            self.assertTrue(page.element("send").is_enabled())
            self.assertEqual(len(page.markers()), 1)
            self.assertIn("not seen", page.markers()[0])
        # The relay's own record of what it took: a reader connected once it listens may come after
        # a page that was quicker (under Wine the pane says it listens a second or so late).
        kept = wait_until(lambda: (server.pane() or b"").count(b"kept while it was down"), 30, "the kept text")
        self.assertEqual(kept, 1)
        self.assertEqual(pages[0].element("text").get_attribute("value"), "")
        self.assertFalse(pages[0].element("note").is_displayed())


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
        for path, kind in (("/", "text/html"), ("/style.css", "text/css"), ("/chat.js", "text/javascript"),
                           ("/favicon.svg", "image/svg+xml"), ("/manifest.webmanifest", "application/manifest+json")):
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
        self.assertIn("manifest-src 'self';", policy)
        manifest = json.loads(self.get("/manifest.webmanifest")[2])
        self.assertEqual((manifest["name"], manifest["short_name"], manifest["start_url"], manifest["display"]),
                         ("Quillmoot chat", "Quillmoot", "/", "standalone"))
        for icon in manifest["icons"]:
            status, headers, _ = self.get(icon["src"])
            self.assertEqual((status, headers["Content-Type"]), (200, icon["type"]))

    def test_a_page_load_gets_no_404_and_a_phone_can_install_the_page(self):
        """Every request of a load (the icon and the manifest among them) is answered, and Chromium finds the
        manifest and the page installable, at a laptop's width and a phone's."""
        for phone in (False, True):
            with self.subTest(phone=phone):
                page = Page(phone=phone, log_network=True)
                self.addCleanup(page.stop)
                page.wait_state("open")
                # the icon may be asked for after the page is open, on a busy machine
                wanted = {(200, WEB_URL[:-1] + path)
                          for path in ("/favicon.svg", "/manifest.webmanifest", "/style.css", "/chat.js")}
                answered = []
                wait_until(lambda: answered.extend(page.responses()) or wanted <= set(answered), 10,
                           "the page's files")
                self.assertEqual([(status, url) for status, url in answered if status >= 400], [])
                self.assertEqual(page.cdp("Page.getAppManifest")["errors"], [])
                self.assertEqual(page.cdp("Page.getInstallabilityErrors")["installabilityErrors"], [])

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
        """Nothing sent, half a request line, all headers but the blank line: all three open at once,
        the page still served beside them, each closed after the request time."""
        starts = (b"", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"GET / HT")
        halves = [socket.create_connection(("127.0.0.1", WEB_PORT), timeout=15) for _ in starts]
        self.addCleanup(lambda: [half.close() for half in halves])
        for half, start in zip(halves, starts):
            half.sendall(start)
        self.assertEqual(self.get("/")[0], 200)
        began = time.monotonic()
        for half, start in zip(halves, starts):
            with self.subTest(start=start):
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
        # paced, so that a gateway slowed by a sanitizer still keeps up with the relay (which would
        # drop it) while its stalled browser's texts pile up
        text = b"x" * 500000 + b"\n\0"
        for _ in range(100):
            if b"did not read its texts" in self.gateway.log:
                break
            sender.send(text)
            time.sleep(0.1)
        self.gateway.wait_log(b"did not read its texts",
                              f"the stalled browser to be left; the gateway said {self.gateway.log[-1500:]!r}")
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
        cls.ca, cls.cert, cls.key = tls_files(cls)

    def person_gets_in(self, tls):
        """One page load and one WebSocket from 127.0.0.1 (over TLS with the context tls), each within 3 s (a
        flood's connections are closed after 5 s idle, which would let anyone in); True when both came."""
        try:
            request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{WEB_PORT}\r\n\r\n".encode()
            status = raw_exchange(request, timeout=3, tls=tls)[0]
            WebSocket(timeout=3, tls=tls).close()
            return status == 200
        except (OSError, AssertionError):
            return False

    @staticmethod
    def settled(pid):
        """True once the gateway holds more than 400 descriptors, about as many as 0.2 s before (the flood's
        connections that it closes idle come again, so the count need not stand still)."""
        before = len(os.listdir(f"/proc/{pid}/fd"))
        time.sleep(0.2)
        return before > 400 and abs(len(os.listdir(f"/proc/{pid}/fd")) - before) <= before // 50

    def test_a_person_gets_in_during_a_flood(self):
        """From one address and from four; and with TLS, where the flood's connections hold TLS handshakes
        open that never come."""
        for sources, tls in ((["127.0.0.2"], None), ([f"127.0.0.{n}" for n in range(2, 6)], None),
                             ([f"127.0.0.{n}" for n in range(2, 6)], self.ca.client_context())):
            with self.subTest(sources=len(sources), tls=bool(tls)):
                try:  # each case's gateway and flood gone before the next, whatever its outcome
                    args = ("--tls-cert", self.cert, "--tls-key", self.key) if tls else ()
                    gateway = Gateway(*args, wrapper=["prlimit", "--nofile=1024:1024"]).start()
                    self.addCleanup(gateway.stop)
                    flood = Flood(sources, 1200)
                    flood.start()
                    self.addCleanup(flood.stop)
                    wait_until(lambda: self.settled(gateway.process.pid), 10, "the flood to fill what it can")
                    with concurrent.futures.ThreadPoolExecutor(10) as pool:
                        came = sum(pool.map(self.person_gets_in, [tls] * 10))
                    self.assertEqual(came, 10, "of 10 page loads and WebSockets")
                finally:
                    self.doCleanups()


def tls_files(case, names=("127.0.0.1", "localhost")):
    """A CA of the case's own in a folder removed after it, and a certificate and key for names it issued there."""
    folder = tempfile.mkdtemp(prefix="qm-tls-")
    case.addClassCleanup(shutil.rmtree, folder, True) if isinstance(case, type) else case.addCleanup(
        shutil.rmtree, folder, True)
    ca = CertificateAuthority(folder)
    cert, key = os.path.join(folder, "fullchain.pem"), os.path.join(folder, "privkey.pem")
    ca.issue(cert, key, names)
    return ca, cert, key


def served_certificate(context):
    """The certificate (DER) that a new TLS connection to the gateway is given."""
    with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=10) as sock:
        with context.wrap_socket(sock) as tls:
            return tls.getpeercert(binary_form=True)


@full_suite
class Tls(unittest.TestCase):
    """--tls-cert and --tls-key: the page and its WebSocket over HTTPS and WSS, with a CA made here."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server(cls)
        cls.ca, cls.cert, cls.key = tls_files(cls)
        cls.gateway = Gateway("--tls-cert", cls.cert, "--tls-key", cls.key).start()
        cls.addClassCleanup(cls.gateway.stop)
        cls.raw = Client()
        cls.addClassCleanup(cls.raw.close)

    def https_page(self):
        page = Page(url=f"https://127.0.0.1:{WEB_PORT}/", trust=self.ca.spki)
        self.addCleanup(page.stop)
        page.wait_state("open")
        return page

    def test_the_page_and_its_websocket_work_over_https(self):
        self.assertIn(b"Serving the chat page on https://127.0.0.1:8080/", self.gateway.log)
        page = self.https_page()
        self.assertEqual(page.run("return [location.protocol, window.isSecureContext];"), ["https:", True])
        page.set_name("tess")
        from selenium.webdriver.common.keys import Keys
        page.type("over wss", Keys.ENTER)
        self.assertEqual(self.raw.unit(), b"tess: over wss\n")
        self.raw.send(b"back over wss\n\0")
        self.assertEqual(page.wait_items(2)[-1], ("back over wss", False))

    def test_only_tls_1_2_and_1_3_with_forward_secret_aead_ciphers(self):
        for version, ciphers, served in ((ssl.TLSVersion.TLSv1_3, None, True),
                                         (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", True),
                                         (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-CHACHA20-POLY1305", True),
                                         (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA", False),
                                         (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-SHA384", False),
                                         (ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", False)):
            with self.subTest(version=version.name, ciphers=ciphers):
                context = self.ca.client_context()
                context.minimum_version = context.maximum_version = version
                if ciphers:
                    context.set_ciphers(ciphers)
                warnings.simplefilter("ignore", DeprecationWarning)  # for TLSv1_1 on the client's side
                if served:
                    self.assertEqual(raw_exchange(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", tls=context)[0], 200)
                else:
                    with self.assertRaises(ssl.SSLError):
                        served_certificate(context)

    def test_plain_http_on_the_tls_port_is_told_to_use_https(self):
        with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertIn(b"speaks HTTPS only", answer)

    def test_a_handshake_that_does_not_come_is_closed_and_holds_nothing(self):
        """Nothing sent, and half a ClientHello: both closed after the request time, both at once."""
        halves = [socket.create_connection(("127.0.0.1", WEB_PORT), timeout=15) for _ in range(2)]
        self.addCleanup(lambda: [half.close() for half in halves])
        halves[1].sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        self.assertEqual(raw_exchange(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", tls=self.ca.client_context())[0], 200)
        began = time.monotonic()
        for half in halves:
            self.assertEqual(half.recv(65536), b"")  # closed, not answered
        self.assertLess(time.monotonic() - began, 15)

    def test_sighup_reloads_for_new_connections_and_keeps_open_ones(self):
        """A renewal (a new key and certificate in place of the old) is served to new connections after
        SIGHUP, while a page connected before stays connected; files that will not do change nothing."""
        page = self.https_page()
        renewed = self.ca.issue(self.cert, self.key)
        self.assertNotEqual(served_certificate(self.ca.client_context()), renewed)
        self.gateway.process.send_signal(signal.SIGHUP)
        self.gateway.wait_log(b"Reloaded the TLS certificate", "the reload")
        self.assertEqual(served_certificate(self.ca.client_context()), renewed)
        self.raw.send(b"after the reload\n\0")
        self.assertEqual(page.wait_items(1)[-1], ("after the reload", False))
        self.assertEqual(page.markers(), [], "the page never lost its WebSocket")
        self.assertEqual(self.https_page().state(), "open")
        with open(self.key, "w") as broken:
            broken.write("not a key\n")
        self.gateway.process.send_signal(signal.SIGHUP)
        self.gateway.wait_log(b"Cannot reload the TLS certificate: the key", "the refused reload")
        self.assertEqual(served_certificate(self.ca.client_context()), renewed)
        self.assertIsNone(self.gateway.process.poll())
        self.ca.issue(self.cert, self.key)  # good files again for the other cases


NGINX_CONFIG = """daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log stderr;
events {{}}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name {name};
        ssl_certificate {cert};
        ssl_certificate_key {key};
{location}
    }}
}}
"""


@full_suite
class ReverseProxy(unittest.TestCase):
    """The nginx location of docs/web.md, as written, in a TLS server block of Debian's nginx in front of the gateway."""

    NAME, PORT = "chat.example.org", 8443

    def start_nginx(self, ca, cert, key):
        location = re.search(r"```nginx\n(.*?)```", documentation.text(), re.S)[1]
        folder = os.path.dirname(cert)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as file:
            file.write(NGINX_CONFIG.format(folder=folder, port=self.PORT, name=self.NAME, cert=cert, key=key,
                                           location=location))
        nginx = subprocess.Popen(["nginx", "-p", folder, "-c", config, "-e", "stderr"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (nginx.terminate(), nginx.wait(10), nginx.stderr.close()))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.PORT), timeout=1).close()
                return True
            except OSError:
                self.assertIsNone(nginx.poll(), nginx.stderr.read().decode() if nginx.poll() is not None else "")
                return False
        wait_until(listening, 10, "nginx to listen")

    def test_the_page_and_its_websocket_through_nginx(self):
        start_server(self)
        ca, cert, key = tls_files(self, names=(self.NAME,))
        self.start_nginx(ca, cert, key)
        gateway = Gateway("--host", self.NAME).start()
        self.addCleanup(gateway.stop)
        raw = Client()
        self.addCleanup(raw.close)
        page = Page(url=f"https://{self.NAME}:{self.PORT}/", trust=ca.spki, resolve=[self.NAME])
        self.addCleanup(page.stop)
        page.wait_state("open")
        page.set_name("proxied")
        from selenium.webdriver.common.keys import Keys
        page.type("through nginx", Keys.ENTER)
        self.assertEqual(raw.unit(), b"proxied: through nginx\n")
        raw.send(b"back through nginx\n\0")
        self.assertEqual(page.wait_items(1)[-1], ("back through nginx", False))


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
                    self.assertEqual(raw_exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())[0], 200)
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
