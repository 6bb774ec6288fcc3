"""quillmoot-web beside websockify, both in front of the same relay, in interleaved rounds.

Per round and per gateway, at 1 and at 50 browsers: the latency a gateway adds to a relay round trip
(a text from one browser to another through the gateway, less the same trip between two raw TCP
clients), its CPU per text (the gateway's processes, children included) and, with 100 idle
browsers, its memory per browser. Figures are printed and written to bench/results/web.md.
Run inside a network namespace of its own:
  unshare -n bash -c 'ip link set lo up; scripts/web-bench.sh'
"""
import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = ("127.0.0.1", 7777)
GATEWAY_PORT, WEBSOCKIFY_PORT = 8080, 8081
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def tree(pid):
    """pid and every live descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo += children.get(current, [])
    return found


def cpu_seconds(pid):
    """CPU time of the process tree, reaped children included."""
    total = 0
    for index, member in enumerate(tree(pid)):
        try:
            with open(f"/proc/{member}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if index == 0 else 0)
    return total / TICK


def rss_bytes(pid):
    total = 0
    for member in tree(pid):
        try:
            with open(f"/proc/{member}/statm") as statm:
                total += int(statm.read().split()[1]) * PAGE
        except OSError:
            pass
    return total


class Raw:
    """A raw relay client for the baseline: sends lines, reads NUL-ended texts."""

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(*RELAY)
        return self

    async def send(self, text):
        self.writer.write(text.encode() + b"\n")
        await self.writer.drain()

    async def receive(self):
        return (await self.reader.readuntil(b"\0"))[:-2].decode()

    async def close(self):
        self.writer.close()


class OurGateway:
    """A browser of quillmoot-web: the name line, then the text; each text one message back."""

    def __init__(self, port):
        self.url = f"ws://127.0.0.1:{port}/ws"

    async def open(self):
        self.ws = await websockets.connect(self.url, max_size=None, compression=None)
        return self

    async def send(self, text):
        await self.ws.send("\n" + text)

    async def receive(self):
        return await self.ws.recv()

    async def close(self):
        await self.ws.close()


class Websockify(OurGateway):
    """A browser of websockify: the relay's bytes both ways, texts ending at a NUL."""

    async def open(self):
        self.buffer = b""
        self.ws = await websockets.connect(self.url, max_size=None, compression=None, subprotocols=["binary"])
        return self

    async def send(self, text):
        await self.ws.send(text.encode() + b"\n")

    async def receive(self):
        while b"\0" not in self.buffer:
            self.buffer += await self.ws.recv()
        text, _, self.buffer = self.buffer.partition(b"\0")
        return text[:-1].decode()


async def connect(kind, count):
    peers = []
    for _ in range(count):
        peers.append(await kind().open())
    await asyncio.sleep(0.3)  # the relay has taken them all
    return peers


async def round_trips(kind, browsers, texts):
    """Microseconds from one browser's send until another has the text, with browsers connected."""
    peers = await connect(kind, max(browsers, 2))
    samples = []
    try:
        for n in range(texts):
            sender, receiver = peers[n % len(peers)], peers[(n + 1) % len(peers)]
            others = [peer for peer in peers if peer is not sender and peer is not receiver]
            began = time.perf_counter()
            await sender.send(f"text {n}")
            text = await asyncio.wait_for(receiver.receive(), 10)
            samples.append((time.perf_counter() - began) * 1e6)
            assert text.endswith(f"text {n}"), text
            for other in others:
                await asyncio.wait_for(other.receive(), 10)
    finally:
        for peer in peers:
            await peer.close()
    return samples


def start(command, port):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            assert time.monotonic() < deadline, f"{command[0]} did not start"
            time.sleep(0.05)


async def idle_memory(process, kind):
    before = rss_bytes(process.pid)
    peers = await connect(kind, 100)
    await asyncio.sleep(0.5)
    after = rss_bytes(process.pid)
    for peer in peers:
        await peer.close()
    return (after - before) / 100


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--texts", type=int, default=400)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "web.md"))
    args = parser.parse_args()
    build = os.path.join(HERE, "..", "build", "native")
    relay = subprocess.Popen([os.path.join(build, "src/platform/posix/quillmoot")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    gateways = {
        "quillmoot-web": ([os.path.join(build, "src/web/quillmoot-web"), "--listen", str(GATEWAY_PORT)],
                          GATEWAY_PORT, lambda: OurGateway(GATEWAY_PORT)),
        "websockify": (["websockify", str(WEBSOCKIFY_PORT), "127.0.0.1:7777"], WEBSOCKIFY_PORT,
                       lambda: Websockify(WEBSOCKIFY_PORT)),
    }
    results = {(name, n): {"added": [], "cpu": []} for name in gateways for n in (1, 50)}
    baseline = {n: [] for n in (1, 50)}
    memory = {name: [] for name in gateways}
    processes = {name: start(command, port) for name, (command, port, _) in gateways.items()}
    try:
        # Memory first, on fresh processes: later, freed heap would take the new browsers in.
        for name in gateways:
            memory[name].append(asyncio.run(idle_memory(processes[name], gateways[name][2])))
        for round_number in range(args.rounds):
            order = list(gateways) if round_number % 2 == 0 else list(reversed(gateways))
            for browsers in (1, 50):
                base = statistics.median(asyncio.run(round_trips(Raw, browsers, args.texts)))
                baseline[browsers].append(base)
                for name in order:
                    pid = processes[name].pid
                    cpu = cpu_seconds(pid)
                    samples = asyncio.run(round_trips(gateways[name][2], browsers, args.texts))
                    texts_through = args.texts * max(browsers, 2)  # each text in once, out to every other
                    results[(name, browsers)]["cpu"].append((cpu_seconds(pid) - cpu) / texts_through * 1e6)
                    results[(name, browsers)]["added"].append(statistics.median(samples) - base)
                    print(f"round {round_number + 1} {name:14} {browsers:2} browsers: "
                          f"median {statistics.median(samples):8.0f} us (relay alone {base:6.0f} us)",
                          flush=True)
    finally:
        for process in list(processes.values()) + [relay]:
            process.terminate()
            process.wait(10)
    lines = ["# quillmoot-web beside websockify", "",
             f"{args.rounds} interleaved rounds of {args.texts} texts, one relay, medians of the rounds' medians.",
             "Added latency: a browser-to-browser trip through the gateway less the same trip between two raw",
             "TCP clients of the relay. CPU per text: the gateway's CPU time (all its processes) over the texts",
             "that went through it (each text once in and once out to every other browser).", "",
             "| Gateway | Browsers | Added latency (us) | CPU per text (us) |", "|---|---|---|---|"]
    for (name, browsers), figures in results.items():
        lines.append(f"| {name} | {browsers} | {statistics.median(figures['added']):.0f} | "
                     f"{statistics.median(figures['cpu']):.1f} |")
    lines += ["", "| Gateway | Memory per idle browser (KiB): 100 browsers on the fresh process |", "|---|---|"]
    for name, figures in memory.items():
        lines.append(f"| {name} | {statistics.median(figures) / 1024:.0f} |")
    lines += ["", f"Relay round trip alone (median, us): 1 browser {statistics.median(baseline[1]):.0f}, "
              f"50 browsers {statistics.median(baseline[50]):.0f}.",
              f"Machine: {os.cpu_count()} cores; websockify {subprocess.run(['dpkg-query', '-W', '-f', '${Version}', 'websockify'], capture_output=True, text=True).stdout}."]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as out:
        out.write(text)


if __name__ == "__main__":
    sys.exit(main())
