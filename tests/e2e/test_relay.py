"""The relay as its peers see it: accepting, relaying, departures, the table's bounds."""
import os
import resource
import signal
import socket
import threading
import time
import unittest

from harness import (LISTENING, PORT, WELCOME, Client, ServerCase, cpu_seconds, make_server, needs_native,
                     wait_until)


class Relay(ServerCase):
    def test_text_reaches_every_other_client_with_one_nul_and_no_echo(self):
        a, b, c = self.connect(3)
        for sent, relayed in [(b"hello\0", b"hello"), (b"hello", b"hello"), (b"\0", b""),
                              (b"first\0second\0", b"first"), (b"caf\xe9 \x01\xff\n", b"caf\xe9 \x01\xff\n")]:
            with self.subTest(sent=sent):
                a.send(sent)
                self.assertEqual(b.unit(), relayed)
                self.assertEqual(c.unit(), relayed)
                # a's next unit is c's text, not its own
                c.send(b"from c")
                self.assertEqual(a.unit(), b"from c")
                self.assertEqual(b.unit(), b"from c")
        self.assertEqual(a.buffer + b.buffer + c.buffer, b"")

    def test_units_arrive_in_the_order_the_server_read_them(self):
        a, b, c = self.connect(3)
        for i in range(50):
            (a if i % 2 else b).send(b"text %d" % i)
            self.assertEqual(c.unit(), b"text %d" % i)

    def test_texts_that_arrive_together_reach_everyone_whole_and_in_one_order(self):
        # Rounds in which every client's text waits while the server is stopped, so that one pass
        # reads them all: short ones, which the server gathers for each receiver, and one longer,
        # which it sends at once. Each receiver has every other's bytes, each round's texts begin
        # in table order, and all receivers have the texts in one order. A text may still come in
        # two reads (its rest in a later pass), so bytes are counted.
        clients = self.connect(6)
        sent = [b"" for _ in clients]
        got = [[0] * len(clients) for _ in clients]  # how much of each one's bytes each client has
        seen = [[] for _ in clients]  # (sender, unit) in the order each client received them
        for round_number in range(20):
            texts = [b"%d:%d:" % (round_number, k) + (b"x" * 20000 if k == round_number % 6 else b"y" * k)
                     for k in range(len(clients))]
            os.kill(self.server.process.pid, signal.SIGSTOP)
            try:
                for k, client in enumerate(clients):
                    client.send(texts[k] + b"\0")
                    sent[k] += texts[k]
            finally:
                os.kill(self.server.process.pid, signal.SIGCONT)
            for k, client in enumerate(clients):
                due = sum(len(text) for j, text in enumerate(texts) if j != k)
                while due > 0:
                    unit = client.unit()
                    due -= len(unit)
                    senders = [j for j in range(len(clients)) if j != k and sent[j].startswith(unit, got[k][j])]
                    self.assertEqual(len(senders), 1, f"client {k} was sent what nobody sent: {unit[:20]}")
                    got[k][senders[0]] += len(unit)
                    seen[k].append((senders[0], unit))
                starts = [int(unit.split(b":")[1]) for _, unit in seen[k] if unit.startswith(b"%d:" % round_number)]
                self.assertEqual(starts, [j for j in range(len(clients)) if j != k], f"round {round_number} at {k}")
        for k in range(len(clients)):
            self.assertEqual(got[k], [0 if j == k else len(sent[j]) for j in range(len(clients))])
            for j in range(k + 1, len(clients)):
                self.assertEqual([u for u in seen[k] if u[0] != j], [u for u in seen[j] if u[0] != k],
                                 f"the order clients {k} and {j} saw")

    def test_a_text_above_one_mebibyte_arrives_whole_over_several_units(self):
        a, b = self.connect(2)
        text = bytes(range(1, 256)) * (1536 * 1024 // 255)
        a.send(text)
        received = []
        wait_until(lambda: received.append(b.unit(30)) or sum(map(len, received)) >= len(text), 60,
                   "the whole text")
        self.assertGreater(len(received), 1)
        self.assertTrue(all(len(unit) <= 1 << 20 for unit in received))
        self.assertEqual(b"".join(received), text)

    def test_a_single_client_is_heard_but_sent_nothing(self):
        a = self.connect()
        a.send(b"alone\0")
        self.wait_pane(lambda pane: pane.endswith(b"Received new message:\nalone"), "the text in the pane")
        b = self.connect()
        a.send(b"now heard")
        self.assertEqual(b.unit(), b"now heard")
        self.assertEqual(b.buffer, b"")


class Departures(ServerCase):
    def test_close_and_reset_remove_the_client_and_the_others_go_on(self):
        a, b, c, d = self.connect(4)
        b.close()
        c.reset()
        self.wait_pane(lambda pane: pane.count(b"Client quit.\n") == 2, "two departures")
        a.send(b"still here")
        self.assertEqual(d.unit(), b"still here")
        d.send(b"and here")
        self.assertEqual(a.unit(), b"and here")

    def test_the_server_closes_a_departed_clients_connection(self):
        a, b = self.connect(2)
        a.sock.shutdown(socket.SHUT_WR)  # a leaves, yet still reads
        self.assertEqual(a.read_to_end(), b"")
        b.send(b"to nobody")
        self.wait_pane(lambda pane: pane.endswith(b"Received new message:\nto nobody"), "b's text")

    def test_a_departure_ends_the_pass_without_losing_the_next_clients_text(self):
        a, b, c = self.connect(3)
        # Both readable in one pass: a's departure comes first in table order.
        b.send(b"kept")
        a.close()
        self.assertEqual(c.unit(), b"kept")

    def test_a_backlogged_clients_last_text_reaches_the_others_before_it_is_removed(self):
        # The late client reads nothing, so the server holds output for it beyond what its
        # socket takes (about 3 MiB on loopback). It then sends one last text and leaves at
        # once: with a reset, or a close with unread data, which resets too. The server's send
        # to it now fails; what it sent before still waits in its socket and must be relayed.
        feeder, witness = self.connect(2)
        backlog = b"b" * 65536
        for leave in ("reset", "close"):
            for attempt in range(10):
                with self.subTest(leave=leave, attempt=attempt):
                    late = self.connect(rcvbuf=8192)
                    for _ in range(64):  # 4 MiB, each text relayed before the next is sent
                        feeder.send(backlog)
                        relayed = b""
                        while len(relayed) < len(backlog):
                            relayed += witness.unit()
                        self.assertEqual(relayed, backlog)
                    late.send(b"last words %d" % attempt)
                    getattr(late, leave)()
                    self.assertEqual(witness.unit(timeout=5), b"last words %d" % attempt)
                    # The latest append, after the last words were logged: the departure.
                    self.wait_pane(lambda pane: pane.endswith(b"Client quit.\n"), "the departure")

    def test_connections_reset_at_once_do_not_end_the_server(self):
        a, b = self.connect(2)
        for _ in range(20):
            Client().reset()
        a.send(b"server alive")
        self.assertEqual(b.unit(), b"server alive")
        c = Client()
        self.clients.append(c)
        b.send(b"sync")
        self.assertEqual(a.unit(), b"sync")
        c.send(b"new one")
        self.assertEqual(a.unit(), b"new one")


def few_descriptors():
    """Room for the server's own descriptors and a few clients: past them, accept fails."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))


def closed_by_server(client):
    """Whether the server has ended the client's connection, without waiting."""
    client.sock.settimeout(0)
    try:
        return client.sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        client.sock.settimeout(10)


@needs_native
class OutOfDescriptors(ServerCase):
    start_options = {"preexec_fn": few_descriptors}

    def connect_until_refused(self):
        """Connects one client after another until the server refuses one at once; those it took."""
        taken = []
        for _ in range(16):
            seen = self.server.pane().count(b"New client.\n")
            client = Client()
            self.clients.append(client)
            outcome = wait_until(lambda: "taken" if self.server.pane().count(b"New client.\n") > seen
                                 else "refused" if closed_by_server(client) else None,
                                 10, "the connection to be taken or refused")
            if outcome == "refused":
                return taken
            taken.append(client)
        self.fail("no connection was refused")

    def test_a_connection_beyond_the_descriptors_is_refused_at_once_and_costs_no_cpu(self):
        taken = self.connect_until_refused()
        self.assertGreaterEqual(len(taken), 2)
        a, b = taken[:2]
        a.send(b"still serving")
        self.assertEqual(b.unit(), b"still serving")
        # Nothing is left pending that keeps the listener readable: the server sleeps.
        before = cpu_seconds(self.server.process.pid)
        time.sleep(2)
        used = cpu_seconds(self.server.process.pid) - before
        self.assertLess(used, 0.2, f"{used:.2f} CPU seconds in 2 s while out of descriptors")
        # Once a client leaves, the next connection is taken.
        quits = self.server.pane().count(b"Client quit.\n")
        a.close()
        self.wait_pane(lambda pane: pane.count(b"Client quit.\n") > quits, "a's departure")
        c = self.connect()
        c.send(b"taken at last")
        self.assertEqual(b.unit(), b"taken at last")


@needs_native
class NoDescriptorForAMoment(ServerCase):
    """No socket can be made for a second (the system out of descriptors, or a limit lowered while
    it runs): a connection that comes meanwhile is taken once one can be made, though nobody leaves.
    Native only: under Wine, the wineserver makes every socket and a limit on it does not show."""

    def test_a_connection_is_taken_once_descriptors_can_be_had_again_with_no_client_connected(self):
        self.newcomer_taken_once_descriptors_return()

    def test_a_connection_is_taken_once_descriptors_can_be_had_again_though_no_client_leaves(self):
        self.connect()
        self.newcomer_taken_once_descriptors_return()

    def test_clients_are_served_while_the_limit_is_below_the_sockets_open(self):
        clients = self.connect(4)  # with the listener and the spare, more sockets than the limit below
        pid = self.server.process.pid
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, limits[1]))
        try:
            clients[0].send(b"while the limit is low")
            for client in clients[1:]:
                self.assertEqual(client.unit(), b"while the limit is low")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        clients[1].send(b"and after")
        self.assertEqual(clients[0].unit(), b"and after")

    def newcomer_taken_once_descriptors_return(self):
        # Each case has a server of its own: the limit of 3 must stay above what its poll watches.
        pid = self.server.process.pid
        seen = self.server.pane().count(b"New client.\n")
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, limits[1]))  # every number in use
        try:
            newcomer = Client()  # waits in the backlog: accept cannot take it
            self.clients.append(newcomer)
            time.sleep(1)  # the server has tried, and has no spare left
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, "the newcomer to be taken", 5)
        other = Client()
        self.clients.append(other)
        other.send(b"sync")
        self.assertEqual(newcomer.unit(), b"sync")


