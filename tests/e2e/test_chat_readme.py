"""The README's chatting commands (and those of docs/chat.md), run as they are written there, against
the native server; and the scripts that build the gateway and the bridge from the repository.

Each command below is looked up verbatim in the pages, so the two cannot drift apart, and then
run through bash with a pipe for its input, next to a raw client that checks both directions.
Needs QM_EXE (the server), QM_CHAT (quillmoot-chat, put on PATH) and QM_SOURCE (the checkout).
"""
import os
import pty
import select
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import documentation
from harness import ServerCase, wait_until

SOURCE = os.environ.get("QM_SOURCE", "")
CHAT_DIR = os.path.dirname(os.environ.get("QM_CHAT", ""))

RUN_CHAT = "scripts/run-chat.sh --name alice 127.0.0.1"
ALICE = "quillmoot-chat --name alice 127.0.0.1"
BOB = "quillmoot-chat --name bob 127.0.0.1"
LOG = "quillmoot-chat -r 127.0.0.1 > chat.log"
POST_FILE = "quillmoot-chat --name build 127.0.0.1 < news.txt"
NCAT = r"ncat 127.0.0.1 7777 | stdbuf -o0 tr '\0' '\n'"
SOCAT = r"socat - TCP:127.0.0.1:7777 | stdbuf -o0 tr '\0' '\n'"
BASH = r"""exec 3<>/dev/tcp/127.0.0.1/7777
while IFS= read -r -d '' text <&3; do printf '%s\n' "$text" | sed 's/[[:cntrl:]]/?/g'; done &
(trap '' PIPE; while IFS= read -r line && printf '%s\0' "$line" >&3; do sleep 0.05; done)
kill $!
exec 3<&-"""
NC_NOTICE = r"printf 'build finished\0' | nc.openbsd -N 127.0.0.1 7777"
RUN_WEB = "scripts/run-web.sh"
BUILD_BRIDGE = "scripts/build-native.sh quillmoot-bridge"


def unindented(text):
    return "\n".join(line.strip() for line in text.splitlines())


def contents(path):
    with open(path, "rb") as file:
        return file.read()


