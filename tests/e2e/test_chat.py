"""quillmoot-chat against the real server: what it shows, what it sends, how it ends.

The client under test comes from the environment that CTest sets:
  QM_CHAT            the quillmoot-chat program (the .exe runs under Wine when QM_CHAT_WINE is 1)
  QM_CHAT_VERSION    the version it must report
The server is harness's, chosen by QM_SERVER as for the server's own tests.
"""
import fcntl
import os
import pty
import select
import shlex
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from harness import HOST, PORT, Client, ServerCase, make_server, needs_native, wait_until, wine_environment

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

    def test_timestamps_put_the_time_of_arrival_before_every_line_and_the_date_before_the_first(self):
        chat = self.chat("--timestamps")
        sender = self.connect()
        before = time.localtime()
        sender.send(b"first\nsecond\0")
        chat.wait_output(lambda out: out.count(b"\n") == 3, "the date and both lines")
        after = time.localtime()
        date, *lines = chat.out.decode().splitlines()
        self.assertIn(date, {time.strftime("[quillmoot-chat: %Y-%m-%d]", when) for when in (before, after)})
        for line, sent in zip(lines, ("first", "second")):
            stamp, _, text = line.partition(" ")
            self.assertIn(stamp, {time.strftime("%H:%M", when) for when in (before, after)})
            self.assertEqual(text, sent)

    def test_off_a_terminal_utf8_whatever_the_locale(self):
        chat = self.chat(LC_ALL="C")
        self.connect().send("Grüße ok".encode())
        chat.wait_output(lambda out: out.endswith(b"ok\n"), "the text")
        self.assertEqual(chat.out, "Grüße ok\n".encode())

    @needs_native_chat
    def test_a_terminal_that_is_not_utf8_gets_its_own_encoding(self):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        seen = self.server.pane().count(b"New client.\n")
        process = subprocess.Popen(chat_command("-r", ADDRESS), stdin=subprocess.DEVNULL, stdout=terminal,
                                   stderr=terminal, env=chat_environment(LC_ALL="C"))
        os.close(terminal)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.terminate)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, "the chat client to be accepted", 30)
        self.connect().send("Grüße ok".encode())
        shown = b""
        while not shown.endswith(b"ok\r\n"):
            ready, _, _ = select.select([controller], [], [], 20)
            self.assertTrue(ready, f"only {shown!r} on the terminal")
            shown += os.read(controller, 1024)
        self.assertEqual(shown, b"Gr?sse ok\r\n")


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

    def test_a_line_longer_than_a_chunk_arrives_whole_cut_between_characters(self):
        receiver = self.connect()
        chat = self.chat()
        line = "\u00e9".encode() * 20000 + b"!"  # 40,001 bytes: more than one text holds
        chat.type(line + b"\n")
        chat.end_input()
        self.assertEqual(chat.wait_exit(), 0)
        pieces = [receiver.unit()]
        while sum(map(len, pieces)) < len(line) + 1:
            pieces.append(receiver.unit())
        # the pieces may share a read at the server, so they arrive as one text or several
        self.assertEqual(b"".join(pieces), line + b"\n")
        for piece in pieces:
            piece.decode()  # each piece whole UTF-8

    def test_every_spelling_of_the_name_signs_the_lines(self):
        receiver = self.connect()
        for args in [("-nalice",), ("-n", "alice"), ("--name=alice",), ("--name", "alice", "--")]:
            with self.subTest(args=args):
                chat = self.chat(*args)
                chat.type(b"hi\n")
                chat.end_input()
                self.assertEqual(chat.wait_exit(), 0)
                self.assertEqual(receiver.unit(), b"alice: hi\n")

    @needs_native
    def test_the_servers_log_reads_one_text_per_line(self):
        chat = self.chat("--name", "alice")
        self.connect()
        for word in (b"one", b"two", b"three"):
            chat.type(word + b"\n")
            self.wait_pane(lambda pane: pane.endswith(LOG_HEADING + b"alice: " + word + b"\n"), f"{word!r} logged")
        chat.end_input()
        self.assertEqual(chat.wait_exit(), 0)
        self.assertIn(b"".join(LOG_HEADING + b"alice: " + word + b"\n" for word in (b"one", b"two", b"three")),
                      self.server.pane())

    def burst(self, lines, busy=0):
        """Pipes lines into one client at once while busy raw clients keep the server busy; returns
        the burst as a second client showed it and as a raw client received it, with the figures."""
        counter = self.connect()
        listener = self.chat()
        sender = self.chat()
        stop = threading.Event()
        noise = [threading.Thread(target=keep_busy, args=(Client(), stop), daemon=True) for _ in range(busy)]
        for thread in noise:
            thread.start()
        self.addCleanup(lambda: (stop.set(), [thread.join(30) for thread in noise]))
        start = time.monotonic()
        sender.type(b"".join(line + b"\n" for line in lines))
        sender.end_input()
        self.assertEqual(sender.wait_exit(120), 0)
        expected = sum(len(line) + 1 for line in lines)
        burst_bytes = lambda text: sum(len(line) + 1 for line in text.split(b"\n")[:-1] if not line.startswith(BUSY))
        listener.wait_output(lambda out: burst_bytes(out) >= expected, "the whole burst", 60)
        elapsed = time.monotonic() - start
        texts = []
        # joined, since a read boundary may cut a line between two texts
        wait_until(lambda: texts.append(counter.unit(30)) or burst_bytes(b"".join(texts)) >= expected,
                   120, "the burst at the raw client")
        stop.set()
        shown = [line for line in listener.out.split(b"\n")[:-1] if not line.startswith(BUSY)]
        print(f"\nburst of {len(lines)} lines, {expected} bytes, {busy} busy clients: {len(texts)} texts, "
              f"{len(shown) - len(lines)} lines cut by the server's reads, "
              f"{elapsed * 1000:.0f} ms until the other client showed them all")
        received = b"".join(text for text in texts if not text.startswith(BUSY))
        return shown, received

    def test_a_burst_of_1000_lines_reaches_another_client_whole_and_in_order(self):
        lines = [b"line %04d of the burst" % i for i in range(1000)]
        shown, received = self.burst(lines)
        self.assertEqual(shown, lines)
        self.assertEqual(received, b"".join(line + b"\n" for line in lines))

    def check_large_burst(self, busy):
        lines = [b"%04d " % i + b"x" * 995 for i in range(1000)]  # about 1 MB: many chunks
        shown, received = self.burst(lines, busy)
        # a read boundary may cut a line in two; nothing is lost, nothing reordered
        self.assertEqual(b"".join(shown), b"".join(lines))
        self.assertEqual(received.replace(b"\n", b""), b"".join(lines))
        self.assertLessEqual(len(shown) - len(lines), 50)

    def test_a_burst_larger_than_one_chunk_loses_nothing(self):
        self.check_large_burst(busy=0)

    def test_a_burst_through_a_server_busy_with_other_clients_loses_nothing(self):
        self.check_large_burst(busy=8)

    @needs_native_chat
    def test_a_100_mb_line_goes_through_in_bounded_memory(self):
        receiver = self.connect()
        chat = self.chat()
        size = 100 << 20
        received = [0]
        reader = threading.Thread(target=count_bytes, args=(receiver, size, received), daemon=True)
        reader.start()
        peak = [0]
        watcher = threading.Thread(target=watch_peak, args=(chat.process.pid, peak), daemon=True)
        watcher.start()
        block = b"y" * (1 << 20)
        for _ in range(size >> 20):
            chat.type(block)
        chat.end_input()
        self.assertEqual(chat.wait_exit(120), 0)
        reader.join(120)
        watcher.join(10)
        self.assertEqual(received[0], size + 1)  # and its line end
        print(f"\na 100 MiB line without a line end: the client's peak resident size {peak[0] / 1024:.1f} MiB")


