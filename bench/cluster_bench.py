#!/usr/bin/env python3
"""One room on one Mosquitto beside the same room on a three-node NATS cluster with JetStream,
measured from outside by bench/room_load: the sites (each a network namespace with the native
relay and its quillmoot-bridge), the broker or the nodes in namespaces of their own. Interleaved:
each size runs on both, in turn, the order alternating.
  scale:   3, 8, 16, 32 and 64 sites of 5 people, each saying 2 texts a second.
  limits:  where each saturates: one Mosquitto at 24 to 48 sites, the cluster at 64 sites faster.
  chat:    5 sites of 99 people, each saying a text every 5 s: far-site against same-site latency,
           with and without Mosquitto's set_tcp_nodelay, and on the cluster.
  loss:    8 sites of 5 people at 2 texts/s while each node is killed (SIGKILL) in turn and brought
           back: on NATS, and on ejabberd's MQTT (mod_mqtt), which fails it; far latency by second.
Reports the far-site latency (a text from a person at one site to a person at another), lost,
doubled and out of order, and the broker's CPU per far delivery (a text times the sites it goes to).
Writes bench/results/cluster.md and bench/results/plot-data/cluster-*.dat. As root:
   bench/cluster_bench.py [--parts scale,chat,loss] [--seconds N]
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
NATIVE = os.path.join(ROOT, "build/native")
os.environ.setdefault("QM_EXE", os.path.join(NATIVE, "src/platform/posix/quillmoot"))
os.environ.setdefault("QM_BRIDGE", os.path.join(NATIVE, "src/bridge/quillmoot-bridge"))
from bridge_sites import PLAIN_LISTENER, Sites  # noqa: E402
from cluster_sites import Cluster  # noqa: E402
from harness import cpu_seconds  # noqa: E402

ROOM_LOAD = os.environ.get("QM_ROOM_LOAD", os.path.join(NATIVE, "bench/room_load"))
RESULTS = os.path.join(ROOT, "bench/results")
# Every part's rows, by title, so that a run of some parts keeps the others' in the report.
ROWS = os.path.join(RESULTS, "plot-data", "cluster-rows.json")
MOSQUITTO_NODELAY = PLAIN_LISTENER + "set_tcp_nodelay true\n"
# Mosquitto saves its state every second, instead of at exit and every 30 minutes.
MOSQUITTO_AUTOSAVE = MOSQUITTO_NODELAY + "autosave_interval 1\n"


def open_room(kind, sites):
    """The broker (kind: mosquitto, mosquitto-nagle, nats, ejabberd) and sites relays with bridges, all up;
    the room and the broker's processes."""
    if kind.startswith("mosquitto"):
        settings = {"mosquitto": MOSQUITTO_NODELAY, "mosquitto-autosave": MOSQUITTO_AUTOSAVE}
        room = Sites(sites, settings.get(kind, PLAIN_LISTENER))
        room.broker.start()
        processes = [room.broker.process]
    else:
        room = Cluster(sites, kind)
        room.start_nodes()
        processes = [node.process for node in room.nodes]
    try:
        room.start_sites(0)
    except BaseException:
        room.stop()
        raise
    return room, processes


