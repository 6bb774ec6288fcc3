"""Sites joined through a three-node cluster: NATS with JetStream (nats-server), or ejabberd's MQTT
(mod_mqtt). Each node and each site is a network namespace of its own, all on one Linux bridge in a
namespace of its own (a switch), so that every site reaches every node and the nodes reach each
other. An ejabberd node runs on Erlang with its own epmd; the cluster's cookie is made here. Needs
root. Everything started here is stopped in stop().

Environment: QM_EXE (the native quillmoot), QM_BRIDGE (quillmoot-bridge).
"""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import time

import harness
from bridge_sites import Site, Sites, enter_namespace, in_namespace, ip, make_folder, stop_process

MQTT_PORT = 1883
NATS_PORT = 4222
NATS_ROUTE_PORT = 6222
DOMAIN = "quillmoot"
TOPIC = "quillmoot/test-room"
EJABBERD_LIBS = "/usr/lib/x86_64-linux-gnu"

# The configuration of every node: mod_mqtt on the MQTT port, the sites' users in the cluster's
# own database, a session kept for a day, and a queue for an absent site bounded only by memory.
NODE_SETTINGS = f"""hosts:
  - {DOMAIN}
loglevel: info
log_rotate_count: 0
listen:
  -
    port: {MQTT_PORT}
    ip: "0.0.0.0"
    module: mod_mqtt
    backlog: 1000
auth_method: internal
modules:
  mod_mqtt:
    session_expiry: 86400
    max_queue: unlimited
"""


def can_make_cluster(kind="nats"):
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    if kind == "nats":
        return bool(shutil.which("nats-server"))
    return bool(shutil.which("erl")) and os.path.isdir(f"{EJABBERD_LIBS}/ejabberd-23.01-1")


def cluster_block(addresses, route_password):
    """A NATS node's cluster: routes to every node at addresses, which log in to each other as route
    with route_password (none: no login asked or given)."""
    login = f"route:{route_password}@" if route_password else ""
    routes = ", ".join(f"nats-route://{login}{address}:{NATS_ROUTE_PORT}" for address in addresses)
    authorization = f'  authorization {{\n    user: route\n    password: "{route_password}"\n  }}\n'
    return f"""cluster {{
  name: quillmoot
  listen: 0.0.0.0:{NATS_ROUTE_PORT}
{authorization if route_password else ""}  routes: [{routes}]
}}
"""


def nats_settings(index, addresses, folder, passwords, route_password):
    """A NATS node's configuration: JetStream with its store in folder, routes to every node with
    the nodes' password, a message size that holds the relay's longest text, and one user per site."""
    cluster = cluster_block(addresses, route_password) if len(addresses) > 1 else ""
    users = "\n".join(f'    {{user: "{name}", password: "{password}", permissions: $SITE_{name}}}'
                      for name, password in passwords.items())
    permissions = "".join(site_permissions(name) for name in passwords)
    return f"""server_name: node{index}
listen: 0.0.0.0:{NATS_PORT}
max_payload: 2MB
jetstream {{
  store_dir: "{folder}/jetstream"
}}
{cluster}{permissions}authorization {{
  users: [
{users}
  ]
}}
"""


def site_permissions(site, stream="quillmoot_test-room", room="quillmoot.test-room"):
    """What a site's user may do: publish its own texts and hear the room's, keep its position, read the stream."""
    return f"""SITE_{site} = {{
  publish: ["{room}.{site}", "$JS.API.STREAM.INFO.{stream}", "$JS.API.STREAM.CREATE.{stream}",
            "$JS.API.CONSUMER.CREATE.{stream}", "$JS.API.CONSUMER.CREATE.{stream}.>",
            "$JS.API.CONSUMER.DELETE.{stream}.*", "$JS.FC.{stream}.>",
            "$JS.API.STREAM.INFO.KV_{stream}_sites", "$JS.API.STREAM.CREATE.KV_{stream}_sites",
            "$KV.{stream}_sites.{site}", "$JS.API.DIRECT.GET.KV_{stream}_sites.$KV.{stream}_sites.{site}"]
  subscribe: ["{room}-live.>", "_INBOX.>"]
}}
"""


