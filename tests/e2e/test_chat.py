"""quillmoot-chat against the real server: what it shows, what it sends, how it ends.

The client under test comes from the environment that CTest sets:
  QM_CHAT            the quillmoot-chat program (the .exe runs under Wine when QM_CHAT_WINE is 1)
  QM_CHAT_VERSION    the version it must report
The server is harness's, chosen by QM_SERVER as for the server's own tests.
"""
import os
import shlex
import subprocess
import tempfile
import threading
import time
import unittest

from harness import HOST, PORT, Client, ServerCase, wait_until, wine_environment

CHAT = os.environ.get("QM_CHAT", "")
ON_WINE = os.environ.get("QM_CHAT_WINE") == "1"
ADDRESS = f"{HOST}:{PORT}"
needs_native_chat = unittest.skipIf(ON_WINE, "runs the client on a Linux terminal")


def chat_environment(**extra):
    env = wine_environment() if ON_WINE else dict(os.environ)
    env.setdefault("LC_ALL", "C.UTF-8")
    env.update(extra)
    return env


def chat_command(*args):
    return (["wine", CHAT] if ON_WINE else [CHAT]) + list(args)


def run_chat(*args, timeout=30, **extra_env):
    """Runs the client to its end with no input; returns (exit code, stdout, stderr lines)."""
    result = subprocess.run(chat_command(*args), stdin=subprocess.DEVNULL, capture_output=True,
                            env=chat_environment(**extra_env), timeout=timeout)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace").splitlines()


