"""When memory is short or a thread cannot be made: the program's allocations fail, and so do
the platform layer's, and it neither crashes nor lies."""
import os
import signal
import socket
import subprocess
import unittest

from harness import HOST, LISTENING, PORT, WELCOME, Client, ServerCase, make_server, needs_native, wait_until
from test_terminal import ENTER, RESTORE, PtyServer, set_size


def failing(size=None, **settings):
    """The environment in which allocations of size bytes fail, and what settings (QM_FAIL_*) say."""
    env = dict(os.environ, LD_PRELOAD=os.environ["QM_FAILING_ALLOC"], QM_FAIL_SIZE=str(size or 0))
    env.update({f"QM_FAIL_{name.upper()}": str(value) for name, value in settings.items()})
    return {"env": env}


class NoReceiveBuffer(unittest.TestCase):
    def test_the_worker_ends_silently_and_the_dialog_still_closes_with_0(self):
        server = make_server()
        server.start(**failing(1048576 + 1))
        self.addCleanup(server.stop)
        wait_until(lambda: server.pane() == WELCOME, 10, "the window")
        self.assertFalse(server.exits_within(1))  # the worker has had its chance
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((HOST, PORT), timeout=5)
        self.assertEqual(server.pane(), WELCOME)
        server.close()
        self.assertEqual(server.wait_exit(10), 0)


class NoScratchBuffer(ServerCase):
    start_options = failing(10000)

    def setUp(self):
        # Every append is skipped, so the pane never says it listens: wait for the port instead.
        self.clients = []
        self.server = make_server()
        self.server.start(**self.start_options)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.close_clients)
        wait_until(self.listening, 10, "the port")

    def listening(self):
        try:
            self.clients.append(Client())
            return True
        except ConnectionRefusedError:
            return False

    def test_appends_are_skipped_and_the_relay_goes_on(self):
        a, b = self.clients[0], Client()
        self.clients.append(b)
        b.send(b"sync")  # read only once b is in the table, where a already is
        self.assertEqual(a.unit(), b"sync")
        a.send(b"relayed all the same")
        self.assertEqual(b.unit(), b"relayed all the same")
        self.assertEqual(self.server.pane(), WELCOME)


@needs_native
class NativeLayer(unittest.TestCase):
    def test_a_dialog_that_cannot_be_built_exits_with_minus_1(self):
        server = make_server()
        server.start(**failing(len(WELCOME) + 1))  # the copy of the pane's initial text
        self.addCleanup(server.stop)
        self.assertEqual(server.wait_exit(10), 255)
        self.assertEqual(server.pane(), b"", "no window, nothing reported")

    def test_without_a_painter_the_log_is_written_to_the_terminal(self):
        server = PtyServer(self, **failing(thread=1))  # the painter is the first thread
        set_size(server.master, 30, 100)
        server.read_until(b"Welcome to Quillmoot.\r\nServer listening...\r\n")
        self.assertNotIn(ENTER, server.screen, "no blank screen")
        os.kill(server.pid, signal.SIGTERM)
        self.assertEqual(server.exit_code(10), 0)

    def test_without_a_thread_for_the_logs_writer_the_log_is_written_all_the_same(self):
        server = make_server()
        server.start(stderr=subprocess.PIPE, **failing(thread=1))  # off a terminal, the writer is the first
        self.addCleanup(server.process.stderr.close)
        self.addCleanup(server.stop)
        wait_until(lambda: server.pane() == WELCOME + LISTENING, 10, "the log")
        a, b = Client(), Client()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        b.send(b"sync")
        self.assertEqual(a.unit(), b"sync")
        wait_until(lambda: server.pane().endswith(b"Received new message:\nsync"), 10, "the text in the log")
        server.close()
        self.assertEqual(server.wait_exit(10), 0)
        told = server.process.stderr.read()
        self.assertEqual(told.count(b"\n"), 1, "said once")
        self.assertIn(b"log", told)

    def test_a_frame_that_cannot_be_built_is_skipped(self):
        server = PtyServer(self, **failing(**{"from": 2048}))
        set_size(server.master, 30, 100)
        before = server.echo()
        self.assertIsNone(server.exit_code(1), "still running")
        os.kill(server.pid, signal.SIGTERM)
        self.assertEqual(server.exit_code(10), 0)
        self.assertEqual(server.echo(), before)
        screen = server.drain()
        self.assertEqual(ENTER in screen, screen.endswith(RESTORE), "the screen given back")


class NoRoomInSelect(unittest.TestCase):
    def test_select_needs_no_memory_however_many_clients_come(self):
        # Each size is that of a poll list of a few entries, as a select that grew one would ask for.
        for size in (48, 60, 72, 96):
            with self.subTest(size=size):
                server = make_server()
                server.start(**failing(size))
                try:
                    wait_until(lambda: b"Server listening...\n" in server.pane(), 10, "the server to listen")
                    clients = [Client() for _ in range(8)]
                    try:
                        clients[-1].send(b"sync")  # read once every client is in the table
                        for client in clients[:-1]:
                            self.assertEqual(client.unit(), b"sync")
                        clients[0].send(b"after eight")
                        for client in clients[1:]:
                            self.assertEqual(client.unit(), b"after eight")
                        self.assertNotIn(b"select error", server.pane())
                    finally:
                        for client in clients:
                            client.close()
                finally:
                    server.stop()


if __name__ == "__main__":
    unittest.main()