class ClusterNode:
    """A node in its namespace, named by its address, its configuration (settings) and data in folder."""

    def __init__(self, namespace, address, folder, name, port, config_name, settings):
        self.namespace = namespace
        self.address = address
        self.name = name
        self.port = port
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.config = os.path.join(folder, config_name)
        with open(self.config, "w") as config:
            config.write(settings)
        self.process = None

    def wait_listening(self):
        harness.wait_until(lambda: reachable(self) or self.process.poll() is not None, 30, f"{self.name} to listen")
        assert self.process.poll() is None, f"{self.name} did not start"

    def kill(self):
        """Ends the node at once, as a crash would: what it held in memory goes with it."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def stop(self):
        if self.process is not None:
            stop_process(self.process, timeout=15)


class NatsNode(ClusterNode):
    """One nats-server."""

    def __init__(self, namespace, address, folder, settings):
        super().__init__(namespace, address, folder, f"nats@{address}", NATS_PORT, "nats.conf", settings)

    def start(self):
        self.process = subprocess.Popen(["nats-server", "-c", self.config, "-l", os.path.join(self.folder, "log")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=lambda: enter_namespace(self.namespace))
        self.wait_listening()


def reachable(node):
    try:
        in_namespace(node.namespace, lambda: socket.create_connection((node.address, node.port), 1)).close()
        return True
    except OSError:
        return False


class Node(ClusterNode):
    """One ejabberd node: epmd, then the Erlang node."""

    def __init__(self, namespace, address, folder, cookie, settings):
        super().__init__(namespace, address, folder, f"ejabberd@{address}", MQTT_PORT, "ejabberd.yml", settings)
        self.cookie = cookie
        self.epmd = None

    def erl(self, *args):
        return ["erl", "-name", *args, "-setcookie", self.cookie, "-noinput", "-start_epmd", "false"]

    def start(self):
        if self.epmd is None:
            self.epmd = subprocess.Popen(["epmd"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL,
                                         preexec_fn=lambda: enter_namespace(self.namespace))
        environment = {**os.environ, "EJABBERD_CONFIG_PATH": self.config, "ERL_LIBS": EJABBERD_LIBS,
                       "EJABBERD_LOG_PATH": os.path.join(self.folder, "ejabberd.log"),
                       "ERL_CRASH_DUMP": "/dev/null"}
        self.process = subprocess.Popen(
            [*self.erl(self.name), "+K", "true", "-mnesia", "dir", f'"{self.folder}/db"', "-s", "ejabberd"],
            cwd=self.folder, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=lambda: enter_namespace(self.namespace))
        self.wait_listening()

    def call(self, module, function, *args, timeout=30):
        """Calls module:function(args) (Erlang terms as text) on the node; what it returned, as text."""
        expression = (f"R = rpc:call('{self.name}', {module}, {function}, [{', '.join(args)}]), "
                      "io:format(\"~p~n\", [R]), halt().")
        caller = f"ctl-{secrets.token_hex(4)}@{self.address}"
        result = subprocess.run([*self.erl(caller), "-hidden", "-eval", expression], capture_output=True,
                                timeout=timeout, preexec_fn=lambda: enter_namespace(self.namespace))
        return result.stdout.decode().strip()

    def stop(self):
        super().stop()
        if self.epmd is not None:
            stop_process(self.epmd, timeout=15)


class Cluster(Sites):
    """Three nodes of kind ("nats" or "ejabberd") and count sites, in namespaces on one switch."""

    def __init__(self, count, kind="nats", nodes=3, settings=NODE_SETTINGS, names=None, nats_config=None):
        """names: the sites' (site0, site1 ... unless given); nats_config(index, addresses, folder,
        passwords, route_password) makes a NATS node's configuration (nats_settings unless given)."""
        self.prefix = f"qmc-{os.getpid()}-"
        self.tag = f"qc{os.getpid() % 100000}"
        self.folder = make_folder()
        self.cookie = secrets.token_hex(16)
        self.namespaces = []
        self.links = 0
        self.switch = self.add_namespace("switch")
        ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        ip("-n", self.switch, "link", "set", "br0", "up")
        self.kind = kind
        names = names or [f"site{i}" for i in range(count)]
        self.passwords = {name: secrets.token_hex(8) for name in names}
        self.route_password = secrets.token_hex(16)
        addresses = [f"10.214.0.{i + 1}" for i in range(nodes)]
        self.nodes = []
        for i, address in enumerate(addresses):
            namespace = self.add_namespace(f"node{i}")
            self.plug(namespace, address)
            folder = os.path.join(self.folder, f"node{i}")
            if kind == "nats":
                node = NatsNode(namespace, address, folder,
                                (nats_config or nats_settings)(i, addresses, folder, self.passwords,
                                                               self.route_password))
            else:
                node = Node(namespace, address, folder, self.cookie, settings)
            self.nodes.append(node)
        self.sites = []
        scheme = "nats://" if kind == "nats" else ""
        broker = scheme + ",".join(f"{node.address}:{node.port}" for node in self.nodes)
        for i in range(count):
            namespace = self.add_namespace(f"site{i}")
            address = f"10.214.{1 + i // 250}.{1 + i % 250}"
            self.plug(namespace, address)
            site = Site(namespace, address, broker, names[i])
            self.sites.append(site)
        for site in self.sites:
            path = os.path.join(self.folder, f"{site.name}.password")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as secret:
                secret.write(self.passwords[site.name] + "\n")
            site.bridge_options = ["--user", site.name, "--password-file", path]

    def plug(self, namespace, address):
        """A veth pair from namespace (with address) to the switch."""
        self.links += 1
        near, far = f"{self.tag}n{self.links}", f"{self.tag}f{self.links}"
        ip("link", "add", near, "netns", namespace, "type", "veth", "peer", "name", far, "netns", self.switch)
        ip("-n", namespace, "addr", "add", f"{address}/16", "dev", near)
        ip("-n", namespace, "link", "set", near, "up")
        ip("-n", self.switch, "link", "set", far, "master", "br0")
        ip("-n", self.switch, "link", "set", far, "up")

    def start_nodes(self):
        """Starts every node; for ejabberd joins the others to the first and registers each site's user."""
        for node in self.nodes:
            node.start()
        if self.kind == "nats":
            return
        first = self.nodes[0]
        for node in self.nodes[1:]:
            result = node.call("ejabberd_admin", "join_cluster", f"<<\"{first.name}\">>", timeout=60)
            assert result == "ok", f"{node.name} joining {first.name}: {result}"
            node.wait_listening()
        users = ", ".join(f'{{<<"{name}">>, <<"{password}">>}}' for name, password in self.passwords.items())
        result = first.call("lists", "map",
                            f'fun({{U, P}}) -> ejabberd_auth:try_register(U, <<"{DOMAIN}">>, P) end', f"[{users}]")
        assert result.count("ok") == len(self.sites), result

    def start(self, clients_per_site=2):
        self.start_nodes()
        self.start_sites(clients_per_site)

    def stop_brokers(self):
        for node in self.nodes:
            node.stop()