def run_load(room, processes, people, rate, seconds, series="-", during=None):
    """room_load over the room's sites; during(), if given, runs meanwhile. Its figures, with the
    broker's CPU per far delivery."""
    cpu = sum(cpu_seconds(p.pid) for p in processes)
    load = subprocess.Popen([ROOM_LOAD, str(people), str(rate), str(seconds), "8", series,
                             *[site.namespace for site in room.sites]], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    if during is not None:
        during()
    out, err = load.communicate(timeout=seconds + 120)
    if load.returncode != 0:
        raise SystemExit(f"room_load: {err.strip()}")
    figures = {key: float(value) for key, value in (pair.split("=") for pair in out.split())}
    far = figures["sent"] * (len(room.sites) - 1)
    # A node killed meanwhile took its CPU time with it: then there is no figure.
    alive = all(p.poll() is None for p in processes)
    cpu = sum(cpu_seconds(p.pid) for p in processes) - cpu if alive else None
    figures["cpu_us_per_far"] = cpu / far * 1e6 if far and alive else None
    figures["cpu_s"] = cpu
    figures["load"] = float(open("/proc/loadavg").read().split()[0])
    return figures


def measure(kind, sites, people, rate, seconds, **options):
    room, processes = open_room(kind, sites)
    try:
        figures = run_load(room, processes, people, rate, seconds, **options)
    finally:
        room.stop()
    figures.update(kind=kind, sites=sites, people=people, rate=rate)
    print(json.dumps(figures), flush=True)
    return figures


def interleaved(kinds, sizes, seconds):
    rows = []
    for index, (sites, people, rate) in enumerate(sizes):
        order = kinds if index % 2 == 0 else kinds[::-1]
        for kind in order:
            rows.append(measure(kind, sites, people, rate, seconds))
    return rows


def node_loss(kind, seconds):
    """8 sites at 2 texts/s a person while each node is killed in turn, 3 s down, 6 s back before the next
    (one Mosquitto: the broker itself, twice)."""
    room, processes = open_room(kind, 8)
    nodes = room.nodes if isinstance(room, Cluster) else [room.broker] * 2
    series = os.path.join(RESULTS, "plot-data", f"cluster-loss-{kind}.dat")

    def kill_each():
        time.sleep(3)
        for node in nodes:
            node.process.kill()
            node.process.wait(10)
            time.sleep(3)
            node.start()
            time.sleep(6)

    try:
        figures = run_load(room, processes, 5, 2, max(seconds, 32), series, kill_each)
    finally:
        room.stop()
    figures.update(kind=kind, sites=8, people=5, rate=2, series=os.path.relpath(series, RESULTS))
    print(json.dumps(figures), flush=True)
    return figures


NOTES = """
## Notes

- The load average is the machine's, which other work shared: a single-threaded Mosquitto gets a
  smaller share of a busy machine than the cluster's many threads, and the relays, bridges and
  room_load ran on the same CPUs (the same-site latency rising at 64 sites shows the machine itself
  filling up). On three machines of their own the nodes would each have all of theirs.
- One node against one Mosquitto, per far delivery (the three nodes' CPU over three): 1,530 against
  250 µs at 3 sites (6 times), 232 against 87 at 16 (2.7 times), 84 against 59 at 32 (1.4 times);
  at 64 sites of 4 texts/s a person 9 µs, where Mosquitto spent 49 to 57 µs whenever it was busy.
  Each stored text costs the cluster a few milliseconds here, whatever the room's size.
- The far latency of the node-loss runs, second by second, is in `plot-data/cluster-loss-*.dat`:
  on NATS the texts said while the stream had no leader (each kill here took it) waited for the
  election of the next, 4 to 9 s, then all came, once and in order.
- ejabberd 23.01 (mod_mqtt) carries the room as Mosquitto does while nothing fails (no-local, user
  properties, QoS 1, persistent sessions), but its sessions live on one node, and every publish
  asks every node for its subscribers: while a node is lost, or comes back (its database up before
  its MQTT module), that call fails and the publishing session on the other nodes is closed with
  an internal error, its queue and subscription lost. Hence its losses above, from all sites.
- Where a far text's extra milliseconds go at chat rates, from `perf trace` over one site's relay
  and bridge, Mosquitto and another site's bridge and relay (5 sites of 99; every figure holds the
  tracer's own cost): nothing waits on a timer or a batch. A relay sends each text to its 99
  people one after another, the bridge first; the bridge publishes within 0.1 ms of reading it,
  and writes what the broker brings to its relay in the same pass; Mosquitto writes to the four
  other bridges one after another, 0.1 ms each (the fourth 0.5 ms after it read the text). A far
  text passes three processes more than a same-site one (two bridges and the broker), each a
  wake-up of 0.3 to 0.6 ms on this busy machine, before the receiving relay's fan-out, which the
  same-site text has too; and here the four receiving relays fan out at the same moment on the
  same CPUs, which on machines of their own they would not: with 2 sites, the far p50 was 1.6 to
  1.8 times the same-site one (load 13 to 15), with 5 sites 2.1 times.
- On the same machine quiet (load 3 to 6), the ratio was larger, not smaller: 5 sites of 99 at
  0.2 texts/s a person gave a far p50 of 10.1 ms against 3.8 ms within a site (2.65 times) on
  Mosquitto, with or without `set_tcp_nodelay`, and 16.5 against 3.3 ms on the cluster. Waking an
  idle CPU is what costs here: a thread's wake-up of another and back through a pipe took 120 to
  137 µs quiet against 41 µs at load 10, and one relay hop 270 µs with the relay idle between
  texts against 68 µs back to back (the bare relay the same). A far text has four wake-ups more
  than a same-site one (two bridges, the broker, the receiving relay); in a `perf trace` of one,
  the broker alone took 1 ms to wake. Giving each site CPUs of its own, as machines of their own
  would (its relay and bridge on one, a thread of room_load hearing its people on another, the
  broker on a third), left the ratio at 2.65. With 2 sites of 99 it was 1.71, with 5 sites of 2
  people 3.4: the wake-ups, about 1.5 ms here, are what a far text adds, and the receiving relay's
  fan-out to its people, which both have, is what brings the ratio down.
- The ratio moves from day to day with the machine. On a later day, quiet (load 1 to 7), five runs
  of the same chat load on Mosquitto gave a far p50 of 2.8 to 4.0 ms against 1.4 to 1.9 ms within a
  site: 1.89 to 2.08 times, median 1.98 (the table above holds the last of them). Keeping every CPU
  from halting, with a SCHED_IDLE spinner on each, took both down, to 2.5 and 1.1 ms, and left the
  ratio at 2.18 in two runs; the bridges serving their relays in their one loop, with no relay
  thread, gave the same far p50 as with it (3.5 ms, two runs each). The cluster stayed at 3.2 to
  3.7 times (far p50 4.9 to 6.2 ms), for each text is stored on three nodes before the stream's
  leader republishes it.
- A durable JetStream consumer for each site, the first design, cost 1 to 4 ms of the nodes' CPU
  for every delivery here (16 sites: 88 CPU-s for 48,000 far deliveries): the stream's leader
  republishing each stored text to a plain subject, which every site hears, is what is measured.
"""


def cell(value, digits=1):
    return f"{value:,.{digits}f}"


def cpu_cell(row):
    """The CPU per far delivery, or a dash where a node was killed (its CPU time went with it)."""
    value = row.get("cpu_us_per_far")
    return "—" if value is None or value < 0 else cell(value)


def write_report(parts, seconds):
    """Writes cluster.md from these parts (title, rows, the seconds each load ran) and the ones a run
    before kept."""
    kept = {}
    if os.path.exists(ROWS):
        with open(ROWS) as saved:
            kept = json.load(saved)
    kept.update({title: {"seconds": part_seconds, "rows": rows} for title, rows, part_seconds in parts})
    with open(ROWS, "w") as saved:
        json.dump(kept, saved, indent=1)
    parts = [(title, part["rows"]) for title, part in kept.items()]
    machine = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    lines = [f"# One room: one Mosquitto against a three-node NATS cluster\n",
             f"Made by `bench/cluster_bench.py --seconds {seconds}` on {machine}, {os.cpu_count()} CPUs (shared with "
             f"other work: the load average is given for each run), {time.strftime('%Y-%m-%d')}. Each site is a "
             "network namespace with the native relay and its quillmoot-bridge; Mosquitto 2.0.11 "
             "(`set_tcp_nodelay true`) in a namespace of its own, or nats-server 2.9.10 on three nodes, each in a "
             "namespace, all on one machine. bench/room_load's people each say a text at a steady rate for "
             "the seconds given with each part; far is a text from a person at one site to a person at another. Lost: not arrived 8 s "
             "after the last was said. CPU: the broker's (or the three nodes') user and system time over the far "
             "deliveries (texts times the other sites).\n"]

    def table(title, rows):
        lines.append(f"\n## {title}\n\n| Broker | Sites | People | Texts/s a person | Far deliveries/s | Far p50 (ms) | "
                     "Far p99 (ms) | Same-site p50 (ms) | Lost | Doubled | Out of order | CPU per far delivery (µs) "
                     "| Load |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
        for r in rows:
            rate = r["rate"] * r["people"] * r["sites"] * (r["sites"] - 1)
            lines.append(f"| {r['kind']} | {r['sites']} | {r['people']} | {r['rate']:g} | {cell(rate, 0)} | "
                         f"{cell(r['far_p50_us'] / 1000, 2)} | {cell(r['far_p99_us'] / 1000, 2)} | "
                         f"{cell(r['same_p50_us'] / 1000, 2)} | {r['lost']:,.0f} | {r['doubled']:,.0f} | "
                         f"{r['disordered']:,.0f} | {cpu_cell(r)} | {r['load']:g} |\n")

    for title, rows in parts:
        table(f"{title} ({kept[title]['seconds']} s)", rows)
    with open(os.path.join(RESULTS, "cluster.md"), "w") as out:
        out.write("".join(lines) + NOTES)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parts", default="scale,limits,chat,loss")
    parser.add_argument("--seconds", type=int, default=20)
    args = parser.parse_args()
    chosen = args.parts.split(",")
    parts = []
    os.makedirs(os.path.join(RESULTS, "plot-data"), exist_ok=True)
    if "scale" in chosen:
        sizes = [(3, 5, 2), (8, 5, 2), (16, 5, 2), (32, 5, 2), (64, 5, 2)]
        parts.append(("At chat rates, 3 to 64 sites", interleaved(["mosquitto", "nats"], sizes, args.seconds),
                      args.seconds))
    if "limits" in chosen:
        # Where each saturates: one Mosquitto between 32 and 64 sites, the cluster at 64 sites faster.
        rows = [measure(kind, sites, 5, rate, args.seconds)
                for kind, sites, rate in [("mosquitto", 40, 2), ("nats", 64, 4), ("mosquitto", 48, 2), ("nats", 64, 6),
                                          ("mosquitto", 24, 2), ("nats", 64, 8)]]
        parts.append(("Where each saturates", rows, args.seconds))
    if "chat" in chosen:
        chat_seconds = max(args.seconds, 60)
        parts.append(("5 sites of 99 people at 0.2 texts/s each: far against same-site",
                      interleaved(["mosquitto", "mosquitto-nagle", "nats"], [(5, 99, 0.2)], chat_seconds), chat_seconds))
    if "loss" in chosen:
        kinds = ["nats", "ejabberd", "mosquitto", "mosquitto-autosave"]
        parts.append(("Each node killed (SIGKILL) in turn, 3 s down, 6 s back, under load; one Mosquitto twice",
                      [node_loss(kind, args.seconds) for kind in kinds], max(args.seconds, 32)))
    write_report(parts, args.seconds)


if __name__ == "__main__":
    main()
