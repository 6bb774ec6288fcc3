"""quillmoot-bridge on a clustered broker: three NATS nodes with JetStream and the sites, each a
network namespace; the room survives the loss of any one node (each killed in turn under load and
brought back) with every text once and in order, and a stopped bridge goes on where it stopped. The
failover of --broker's list on MQTT, with two Mosquittos of which one runs at a time.
"""
import collections
import json
import os
import shutil
import re
import secrets
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from bridge_sites import (PLAIN_LISTENER, Broker, Collector, Sites, Stream, can_make_namespaces, enter_namespace,
                          stop_process)
from cluster_sites import NATS_PORT, Cluster, NatsNode, can_make_cluster, cluster_block, in_namespace, nats_settings
from test_bridge import make_credentials

CLIENTS = 2


def number_of(line):
    """The number of a text 'NAME nNUMBER'."""
    return int(line.split(b" n")[1])


class Talk:
    """Every client says 'NAME nNUMBER' rate times a second, on a thread, until stopped."""

    def __init__(self, clients, names, rate):
        self.clients, self.names, self.rate = clients, names, rate
        self.said = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            for client, name in zip(self.clients, self.names):
                client.send(name + f" n{self.said:05d}\n".encode())
            self.said += 1
            time.sleep(1 / self.rate)

    def stop(self):
        self.running = False
        self.thread.join(10)
        return self.said


class RoomCase(unittest.TestCase):
    def names_of(self, room):
        return [f"{site.name}c{c}".encode() for site in room.sites for c in range(CLIENTS)]

    def assert_each_once_in_order(self, names, lines_per_client, said):
        """Each client got the texts numbered 0 to said-1 of every other client once, in order; none of its own."""
        for me, lines in zip(names, lines_per_client):
            by_sender = collections.defaultdict(list)
            for line in lines:
                by_sender[line.split(b" ")[0]].append(number_of(line))
            self.assertNotIn(me, by_sender, f"{me} got its own texts back")
            for sender in names:
                if sender != me:
                    got = by_sender[sender]
                    self.assertEqual(got, list(range(said)),
                                     f"{me} from {sender}: {len(got)} of {said}, {len(got) - len(set(got))} doubled")

    def wait_all(self, collector, names, said, timeout=60):
        collector.wait_for([said * (len(names) - 1)] * len(names), timeout, "every text everywhere")


@unittest.skipUnless(can_make_cluster("nats"), "needs root, ip and nats-server")
class NodeLoss(RoomCase):
    def setUp(self):
        self.room = Cluster(3, "nats")
        self.addCleanup(self.room.stop)
        self.room.start(CLIENTS)
        self.names = self.names_of(self.room)

    def test_each_node_killed_in_turn_and_back_every_text_once_in_order(self):
        collector = Collector(self.room.clients())
        # Busy enough that the republished texts a site's lost connection misses are sure to be some.
        talk = Talk(self.room.clients(), self.names, 50)
        time.sleep(2)
        for node in self.room.nodes:
            node.kill()
            time.sleep(3)
            node.start()
            time.sleep(4)  # back in the cluster, its streams caught up, before the next goes
        said = talk.stop()
        self.wait_all(collector, self.names, said)
        self.assert_each_once_in_order(self.names, collector.stop(), said)
        for site in self.room.sites:
            self.assertEqual(site.bridge.poll(), None, site.bridge_log.data)

    def test_a_stopped_bridge_goes_on_where_it_stopped(self):
        collector = Collector(self.room.clients())
        away = self.room.sites[0]
        harness.wait_until(lambda: away.bridge_log.data.count(b"connected to the broker") == 1, 10, "its start")
        time.sleep(3)  # its position saved at least once while nothing moves
        self.assertEqual(away.stop_bridge(), 0)
        talk = Talk(self.room.clients()[CLIENTS:], self.names[CLIENTS:], 10)
        time.sleep(2)
        away.start_bridge()
        time.sleep(1)
        said = talk.stop()
        collector.wait_for([said * (len(self.names) - CLIENTS)] * CLIENTS, 60, "the texts said while it was away")
        lines = collector.stop()
        for me, got in zip(self.names[:CLIENTS], lines[:CLIENTS]):
            for sender in self.names[CLIENTS:]:
                self.assertEqual([number_of(line) for line in got if line.startswith(sender + b" ")],
                                 list(range(said)), f"{me} from {sender}")
        self.assertIn(b"(the session it kept)", away.bridge_log.data)

    def test_a_closing_signal_ends_it_within_a_second_connected_or_not(self):
        site = self.room.sites[0]
        for reachable in (True, False):
            with self.subTest(nodes_up=reachable):
                if not reachable:
                    for node in self.room.nodes:
                        node.kill()
                site.stop_bridge()
                site.start_bridge()
                if reachable:
                    site.wait_bridge()
                else:
                    harness.wait_until(lambda: b"connected to the relay" in site.bridge_log.data, 10, "its relay")
                    time.sleep(1)
                started = time.monotonic()
                self.assertEqual(stop_process(site.bridge, signal.SIGTERM), 0)
                self.assertLess(time.monotonic() - started, 1.0)