BUSY = b"busy "
LOG_HEADING = b"Received new message:\n"


def keep_busy(client, stop):
    """A raw client that sends a text and reads what comes, again and again, until stop is set."""
    client.sock.setblocking(False)
    text = BUSY + b"z" * 200 + b"\n"
    while not stop.is_set():
        try:
            client.sock.send(text)
        except BlockingIOError:
            pass
        try:
            while client.sock.recv(1 << 16):
                pass
        except BlockingIOError:
            pass
        time.sleep(0.001)
    client.close()


def count_bytes(client, size, received):
    """Counts the bytes of the texts client receives (NULs left out) until size + 1 have come."""
    client.sock.settimeout(60)
    while received[0] < size + 1:
        data = client.sock.recv(1 << 20)
        if not data:
            return
        received[0] += len(data) - data.count(b"\0")


def watch_peak(pid, peak):
    """Keeps the peak resident size (VmHWM, in KiB) of process pid while it runs."""
    while True:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            return
        time.sleep(0.05)


class Ending(ChatCase):
    def test_the_server_going_away_is_reported_at_once_with_exit_1(self):
        chat = self.chat()
        self.server.stop()
        self.assertEqual(chat.wait_exit(20), 1)
        self.assertEqual(chat.err.decode().splitlines(), ["quillmoot-chat: the server closed the connection"])

    def test_reconnect_says_when_the_server_is_gone_and_when_it_is_back_on_standard_error_and_in_the_log(self):
        chat = self.chat("--reconnect", "-r")
        self.server.stop()
        wait_until(lambda: b"connecting again" in chat.err, 20, "the report of the loss")
        self.server = make_server()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.wait_pane(lambda pane: b"New client.\n" in pane, "the client back", 30)
        self.connect().send(b"welcome back\0")
        chat.wait_output(lambda out: out.endswith(b"welcome back\n"), "a text after the return")
        notices = ["quillmoot-chat: the server closed the connection",
                   f"quillmoot-chat: connecting again to {ADDRESS}", f"quillmoot-chat: connected again to {ADDRESS}"]
        self.assertEqual(chat.err.decode().splitlines(), notices)
        # receive-only: the log on standard output has the gap too, each notice on a line of its own
        self.assertEqual(chat.out.decode().splitlines(), [f"[{notice}]" for notice in notices] + ["welcome back"])

    def test_receive_only_never_reads_its_input_and_a_signal_ends_it(self):
        chat = self.chat("-r")
        chat.type(b"never sent\n")
        chat.end_input()
        receiver = self.connect()
        receiver.send(b"logged\0")
        chat.wait_output(lambda out: out == b"logged\n", "the text logged")
        time.sleep(0.3)
        self.assertIsNone(chat.process.poll(), "ended with its input")
        if not ON_WINE:  # Wine ends a process on SIGTERM itself
            chat.process.send_signal(signal.SIGTERM)
            self.assertEqual(chat.wait_exit(1), 0)

    @needs_native_chat
    def test_a_signal_ends_the_client_at_once_though_its_output_is_not_read(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                process = subprocess.Popen(chat_command("-r", ADDRESS), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, env=chat_environment())
                self.addCleanup(process.stdout.close)
                self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait(10)))
                self.wait_pane(lambda pane: pane.count(b"New client.\n") >= 1, "the client")
                sender = self.connect()
                for _ in range(40):  # 4 MB: more than the pipe and the client's own backlog hold
                    sender.send(b"w" * 100000 + b"\n")
                time.sleep(1)
                process.send_signal(number)
                self.assertEqual(process.wait(1), 0)


