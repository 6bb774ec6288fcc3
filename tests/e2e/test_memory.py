"""When memory is short: the program's two allocations fail, and it neither crashes nor lies."""
import os
import socket
import unittest

from harness import HOST, PORT, WELCOME, Client, ServerCase, make_server, wait_until


def failing(size):
    return {"env": dict(os.environ, LD_PRELOAD=os.environ["QM_FAILING_ALLOC"], QM_FAIL_SIZE=str(size))}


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
