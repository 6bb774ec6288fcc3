#!/usr/bin/env python3
"""quillmoot-bridge's figures: cross-site latency (two relays, two bridges, the broker) beside
same-site latency at 1 and 10 texts in flight; then a local sender at full speed: how fast its
relay's bridge drains the relay beside a plain TCP reader of the same relay, whether the relay
ever drops the bridge, and what reaches the other site. Two sites in network namespaces of their
own (root), as in the tests. The clients are bench/bridge_load (C++, a thread per socket, large
reads and writes), on sockets made here in the sites' namespaces. Writes bridge.md and
bridge-latency.png into a folder of the run under bench/runs/.
   bridge_bench.py [--texts N] [--seconds S]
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
from bridge_sites import Sites, received_lines  # noqa: E402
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


def bytes_taken_from_relay(site, others):
    """What the site's bridge has taken from its relay so far: the bytes received on its connection,
    the one to port 7777 in the site's namespace that is none of the others' (raw clients)."""
    ports = {client.sock.getsockname()[1] for client in others}
    out = subprocess.run(["ip", "netns", "exec", site.namespace, "ss", "-tinH", "state", "established",
                          "( dport = :7777 )"], capture_output=True, text=True, timeout=10).stdout
    taken = 0
    for port, info in re.findall(r":(\d+)\s+\S+:7777\b.*?\n(.*?)(?=\n\S|\Z)", out, re.S):
        if int(port) not in ports:
            taken += int(re.search(r"bytes_received:(\d+)", info).group(1)) if "bytes_received" in info else 0
    return taken


def flood(room, seconds, size):
    """A client of the first site sends lines of size bytes at full speed for seconds; read meanwhile
    by a plain reader of the same relay and by a client of the other site."""
    site, far = room.sites
    sender, reader = site.clients
    bridges = [s.bridge for s in room.sites]
    lost_before = site.bridge_log.data.count(b"lost the relay")
    taken = [bytes_taken_from_relay(site, site.clients)]
    timer = threading.Timer(seconds, lambda: taken.append(bytes_taken_from_relay(site, site.clients)))
    timer.start()
    out = bridge_load("flood", seconds, size, ",".join(str(b.pid) for b in bridges), sender.sock.fileno(),
                      reader.sock.fileno(), far.clients[0].sock.fileno(), clients=(sender, reader, far.clients[0]))
    timer.join()
    out["drain_mb_per_s"] = (taken[1] - taken[0]) / seconds / 1e6
    out["dropped"] = site.bridge_log.data.count(b"lost the relay") - lost_before
    out["size"] = size
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10, help="how long the local sender sends at full speed")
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
        flows = [flood(room, args.seconds, size) for size in SIZES]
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
        out.write(f"\nA client of site A sends lines as fast as its socket takes them for {args.seconds:g} s. At "
                  "site A, its relay sends every text to the bridge and to a plain TCP reader (a client that only "
                  "counts): the drain is what each took from the relay per second while the sender sent (the "
                  "bridge's from its socket's byte count), and a bridge too slow for its relay would be dropped "
                  "by it (its outbox holds 2 MiB). At site B, a client counts what the two bridges and the broker "
                  "carried; what the bridges could not pass on in time their queues dropped (16 MiB each, the "
                  "oldest first). CPU: both bridges' over the lines that reached site B; the clients' own per "
                  "line sent or read.\n\n")
        out.write("| Line size (bytes) | Sent (MB/s) | Plain reader drains (MB/s) | Bridge drains (MB/s) | "
                  "Bridge dropped by its relay | Reached site B (lines/s) | Reached site B (MB/s) | "
                  "Lost on the way | Bridges' CPU per line (us) | Clients' CPU per line (us) |\n"
                  "|---|---|---|---|---|---|---|---|---|---|\n")
        for f in flows:
            arrived = f["read1_lines"]
            out.write(f"| {f['size']:.0f} | {f['sent_mb_per_s']:.1f} | {f['read0_mb_per_s']:.1f} | "
                      f"{f['drain_mb_per_s']:.1f} | {f['dropped']:.0f} times | {arrived / args.seconds:,.0f} | "
                      f"{f['read1_mb_per_s']:.1f} | {max(f['sent_lines'] - arrived, 0):,.0f} of "
                      f"{f['sent_lines']:,.0f} | {f['bridges_cpu_s'] / max(arrived, 1) * 1e6:.2f} | "
                      f"{f['client_cpu_us_per_line']:.3f} |\n")
        out.write("\n![latency](bridge-latency.png)\n")
    print(open(os.path.join(folder, "bridge.md")).read())
    print(f"The run's figures: {os.path.relpath(folder, ROOT)} (scripts/promote-bench.sh makes them the committed ones)")


def mosquitto_version():
    text = subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout
    return text.split("version ")[1].split()[0] if "version " in text else "?"


if __name__ == "__main__":
    main()