class NatsClient:
    """A plain NATS client on a server's client port, logged in with login (a dict of user and pass) if
    given, that sends commands (protocol lines) and waits for the server to have taken them; what it
    heard in data."""

    def __init__(self, namespace, address, *commands, login=None):
        self.socket = in_namespace(namespace, lambda: socket.create_connection((address, NATS_PORT), 5))
        connect = json.dumps({"verbose": False, **(login or {})})
        self.socket.sendall("".join(f"{line}\r\n" for line in (f"CONNECT {connect}", *commands, "PING")).encode())
        self.data = b""
        harness.wait_until(lambda: b"PONG" in self.heard(), 10, f"the server at {address} to take {commands}")

    def heard(self):
        self.socket.setblocking(False)
        try:
            self.data += self.socket.recv(65536)
        except BlockingIOError:
            pass
        return self.data

    def close(self):
        self.socket.close()


@unittest.skipUnless(can_make_cluster("nats"), "needs root, ip and nats-server")
class NodesPassword(unittest.TestCase):
    """Three nodes that ask each other for the nodes' password, and three more servers that try to
    join them: with it, with a wrong one, with none. Only the first hears the room."""

    def setUp(self):
        self.room = Cluster(1, "nats")
        self.addCleanup(self.room.stop)
        self.room.start(1)

    def join(self, index, route_password):
        """A server without JetStream in a namespace of its own, routed to the nodes with route_password."""
        namespace = self.room.add_namespace(f"joiner{index}")
        address = f"10.214.0.{10 + index}"
        self.room.plug(namespace, address)
        settings = f"server_name: joiner{index}\nlisten: 0.0.0.0:{NATS_PORT}\n" + cluster_block(
            [node.address for node in self.room.nodes], route_password)
        joiner = NatsNode(namespace, address, os.path.join(self.room.folder, f"joiner{index}"), settings)
        self.addCleanup(joiner.stop)
        joiner.start()
        listener = NatsClient(namespace, address, "SUB quillmoot.test-room-live.> 1")
        self.addCleanup(listener.close)
        return joiner, listener

    def test_only_a_server_with_the_nodes_password_joins_and_hears_the_room(self):
        cases = {"with it": self.room.route_password, "a wrong one": secrets.token_hex(16), "none": None}
        joined = {case: self.join(index, password) for index, (case, password) in enumerate(cases.items())}
        # said until the server with the password hears it (its routes and interest take a moment)
        deadline = time.monotonic() + 20
        while b"said n" not in joined["with it"][1].heard():
            self.assertLess(time.monotonic(), deadline, "the room's text at the server with the nodes' password")
            self.room.sites[0].clients[0].send(b"said n00000\n")
            time.sleep(0.5)
        time.sleep(1)
        for case in ("a wrong one", "none"):
            with self.subTest(password=case):
                joiner, listener = joined[case]
                self.assertNotIn(b"said n", listener.heard())
                with open(os.path.join(joiner.folder, "log"), "rb") as log:
                    self.assertIn(b"Authorization Violation", log.read())


def with_open_user(index, addresses, folder, passwords, route_password):
    """The nodes' configuration with a user "anyone" (password "anyone") who may publish anything."""
    settings = nats_settings(index, addresses, folder, passwords, route_password)
    return settings.replace("  users: [\n", '  users: [\n    {user: "anyone", password: "anyone"}\n')