class FullTable(ServerCase):
    def test_one_hundred_clients_all_heard_and_the_hundred_and_first_refused(self):
        clients = self.connect(100)
        # Every client is read and reaches every other, the last ones in the table included.
        for index in (0, 62, 63, 64, 98, 99):
            clients[index].send(b"from %d" % index)
            for other, client in enumerate(clients):
                if other != index:
                    self.assertEqual(client.unit(), b"from %d" % index)
        extra = Client()
        self.clients.append(extra)
        self.assertEqual(extra.read_to_end(), b"")
        clients[99].send(b"after refusal")
        for client in clients[:99]:
            self.assertEqual(client.unit(), b"after refusal")
        # A departure at a high index is noticed, and its place is free again.
        clients[80].close()
        self.wait_pane(lambda pane: pane.endswith(b"Client quit.\n"), "the departure at index 80")
        self.clients.append(Client())
        self.clients[-1].send(b"admitted")
        self.assertEqual(clients[0].unit(), b"admitted")


class SlowReceivers(ServerCase):
    TEXT = 64 * 1024

    def send_closed_loop(self, sender, witness, count):
        """Sends count texts, each once the witness has all of the one before, and returns the
        units the witness got: a text the network splits arrives as several units."""
        units = []
        for i in range(count):
            text = bytes([65 + i % 26]) * self.TEXT
            sender.send(text)
            got = b""
            while len(got) < len(text):
                units.append(witness.unit())
                got += units[-1]
            self.assertEqual(got, text)
        return units

    def test_a_receiver_that_reads_late_loses_nothing(self):
        sender, witness, late = self.connect(3, rcvbuf=8192)
        units = self.send_closed_loop(sender, witness, 80)  # 5 MiB, more than the socket buffers hold
        self.assertEqual(late.units(len(units), timeout=30), units)

    def test_a_receiver_that_never_reads_is_dropped_and_holds_up_nobody(self):
        sender, witness, *readers, stuck = self.connect(5, rcvbuf=8192)
        count = 200  # 12.5 MiB: far more than the stuck receiver's socket and outbox hold
        received = {reader: [] for reader in readers}

        def read_all(reader):
            while sum(map(len, received[reader])) < count * self.TEXT:
                received[reader].append(reader.unit(timeout=30))

        threads = [threading.Thread(target=read_all, args=(reader,)) for reader in readers]
        for thread in threads:
            thread.start()
        units = self.send_closed_loop(sender, witness, count)
        for thread in threads:
            thread.join(60)
        for reader in readers:
            self.assertEqual(received[reader], units)
        stuck.read_to_end(timeout=30)  # ends: the server has let it go


