"""quillmoot-web started as its users start it, and headless Chromium pages that use it.

The environment CTest sets:
  QM_WEB       the quillmoot-web program (quillmoot-web.exe runs under Wine when QM_WEB_WINE is 1,
               with the Wine set-up of QM_WINE_DIR)
Every wait is bounded; whatever is started here is stopped by its own stop().
"""
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading

from harness import wait_until, wine_environment

WEB_PORT = 8080
WEB_URL = f"http://127.0.0.1:{WEB_PORT}/"
OWN_ORIGIN = f"http://127.0.0.1:{WEB_PORT}"
READY = b"Serving the chat page"
ON_WINE = os.environ.get("QM_WEB_WINE") == "1"
PHONE_WIDTH = 390


class Gateway:
    """One quillmoot-web; its standard error (the journal) is collected in log. wrapper goes before its
    command line (prlimit, say), env's settings into its environment."""

    def __init__(self, *args, wrapper=(), env=None):
        self.args = list(args)
        self.wrapper = list(wrapper)
        self.env = env or {}
        self.log = b""
        self.process = None

    def command(self):
        program = os.environ["QM_WEB"]
        return self.wrapper + (["wine", program] if ON_WINE else [program]) + self.args

    def start(self, wait=True):
        env = dict(wine_environment() if ON_WINE else os.environ, **self.env)
        self.process = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self.read_log, daemon=True)
        self.reader.start()
        if wait:
            self.wait_log(READY, "the gateway to listen", timeout=60 if ON_WINE else 10)
        return self

    def read_log(self):
        for chunk in iter(lambda: self.process.stderr.read1(65536), b""):
            self.log += chunk

    def wait_log(self, text, what, timeout=10):
        return wait_until(lambda: text in self.log, timeout, what)

    def stop(self):
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.reader.join(10)
        self.process.stderr.close()
        return self.process.returncode


class CertificateAuthority:
    """A CA of the test's own, made with Debian's openssl in folder, that issues server certificates (P-256 keys,
    as an ACME client's, each issue with a new key). spki is what Chromium is told to trust it by."""

    def __init__(self, folder):
        self.folder = folder
        self.cert, self.key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=Quillmoot test CA")
        public = self.openssl("x509", "-in", self.cert, "-pubkey", "-noout")
        der = self.openssl("pkey", "-pubin", "-outform", "DER", input=public)
        self.spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        self.issued = 0

    def openssl(self, *args, input=None):
        return subprocess.run(["openssl", *args], input=input, capture_output=True, check=True, timeout=30).stdout

    def issue(self, cert, key, names=("127.0.0.1", "localhost")):
        """Writes a new key and a certificate for names to the paths cert and key, as a renewal replaces
        them (each written beside, then moved into place); the certificate holds the chain, CA last."""
        self.issued += 1
        request, new_key = cert + ".csr", key + ".new"
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", new_key,
                     "-out", request, "-subj", f"/CN={names[0]}/serialNumber={self.issued}")
        extensions = os.path.join(self.folder, "san.cnf")
        with open(extensions, "w") as file:
            kinds = ",".join(("IP:" if name[0].isdigit() else "DNS:") + name for name in names)
            file.write(f"subjectAltName={kinds}\n")
        leaf = self.openssl("x509", "-req", "-in", request, "-CA", self.cert, "-CAkey", self.key, "-days", "2",
                            "-set_serial", str(1000 + self.issued), "-extfile", extensions)
        with open(cert + ".new", "wb") as file, open(self.cert, "rb") as ca:
            file.write(leaf + ca.read())
        os.replace(cert + ".new", cert)
        os.replace(new_key, key)
        os.unlink(request)
        return ssl.PEM_cert_to_DER_cert(leaf.decode())

    def client_context(self):
        """A Python TLS client's context that trusts this CA."""
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        return context