@unittest.skipUnless(can_make_cluster("nats"), "needs root, ip and nats-server")
class OddSubjects(RoomCase):
    """A publisher who may publish anywhere: what it puts under the room's subject where no site's is
    stored in the stream, and dropped by every bridge, said once; what it puts straight on the subject
    the stream republishes to, past the stream, is dropped too; the room goes on."""

    def test_a_text_under_more_tokens_a_too_long_one_or_past_the_stream_is_dropped(self):
        room = Cluster(2, "nats", nats_config=with_open_user)
        self.addCleanup(room.stop)
        room.start(1)
        collector = Collector(room.clients())
        node = room.nodes[0]
        odd = ["quillmoot.test-room.site0.x", "quillmoot.test-room.a.b.c", "quillmoot.test-room." + "s" * 65,
               "quillmoot.test-room-live.site0"]
        publisher = NatsClient(node.namespace, node.address, *(f"PUB {subject} 7\r\nodd n00" for subject in odd),
                               login={"user": "anyone", "pass": "anyone"})
        publisher.close()
        said = b"dropped a text under a subject no site publishes to"
        for site in room.sites:
            harness.wait_until(lambda: said in site.bridge_log.data, 20, f"{site.name}'s report")
        room.sites[0].clients[0].send(b"site0c0 n00000\n")
        collector.wait_for([0, 1], 20, "the site's text after the odd ones")
        self.assertEqual(collector.stop(), [[], [b"site0c0 n00000"]])
        for site in room.sites:
            with self.subTest(site=site.name):
                self.assertIsNone(site.bridge.poll())
                self.assertEqual(site.bridge_log.data.count(said), 1, site.bridge_log.data)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "scaling.md")
# The README's commands for the cluster, as written; run here with this test's addresses and files.
MAKE_STORE = "install -d -o nats -g nats -m 0750 /var/lib/nats"
MAKE_NODES_PASSWORD = "openssl rand -hex 24"
KEEP_CONFIG = "chown root:nats /etc/nats-server.conf /etc/nats-server-routes.conf && chmod 0640 /etc/nats-server.conf /etc/nats-server-routes.conf"  # noqa: E501
BRIDGE = "quillmoot-bridge --relay 127.0.0.1 --broker nats://192.0.2.11,192.0.2.12,192.0.2.13 --topic quillmoot/room --name site-a --user site-a --password-file /etc/quillmoot/site-a.password"  # noqa: E501
README_NODES = ["192.0.2.11", "192.0.2.12", "192.0.2.13"]


def readme_block(first_line, comment_lines):
    """The README's block that opens with first_line, less its comment_lines opening lines."""
    with open(README) as readme:
        block = readme.read().split(first_line, 1)[1]
    return block.split("\n", comment_lines)[comment_lines].split("```", 1)[0]


def readme_nats_config():
    return readme_block("# /etc/nats-server.conf on 192.0.2.11", 2)


def sh(command):
    return subprocess.run(["sh", "-c", command], check=True, timeout=30, capture_output=True).stdout