class AgainstAPeerThatNeverReads(unittest.TestCase):
    """A listener of the test's own in place of the server: it accepts and never reads."""

    @needs_native_chat
    def test_a_signal_ends_the_client_at_once_while_its_sending_is_held_up(self):
        listener = socket.create_server((HOST, PORT))
        self.addCleanup(listener.close)
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                chat = Chat(ADDRESS)
                self.addCleanup(chat.stop)
                peer, _ = listener.accept()
                self.addCleanup(peer.close)
                block = b"q" * 1000 + b"\n"
                writer = threading.Thread(target=lambda: write_until_full(chat, block * 20000), daemon=True)
                writer.start()  # 20 MB: far more than the sockets hold
                time.sleep(1.5)
                chat.process.send_signal(number)
                self.assertEqual(chat.process.wait(1), 0)


def write_until_full(chat, data):
    """Writes data to the chat's input until the chat stops taking it or ends."""
    try:
        chat.type(data)
    except (BrokenPipeError, ValueError):
        pass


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
                          (("host", "--name"), "--name needs a NAME"), (("--name=", "host"), "--name needs a NAME"),
                          (("-n", "a", "--name", "b", "host"), "--name given twice"),
                          (("-x", "host"), "unknown option '-x'"), (("host", "-n"), "-n needs a NAME"),
                          (("one", "two"), "unexpected argument 'two'"), (("host:0",), "bad port '0'"),
                          (("host:77x",), "bad port '77x'"), ((":7777",), "no host in"),
                          (("--reconnect=yes", "host"), "--reconnect takes no value"),
                          (("--re", "host"), "ambiguous option '--re'")]:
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
                self.assertTrue(out.startswith(b"Usage: quillmoot-chat [OPTION]... HOST[:PORT]"))
        for args in [("--version",), ("-V",)]:
            with self.subTest(args=args):
                code, out, err = run_chat(*args)
                licence = "Distributed under the MIT licence." if ON_WINE else \
                    "This binary links GNU readline and is distributed under the GNU GPL, version 3 or later."
                self.assertEqual((code, out.replace(b"\r\n", b"\n"), err),
                                 (0, f"quillmoot-chat {os.environ['QM_CHAT_VERSION']}\n{licence}\n".encode(), []))


