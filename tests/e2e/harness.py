"""Starts the real Quillmoot on loopback and talks to it as its users and peers do.

Every wait here is bounded: a helper that waits takes a time-out and fails when it passes.
The build under test is chosen by the environment that CTest sets:
  QM_SERVER=wine    QM_EXE (quillmoot.exe), QM_PANETOOL (panetool.exe), QM_WINE_DIR (wine-env.sh's folder)
  QM_SERVER=native  QM_EXE (the native quillmoot, whose standard output is its log)
"""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PORT = 7777
HOST = "127.0.0.1"
WELCOME = b"Welcome to Quillmoot.\n"
LISTENING = b"Server listening...\n"
STEP = 0.02


def wait_until(predicate, timeout, what):
    """Polls predicate until it returns a true value, which is returned; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(STEP)


def cpu_seconds(pid):
    """The user and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wine_environment():
    env = dict(os.environ)
    with open(os.path.join(os.environ["QM_WINE_DIR"], "env")) as lines:
        for line in lines:
            name, _, value = line.removeprefix("export ").strip().partition("=")
            env[name] = value.strip('"')
    return env


class WineServer:
    """quillmoot.exe under Wine; its pane is read from outside through panetool.exe."""

    def __init__(self):
        self.env = wine_environment()
        self.process = None
        self.workdir = tempfile.mkdtemp(prefix="qm-wine-")

    def start(self, args=(), **options):
        self.process = subprocess.Popen(["wine", os.environ["QM_EXE"], *args], env=self.env,
                                        cwd=self.workdir, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def panetool(self, *args):
        return subprocess.run(["wine", os.environ["QM_PANETOOL"], *args], env=self.env,
                              cwd=self.workdir, capture_output=True, timeout=30)

    def pane(self):
        """The pane's whole text, or None while there is no window."""
        result = self.panetool("text")
        return result.stdout if result.returncode == 0 else None

    def window(self):
        fields = self.panetool("window").stdout.decode().split()
        return {name: int(value, 16 if "style" in name else 10)
                for name, value in (field.split("=") for field in fields)}

    def press(self, key):
        self.panetool("key", key)

    def close(self):
        self.panetool("close")

    def wait_exit(self, timeout):
        return self.process.wait(timeout)

    def running(self):
        return self.process.poll() is None

    def exits_within(self, seconds):
        try:
            self.process.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        """Closes the window, or kills the server when it does not end: the next test needs its port."""
        if self.process is None or not self.running():
            return
        try:
            self.close()
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)


class NativeServer:
    """The native quillmoot off a terminal: what each change of the pane adds comes on its standard output."""

    def __init__(self):
        self.process = None
        self.log = bytearray()  # grown in place: appending to bytes would copy the whole log each time
        self.keep_log = True

    def start(self, args=(), **options):
        self.process = subprocess.Popen([os.environ["QM_EXE"], *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, **options)
        self.reader = threading.Thread(target=self.read_log, daemon=True)
        self.reader.start()

    def read_log(self):
        for chunk in iter(lambda: self.process.stdout.read1(1 << 20), b""):
            if self.keep_log:
                self.log += chunk

    def pane(self):
        """Everything the pane has been given so far, every append whole (while the log is kept)."""
        return bytes(self.log)

    def discard_log(self):
        """From now on the log is read and dropped: a benchmark's relay logs every text it relays."""
        self.keep_log = False

    def close(self):
        self.process.send_signal(signal.SIGINT)

    def wait_exit(self, timeout):
        code = self.process.wait(timeout)
        self.reader.join(timeout)
        return code

    def stop(self):
        WineServer.stop(self)
        self.reader.join(10)
        self.process.stdout.close()

    running = WineServer.running
    exits_within = WineServer.exits_within


KIND = os.environ.get("QM_SERVER", "wine")
needs_window = unittest.skipUnless(KIND == "wine", "looks at the Windows dialog itself")
needs_native = unittest.skipUnless(KIND == "native", "sets the server's own process limits")


def make_server():
    if KIND == "wine":
        return WineServer()
    if KIND == "native":
        return NativeServer()
    raise RuntimeError(f"unknown QM_SERVER {KIND}")


class Client:
    """One TCP peer: sends bytes and reads the server's NUL-terminated units, with time-outs."""

    def __init__(self, rcvbuf=None, timeout=10):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((HOST, PORT))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def fill(self, timeout):
        """Reads once into the buffer; False at the end of the stream."""
        self.sock.settimeout(timeout)
        data = self.sock.recv(1 << 20)
        self.buffer += data
        return bool(data)

    def unit(self, timeout=10):
        """The next unit the server sent, without its NUL; fails on time-out or end of stream."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self.fill(left):
                raise AssertionError(f"no whole unit; have {len(self.buffer)} bytes")
        unit, _, self.buffer = self.buffer.partition(b"\0")
        return unit

    def units(self, count, timeout=10):
        return [self.unit(timeout) for _ in range(count)]

    def read_to_end(self, timeout=10):
        """Everything until the server ends the connection; the bytes left unread are returned."""
        deadline = time.monotonic() + timeout
        try:
            while self.fill(max(deadline - time.monotonic(), 0.001)):
                if time.monotonic() > deadline:
                    raise AssertionError("the server kept the connection open")
        except ConnectionResetError:
            pass
        return self.buffer

    def reset(self):
        """Ends the connection with a reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        self.sock.close()

    def close(self):
        self.sock.close()


def try_connect():
    """A client connected to the server, or None while nothing listens on the port."""
    try:
        return Client()
    except ConnectionRefusedError:
        return None


class ServerCase(unittest.TestCase):
    """Each test gets a fresh server, ready and listening, and its clients are closed after it."""

    start_args = ()
    start_options = {}

    def setUp(self):
        self.clients = []
        self.server = make_server()
        self.server.start(self.start_args, **self.start_options)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.close_clients)
        self.wait_pane(lambda pane: LISTENING in pane, "the server to listen", timeout=30)

    def close_clients(self):
        for client in self.clients:
            client.close()

    def wait_pane(self, predicate, what, timeout=10):
        return wait_until(lambda: (lambda pane: pane if pane is not None and predicate(pane) else None)(self.server.pane()),
                          timeout, what)

    def connect(self, count=1, **options):
        """Connects count clients, in table order, and returns once the server has them all.

        With two or more, the last one sends a text: the server reads it only after it has
        accepted that client, and so every client before it, which all receive the text.
        """
        seen = self.server.pane().count(b"New client.\n")
        new = [Client(**options) for _ in range(count)]
        self.clients += new
        if count == 1:
            self.wait_pane(lambda pane: pane.count(b"New client.\n") > seen, "the client to be accepted")
        else:
            new[-1].send(b"sync\0")
            for client in new[:-1]:
                self.assertEqual(client.unit(), b"sync")
        return new if count > 1 else new[0]