@unittest.skipUnless(can_make_cluster("nats") and shutil.which("sh"), "needs root, ip and nats-server")
class ReadmeCluster(RoomCase):
    """The README's NATS configuration, node by node, and its bridge command: two sites talk through
    it, and one site's login cannot speak as the other."""

    def setUp(self):
        self.nodes_password = sh(MAKE_NODES_PASSWORD).decode().strip()
        self.assertRegex(self.nodes_password, "^[0-9a-f]{48}$")
        self.room = Cluster(2, "nats", names=["site-a", "site-b"], nats_config=self.node_config)
        self.addCleanup(self.room.stop)
        self.room.start_nodes()
        for site in self.room.sites:
            site.start_relay()
            site.connect_clients(1)

    def node_config(self, index, addresses, folder, passwords, route_password):
        """The README's files for the node index, with the test's addresses, store and passwords (the
        nodes' made as the README says, not route_password); made and kept as the README says."""
        text = readme_nats_config().replace("server_name: node1", f"server_name: node{index + 1}")
        text = text.replace("listen: 192.0.2.11:6222", f"listen: {addresses[index]}:6222")
        routes = readme_block("# /etc/nats-server-routes.conf", 1).replace("NODES-PASSWORD", self.nodes_password)
        for readme_address, address in zip(README_NODES, addresses):
            text = text.replace(readme_address, address)
            routes = routes.replace(readme_address, address)
        for name, password in passwords.items():
            text = text.replace(f"the password of {name}", password)
        store = os.path.join(folder, "store")
        sh(MAKE_STORE.replace("/var/lib/nats", store))
        config = os.path.join(folder, "nats-readme.conf")
        with open(config, "w") as out:
            out.write(text.replace("/var/lib/nats", store))
        # beside the file the node runs, which names it
        routes_file = os.path.join(folder, "nats-server-routes.conf")
        with open(routes_file, "w") as out:
            out.write(routes)
        sh(KEEP_CONFIG.replace("/etc/nats-server.conf", config).replace("/etc/nats-server-routes.conf", routes_file))
        for path in (config, routes_file):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        return text.replace("/var/lib/nats", store)

    def start_readme_bridge(self, site, name, user):
        """The README's command at site, with the test's nodes and password file, as name and user."""
        command = BRIDGE.replace("192.0.2.11,192.0.2.12,192.0.2.13", ",".join(n.address for n in self.room.nodes))
        command = command.replace("/etc/quillmoot/site-a.password", os.path.join(self.room.folder, f"{user}.password"))
        words = command.replace("--name site-a", f"--name {name}").replace("--user site-a", f"--user {user}").split()
        site.bridge = subprocess.Popen([os.environ["QM_BRIDGE"], *words[1:]], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=lambda: enter_namespace(site.namespace))
        site.bridge_log = Stream(site.bridge.stderr)

    def test_two_sites_talk_and_one_cannot_speak_as_the_other(self):
        a, b = self.room.sites
        for site in (a, b):
            self.start_readme_bridge(site, site.name, site.name)
        for site in (a, b):
            site.wait_bridge()
        collector = Collector(self.room.clients())
        a.clients[0].send(b"from a n00000\n")
        b.clients[0].send(b"from b n00000\n")
        collector.wait_for([1, 1], 20, "a text each way")
        self.assertEqual(collector.stop(), [[b"from b n00000"], [b"from a n00000"]])
        # site-b's login under site-a's name: the cluster refuses what it publishes.
        b.stop_bridge()
        self.start_readme_bridge(b, "site-a", "site-b")
        harness.wait_until(lambda: b"connected to the relay" in b.bridge_log.data, 10, "its relay")
        collector = Collector(a.clients)
        b.clients[0].send(b"forged n00000\n")
        harness.wait_until(lambda: b"Not Permitted" in b.bridge_log.data, 20,
                           f"the refusal: {b.bridge_log.data}")
        time.sleep(2)
        self.assertEqual(collector.stop(), [[]])


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class MqttFailover(RoomCase):
    """Two Mosquittos in the broker's namespace, one listed after the other in every bridge's --broker;
    one runs at a time, as if the other node had gone."""

    def setUp(self):
        self.room = Sites(2)
        self.addCleanup(self.room.stop)
        folder = os.path.join(self.room.folder, "second")
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        self.second = Broker(self.room.broker_namespace, folder, PLAIN_LISTENER.replace("18830", "18831"), 18831)
        self.addCleanup(self.second.stop)
        for site in self.room.sites:
            host = site.broker_address.split(":")[0]
            site.broker_address = f"{host}:18830,{host}:18831"
        self.room.start(CLIENTS)
        self.names = self.names_of(self.room)

    def test_a_lost_node_the_bridges_go_on_at_the_next(self):
        first = self.room.broker
        first.process.send_signal(signal.SIGKILL)
        first.process.wait(10)
        self.second.start()
        for site in self.room.sites:
            harness.wait_until(lambda: b":18831 (a new session;" in site.bridge_log.data, 30,
                               f"{site.name} on the second node: {site.bridge_log.data}")
            self.assertRegex(site.bridge_log.data.decode(), r"lost the broker [0-9.]+:18830: .*; trying [0-9.]+:18831")
        collector = Collector(self.room.clients())
        for client, name in zip(self.room.clients(), self.names):
            client.send(name + b" n00000\n")
            time.sleep(0.05)
        self.wait_all(collector, self.names, 1, 20)
        self.assert_each_once_in_order(self.names, collector.stop(), 1)


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class MqttTakeoverAcrossNodes(unittest.TestCase):
    """One Mosquitto listed twice in --broker, as the nodes of a cluster that shares its sessions look:
    each drop moves a bridge to the next node, and still two bridges under one name stop fighting."""

    def test_a_second_bridge_under_the_same_name_makes_the_first_stop(self):
        room = Sites(1)
        self.addCleanup(room.stop)
        site = room.sites[0]
        site.broker_address = ",".join([site.broker_address] * 2)
        room.start(0)
        first, first_log = site.bridge, site.bridge_log
        self.addCleanup(first.stderr.close)
        self.addCleanup(stop_process, first)
        site.start_bridge()
        self.assertEqual(first.wait(20), 1, first_log.data)
        first_log.thread.join(5)  # its last lines may still be in the pipe
        self.assertIn(b"Stopping, so as not to take the session back", first_log.data)
        harness.wait_until(lambda: site.bridge_log.data.endswith(b"texts in flight)\n"), 15, "the survivor up")
        self.assertIsNone(site.bridge.poll())


