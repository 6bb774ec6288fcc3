#!/usr/bin/env python3
"""quillmoot-bridge's figures: cross-site latency (two relays, two bridges, the broker) beside
same-site latency at 1 and 10 texts in flight, throughput until the sending rule binds, and the
bridges' CPU per text. Two sites in network namespaces of their own (root), as in the tests.
Writes bench/results/bridge.md and bench/results/bridge-latency.png.
   bridge_bench.py [--texts N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
os.environ.setdefault("QM_EXE", os.path.join(ROOT, "build/native/src/platform/posix/quillmoot"))
os.environ.setdefault("QM_BRIDGE", os.path.join(ROOT, "build/native/src/bridge/quillmoot-bridge"))
from bridge_sites import Sites, received_lines  # noqa: E402
from harness import cpu_seconds  # noqa: E402

RESULTS = os.path.join(ROOT, "bench/results")


def latencies(sender, receiver, texts, in_flight):
    """Sends texts lines keeping in_flight unanswered; the time each took to arrive, in ms."""
    sent_at, took, next_number = {}, [], 0
    while len(took) < texts:
        while next_number < texts and len(sent_at) < in_flight:
            sent_at[next_number] = time.perf_counter()
            sender.send(f"t{next_number}\n".encode())
            next_number += 1
        for line in read_some(receiver):
            number = int(line[1:])
            took.append((time.perf_counter() - sent_at.pop(number)) * 1000)
    return took


def read_some(client):
    """The lines of whatever units have arrived, waiting up to 5 s for the first."""
    client.fill(5)
    lines = []
    while b"\0" in client.buffer:
        unit, _, client.buffer = client.buffer.partition(b"\0")
        lines += [line for line in unit.split(b"\n") if line]
    return lines


def throughput(sender, receiver, bridges, seconds, size):
    """Lines of size bytes sent as fast as the socket takes them; what arrives at the other site per second."""
    line = b"x" * (size - 1) + b"\n"
    batch = line * max(1, 16384 // size)
    cpu_before = [cpu_seconds(b.pid) for b in bridges]
    received, started = 0, time.monotonic()
    sender.sock.setblocking(False)
    while time.monotonic() - started < seconds:
        try:
            sender.sock.send(batch)
        except BlockingIOError:
            pass
        try:
            receiver.sock.settimeout(0.001)
            data = receiver.sock.recv(1 << 20)
            received += data.count(b"\n")
        except OSError:
            pass
    sender.sock.setblocking(True)
    elapsed = time.monotonic() - started
    cpu = sum(cpu_seconds(b.pid) for b in bridges) - sum(cpu_before)
    return received / elapsed, received * size / elapsed / 1e6, cpu / max(received, 1) * 1e6


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", type=int, default=2000)
    args = parser.parse_args()
    room = Sites(2)
    try:
        room.start(2)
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
                rows.append((where, in_flight, statistics.median(took), pct(took, 99), took))
        time.sleep(1)
        for client in (b, c):
            received_lines(client, 0.5)
        bridges = [site.bridge for site in room.sites]
        flows = [(size,) + throughput(a, c, bridges, 5, size) for size in (100, 1000)]
    finally:
        room.stop()
    write_report(rows, flows, args.texts)


def write_report(rows, flows, texts):
    data = os.path.join(RESULTS, "plot-data", "bridge-latency.dat")
    with open(data, "w") as out:
        for index, (where, in_flight, _, _, took) in enumerate(rows):
            out.write(f"# {where}, {in_flight} in flight\n")
            ordered = sorted(took)
            for i, value in enumerate(ordered):
                out.write(f"{value:.4f} {(i + 1) / len(ordered):.5f}\n")
            out.write("\n\n")
    titles = ", ".join(f"'{data}' index {i} with lines title '{w}, {f} in flight'" for i, (w, f, *_) in enumerate(rows))
    subprocess.run(["gnuplot", "-e",
                    f"set terminal pngcairo size 800,480; set output '{RESULTS}/bridge-latency.png';"
                    "set logscale x; set xlabel 'latency (ms)'; set ylabel 'fraction of texts';"
                    "set title 'quillmoot-bridge: a text from one client to another'; set key bottom right;"
                    f"plot {titles}"], check=True, timeout=60)
    machine = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(RESULTS, "bridge.md"), "w") as out:
        out.write(f"# quillmoot-bridge benchmark\n\nMade by `bench/bridge_bench.py --texts {texts}` on {machine}, "
                  f"{os.cpu_count()} CPUs, Mosquitto {mosquitto_version()}, {time.strftime('%Y-%m-%d')}. Two sites, "
                  "each a network namespace with the native server, its bridge and two raw clients; the broker "
                  "in a third, joined by veth pairs. Latency is from a client's send to another client's receipt "
                  f"of the line, {texts} lines, closed loop with 1 or 10 lines in flight.\n\n")
        out.write("| Path | In flight | p50 (ms) | p99 (ms) |\n|---|---|---|---|\n")
        for where, in_flight, p50, p99, _ in rows:
            out.write(f"| {where} | {in_flight} | {p50:.3f} | {p99:.3f} |\n")
        out.write("\nThroughput: one client sends lines as fast as its socket takes them for 5 s; counted at a "
                  "client of the other site. CPU is both bridges' user and system time over the lines that arrived.\n\n")
        out.write("| Line size (bytes) | Lines/s | MB/s | Bridges' CPU per line (us) |\n|---|---|---|---|\n")
        for size, rate, mbps, cpu in flows:
            out.write(f"| {size} | {rate:,.0f} | {mbps:.1f} | {cpu:.2f} |\n")
        out.write("\n![latency](bridge-latency.png)\n")


def mosquitto_version():
    text = subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout
    return text.split("version ")[1].split()[0] if "version " in text else "?"


if __name__ == "__main__":
    main()
