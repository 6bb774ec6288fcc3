"""Sites joined through a real Mosquitto: each site a network namespace of its own with the real
native server, its quillmoot-bridge and raw clients; the broker in a namespace of its own, a veth
pair to each site. Needs root (ip netns). Everything started here is stopped in cleanup.

Environment: QM_EXE (the native quillmoot), QM_BRIDGE (quillmoot-bridge).
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import harness

CLONE_NEWNET = 0x40000000
BROKER_PORT = 18830
TOPIC = "quillmoot/test-room"
libc = ctypes.CDLL(None, use_errno=True)


def can_make_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") and shutil.which("mosquitto")


def enter_namespace(name):
    """Moves the calling thread (or a child before exec) into the named network namespace."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
    finally:
        os.close(fd)


def in_namespace(name, make):
    """Calls make() on a thread inside the namespace (sockets made there stay there); returns its value."""
    result = {}

    def run():
        try:
            enter_namespace(name)
            result["value"] = make()
        except BaseException as error:  # handed to the caller below
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    if "error" in result:
        raise result["error"]
    return result["value"]


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=10, capture_output=True)


def make_folder():
    """A fresh folder the broker (which drops to no other user, but checks) can read."""
    folder = tempfile.mkdtemp(prefix="qmb-broker-")
    os.chmod(folder, 0o755)
    return folder


class Stream:
    """What a process writes to one pipe, gathered by a thread."""

    def __init__(self, pipe):
        self.gathered = bytearray()  # grown in place, not copied whole for each chunk
        self.thread = threading.Thread(target=self.gather, args=(pipe,), daemon=True)
        self.thread.start()

    def gather(self, pipe):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            self.gathered += chunk

    @property
    def data(self):
        """What has come so far."""
        return bytes(self.gathered)