class Shell:
    """One README command under bash, in a process group of its own, its output collected."""

    def __init__(self, command, cwd):
        env = dict(os.environ, PATH=CHAT_DIR + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8")
        self.process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, start_new_session=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.out = b""
        self.reader = threading.Thread(target=self.collect, daemon=True)
        self.reader.start()

    def collect(self):
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            self.out += chunk

    def type(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def end_input(self, timeout=20):
        self.process.stdin.close()
        return self.process.wait(timeout)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(10)
        self.reader.join(10)
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()


class ReadmeCommands(ServerCase):
    @classmethod
    def setUpClass(cls):
        # a command inside a list item is indented there: compare the lines without it
        cls.readme = unindented(documentation.text(SOURCE))

    def setUp(self):
        super().setUp()
        self.workdir = tempfile.mkdtemp(prefix="qm-readme-")

    def run_command(self, command, cwd=None):
        self.assertTrue(unindented(command) in self.readme, f"{command!r} is not in the pages")
        seen = self.server.pane().count(b"New client.\n")
        shell = Shell(command, cwd or self.workdir)
        self.addCleanup(shell.stop)
        return shell, seen

    def start(self, command, cwd=None, timeout=30):
        """Runs an interactive command and returns once the server has accepted it."""
        shell, seen = self.run_command(command, cwd)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, f"{command!r} to connect", timeout)
        return shell

    def test_interactive_clients_send_lines_and_show_each_text_on_a_line(self):
        # (command, where it runs, what a typed "hello" reaches the others as)
        cases = [(RUN_CHAT, SOURCE, b"alice: hello\n"), (ALICE, None, b"alice: hello\n"),
                 (NCAT, None, b"hello\n"), (SOCAT, None, b"hello\n"), (BASH, None, b"hello")]
        for command, cwd, sent in cases:
            with self.subTest(command=command):
                peer = self.connect()
                shell = self.start(command, cwd, timeout=120 if command == RUN_CHAT else 30)
                shell.type(b"hello\n")
                self.assertEqual(peer.unit(), sent)
                peer.send(b"news \x1b[1m\0")
                shown = (b"news ^[[1m\n", b"news \x1b[1m\n", b"news ?[1m\n")  # escaped as each shows it, or raw
                wait_until(lambda: shell.out.endswith(shown), 10, "the text on the command's output")
                self.assertEqual(shell.end_input(), 0)
                peer.close()

    def test_alice_and_bob_chat_as_in_the_quick_start(self):
        alice = self.start(ALICE)
        bob = self.start(BOB)
        alice.type(b"hi, anyone here?\n")
        wait_until(lambda: bob.out == b"alice: hi, anyone here?\n", 10, "alice's line at bob's")
        bob.type(b"yes, Bob here. Lunch at noon?\n")
        wait_until(lambda: alice.out == b"bob: yes, Bob here. Lunch at noon?\n", 10, "bob's line at alice's")
        self.assertEqual((bob.end_input(), alice.end_input()), (0, 0))

    def test_a_log_file_and_a_posted_file(self):
        peer = self.connect()
        logger = self.start(LOG)
        peer.send(b"for the log\0")
        log = os.path.join(self.workdir, "chat.log")
        wait_until(lambda: contents(log) == b"for the log\n", 10, "the line in chat.log")
        with open(os.path.join(self.workdir, "news.txt"), "w") as news:
            news.write("tests pass\nrelease at five\n")
        poster, _ = self.run_command(POST_FILE)
        self.assertEqual(poster.process.wait(20), 0)
        self.assertEqual(peer.unit(), b"build: tests pass\nbuild: release at five\n")
        wait_until(lambda: contents(log).endswith(b"build: release at five\n"), 10, "the post in chat.log")
        # the log mode reads no input: a signal ends it (its status is test_chat.py's concern)
        os.killpg(logger.process.pid, signal.SIGTERM)
        logger.process.wait(5)

    def test_a_notice_from_nc_openbsd_arrives_and_nc_leaves(self):
        peer = self.connect()
        notice, _ = self.run_command(NC_NOTICE)
        self.assertEqual(peer.unit(), b"build finished")
        self.assertEqual(notice.process.wait(20), 0)

    def test_the_gateway_script_builds_it_and_serves_the_page_for_the_relay(self):
        gateway, _ = self.run_command(RUN_WEB, SOURCE)

        def page():
            try:
                with urllib.request.urlopen("http://127.0.0.1:8080/", timeout=2) as answer:
                    return answer.status, answer.read()
            except OSError:
                return gateway.process.poll() is not None and ("ended", gateway.process.returncode)

        status, body = wait_until(page, 300, "the gateway's page")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>", body)
        os.killpg(gateway.process.pid, signal.SIGTERM)
        self.assertEqual(gateway.process.wait(10), 0)

    def test_the_bridge_is_built_by_the_script_the_readme_names(self):
        build, _ = self.run_command(BUILD_BRIDGE, SOURCE)
        self.assertEqual(build.process.wait(300), 0)
        self.assertIn("build/native/src/bridge/quillmoot-bridge", self.readme)
        bridge = os.path.join(SOURCE, "build", "native", "src", "bridge", "quillmoot-bridge")
        version = subprocess.run([bridge, "--version"], capture_output=True, timeout=10)
        self.assertTrue(version.stdout.startswith(b"quillmoot-bridge "), version)


class BashRecipeOnATerminal(ServerCase):
    """The bash recipe typed line by line into an interactive bash on a terminal, as a user does."""

    def setUp(self):
        super().setUp()
        self.assertIn(unindented(BASH), unindented(documentation.text(SOURCE)))
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            home = tempfile.mkdtemp(prefix="qm-bash-")
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"],
                      {"PATH": os.environ["PATH"], "HOME": home, "PS1": "$ ", "TERM": "dumb", "LC_ALL": "C.UTF-8"})
        self.addCleanup(os.close, self.terminal)
        self.ended = None
        self.addCleanup(lambda: self.ended is not None or (os.kill(self.pid, signal.SIGKILL), os.waitpid(self.pid, 0)))
        self.screen = b""

    def type(self, line):
        os.write(self.terminal, line.encode() + b"\n")

    def shows(self, text, timeout=10):
        """Reads the terminal until it shows text after what was seen before; fails after timeout."""
        start = len(self.screen)
        wait_until(lambda: self.read() or text.encode() in self.screen[start:], timeout, f"{text!r} on the terminal")

    def read(self):
        while select.select([self.terminal], [], [], 0.01)[0]:
            try:
                self.screen += os.read(self.terminal, 65536)
            except OSError:  # the shell has ended and closed the terminal
                return False
        return False

    def test_utf8_kept_controls_shown_and_the_shell_outlives_the_server(self):
        peer = self.connect()
        send, show, chat, stop_reader, close = BASH.splitlines()
        self.type(send)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") == 2, "the shell to connect")
        self.type(show)
        self.type(chat)
        self.type("Grüße")
        self.assertEqual(peer.unit(), "Grüße".encode())
        peer.send("Café \x1b[2J\0".encode())
        self.shows("Café ?[2J\r\n")
        self.server.close()
        self.assertEqual(self.server.wait_exit(10), 0)
        self.type("one")  # taken by the gone server's system, which answers with a reset
        self.shows("one")
        time.sleep(0.5)
        self.type("two")
        self.shows("write error: Broken pipe")
        self.type("echo still-$((6 * 7))")
        self.shows("still-42")
        for line in (stop_reader, close, "exit"):
            self.type(line)
        deadline = time.monotonic() + 10
        while self.ended is None:
            self.assertLess(time.monotonic(), deadline, "the shell did not exit")
            self.read()
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.ended = os.waitstatus_to_exitcode(status)
        self.assertEqual(self.ended, 0)


class Transcript(unittest.TestCase):
    def test_the_quick_start_transcript_is_what_a_run_shows(self):
        command = "scripts/chat-transcript.sh"
        text = documentation.text(SOURCE)
        self.assertIn(command, text)
        result = subprocess.run(command, cwd=SOURCE, capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        blocks = result.stdout.decode().split("```\n```")
        self.assertEqual(len(blocks), 2, result.stdout)
        for block in ("```" + blocks[1], blocks[0] + "```"):
            self.assertIn(block, text)