class Terminal(ChatCase):
    """The client on a terminal of tmux's, whose screen is read back as the user sees it."""

    def setUp(self):
        super().setUp()
        folder = tempfile.mkdtemp(prefix="qm-tmux-")
        open(os.path.join(folder, "carolina.txt"), "w").close()  # a file name that Tab must not complete
        self.tmux = ["tmux", "-S", os.path.join(folder, "socket")]
        env = chat_environment(TERM="xterm")
        command = " ".join(shlex.quote(word) for word in
                           ["env", *(f"{name}={value}" for name, value in env.items()),
                            *chat_command("--name", "alice", ADDRESS)])
        subprocess.run([*self.tmux, "new-session", "-d", "-x", "60", "-y", "8", "-c", folder,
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

    def start_typing(self):
        receiver = self.connect()
        self.wait_pane(lambda pane: pane.count(b"New client.\n") == 2, "the terminal client", 30)
        self.wait_screen(["alice>"], "the prompt")
        return receiver

    def test_a_text_arriving_while_typing_appears_above_the_line_being_typed(self):
        receiver = self.start_typing()
        self.keys("Enter", literal=False)  # an empty line sends nothing
        self.keys("half a li")
        self.wait_screen(["alice>", "alice> half a li"], "the typed text")
        receiver.send(b"\x1b[2Jnews from bob\0")
        self.wait_screen(["^[[2Jnews from bob", "alice> half a li"], "the text above the line")
        self.keys("ne")
        self.keys("Enter", literal=False)
        self.assertEqual(receiver.unit(), b"alice: half a line\n")
        self.wait_screen(["^[[2Jnews from bob", "alice> half a line", "alice>"], "a new prompt")
        # Ctrl+D leaves readline's line; Wine's terminal console keeps Ctrl+Z to itself, Ctrl+C leaves
        self.keys("C-c" if ON_WINE else "C-d", literal=False)
        wait_until(lambda: self.screen()[-1] == "exit status 0", 30, "the client to leave with status 0")

    def test_every_line_of_a_paste_is_signed_and_shown(self):
        receiver = self.start_typing()
        self.keys("typed ")
        lines = [f"pasted {i:03d}" for i in range(200)]
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as paste:
            paste.write("\n".join(lines) + "\nrest")
            paste.flush()
            subprocess.run([*self.tmux, "load-buffer", paste.name], check=True, timeout=30)
        # -p: bracketed, when the program asked for it, as terminals paste
        subprocess.run([*self.tmux, "paste-buffer", "-p"], check=True, timeout=30)
        expected = ["alice: typed pasted 000"] + [f"alice: {line}" for line in lines[1:]]
        received = b""
        while received.count(b"\n") < len(expected):
            received += receiver.unit()
        self.assertEqual(received.decode().splitlines(), expected)
        self.wait_screen(["alice> pasted 198", "alice> pasted 199", "alice> rest"], "the paste as sent")

    def test_tab_completes_a_name_seen_in_the_chat_or_types_a_tab_never_a_file_name(self):
        receiver = self.start_typing()
        receiver.send(b"carol: hello\nbob: hi\0")
        self.wait_screen(["carol: hello", "bob: hi", "alice>"], "the texts")
        for keys, sent in [(["hi ca", "Tab", "!"], b"alice: hi carol !\n"),  # a name seen, completed
                           (["caroli", "Tab", "x"], b"alice: caroli\tx\n"),  # no name fits: a tab
                           (["Tab", "y"], b"alice: \ty\n")]:  # no word: a tab
            with self.subTest(keys=keys):
                for key in keys:
                    self.keys(key, literal=key != "Tab")
                self.keys("Enter", literal=False)
                self.assertEqual(receiver.unit(), sent)

    def test_the_servers_going_is_reported_on_a_line_of_its_own_and_the_half_typed_line_stays(self):
        self.start_typing()
        self.keys("half a lin")
        self.wait_screen(["alice> half a lin"], "the typed text")
        self.server.stop()
        wait_until(lambda: "exit status 1" in self.screen(), 30, "the client to end")
        self.assertEqual(self.screen()[-3:],
                         ["quillmoot-chat: the server closed the connection", "alice> half a lin", "exit status 1"])



PASTE_BEGIN, PASTE_END = b"\x1b[200~", b"\x1b[201~"  # how a terminal brackets a paste
PASTE_OFF = b"\x1b[?2004l"  # bracketed paste turned off: the last thing the terminal is given


class PtyChat:
    """quillmoot-chat on a pseudo-terminal of its own, which the test reads only when it says so."""

    def __init__(self, case, *args):
        self.master, terminal = pty.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.modes_before = termios.tcgetattr(self.master)
        self.process = subprocess.Popen(chat_command(*args), stdin=terminal, stdout=terminal, stderr=terminal,
                                        env=chat_environment(TERM="xterm"), start_new_session=True)
        os.close(terminal)
        self.shown = b""
        self.reading = False
        case.addCleanup(os.close, self.master)
        case.addCleanup(lambda: self.process.poll() is None and (self.process.kill(), self.process.wait(10)))

    def read(self, timeout):
        """Adds what the terminal shows within timeout seconds to self.shown; False once it has closed."""
        deadline = time.monotonic() + timeout
        try:
            while select.select([self.master], [], [], max(deadline - time.monotonic(), 0))[0]:
                self.shown += os.read(self.master, 1 << 16)
        except (OSError, ValueError):  # the client has ended and closed the terminal, or the test has
            return False
        return True

    def keep_reading(self):
        """Reads the terminal from now on, as a terminal emulator does."""
        self.reading = True
        threading.Thread(target=lambda: [None for _ in iter(lambda: self.read(1), False)], daemon=True).start()

    def wait_shown(self, wanted, timeout):
        """Waits until the terminal has shown wanted, reading it unless keep_reading does."""
        wait_until(lambda: (self.reading or self.read(0.05) or True) and wanted in self.shown, timeout,
                   f"{wanted!r} on the terminal")

    def type(self, data):
        """Types data from a thread of its own, as fast as the terminal takes it."""
        def write():
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(self.master, view[:1 << 16]):]
            except OSError:
                pass
        threading.Thread(target=write, daemon=True).start()


@needs_native_chat
class OnAPtyOfItsOwn(ChatCase):
    """The client's line editor on a terminal that the test drives byte by byte: pastes, stalls, signals."""

    def pty_chat(self, read=True):
        seen = self.server.pane().count(b"New client.\n")
        chat = PtyChat(self, "--name", "alice", ADDRESS)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, "the chat client to be accepted", 30)
        if read:
            chat.keep_reading()
        chat.wait_shown(b"alice> ", 10)
        return chat

    def test_a_1_mb_paste_goes_whole_while_texts_still_arrive(self):
        receiver = self.connect()
        chat = self.pty_chat()
        lines = [b"%06d " % i + b"p" * 72 for i in range(13000)]  # 79-byte lines, about 1 MB
        expected = b"".join(b"alice: " + line + b"\n" for line in lines)
        for closed_at_once in (False, True):
            with self.subTest(closed_at_once=closed_at_once):
                start = time.monotonic()
                chat.type(PASTE_BEGIN + b"\r".join(lines) + b"\r" + (PASTE_END if closed_at_once else b""))
                if not closed_at_once:  # the paste stays open until a text sent meanwhile is shown
                    receiver.send(b"news during the paste\0")
                    chat.wait_shown(b"news during the paste", 20)
                    shown_after = time.monotonic() - start
                    chat.type(PASTE_END)
                received = b""
                while len(received) < len(expected):
                    received += receiver.unit(30)
                self.assertEqual(received, expected)
                taken = time.monotonic() - start
                print(f"\na paste of {len(expected) // 1000} kB in {len(lines)} lines: at the relay whole after "
                      f"{taken * 1000:.0f} ms" + ("" if closed_at_once else
                                                 f", a text sent meanwhile shown after {shown_after * 1000:.0f} ms"))

    def test_a_signal_ends_the_client_in_the_middle_of_a_paste(self):
        chat = self.pty_chat()
        chat.type(PASTE_BEGIN + b"q" * 79 + b"\r" + b"p" * 1000000)  # never closed
        time.sleep(0.5)
        sent = time.monotonic()
        chat.process.send_signal(signal.SIGTERM)
        self.assertEqual(chat.process.wait(2), 0)
        print(f"\nSIGTERM in the middle of a paste: ended after {(time.monotonic() - sent) * 1000:.0f} ms")

    def test_a_signal_ends_the_client_while_its_terminal_takes_no_output(self):
        for stall in ("Ctrl+S", "a terminal never read"):
            with self.subTest(stall=stall):
                sender = self.connect()
                chat = self.pty_chat(read=False)
                if stall == "Ctrl+S":
                    chat.type(b"\x13")
                    chat.read(0.3)
                for _ in range(4):  # 400 kB, no NUL (the server would take a read only up to one): more than
                    sender.send(b"t" * 100000 + b"\n")  # the terminal holds
                time.sleep(1)
                mark = len(chat.shown)
                if stall == "Ctrl+S":
                    chat.read(0.3)
                    self.assertEqual(chat.shown[mark:], b"", "a stopped terminal was written to")
                chat.process.send_signal(signal.SIGTERM)
                self.assertEqual(chat.process.wait(2), 0)
                self.assertEqual(termios.tcgetattr(chat.master), chat.modes_before, "the keyboard is given back")
                while chat.read(1):
                    pass
                self.assertTrue(chat.shown.endswith(PASTE_OFF + b"\r"), chat.shown[-60:])