@needs_native  # under Wine both windows bear one caption, and the pane tool finds either
class TwoCopies(unittest.TestCase):
    def test_of_two_copies_started_together_one_serves_and_the_others_worker_ends_silently(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                copies = [make_server(), make_server()]
                try:
                    for copy in copies:
                        copy.start()
                    self.check_one_serves(copies)
                finally:
                    for copy in copies:
                        copy.stop()

    def check_one_serves(self, copies):
        serving = wait_until(lambda: [copy for copy in copies if LISTENING in (copy.pane() or b"")],
                             30, "a copy to listen")
        a, b = Client(), Client()
        try:
            b.send(b"sync")  # read once both are in the table
            self.assertEqual(a.unit(), b"sync")
            a.send(b"served")
            self.assertEqual(b.unit(), b"served")
        finally:
            a.close()
            b.close()
        self.assertEqual(len(serving), 1)
        other = copies[1 - copies.index(serving[0])]
        wait_until(lambda: other.pane() == WELCOME, 30, "the other copy's window")
        # Its worker has ended rather than retrying without end, and said nothing.
        before = cpu_seconds(other.process.pid)
        time.sleep(1)
        self.assertLess(cpu_seconds(other.process.pid) - before, 0.2)
        self.assertEqual(other.pane(), WELCOME)
        for copy in copies:
            copy.close()
            self.assertEqual(copy.wait_exit(30), 0)


class Addresses(ServerCase):
    def test_no_ipv6_listener(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        # ::1 must answer at all, or a refusal would prove nothing: a listener of the test's own
        # shows it does.
        try:
            witness = socket.create_server(("::1", 0), family=socket.AF_INET6)
        except OSError as error:
            self.skipTest(f"no IPv6 loopback here ({error})")
        with witness, socket.create_connection(witness.getsockname()[:2], timeout=5):
            pass
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", PORT), timeout=5).close()


if __name__ == "__main__":
    unittest.main()
