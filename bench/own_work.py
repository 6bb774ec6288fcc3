#!/usr/bin/env python3
"""The relay's own work per text (its user space, not the kernel's socket work), by callgrind and by perf.

For each N, the native server serves loadgen's closed-loop fan-out (one sender, N receivers, 64-byte
texts) twice, once with FEW and once with MANY recorded texts after the same warm-up, each run a
server of its own from start to end. The difference of the two runs over the MANY - FEW texts is
what one text costs: starting, connecting 1 + N clients, the warm-up and the end cancel out.

- callgrind (--cache-sim=yes) counts instructions and simulated cache misses; its counts do not
  depend on the machine's load. All threads of the server count.
- perf samples the server's CPU (cpu-clock at 4999 Hz, all threads); a text's user-space time is
  its samples outside the kernel, less those on the instruction right behind a syscall
  instruction, which are the system's way back counted in user space (shown apart).

The server runs on SERVER_CPU and the load generator (LOADGEN) on LOAD_CPUS (taskset), in a network
namespace of its own: tests/isolated.sh python3 bench/own_work.py (needs valgrind and perf).
    own_work.py [--ns 1,10,99] [--few N] [--many N] [--perf-many N] [--server PATH] [--top N]
"""
import argparse
import collections
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build/native")
LOADGEN = os.environ.get("LOADGEN", os.path.join(NATIVE, "bench/loadgen"))
WARMUP = 100
SERVER_CPU = os.environ.get("SERVER_CPU", "14")
LOAD_CPUS = os.environ.get("LOAD_CPUS", "11-13")
PERF_HZ = 4999


def wait_for_port(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 7777), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def serve(command, receivers, count):
    """Starts the server under command, runs one fan-out of count texts and stops the server with SIGINT."""
    server = subprocess.Popen(["taskset", "-c", SERVER_CPU, *command], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(120):
            sys.exit("own_work: the server did not listen on 127.0.0.1:7777")
        load = subprocess.run(["taskset", "-c", LOAD_CPUS, LOADGEN, "fanout", str(receivers), str(WARMUP),
                               str(count), str(server.pid)], capture_output=True, text=True, timeout=3600)
        if load.returncode != 0:
            sys.exit(f"own_work: loadgen failed: {load.stderr.strip()}")
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(120)


def callgrind_run(server, receivers, count, folder):
    """The callgrind profile of one run: (event names, totals, {function: self counts})."""
    out = os.path.join(folder, f"callgrind.{receivers}.{count}")
    serve(["valgrind", "--tool=callgrind", "--cache-sim=yes", f"--callgrind-out-file={out}.%p", server],
          receivers, count)
    files = [os.path.join(folder, name) for name in os.listdir(folder) if name.startswith(os.path.basename(out) + ".")]
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--show-percs=no", "--auto=no", "--threshold=100",
                                *files],
                               capture_output=True, text=True, check=True).stdout
    events = re.search(r"^Events shown:\s+(.*)$", annotated, re.M).group(1).split()
    counted = re.compile(r"^\s*((?:(?:[\d,]+|\.)\s+){%d})(\S.*)$" % len(events))
    numbers = lambda text: [0 if n == "." else int(n.replace(",", "")) for n in text.split()]
    totals, functions = None, {}
    for line in annotated.split("file:function", 1)[0].splitlines() + annotated.split("file:function", 1)[1].split(
            "\n\n", 1)[0].splitlines():
        found = counted.match(line)
        if not found:
            continue
        if found.group(2) == "PROGRAM TOTALS":
            totals = numbers(found.group(1))
            continue
        name = re.sub(r" \[.*\]$", "", found.group(2).split(":", 1)[-1].strip())
        functions[name] = [a + b for a, b in zip(functions.get(name, [0] * len(events)), numbers(found.group(1)))]
    return events, totals, functions


def plain_name(symbol):
    """A function's name as both objdump and perf give it: no arguments, version or leading underscores
    (a library's stripped functions are known by their exported aliases)."""
    return re.sub(r"(\(.*|@.*)$", "", symbol).lstrip("_")


