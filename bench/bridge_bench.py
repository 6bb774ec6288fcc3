#!/usr/bin/env python3
"""quillmoot-bridge's figures: cross-site latency (two relays, two bridges, the broker) beside
same-site latency at 1 and 10 texts in flight; then a local sender at full speed: how fast its
relay's bridge drains the relay beside a plain TCP reader of the same relay, whether the relay
ever drops the bridge, and what reaches the other site. Two sites in network namespaces of their
own (root), as in the tests. The clients are bench/bridge_load (C++, a thread per socket, large
reads and writes), on sockets made here in the sites' namespaces. Writes bridge.md and
bridge-latency.png into a folder of the run under bench/runs/.
   bridge_bench.py [--texts N] [--seconds S] [--rates MB/S,...]
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
os.environ.setdefault("QM_EXE", os.path.join(ROOT, "build/native/src/platform/posix/quillmoot"))
os.environ.setdefault("QM_BRIDGE", os.path.join(ROOT, "build/native/src/bridge/quillmoot-bridge"))
from bridge_sites import Sites, in_namespace, received_lines  # noqa: E402
from harness import Client  # noqa: E402
from run_folder import run_folder  # noqa: E402

BRIDGE_LOAD = os.path.join(ROOT, "build/native/bench/bridge_load")
SIZES = (100, 1000)


def bridge_load(*args, clients=()):
    """Runs bench/bridge_load on the clients' sockets (their descriptors among args); its name=value pairs."""
    out = subprocess.run([BRIDGE_LOAD, *map(str, args)], capture_output=True, text=True, timeout=900,
                         pass_fds=[client.sock.fileno() for client in clients])
    if out.returncode != 0:
        raise SystemExit(f"bridge_load {args[0]}: {out.stderr.strip()}")
    return {key: float(value) for key, value in (pair.split("=") for pair in out.stdout.split())}


def latencies(sender, receiver, texts, in_flight):
    """Lines sent keeping in_flight unanswered; bridge_load's percentiles of the time each took to arrive."""
    return bridge_load("trips", texts, in_flight, sender.sock.fileno(), receiver.sock.fileno(),
                       clients=(sender, receiver))


def bridge_connections(site, others):
    """What the site's bridge has read from its relay so far on each of its connections, by local
    port: on each connection to port 7777 in the site's namespace that is none of the others' (the
    raw clients), the bytes its socket received less those still waiting there to be read."""
    ports = {client.sock.getsockname()[1] for client in others}
    out = subprocess.run(["ip", "netns", "exec", site.namespace, "ss", "-tinH", "state", "established",
                          "( dport = :7777 )"], capture_output=True, text=True, timeout=10).stdout
    taken = {}
    for waiting, port, info in re.findall(r"^(\d+)\s+\d+\s+\S+:(\d+)\s+\S+:7777\b.*?\n(.*?)(?=\n\S|\Z)", out,
                                          re.S | re.M):
        received = re.search(r"bytes_received:(\d+)", info)
        if int(port) not in ports:
            taken[int(port)] = (int(received.group(1)) if received else 0) - int(waiting)
    return taken


class DrainCounter:
    """Samples what the bridge takes from its relay, every tenth of a second until stopped. A
    connection its relay drops counts up to its last sample, and the one the bridge makes again
    from its first; between two samples of one connection, the bridge was connected and drained."""

    def __init__(self, site, seconds):
        self.site = site
        self.until = time.monotonic() + seconds  # the rate while connected counts the sender's time only
        self.samples = [(time.monotonic(), bridge_connections(site, site.clients))]
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            time.sleep(0.1)
            self.samples.append((time.monotonic(), bridge_connections(self.site, self.site.clients)))

    def stop(self):
        """The bytes taken in all, and the rate (bytes per second) while connected."""
        self.running = False
        self.thread.join(10)
        first, last = self.samples[0][1], {}
        for _, connections in self.samples:
            last.update(connections)
        taken = sum(received - first.get(port, 0) for port, received in last.items())
        connected_bytes, connected_time = 0, 0.0
        for (t0, before), (t1, after) in zip(self.samples, self.samples[1:]):
            common = set(before) & set(after)
            if common and t1 <= self.until:
                connected_bytes += sum(after[port] - before[port] for port in common)
                connected_time += t1 - t0
        return taken, connected_bytes / connected_time if connected_time else 0.0


