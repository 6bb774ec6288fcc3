"""quillmoot-bridge end to end: three sites, each a namespace with the real server, its bridge and
two raw clients, joined through a real Mosquitto; every text said reaches every other client once.
"""
import collections
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import time
import unittest

import documentation
import harness
from bridge_sites import BROKER_PORT, TOPIC, Collector, Sites, can_make_namespaces, make_folder, stop_process

SITES = 3
CLIENTS = 2
FAILING_ALLOC = os.environ.get("QM_FAILING_ALLOC")  # the failing-allocation preload, outside the sanitizers


def text_of(site, client, number):
    return f"s{site}c{client} n{number:05d}".encode()


def sender_of(line):
    return line.split(b" ")[0]


def on_broker(room, *command, **options):
    """Runs a command (mosquitto_pub, mosquitto_sub) in the broker's namespace, to its plain listener."""
    return subprocess.run(["ip", "netns", "exec", room.broker_namespace, *command, "-p", str(BROKER_PORT)],
                          check=True, timeout=20, capture_output=True, **options)


def numbered(run, number):
    """mosquitto_pub's options for a text numbered as a bridge numbers it."""
    return ["-V", "5", "-D", "publish", "user-property", "qm-run", run, "-D", "publish", "user-property",
            "qm-seq", str(number)]


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class ThreeSites(unittest.TestCase):
    def setUp(self):
        self.room = Sites(SITES)
        self.addCleanup(self.room.stop)
        self.room.start(CLIENTS)
        self.clients = self.room.clients()
        self.names = [f"s{s}c{c}".encode() for s in range(SITES) for c in range(CLIENTS)]

    def say(self, index, number):
        self.clients[index].send(text_of(index // CLIENTS, index % CLIENTS, number) + b"\n")

    def assert_each_once_in_order(self, lines_per_client, said):
        """Each client got every text said by the others once, in each sender's order, and none of its own."""
        for me, lines in zip(self.names, lines_per_client):
            by_sender = collections.defaultdict(list)
            for line in lines:
                by_sender[sender_of(line)].append(line)
            self.assertNotIn(me, by_sender, f"{me} got its own texts back")
            for sender in self.names:
                if sender != me:
                    self.assertEqual(by_sender[sender], said[sender], f"{me} from {sender}")

    def test_a_text_from_each_client_reaches_the_five_others_once(self):
        collector = Collector(self.clients)
        said = {}
        for index, name in enumerate(self.names):
            self.say(index, 0)
            said[name] = [name + b" n00000"]
            time.sleep(0.05)
        collector.wait_for([len(self.names) - 1] * len(self.clients), 20, "every text everywhere")
        self.assert_each_once_in_order(collector.stop(), said)

    def test_a_busy_room_every_text_once_everywhere(self):
        count = 150
        collector = Collector(self.clients)
        for number in range(count):
            for index in range(len(self.clients)):
                self.say(index, number)
            time.sleep(0.002)
        said = {name: [name + f" n{n:05d}".encode() for n in range(count)] for name in self.names}
        collector.wait_for([count * (len(self.names) - 1)] * len(self.clients), 60, "every text everywhere")
        self.assert_each_once_in_order(collector.stop(), said)

    def test_a_burst_of_many_passes_worth_arrives_whole_and_in_order(self):
        # 3 MB at once: the bridge hands it to the broker a share a pass, and the relay goes quiet.
        # The relay's reads may cut a line in two (two texts), so what is compared is the bytes.
        said = [text_of(0, 0, n) + b" " + b"x" * 980 for n in range(3000)]
        collector = Collector(self.clients[1:])
        self.clients[0].send(b"\n".join(said) + b"\n")
        size = sum(map(len, said))
        harness.wait_until(lambda: all(sum(map(len, lines)) >= size for lines in collector.lines), 30,
                           "the burst everywhere")
        for lines in collector.stop():
            self.assertEqual(b"".join(lines), b"".join(said))

    def test_broker_restart_while_the_sites_talk_loses_and_repeats_nothing(self):
        collector = Collector(self.clients)
        number = 0

        def talk(seconds):
            nonlocal number
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for index in range(len(self.clients)):
                    self.say(index, number)
                number += 1
                time.sleep(0.1)

        talk(1.5)
        self.room.broker.stop()
        talk(3)
        self.room.broker.start()
        for site in self.room.sites:
            site.wait_bridge(broker_times=2)
        talk(1.5)
        said = {name: [name + f" n{n:05d}".encode() for n in range(number)] for name in self.names}
        collector.wait_for([number * (len(self.names) - 1)] * len(self.clients), 60, "every text everywhere")
        self.assert_each_once_in_order(collector.stop(), said)
        for site in self.room.sites:
            self.assertIn(b"lost the broker", site.bridge_log.data)
            self.assertIn(b"(the session it kept; up to 20 texts in flight)", site.bridge_log.data)

    def test_a_replay_is_dropped_and_a_forged_number_silences_no_one(self):
        site0 = f"{TOPIC}/site0"
        watch = ["mosquitto_sub", "-V", "5", "-q", "1", "-c", "-i", "watcher", "-x", "600", "-t", site0]
        on_broker(self.room, *watch, "-E")  # the watcher's session holds what site0 publishes from now on
        collector = Collector(self.clients[CLIENTS:])
        self.say(0, 1)
        seen = on_broker(self.room, *watch, "-C", "1", "-W", "10", "-F", "%P").stdout.decode()
        properties = dict(pair.split(":", 1) for pair in seen.split())
        run, number = properties["qm-run"], int(properties["qm-seq"])
        on_broker(self.room, "mosquitto_pub", "-t", site0, "-q", "1", *numbered(run, number), "-m", "replayed\n")
        on_broker(self.room, "mosquitto_pub", "-t", site0, "-q", "1", *numbered(run, 2**64 - 1), "-n")
        self.say(0, 2)
        self.say(0, 3)
        collector.wait_for([3] * len(collector.clients), 20, "the texts after the forged one")
        for lines in collector.stop():
            self.assertEqual(lines, [text_of(0, 0, n) for n in (1, 2, 3)])
        for site in self.room.sites[1:]:
            far = [line for line in site.bridge_log.data.splitlines() if b"far behind" in line]
            self.assertEqual(len(far), 1, site.bridge_log.data)
            self.assertIn(b"the site site0 came numbered " + str(number + 1).encode(), far[0])

    def test_a_restarted_relay_is_rejoined_by_its_bridge(self):
        site = self.room.sites[0]
        site.close_clients()
        site.stop_relay()
        harness.wait_until(lambda: b"lost the relay" in site.bridge_log.data, 10, "the bridge to notice")
        self.clients[CLIENTS].send(b"said while site0 was away\n")
        site.start_relay()
        site.wait_bridge(relay_times=2)
        harness.wait_until(lambda: b"said while site0 was away" in site.relay.pane(), 10,
                           "the waiting text to reach the new relay")
        fresh = site.connect_clients(CLIENTS)
        clients = fresh + self.clients[CLIENTS:]
        collector = Collector(clients)
        for index, client in enumerate(clients):
            client.send(f"after p{index}\n".encode())
            time.sleep(0.05)
        collector.wait_for([len(clients) - 1] * len(clients), 20, "every text everywhere")
        for index, lines in enumerate(collector.stop()):
            expected = sorted(f"after p{i}".encode() for i in range(len(clients)) if i != index)
            self.assertEqual(sorted(line for line in lines if line.startswith(b"after")), expected)


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class Edges(unittest.TestCase):
    """What the broker side may bring: NULs, texts over the relay's limit, other publishers; and stopping."""

    def setUp(self):
        self.room = Sites(1)
        self.addCleanup(self.room.stop)
        self.room.start(1)
        self.site = self.room.sites[0]
        self.client = self.site.clients[0]

    def publish(self, payload_file):
        broker = self.room.broker_namespace
        subprocess.run(["ip", "netns", "exec", broker, "mosquitto_pub", "-p", "18830", "-t", "quillmoot/test-room/outside",
                        "-q", "1", "-f", payload_file], check=True, timeout=10)

    def test_payloads_are_cut_as_the_relay_would_cut_them(self):
        cases = [(b"plain", b"plain\n"), (b"before\0after", b"before\n"), (b"x" * (1048576 + 10), None)]
        for payload, expected in cases:
            path = os.path.join(self.room.folder, "payload")
            with open(path, "wb") as out:
                out.write(payload)
            self.publish(path)
            got = b""
            while len(got) < len(expected or b"x" * 1048577):
                got += self.client.unit(10)
            if expected is None:
                self.assertEqual(got.replace(b"\n", b""), b"x" * 1048576)
                self.assertIn(b"cut to the relay's 1048576", self.site.bridge_log.data)
            else:
                self.assertEqual(got, expected)
        self.assertEqual(self.site.bridge.poll(), None)

    def test_a_big_payload_costs_no_more_than_the_largest_packet(self):
        def peak_mib():
            with open(f"/proc/{self.site.bridge.pid}/status") as status:
                return int(next(line for line in status if line.startswith("VmHWM:")).split()[1]) / 1024

        before = peak_mib()
        big = os.path.join(self.room.folder, "big")
        with open(big, "wb") as out:
            out.truncate(100 << 20)  # 100 MiB of NULs: a text that ends at once, in a packet that does not
        self.publish(big)
        small = os.path.join(self.room.folder, "small")
        with open(small, "wb") as out:
            out.write(b"after the big one")
        self.publish(small)
        self.assertEqual(self.client.unit(10), b"after the big one\n")
        self.assertLess(peak_mib() - before, 20, "the bridge's peak memory grew by the payload's size")

    def test_a_second_bridge_under_the_same_name_makes_the_first_stop(self):
        first, first_log = self.site.bridge, self.site.bridge_log
        self.addCleanup(first.stderr.close)
        self.addCleanup(stop_process, first)
        self.site.start_bridge()
        self.assertEqual(first.wait(15), 1)
        first_log.thread.join(5)
        self.assertIn(b"another client connected as quillmoot-site0, the session of the site site0 (two bridges "
                      b"under one --name, or one default name); each bridge needs its own --name. Stopping",
                      first_log.data)
        # the second, dropped in turn until the first stopped, keeps the session from then on
        survivor = self.site.bridge_log
        harness.wait_until(lambda: survivor.data.endswith(b"texts in flight)\n"), 15, "the survivor up")
        settled = len(survivor.data)
        time.sleep(2)
        self.assertEqual(survivor.data[settled:], b"")
        self.assertIsNone(self.site.bridge.poll())

    def test_a_closing_signal_ends_it_within_a_second(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            self.site.stop_bridge()
            self.site.start_bridge()
            self.site.wait_bridge()
            started = time.monotonic()
            self.assertEqual(stop_process(self.site.bridge, sig), 0)
            self.assertLess(time.monotonic() - started, 1.0)


@unittest.skipUnless(can_make_namespaces() and FAILING_ALLOC, "needs root, ip, mosquitto, the failing allocator")
class NoThread(unittest.TestCase):
    """A bridge that cannot make a thread for its relay (as at a service's TasksMax) serves it in the
    broker's loop: it says so once, and the site still talks both ways."""

    def test_it_says_so_and_texts_cross_both_ways(self):
        room = Sites(2)
        self.addCleanup(room.stop)
        site = room.sites[0]
        site.bridge_environment = {"LD_PRELOAD": FAILING_ALLOC, "QM_FAIL_THREADS_FROM": "1"}
        room.start(1)
        collector = Collector(room.clients())
        room.clients()[0].send(b"from the loop alone\n")
        collector.wait_for([0, 1], 20, "site0's text at site1")
        room.clients()[1].send(b"to the loop alone\n")
        collector.wait_for([1, 1], 20, "site1's text at site0")
        self.assertEqual(collector.stop(), [[b"to the loop alone"], [b"from the loop alone"]])
        self.assertEqual(site.bridge_log.data.count(b"no thread for the relay (Resource temporarily unavailable)"),
                         1, site.bridge_log.data)
        self.assertEqual(site.stop_bridge(), 0)


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class CutOff(unittest.TestCase):
    """What a bridge says when its site is cut off: site0 from the broker by a cut in the network while
    its people talk on (its queue for the broker full), site1 from its relay, full; side by side."""

    def setUp(self):
        self.room = Sites(2)
        self.addCleanup(self.room.stop)
        self.room.start(1)
        self.cut, self.full = self.room.sites

    def lines_about(self, site, word):
        return [line for line in site.bridge_log.data.splitlines() if word in line]

    def test_a_network_cut_a_full_queue_and_a_full_relay_are_each_said_once_in_words(self):
        link = f"qmb{os.getpid() % 100000}b0"  # the broker's end of site0's veth pair
        subprocess.run(["ip", "-n", self.room.broker_namespace, "link", "set", link, "down"], check=True, timeout=10)
        talker = self.cut.clients[0]
        for _ in range(48):  # 48 MiB: more than the texts in flight and the queue together hold
            talker.send(b"x" * (1 << 20) + b"\n")
            time.sleep(0.05)  # the relay drops what a receiver's socket cannot take at once
        harness.wait_until(lambda: self.lines_about(self.cut, b"is full"), 20,
                           f"the first drop: {self.cut.bridge_log.data}")
        self.full.stop_bridge()
        self.full.close_clients()
        seats = self.full.connect_clients(100)  # every seat of the relay
        self.full.start_bridge()
        harness.wait_until(lambda: self.lines_about(self.full, b"is full"), 20, "the full relay")
        harness.wait_until(lambda: self.lines_about(self.cut, b"lost the broker"), 45, "the cut to be seen")
        subprocess.run(["ip", "-n", self.room.broker_namespace, "link", "set", link, "up"], check=True, timeout=10)
        seats[0].close()
        harness.wait_until(lambda: self.lines_about(self.full, b"back in the room"), 20, "a seat for the bridge")
        harness.wait_until(lambda: self.lines_about(self.cut, b"which has room again"), 45, "the queue to drain")
        self.assertEqual(self.lines_about(self.cut, b"lost the broker"), [
            f"quillmoot-bridge: lost the broker 10.213.0.1:{BROKER_PORT}: no answer from it for 15 s and more "
            "(the network between them is cut, or the broker is stuck); reconnecting".encode()])
        self.assertEqual(len(self.lines_about(self.cut, b"queue")), 2, self.cut.bridge_log.data)
        self.assertRegex(self.lines_about(self.cut, b"queue")[1],
                         rb"dropped [1-9]\d* texts, the oldest first, from the queue for the broker, which has room")
        relay_lines = self.lines_about(self.full, b"relay 127.0.0.1:7777")
        self.assertEqual(len(relay_lines), 4, relay_lines)  # connected, closed, full; nothing more until back
        self.assertIn(b"it is full (100 clients, this bridge among them), and this site is cut off from the room",
                      relay_lines[2])
        self.assertIn(b"back in the room", relay_lines[3])


# The first try's bridge command, and the commands that make a CA and the broker's certificate, as the
# pages show them.
FIRST_TRY = "quillmoot-bridge --relay 127.0.0.1 --broker 192.0.2.10 --topic quillmoot/room --name site-a"
MAKE_CERTIFICATES = [
    'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 3650 -subj "/CN=Quillmoot room CA"',  # noqa: E501
    'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout broker.key -out broker.csr -subj "/CN=192.0.2.10"',  # noqa: E501
    'echo "subjectAltName=IP:192.0.2.10" > broker.ext',
    "openssl x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 -extfile broker.ext -out broker.crt",  # noqa: E501
]
PAGES_BROKER = "192.0.2.10"


def readme_block(text, first_line):
    return text.split(first_line + "\n", 1)[1].split("```", 1)[0]


def listener_port(settings):
    return int(re.search(r"^listener (\d+)$", settings, re.M).group(1))


def readme_broker_settings(folder):
    """The pages' Mosquitto configuration for TLS, passwords and access control with its files in folder
    (its ACL written there, for the tests' room), and its port."""
    text = documentation.text()
    settings = readme_block(text, "# /etc/mosquitto/conf.d/quillmoot.conf").replace("/etc/mosquitto/certs/", folder + "/")
    for name in ("passwd", "quillmoot.acl"):
        settings = settings.replace(f"/etc/mosquitto/{name}", f"{folder}/{name}")
    with open(os.path.join(folder, "quillmoot.acl"), "w") as acl:
        acl.write(readme_block(text, "# /etc/mosquitto/quillmoot.acl").replace("quillmoot/room", TOPIC))
    return settings, listener_port(settings)


def make_credentials(folder, broker_hosts, passwords):
    """The pages' CA and a broker certificate it signs, made by their commands for broker_hosts (IP
    addresses) in place of theirs; a second CA the same way, which signs nothing; and the broker's
    password file for passwords (user: password)."""
    def run(*args, given=None):
        subprocess.run(args, cwd=folder, input=given, check=True, timeout=30, capture_output=True)

    text = documentation.text()
    for command in MAKE_CERTIFICATES:
        assert command in text, f"{command!r} is not in the pages"
        command = command.replace(f"/CN={PAGES_BROKER}", f"/CN={broker_hosts[0]}")
        run("sh", "-c", command.replace(f"IP:{PAGES_BROKER}", ",".join(f"IP:{host}" for host in broker_hosts)))
    run("sh", "-c", MAKE_CERTIFICATES[0].replace("ca.", "other-ca."))
    for index, (user, password) in enumerate(passwords.items()):
        run("mosquitto_passwd", *(["-c"] if index == 0 else []), "passwd", user,
            given=f"{password}\n{password}\n".encode())


def write_secret(folder, name, text):
    path = os.path.join(folder, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as secret:
        secret.write(text + "\n")
    return path


@unittest.skipUnless(can_make_namespaces() and shutil.which("openssl") and shutil.which("mosquitto_passwd"),
                     "needs root, ip, mosquitto, mosquitto_passwd and openssl")
class Secured(unittest.TestCase):
    """The README's broker configuration (TLS, a password file, nobody anonymous): two sites with the
    right CA and passwords talk through it; three others are turned away, each says why once and retries calmly."""

    def setUp(self):
        self.folder = make_folder()
        settings, port = readme_broker_settings(self.folder)
        # two sites that talk, and three outsiders, one for each case of a bridge turned away
        self.room = Sites(5, settings, port, self.folder)
        self.addCleanup(self.room.stop)
        self.passwords = {site.name: secrets.token_hex(12) for site in self.room.sites}
        make_credentials(self.folder, [site.broker_address.split(":")[0] for site in self.room.sites], self.passwords)
        self.ca = os.path.join(self.folder, "ca.crt")
        first, second, self.outsider = self.room.sites[:3]
        first.bridge_options = ["--tls-ca", self.ca, "--user", first.name, "--password-file",
                                write_secret(self.folder, "site0.password", self.passwords[first.name])]
        second.bridge_options = ["--tls-ca", self.ca, "--user", second.name]
        second.bridge_environment = {"QUILLMOOT_BROKER_PASSWORD": self.passwords[second.name]}
        self.room.start(1, bridged=2)

    def assert_no_password(self, site):
        with open(f"/proc/{site.bridge.pid}/cmdline", "rb") as command_line:
            shown = command_line.read() + site.bridge_log.data
        for password in self.passwords.values():
            self.assertNotIn(password.encode(), shown, site.name)

    def test_sites_with_the_right_ca_and_password_talk_through_it(self):
        collector = Collector(self.room.clients())
        self.room.clients()[0].send(b"said over TLS\n")
        collector.wait_for([0, 1], 20, "the text at the other site")
        self.assertEqual(collector.stop(), [[], [b"said over TLS"]])
        for site in self.room.sites[:2]:
            self.assert_no_password(site)
            self.assertEqual(site.stop_bridge(), 0)
            self.assertNotIn(b"lost the broker", site.bridge_log.data, "a stopping bridge says it lost the broker")

    def test_each_site_publishes_only_as_itself(self):
        """site2's operator, with site2's login and a password file others can read, runs a bridge that
        claims to be site0: the broker refuses its texts and keeps site0's session for site0."""
        open_file = os.path.join(self.folder, "open.password")
        with open(open_file, "w") as secret:
            secret.write(self.passwords["site2"] + "\n")
        os.chmod(open_file, 0o644)
        self.outsider.start_bridge("--tls-ca", self.ca, "--user", "site2", "--password-file", open_file,
                                   "--name", "site0")
        self.outsider.wait_bridge()
        impostor = self.outsider.connect_clients(1)[0]
        collector = Collector(self.room.clients())
        impostor.send(b"forged as site0\n")
        log = self.outsider.bridge_log
        harness.wait_until(lambda: b"refused a text" in log.data, 10, f"the refusal: {log.data}")
        self.room.clients()[0].send(b"said at site0\n")
        collector.wait_for([0, 1, 0], 20, "site0's text at site1")
        # the impostor's bridge takes texts under site0 for its own, so its site hears none of them
        self.assertEqual(collector.stop(), [[], [b"said at site0"], []])
        self.assertIsNone(self.room.sites[0].bridge.poll(), "site0's bridge was taken over")
        self.assertEqual(self.room.sites[0].bridge_log.data.count(b"connected to the broker"), 1)
        lines = log.data.splitlines()
        self.assertEqual([line for line in lines if b"open to others" in line],
                         [f"quillmoot-bridge: the password file {open_file} is open to others than its owner "
                          f"(mode 0644): keep it at 0600 (chmod 600 {open_file})".encode()])
        refused = [line for line in lines if b"refused a text" in line]
        self.assertEqual(len(refused), 1, refused)
        self.assertIn(f"published to {TOPIC}/site0: Not authorized (as site2".encode(), refused[0])
        self.assertNotIn(b"open to others", self.room.sites[0].bridge_log.data)

    def retries_seen(self, sites, count):
        """For each site, the times at which its bridge's next count attempts to connect were seen (TCP
        connections opened in its namespace, where the bridge's own link to its relay is open already),
        and its CPU time between the last two; all sites watched at once."""
        def opened(site):
            with open(f"/proc/{site.bridge.pid}/net/snmp") as snmp:
                names, values = [line.split() for line in snmp if line.startswith("Tcp:")]
            return int(values[names.index("ActiveOpens")])

        seen = {site: opened(site) for site in sites}
        times = {site: [] for site in sites}
        cpu = {}
        deadline = time.monotonic() + 30
        while any(len(times[site]) < count for site in sites):
            self.assertLess(time.monotonic(), deadline, f"{count} attempts each: saw {list(times.values())}")
            for site in sites:
                now_seen = opened(site)
                before = len(times[site])
                times[site] += [time.monotonic()] * (now_seen - seen[site])
                seen[site] = now_seen
                if before < count - 1 <= len(times[site]):
                    cpu[site] = -harness.cpu_seconds(site.bridge.pid)
                if before < count <= len(times[site]):
                    cpu[site] += harness.cpu_seconds(site.bridge.pid)
            time.sleep(0.01)
        return times, cpu

    def test_a_wrong_password_none_or_another_ca_is_refused_said_once_and_retried_calmly(self):
        """Each case at a site of its own, all at once, so that the waits for their retries overlap."""
        def secret(site, suffix):
            return write_secret(self.folder, f"{site.name}.password", self.passwords[site.name] + suffix)

        wrong, none, other = self.room.sites[2:]
        cases = [("a wrong password", wrong, [self.ca, "--password-file", secret(wrong, "x")],
                  f"Not authorized (as {wrong.name}, with the password from"),
                 ("no password", none, [self.ca], f"Not authorized (as {none.name}, with no password)"),
                 ("another CA", other, [os.path.join(self.folder, "other-ca.crt"), "--password-file", secret(other, "")],
                  "certificate verify failed")]
        for _, site, options, _ in cases:
            site.start_bridge("--user", site.name, "--tls-ca", *options)
        for _, site, _, _ in cases:
            harness.wait_until(lambda: b"connected to the relay" in site.bridge_log.data, 10, "its relay")
        times, cpu = self.retries_seen([site for _, site, _, _ in cases], 5)
        for what, site, _, reason in cases:
            with self.subTest(what):
                self.assert_refused_calmly(site, times[site], cpu[site], reason.encode())

    def assert_refused_calmly(self, site, times, cpu, reason):
        """The site's bridge retried at times with growing pauses and little CPU, has said why once,
        without a password, and ends within a second of SIGTERM."""
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertGreater(gaps[-1], 2 * gaps[0], f"pauses that grow: {gaps}")
        self.assertLess(cpu, 0.1 * gaps[-1], "CPU while it waits to retry")
        self.assert_no_password(site)
        started = time.monotonic()
        self.assertEqual(site.stop_bridge(), 0)
        self.assertLess(time.monotonic() - started, 1.0)
        about_broker = [line for line in site.bridge_log.data.splitlines() if b"broker" in line]
        self.assertEqual(len(about_broker), 1, about_broker)
        self.assertIn(reason, about_broker[0])


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and mosquitto")
class FirstTry(unittest.TestCase):
    """The README's first try: Mosquitto with the plain listener it shows, and its bridge command at two
    sites (site-a, and site-b the same), the broker's address theirs; a text crosses each way."""

    def test_two_sites_talk_through_the_plain_listener(self):
        text = documentation.text()
        self.assertIn(FIRST_TRY, text)
        settings = readme_block(text, "# /etc/mosquitto/conf.d/quillmoot.conf, for a first try")
        self.room = Sites(2, settings, listener_port(settings))
        self.addCleanup(self.room.stop)
        self.room.start(bridged=0)
        for site, name in zip(self.room.sites, ("site-a", "site-b")):
            host = site.broker_address.split(":")[0]
            site.start_bridge_with(shlex.split(FIRST_TRY.replace(PAGES_BROKER, host).replace("site-a", name))[1:])
        for site in self.room.sites:
            site.wait_bridge()
            site.connect_clients(1)
        collector = Collector(self.room.clients())
        self.room.clients()[0].send(b"from site-a\n")
        collector.wait_for([0, 1], 20, "site-a's text at site-b")
        self.room.clients()[1].send(b"from site-b\n")
        collector.wait_for([1, 1], 20, "site-b's text at site-a")
        self.assertEqual(collector.stop(), [[b"from site-b"], [b"from site-a"]])


class Usage(unittest.TestCase):
    def run_bridge(self, *args):
        return subprocess.run([os.environ["QM_BRIDGE"], *args], capture_output=True, timeout=10,
                              env={**os.environ, "QUILLMOOT_BROKER_PASSWORD": ""})

    def test_bad_arguments_exit_2_with_one_line(self):
        cases = [(), ("--relay", "h", "--broker", "b"), ("--relay", "h:0", "--broker", "b", "--topic", "t"),
                 ("--relay", "h", "--broker", "b", "--topic", "a/#"), ("--frob",),
                 ("--relay", "h", "--broker", "b", "--topic", "t", "--password-file", "/nonexistent")]
        for args in cases:
            result = self.run_bridge(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
            self.assertTrue(result.stderr.startswith(b"quillmoot-bridge: "))

    def test_help_and_version(self):
        self.assertIn(b"--topic TOPIC", self.run_bridge("--help").stdout)
        self.assertEqual(self.run_bridge("--version").stdout,
                         f"quillmoot-bridge {os.environ['QM_BRIDGE_VERSION']}\n".encode())


if __name__ == "__main__":
    unittest.main()