def syscall_returns(dso):
    """The places (symbol, offset) right behind each syscall instruction of a program or library."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", dso], capture_output=True, text=True).stdout
    places, symbol, start = set(), None, 0
    after_syscall = False
    for line in listing.splitlines():
        header = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if header:
            start, symbol = int(header.group(1), 16), plain_name(header.group(2))
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\s+(\S+)", line)
        if not instruction or symbol is None:
            continue
        if after_syscall:
            places.add((symbol, int(instruction.group(1), 16) - start))
        after_syscall = instruction.group(2) == "syscall"
    return places


def perf_run(server, receivers, count, folder):
    """perf's samples of one run: {(place, symbol): samples}, where place is "kernel", "return" (the
    instruction behind a syscall: the system's way back, counted in user space) or the program or library."""
    data = os.path.join(folder, f"perf.{receivers}.{count}")
    serve(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PERF_HZ), "-o", data, "--", server],
          receivers, count)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,symoff,dso"], capture_output=True, text=True,
                            check=True).stdout
    places, returns = collections.Counter(), {}
    for line in script.splitlines():
        found = re.match(r"^\s*[0-9a-f]+\s+(.*?)(?:\+0x([0-9a-f]+))?\s+\((.*)\)$", line)
        if not found:
            continue
        symbol, offset, dso = plain_name(found.group(1)) or "[unknown]", int(found.group(2) or "0", 16), found.group(3)
        if "kernel" in dso or dso.startswith("["):
            places[("kernel", symbol)] += 1
            continue
        if dso not in returns:
            returns[dso] = syscall_returns(dso)
        places[("return" if (symbol, offset) in returns[dso] else os.path.basename(dso), symbol)] += 1
    return places


def report_callgrind(server, receivers, few, many, folder, top):
    events, totals_few, functions_few = callgrind_run(server, receivers, few, folder)
    _, totals_many, functions_many = callgrind_run(server, receivers, many, folder)
    texts = many - few
    per_text = {event: (b - a) / texts for event, a, b in zip(events, totals_few, totals_many)}
    print(f"N={receivers} callgrind per text: " + ", ".join(f"{event} {value:,.0f}" for event, value in per_text.items()
                                                          if event in ("Ir", "D1mr", "D1mw", "DLmr", "DLmw", "I1mr")))
    ir = events.index("Ir")
    grown = {name: (functions_many[name][ir] - functions_few.get(name, [0] * len(events))[ir]) / texts
             for name in functions_many}
    for name, value in sorted(grown.items(), key=lambda item: -item[1])[:top]:
        d1 = ((functions_many[name][events.index("D1mr")] + functions_many[name][events.index("D1mw")])
              - (functions_few.get(name, [0] * len(events))[events.index("D1mr")]
                 + functions_few.get(name, [0] * len(events))[events.index("D1mw")])) / texts
        print(f"    {value:10,.0f} Ir {d1:8,.1f} D1 misses  {name}")


def report_perf(server, receivers, few, many, folder, top):
    places_few = perf_run(server, receivers, few, folder)
    places_many = perf_run(server, receivers, many, folder)
    texts = many - few
    us = lambda samples: samples / PERF_HZ / texts * 1e6
    grown = {place: places_many[place] - places_few.get(place, 0) for place in places_many}
    kernel = sum(v for p, v in grown.items() if p[0] == "kernel")
    returns = sum(v for p, v in grown.items() if p[0] == "return")
    user = sum(v for p, v in grown.items() if p[0] not in ("kernel", "return"))
    print(f"N={receivers} perf per text: user space {us(user):.2f} us (syscall returns apart: {us(returns):.2f} us), "
          f"kernel {us(kernel):.1f} us")
    own = [(p, v) for p, v in grown.items() if p[0] not in ("kernel", "return")]
    for place, value in sorted(own, key=lambda item: -item[1])[:top]:
        print(f"    {us(value):8.2f} us  {place[1]} ({place[0]})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ns", default="1,10,99")
    parser.add_argument("--few", type=int, default=200)
    parser.add_argument("--many", type=int, default=1200)
    parser.add_argument("--perf-few", type=int, default=500)
    parser.add_argument("--perf-many", type=int, default=5500)
    parser.add_argument("--server", default=os.path.join(NATIVE, "src/platform/posix/quillmoot"))
    parser.add_argument("--top", type=int, default=8)
    parser.add_argument("--no-perf", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="own-work.") as folder:
        for receivers in map(int, options.ns.split(",")):
            if not options.no_callgrind:
                report_callgrind(options.server, receivers, options.few, options.many, folder, options.top)
            if not options.no_perf:
                report_perf(options.server, receivers, options.perf_few, options.perf_many, folder, options.top)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