def flood(room, seconds, size, rate=0):
    """A client of the first site sends lines of size bytes for seconds as fast as a plain reader of
    the same relay takes them (and at most rate MB/s, unless 0); read meanwhile by that reader and
    by a client of the other site."""
    site, far = room.sites
    sender, reader = site.clients
    # A fresh reader at site B each time: its relay drops one that once fell 2 MiB behind.
    far_reader = in_namespace(far.namespace, Client)
    time.sleep(0.5)  # for its relay to take it in
    bridges = [s.bridge for s in room.sites]
    lost_before = site.bridge_log.data.count(b"lost the relay")
    drain = DrainCounter(site, seconds)
    try:
        out = bridge_load("flood", seconds, size, rate, ",".join(str(b.pid) for b in bridges),
                          sender.sock.fileno(), reader.sock.fileno(), far_reader.sock.fileno(),
                          clients=(sender, reader, far_reader))
    finally:
        far_reader.close()
    taken, connected_rate = drain.stop()
    out["drain_mb_per_s"] = taken / seconds / 1e6
    out["connected_drain_mb_per_s"] = connected_rate / 1e6
    out["dropped"] = site.bridge_log.data.count(b"lost the relay") - lost_before
    out["size"], out["rate"] = size, rate
    time.sleep(3)  # the bridge's growing pause after a drop, so that the next flood finds it back
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10, help="how long the local sender sends each time")
    parser.add_argument("--rates", default="25,50,100,200", help="the lower rates the sender keeps to, MB/s")
    args = parser.parse_args()
    folder = run_folder("bridge")
    room = Sites(2)
    try:
        room.start(2)
        for site in room.sites:
            site.relay.discard_log()  # each relays millions of lines, and logs every one
        a, b = room.sites[0].clients
        c, _ = room.sites[1].clients
        rows = []
        for in_flight in (1, 10):
            for where, receiver in (("same site", b), ("cross site", c)):
                for client in (b, c):  # what the last run left
                    received_lines(client, 0.5)
                latencies(a, receiver, 200, in_flight)  # warm-up
                for client in (b, c):
                    received_lines(client, 0.5)
                took = latencies(a, receiver, args.texts, in_flight)
                rows.append((where, in_flight, took["latency_p50_us"] / 1000, took["latency_p99_us"] / 1000))
        time.sleep(1)
        for client in (b, c):
            received_lines(client, 0.5)
        flows = [flood(room, args.seconds, size, rate) for size in SIZES
                 for rate in [0] + [float(r) for r in args.rates.split(",")]]
    finally:
        room.stop()
    write_report(folder, rows, flows, args)


