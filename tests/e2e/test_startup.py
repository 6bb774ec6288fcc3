"""The native build's start-up as a Linux user and systemd see it: --help and --version are
answered before anything listens, every other command line is ignored, and a service manager
named by NOTIFY_SOCKET hears READY=1 once the server listens, and never while the port is taken."""
import os
import socket
import subprocess
import tempfile
import unittest

from harness import LISTENING, PORT, WELCOME, Client, NativeServer, needs_native, wait_until

USAGE = ("Usage: quillmoot\n"
         "A chat relay server on TCP port 7777 of every IPv4 address, with one window.\n"
         "It has no options: every other argument is ignored. The manual: man quillmoot\n")


@needs_native
class CommandLine(unittest.TestCase):
    def test_help_and_version_answer_and_end(self):
        for argument, answer in (("--help", USAGE), ("--version", f"quillmoot {os.environ['QM_VERSION']}\n")):
            with self.subTest(argument), socket.socket() as holder:
                result = subprocess.run([os.environ["QM_EXE"], argument], capture_output=True, text=True, timeout=10,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, answer, ""))
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("0.0.0.0", PORT))  # nobody listens there

    def test_every_other_command_line_starts_the_server(self):
        for arguments in (["-h"], ["-v"], ["--help", "--version"], ["--version", "x"], ["--HELP"], ["help"], [""]):
            with self.subTest(arguments):
                server = NativeServer()
                server.start(arguments)
                self.addCleanup(server.stop)
                wait_until(lambda: server.pane() == WELCOME + LISTENING, 10, "the server to listen")
                server.close()
                self.assertEqual(server.wait_exit(10), 0)


@needs_native
class Readiness(unittest.TestCase):
    """A fake service manager: a datagram socket whose path is given as NOTIFY_SOCKET."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="qm-notify-")
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "notify")
        self.manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.manager.close)
        self.manager.bind(self.path)
        self.server = NativeServer()
        self.addCleanup(self.server.stop)

    def start(self):
        self.server.start(env=dict(os.environ, NOTIFY_SOCKET=self.path))

    def test_ready_once_it_listens(self):
        self.start()
        self.manager.settimeout(10)
        self.assertEqual(self.manager.recv(4096), b"READY=1")
        client = Client()  # it serves at once
        self.addCleanup(client.close)
        wait_until(lambda: self.server.pane().endswith(b"New client.\n"), 10, "the client to be accepted")
        self.manager.settimeout(1)
        self.assertRaises(TimeoutError, self.manager.recv, 4096)  # said once

    def test_silent_while_the_port_is_taken(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", PORT))
            holder.listen()
            self.start()
            self.manager.settimeout(3)
            self.assertRaises(TimeoutError, self.manager.recv, 4096)
            self.assertTrue(self.server.running())
            self.assertEqual(self.server.pane(), WELCOME)


if __name__ == "__main__":
    unittest.main()