def stop_process(process, sig=signal.SIGTERM, timeout=10):
    """Stops a process with sig, killing it when it has not ended in time; its exit code."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    return process.returncode


PLAIN_LISTENER = f"listener {BROKER_PORT}\nallow_anonymous true\npersistence true\nmax_queued_messages 100000\n"


class Broker:
    """Mosquitto in its namespace with the listener (and what goes with it) of settings, on port;
    its persistence and log in folder."""

    def __init__(self, namespace, folder, settings=PLAIN_LISTENER, port=BROKER_PORT):
        self.namespace = namespace
        self.port = port
        self.log = os.path.join(folder, "mosquitto.log")
        self.config = os.path.join(folder, "mosquitto.conf")
        with open(self.config, "w") as config:
            config.write(f"{settings}persistence_location {folder}/\nlog_dest file {self.log}\nuser root\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=lambda: enter_namespace(self.namespace))

        def reachable():
            try:
                in_namespace(self.namespace, lambda: socket.create_connection(("127.0.0.1", self.port), 1)).close()
                return True
            except OSError:
                return False

        harness.wait_until(lambda: reachable() or self.process.poll() is not None, 10, "mosquitto to listen")
        assert self.process.poll() is None, "mosquitto did not start"

    def stop(self):
        if self.process is not None:
            stop_process(self.process)


class Site:
    """One site: its namespace, its relay, its bridge, and its raw clients."""

    def __init__(self, namespace, address, broker_address, name):
        self.namespace = namespace
        self.address = address
        self.broker_address = broker_address  # HOST:PORT
        self.name = name
        self.bridge_options = []  # given to every bridge started here, after the usual ones
        self.bridge_environment = {}
        self.relay = None
        self.bridge = None
        self.bridge_log = None
        self.clients = []

    def start_relay(self):
        self.relay = harness.NativeServer()
        self.relay.start(preexec_fn=lambda: enter_namespace(self.namespace))
        harness.wait_until(lambda: harness.LISTENING in self.relay.pane(), 10, f"{self.name}'s relay to listen")

    def stop_relay(self):
        self.relay.stop()

    def start_bridge(self, *extra):
        name = [] if "--name" in extra else ["--name", self.name]  # an impostor's own --name, given once
        self.start_bridge_with(["--relay", "127.0.0.1", "--broker", self.broker_address, "--topic", TOPIC, *name,
                                *self.bridge_options, *extra])

    def start_bridge_with(self, options):
        """The bridge with these options alone."""
        args = [os.environ["QM_BRIDGE"], *options]
        environment = {**os.environ, **self.bridge_environment}
        self.bridge = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=environment,
                                       preexec_fn=lambda: enter_namespace(self.namespace))
        self.bridge_log = Stream(self.bridge.stderr)

    def wait_bridge(self, relay_times=1, broker_times=1):
        """Waits until the bridge has said it is connected to each side so many times."""
        harness.wait_until(lambda: self.bridge_log.data.count(b"connected to the relay") >= relay_times and
                           self.bridge_log.data.count(b"connected to the broker") >= broker_times, 15,
                           f"{self.name}'s bridge to connect: {self.bridge_log.data.decode(errors='replace')}")

    def stop_bridge(self):
        if self.bridge is not None:
            code = stop_process(self.bridge)
            self.bridge_log.thread.join(5)
            self.bridge.stderr.close()
            return code
        return None

    def connect_clients(self, count):
        """Connects count raw clients and returns once the relay has them (and the bridge) all."""
        seen = self.relay.pane().count(b"New client.\n")
        new = [in_namespace(self.namespace, harness.Client) for _ in range(count)]
        self.clients += new
        harness.wait_until(lambda: self.relay.pane().count(b"New client.\n") >= seen + count, 10,
                           f"{self.name}'s clients to be accepted")
        return new

    def close_clients(self):
        for client in self.clients:
            client.close()
        self.clients = []


class Sites:
    """The broker and count sites, with their namespaces; stop() takes everything down again.
    broker_settings and broker_port as for Broker; the folder is made first, for the files they name."""

    def __init__(self, count, broker_settings=PLAIN_LISTENER, broker_port=BROKER_PORT, folder=None):
        self.prefix = f"qmb-{os.getpid()}-"
        self.folder = folder or make_folder()
        self.namespaces = []
        self.broker_namespace = self.add_namespace("broker")
        self.sites = []
        for i in range(count):
            namespace = self.add_namespace(f"site{i}")
            near, far = f"qmb{os.getpid() % 100000}s{i}", f"qmb{os.getpid() % 100000}b{i}"
            ip("link", "add", near, "netns", namespace, "type", "veth", "peer", "name", far,
               "netns", self.broker_namespace)
            ip("-n", namespace, "addr", "add", f"10.213.{i}.2/24", "dev", near)
            ip("-n", namespace, "link", "set", near, "up")
            ip("-n", self.broker_namespace, "addr", "add", f"10.213.{i}.1/24", "dev", far)
            ip("-n", self.broker_namespace, "link", "set", far, "up")
            self.sites.append(Site(namespace, f"10.213.{i}.2", f"10.213.{i}.1:{broker_port}", f"site{i}"))
        self.broker = Broker(self.broker_namespace, self.folder, broker_settings, broker_port)

    def add_namespace(self, suffix):
        name = self.prefix + suffix
        ip("netns", "add", name)
        self.namespaces.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def start(self, clients_per_site=2, bridged=None):
        """The broker, then the sites, as start_sites."""
        self.broker.start()
        self.start_sites(clients_per_site, bridged)

    def start_sites(self, clients_per_site=2, bridged=None):
        """Each site's relay, and the bridge and clients of the first bridged sites (all unless given),
        each ready."""
        joined = self.sites[:bridged]
        for site in self.sites:
            site.start_relay()
        for site in joined:
            site.start_bridge()
        for site in joined:
            site.wait_bridge()
            site.connect_clients(clients_per_site)

    def stop_brokers(self):
        self.broker.stop()

    def stop(self):
        """Stops everything, the broker and namespaces too when a site's part fails to stop."""
        try:
            for site in self.sites:
                site.close_clients()
                site.stop_bridge()
                if site.relay is not None:
                    site.relay.stop()
        finally:
            self.stop_brokers()
            for name in self.namespaces:
                subprocess.run(["ip", "netns", "delete", name], timeout=10, capture_output=True)
            shutil.rmtree(self.folder, ignore_errors=True)

    def clients(self):
        return [client for site in self.sites for client in site.clients]


def received_lines(client, timeout):
    """Every line the client has been sent until timeout passes with nothing new; units split at line ends."""
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if not client.fill(max(deadline - time.monotonic(), 0.001)):
                break
        except socket.timeout:
            break
        while b"\0" in client.buffer:
            unit, _, client.buffer = client.buffer.partition(b"\0")
            lines += [line for line in unit.split(b"\n") if line]
    return lines


class Collector:
    """Gathers every line each client receives, on threads, until stopped."""

    def __init__(self, clients):
        self.clients = clients
        self.lines = [[] for _ in clients]
        self.running = True
        self.threads = [threading.Thread(target=self.gather, args=(i,), daemon=True) for i in range(len(clients))]
        for thread in self.threads:
            thread.start()

    def gather(self, index):
        while self.running:
            self.lines[index] += received_lines(self.clients[index], 0.2)

    def wait_for(self, expected_counts, timeout, what):
        harness.wait_until(lambda: all(len(lines) >= count for lines, count in zip(self.lines, expected_counts)),
                           timeout, what + ": " + str([len(lines) for lines in self.lines]))

    def stop(self, settle=1.0):
        """Lets late (duplicate) lines come in for settle seconds, then ends the threads."""
        time.sleep(settle)
        self.running = False
        for thread in self.threads:
            thread.join(5)
        return self.lines