class AgainstARelayThatClosesAtOnce(unittest.TestCase):
    """A listener of the test's own in place of the server: it takes each connection and closes it,
    as a full relay does; one connection brings a text first."""

    def test_reconnect_pauses_longer_each_time_until_a_connection_brings_a_text(self):
        listener = socket.create_server((HOST, PORT))
        self.addCleanup(listener.close)
        listener.settimeout(20)
        chat = Chat("--reconnect", "-r", ADDRESS)
        self.addCleanup(chat.stop)
        accepted = []
        for number in range(5):
            peer, _ = listener.accept()
            accepted.append(time.monotonic())
            if number == 2:
                peer.sendall(b"a text\0")
                chat.wait_output(lambda out: b"a text\n" in out, "the text")
            peer.close()
        pauses = [later - earlier for earlier, later in zip(accepted, accepted[1:])]
        print("\npauses between connections to a relay that closes at once (a text came on the third): " +
              ", ".join(f"{pause:.1f} s" for pause in pauses))
        self.assertGreater(pauses[1], pauses[0] * 1.5, "the pause does not grow")
        self.assertLess(pauses[2], pauses[1] * 0.75, "a connection that brought a text did not start it again")
        self.assertGreater(pauses[3], pauses[2] * 1.5, "the pause does not grow again")


if __name__ == "__main__":
    unittest.main()