def write_report(folder, rows, flows, args):
    data = os.path.join(folder, "plot-data", "bridge-latency.dat")
    os.makedirs(os.path.dirname(data), exist_ok=True)
    with open(data, "w") as out:
        out.write("# path and lines in flight, p50 ms, p99 ms\n")
        out.writelines(f"\"{w}, {f} in flight\" {p50:.4f} {p99:.4f}\n" for w, f, p50, p99 in rows)
    subprocess.run(["gnuplot"], text=True, check=True, timeout=60, input=(
        f"set terminal pngcairo size 800,480\nset output '{folder}/bridge-latency.png'\n"
        "set style data histogram\nset style histogram clustered\nset style fill solid 0.6\n"
        "set ylabel 'ms'\nset title 'quillmoot-bridge: a line from one client to another'\n"
        f"set key top left\nplot '{data}' using 2:xtic(1) title 'p50', '' using 3 title 'p99'\n"))
    machine = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(folder, "bridge.md"), "w") as out:
        out.write(f"# quillmoot-bridge benchmark\n\nMade by `bench/bridge_bench.py --texts {args.texts} --seconds "
                  f"{args.seconds:g}` on {machine}, {os.cpu_count()} CPUs, Mosquitto {mosquitto_version()}, "
                  f"{time.strftime('%Y-%m-%d')}. Two sites, each a network namespace with the native server, its "
                  "bridge and two raw clients; the broker in a third, joined by veth pairs. The clients are "
                  "`bench/bridge_load` (C++, a thread per socket). Latency is from a client's send to another "
                  f"client's receipt of the line, {args.texts} lines, closed loop with 1 or 10 lines in flight.\n\n")
        out.write("| Path | In flight | p50 (ms) | p99 (ms) |\n|---|---|---|---|\n")
        for where, in_flight, p50, p99 in rows:
            out.write(f"| {where} | {in_flight} | {p50:.3f} | {p99:.3f} |\n")
        out.write(f"\nA client of site A sends lines for {args.seconds:g} s each time: at full speed, as fast as "
                  "a plain TCP reader of the same relay (a client that only counts) takes them from the relay, "
                  "never more than 1 MiB ahead of it (unpaced, the relay reads a sender faster than it can pass "
                  "its texts on, and drops every reader, a plain one too, once it is 2 MiB behind); then at most "
                  "the rates given. At site A the relay sends every text to the bridge and to the plain reader: "
                  "the drain is what each took from the relay per second while the sender sent (the bridge's "
                  "from its connection's byte count, sampled every 0.1 s; while connected, over the samples in "
                  "which it was), and a bridge slower than its relay is dropped by it (its outbox holds 2 MiB) "
                  "and comes back after a pause. At site B a client counts what the two bridges and the broker "
                  "carried; what the bridges could not pass on in time their queues dropped (16 MiB each, the "
                  "oldest first). CPU: both bridges' over the lines that reached site B; the clients' own per "
                  "line sent or read.\n\n")
        out.write("| Line size (bytes) | Sender | Sent (MB/s) | Plain reader drains (MB/s) | Bridge drains (MB/s) | "
                  "Bridge drains while connected (MB/s) | Bridge dropped by its relay | Reached site B (lines/s) | "
                  "Reached site B (MB/s) | Lost on the way | Bridges' CPU per line (us) | Clients' CPU per line (us) |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|---|\n")
        for f in flows:
            arrived = f["read1_lines"]
            pace = f"at most {f['rate']:g} MB/s" if f["rate"] else "full speed"
            out.write(f"| {f['size']:.0f} | {pace} | {f['sent_mb_per_s']:.1f} | {f['read0_mb_per_s']:.1f} | "
                      f"{f['drain_mb_per_s']:.1f} | {f['connected_drain_mb_per_s']:.1f} | {f['dropped']:.0f} times | "
                      f"{arrived / args.seconds:,.0f} | "
                      f"{f['read1_mb_per_s']:.1f} | {max(f['sent_lines'] - arrived, 0):,.0f} of "
                      f"{f['sent_lines']:,.0f}{' (its reader dropped by its relay)' if f['read1_failed'] else ''} | "
                      f"{f['bridges_cpu_s'] / arrived * 1e6 if arrived else float('nan'):.2f} | "
                      f"{f['client_cpu_us_per_line']:.3f} |\n")
        out.write("\n![latency](bridge-latency.png)\n")
    print(open(os.path.join(folder, "bridge.md")).read())
    print(f"The run's figures: {os.path.relpath(folder, ROOT)} (scripts/promote-bench.sh makes them the committed ones)")


def mosquitto_version():
    text = subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout
    return text.split("version ")[1].split()[0] if "version " in text else "?"


if __name__ == "__main__":
    main()