class Page:
    """The chat page in a headless Chromium of its own, driven through chromedriver. trust is the SPKI hash of a
    certificate (a CA's) that Chromium takes as valid; resolve maps host names to 127.0.0.1; with
    log_network, responses() tells what each request got."""

    def __init__(self, url=WEB_URL, width=900, height=700, phone=False, prefs=None, trust=None, resolve=(),
                 log_network=False):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="qm-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", f"--user-data-dir={self.profile}",
                     f"--window-size={width},{height}"):
            options.add_argument(flag)
        if trust:
            options.add_argument(f"--ignore-certificate-errors-spki-list={trust}")
        if resolve:
            options.add_argument("--host-resolver-rules=" + ", ".join(f"MAP {name} 127.0.0.1" for name in resolve))
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        if prefs:
            options.add_experimental_option("prefs", prefs)
        if log_network:
            options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        if phone:  # a window is never narrower than 500 pixels: a phone's screen is emulated instead
            self.cdp("Emulation.setDeviceMetricsOverride",
                     width=PHONE_WIDTH, height=height, deviceScaleFactor=2, mobile=True)
        if url:
            self.driver.get(url)

    def stop(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def responses(self):
        """(status, URL) of each response the page's requests got since the last call, the browser's own
        requests (its chrome:// pages) left out."""
        messages = (json.loads(entry["message"])["message"] for entry in self.driver.get_log("performance"))
        return [(message["params"]["response"]["status"], message["params"]["response"]["url"])
                for message in messages if message["method"] == "Network.responseReceived"
                and message["params"]["response"]["url"].startswith(("http:", "https:"))]

    def cdp(self, command, **params):
        return self.driver.execute_cdp_cmd(command, params)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def state(self):
        return self.run("const s = document.getElementById('status'); return s && s.dataset.state;")

    def status_words(self):
        return self.run("return document.getElementById('status-words').textContent;")

    def wait_state(self, state, timeout=20):
        wait_until(lambda: self.state() == state, timeout, f"the page's status to be {state}")

    def items(self):
        """The list's lines as (text, own) pairs, in order; the text with its "NAME: " lead, without its time."""
        return [tuple(item) for item in self.run(
            "return Array.from(document.querySelectorAll('#messages li.line'))"
            ".map(li => [li.querySelector('.said').textContent, li.classList.contains('own')]);")]

    def markers(self):
        """The words of the list's markers (a reconnection), in order."""
        return self.run("return Array.from(document.querySelectorAll('#messages li.marker'), li => li.textContent);")

    def wait_items(self, count, timeout=10):
        return wait_until(lambda: (lambda items: items if len(items) >= count else None)(self.items()),
                          timeout, f"{count} texts on the page")

    def set_scheme(self, scheme):
        """Emulates the system's colour scheme, "light" or "dark"."""
        self.cdp("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])

    def set_hidden(self, hidden):
        """Minimizes the window (the page becomes hidden) or restores it."""
        window = self.cdp("Browser.getWindowForTarget")["windowId"]
        self.cdp("Browser.setWindowBounds", windowId=window,
                 bounds={"windowState": "minimized" if hidden else "normal"})
        state = "hidden" if hidden else "visible"
        wait_until(lambda: self.run("return document.visibilityState;") == state, 10, f"the page to be {state}")

    def element(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def set_name(self, name):
        box = self.element("name")
        box.clear()
        box.send_keys(name)

    def type(self, *keys):
        self.element("text").send_keys(*keys)

    def paste(self, text):
        """Puts text into the box as a paste does, then presses Enter."""
        from selenium.webdriver.common.keys import Keys
        self.run("document.getElementById('text').value = arguments[0];", text)
        self.type(Keys.ENTER)


def upgrade_request(origin=OWN_ORIGIN, path="/ws", host=f"127.0.0.1:{WEB_PORT}"):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class WebSocket:
    """A page's WebSocket to the gateway from a raw socket, framed by hand (RFC 6455), for what a
    browser would not send; over TLS with the ssl.SSLContext tls. Fails if the upgrade is not answered
    101 within timeout."""

    def __init__(self, source="127.0.0.1", timeout=10, tls=None, **request):
        self.sock = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=timeout, source_address=(source, 0))
        if tls:
            self.sock = tls.wrap_socket(self.sock)
        self.sock.sendall(upgrade_request(**request))
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.data += self.receive()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        self.status = int(head.split()[1])
        if self.status != 101:
            self.sock.close()
            raise AssertionError(f"the upgrade was answered {head!r}")

    def receive(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError(f"closed with {self.data[:100]!r} unread")
        return chunk

    def take(self, count):
        while len(self.data) < count:
            self.data += self.receive()
        taken, self.data = self.data[:count], self.data[count:]
        return taken

    def send_text(self, payload):
        """One text message, masked as a browser's are."""
        size = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else
                                struct.pack("!BH", 0x80 | 126, size) if size < 65536 else
                                struct.pack("!BQ", 0x80 | 127, size))
        mask = os.urandom(4)
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (size // 4 + 1))[:size], "big"))
        self.sock.sendall(head + mask + masked.to_bytes(size, "big"))

    def frame(self):
        """The next frame from the gateway as (opcode, payload)."""
        first, second = self.take(2)
        size = second & 0x7F
        if size >= 126:
            size = int.from_bytes(self.take(2 if size == 126 else 8), "big")
        return first & 0x0F, self.take(size)

    def close_frame(self):
        """The close frame's code and reason, after any texts before it."""
        while True:
            opcode, payload = self.frame()
            if opcode == 8:
                return int.from_bytes(payload[:2], "big"), payload[2:].decode()

    def close(self):
        self.sock.close()