@unittest.skipUnless(can_make_cluster("nats"), "needs root, ip and nats-server")
class NatsTakeover(RoomCase):
    """Two bridges under one site's name on the NATS room, as on MQTT: the one that ran before stops
    with 1 and says so, the newer carries the room. What the other site says meanwhile reaches the
    site in order and once each, but for what the one that stopped counts as not delivered."""

    def test_a_second_bridge_under_the_same_name_makes_the_first_stop(self):
        room = Cluster(2, "nats")
        self.addCleanup(room.stop)
        room.start(1)
        site, other = room.sites
        first, first_log = site.bridge, site.bridge_log
        self.addCleanup(first.stderr.close)
        self.addCleanup(stop_process, first)
        collector = Collector(room.clients())
        talk = Talk(other.clients, [b"site1c0"], 20)
        time.sleep(3)  # its position kept while the room moves
        site.start_bridge()
        self.assertEqual(first.wait(20), 1, first_log.data)
        first_log.thread.join(5)  # its last lines may still be in the pipe
        self.assertIn(b"Stopping, so as not to take the session back", first_log.data)
        site.wait_bridge()
        time.sleep(1)
        said = talk.stop()
        site.clients[0].send(b"site0c0 n00000\n")
        collector.wait_for([1, 1], 20, "a text each way after the takeover")
        to_site, to_other = collector.stop()
        self.assertEqual(to_other, [b"site0c0 n00000"])
        got = [number_of(line) for line in to_site]
        self.assertEqual(got, sorted(set(got)), "in order and once each")
        undelivered = re.search(rb"stopping with (\d+) texts not yet delivered", first_log.data)
        self.assertLessEqual(said - len(got), int(undelivered[1]) if undelivered else 0, first_log.data)
        self.assertIsNone(site.bridge.poll(), site.bridge_log.data)


@unittest.skipUnless(can_make_cluster("nats") and shutil.which("openssl"), "needs root, ip, nats-server and openssl")
class NatsTls(RoomCase):
    """The nodes with TLS on their client port: sites with the CA talk; one with another CA is refused, says why."""

    def setUp(self):
        self.room = Cluster(3, "nats", nats_config=self.with_tls)
        self.addCleanup(self.room.stop)
        make_credentials(self.room.folder, [node.address for node in self.room.nodes], {})
        self.room.start_nodes()
        for site, ca in zip(self.room.sites, ("ca.crt", "ca.crt", "other-ca.crt")):
            site.bridge_options += ["--tls-ca", os.path.join(self.room.folder, ca)]
            site.start_relay()
            site.connect_clients(1)

    @staticmethod
    def with_tls(index, addresses, folder, passwords, route_password):
        """A node's configuration with TLS, its certificate in the cluster's folder (the node's parent)."""
        certificates = os.path.dirname(folder)
        tls = f'tls {{\n  cert_file: "{certificates}/broker.crt"\n  key_file: "{certificates}/broker.key"\n}}\n'
        return nats_settings(index, addresses, folder, passwords, route_password) + tls

    def test_sites_with_the_ca_talk_and_another_ca_is_refused_and_said(self):
        first, second, outsider = self.room.sites
        for site in self.room.sites:
            site.start_bridge()
        first.wait_bridge()
        second.wait_bridge()
        collector = Collector([first.clients[0], second.clients[0], outsider.clients[0]])
        first.clients[0].send(b"over TLS n00000\n")
        collector.wait_for([0, 1, 0], 20, "the text at the other site")
        harness.wait_until(lambda: b"cannot reach any of its nodes: SSL handshake error" in outsider.bridge_log.data, 20,
                           f"the outsider's refusal: {outsider.bridge_log.data}")
        self.assertEqual(collector.stop(), [[], [b"over TLS n00000"], []])
        self.assertNotIn(b"connected to the broker", outsider.bridge_log.data)


class NatsNames(unittest.TestCase):
    def test_a_topic_or_site_no_nats_subject_can_hold_exits_2_with_one_line(self):
        subject = b"cannot name a NATS subject"
        for option, said in ((["--topic", "room.x"], subject), (["--topic", "room/*"], subject),
                             (["--name", "a/b"], b"holds + # or /"), (["--name", "a.b"], subject)):
            with self.subTest(option=option):
                topic = [] if option[0] == "--topic" else ["--topic", "room"]
                result = subprocess.run([os.environ["QM_BRIDGE"], "--relay", "127.0.0.1", "--broker", "nats://127.0.0.1",
                                         *topic, *option], capture_output=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(said, result.stderr)


if __name__ == "__main__":
    unittest.main()