class Chat:
    """A running quillmoot-chat off a terminal: its input is a pipe, its output collected as it comes."""

    def __init__(self, *args, **extra_env):
        self.process = subprocess.Popen(chat_command(*args), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=chat_environment(**extra_env))
        self.out = b""
        self.err = b""
        self.readers = [threading.Thread(target=self.collect, args=(stream, name), daemon=True)
                        for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err"))]
        for reader in self.readers:
            reader.start()

    def collect(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            setattr(self, name, getattr(self, name) + chunk)

    def type(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def end_input(self):
        self.process.stdin.close()

    def wait_output(self, predicate, what, timeout=20):
        return wait_until(lambda: predicate(self.out), timeout, what)

    def wait_exit(self, timeout=20):
        code = self.process.wait(timeout)
        for reader in self.readers:
            reader.join(timeout)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()


class ChatCase(ServerCase):
    def chat(self, *args, **extra_env):
        """A client connected to the test server, once the server has accepted it."""
        seen = self.server.pane().count(b"New client.\n")
        chat = Chat(*args, ADDRESS, **extra_env)
        self.addCleanup(chat.stop)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, "the chat client to be accepted", 30)
        return chat


class Showing(ChatCase):
    def test_a_text_is_shown_safely_on_a_line_of_its_own(self):
        # The display rules in full are the unit tests'; here one text takes the whole way.
        chat = self.chat()
        self.connect().send(b"caf\xe9 \x1b[2Jgone? bell\x07\0")
        chat.wait_output(lambda out: out.endswith(b"\n"), "the text shown")
        self.assertEqual(chat.out, "café ^[[2Jgone? bell^G\n".encode())

    def test_texts_longer_than_the_servers_read_are_shown_as_they_come(self):
        chat = self.chat()
        sender = self.connect()
        text = b"0123456789abcdef" * (96 * 1024)  # 1.5 MiB: two reads of the server at least
        sender.send(text)
        chat.wait_output(lambda out: out.replace(b"\n", b"") == text, "the whole text", 60)
        lines = chat.out.split(b"\n")[:-1]
        self.assertGreater(len(lines), 1)
        self.assertTrue(all(len(line) <= 1 << 20 for line in lines))

    @needs_native_chat
    def test_a_terminal_that_is_not_utf8_gets_its_own_encoding(self):
        chat = self.chat(LC_ALL="C")
        self.connect().send("café ok".encode())
        chat.wait_output(lambda out: out.endswith(b"ok\n"), "the text")
        self.assertEqual(chat.out, b"caf? ok\n")


class Sending(ChatCase):
    def test_every_line_arrives_signed_once_and_piped_input_ends_with_exit_0(self):
        receiver = self.connect()
        chat = self.chat("--name", "alice")
        chat.type(b"hello\n\ncrlf\r\nnul\0inside\nno line end")
        chat.end_input()
        self.assertEqual(chat.wait_exit(), 0)
        received = b""
        while received.count(b"\n") < 4:
            received += receiver.unit()
        self.assertEqual(received, b"alice: hello\nalice: crlf\nalice: nulinside\nalice: no line end\n")

    def test_a_line_longer_than_a_text_goes_in_pieces_cut_between_characters(self):
        receiver = self.connect()
        chat = self.chat()
        line = "\u00e9".encode() * 20000 + b"!"  # 40,001 bytes: more than one text holds
        chat.type(line + b"\n")
        chat.end_input()
        self.assertEqual(chat.wait_exit(), 0)
        pieces = [receiver.unit()]
        while sum(map(len, pieces)) < len(line) + 1:
            pieces.append(receiver.unit())
        self.assertEqual(b"".join(pieces), line + b"\n")
        self.assertGreater(len(pieces), 1)
        for piece in pieces:
            piece.decode()  # each piece whole UTF-8

    def burst(self, lines):
        """Pipes lines into one client at once; returns what a second client showed and the figures."""
        counter = self.connect()
        listener = self.chat()
        sender = self.chat()
        start = time.monotonic()
        sender.type(b"".join(line + b"\n" for line in lines))
        sender.end_input()
        self.assertEqual(sender.wait_exit(120), 0)
        expected = sum(len(line) + 1 for line in lines)
        listener.wait_output(lambda out: len(out) >= expected, "the whole burst", 60)
        elapsed = time.monotonic() - start
        texts = []
        wait_until(lambda: texts.append(counter.unit(30)) or sum(map(len, texts)) >= expected,
                   120, "the burst at the raw client")
        print(f"\nburst of {len(lines)} lines, {expected} bytes: {len(texts)} texts, "
              f"{elapsed * 1000:.0f} ms until the other client showed them all")
        return listener.out.split(b"\n")[:-1], texts

    def test_a_burst_of_1000_lines_reaches_another_client_whole_and_in_order(self):
        lines = [b"line %04d of the burst" % i for i in range(1000)]
        shown, texts = self.burst(lines)
        self.assertEqual(shown, lines)
        self.assertEqual(b"".join(texts).split(b"\n"), lines + [b""])

    def test_a_burst_larger_than_one_chunk_loses_nothing(self):
        lines = [b"%04d " % i + b"x" * 995 for i in range(1000)]  # about 1 MB: many texts
        shown, texts = self.burst(lines)
        self.assertEqual(shown, lines)
        self.assertGreater(len(texts), 10)


class Ending(ChatCase):
    def test_the_server_going_away_is_reported_at_once_with_exit_1(self):
        chat = self.chat()
        self.server.stop()
        self.assertEqual(chat.wait_exit(20), 1)
        self.assertEqual(chat.err.decode().splitlines(), ["quillmoot-chat: the server closed the connection"])


class WithoutServer(unittest.TestCase):
    def test_refused_connection_and_unknown_host_exit_2_with_one_line(self):
        for address, message in [(ADDRESS, "quillmoot-chat: cannot connect to " + ADDRESS + ": "),
                                 (f"localhost:{PORT}", f"quillmoot-chat: cannot connect to localhost:{PORT}: "),
                                 ("nowhere.invalid", "quillmoot-chat: cannot find the host nowhere.invalid: ")]:
            with self.subTest(address=address):
                code, out, err = run_chat(address)
                self.assertEqual((code, out, len(err)), (2, b"", 1), err)
                self.assertTrue(err[0].startswith(message), err)

    def test_wrong_arguments_exit_2_with_one_line(self):
        for args, why in [((), "no HOST given"), (("--bogus", "host"), "unknown option '--bogus'"),
                          (("host", "--name"), "--name needs a NAME"), (("--name=", "host"), "NAME must be"),
                          (("-n", "a", "--name", "b", "host"), "--name given twice"),
                          (("one", "two"), "one HOST only"), (("host:0",), "bad port '0'"),
                          (("host:77x",), "bad port '77x'"), ((":7777",), "no host in")]:
            with self.subTest(args=args):
                code, out, err = run_chat(*args)
                self.assertEqual((code, out, len(err)), (2, b"", 1), err)
                self.assertTrue(err[0].startswith("quillmoot-chat: " + why), err)
                self.assertTrue(err[0].endswith("(see quillmoot-chat --help)"), err)

    def test_help_and_version(self):
        # on Windows the C library writes its own line ends, CR LF
        for args in [("--help",), ("-h",), ("/?",), ("host", "--help")]:
            with self.subTest(args=args):
                code, out, err = run_chat(*args)
                self.assertEqual((code, err), (0, []))
                self.assertTrue(out.startswith(b"Usage: quillmoot-chat [--name NAME] HOST[:PORT]"))
        for args in [("--version",), ("-V",)]:
            with self.subTest(args=args):
                code, out, err = run_chat(*args)
                self.assertEqual((code, out.replace(b"\r\n", b"\n"), err),
                                 (0, f"quillmoot-chat {os.environ['QM_CHAT_VERSION']}\n".encode(), []))


class Terminal(ChatCase):
    """The client on a terminal of tmux's, whose screen is read back as the user sees it."""

    def setUp(self):
        super().setUp()
        self.tmux = ["tmux", "-S", os.path.join(tempfile.mkdtemp(prefix="qm-tmux-"), "socket")]
        env = chat_environment(TERM="xterm")
        command = " ".join(shlex.quote(word) for word in
                           ["env", *(f"{name}={value}" for name, value in env.items()),
                            *chat_command("--name", "alice", ADDRESS)])
        subprocess.run([*self.tmux, "new-session", "-d", "-x", "60", "-y", "8",
                        command + "; echo exit status $?; sleep 60"], check=True, timeout=30)
        self.addCleanup(subprocess.run, [*self.tmux, "kill-server"], timeout=30)

    def screen(self):
        """The screen's lines, without the empty ones at the bottom."""
        shown = subprocess.run([*self.tmux, "capture-pane", "-p"], capture_output=True, timeout=30).stdout
        return shown.decode().rstrip("\n").split("\n")

    def keys(self, *keys, literal=True):
        subprocess.run([*self.tmux, "send-keys", *(["-l"] if literal else []), *keys], check=True, timeout=30)

    def wait_screen(self, lines, what):
        wait_until(lambda: self.screen()[-len(lines):] == lines, 30, what)

    def test_a_text_arriving_while_typing_appears_above_the_line_being_typed(self):
        receiver = self.connect()
        self.wait_pane(lambda pane: pane.count(b"New client.\n") == 2, "the terminal client", 30)
        self.wait_screen(["alice>"], "the prompt")
        self.keys("half a li")
        self.wait_screen(["alice> half a li"], "the typed text")
        receiver.send(b"\x1b[2Jnews from bob\0")
        self.wait_screen(["^[[2Jnews from bob", "alice> half a li"], "the text above the line")
        self.keys("ne")
        self.keys("Enter", literal=False)
        self.assertEqual(receiver.unit(), b"alice: half a line\n")
        self.wait_screen(["^[[2Jnews from bob", "alice> half a line", "alice>"], "a new prompt")
        # Ctrl+D leaves readline's line; Wine's terminal console keeps Ctrl+Z to itself, Ctrl+C leaves
        self.keys("C-c" if ON_WINE else "C-d", literal=False)
        wait_until(lambda: self.screen()[-1] == "exit status 0", 30, "the client to leave with status 0")


if __name__ == "__main__":
    unittest.main()
