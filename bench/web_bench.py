"""quillmoot-web beside websockify, both in front of the same relay, in interleaved rounds.

Per round, at 1 and at 50 browsers: the latency a gateway adds to a relay round trip (a text from
one browser to another through the gateway, less the same trip between two raw TCP clients of the
relay), its CPU per text (the gateway's processes, children included) and, with 100 idle browsers
on the fresh process, its memory per browser. The browsers are bench/web_load's WebSocket client on
plain sockets (C++, epoll); quillmoot-web is measured with its Beast client too, to show what a
client costs.
Figures are printed and written to web.md in a folder of the run under bench/runs/. socat, a TCP forwarder, is measured beside them as the floor. Run inside a network namespace of its own:
  unshare -n bash -c 'ip link set lo up; scripts/web-bench.sh'
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

from run_folder import run_folder

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "native")
WEB_LOAD = os.path.join(BUILD, "bench", "web_load")
RELAY_PORT, GATEWAY_PORT, WEBSOCKIFY_PORT, FORWARDER_PORT = 7777, 8080, 8081, 8082
# name: (command, port, web_load's kind). socat forwards TCP and speaks no WebSocket: what any
# program between the browsers and the relay costs at least, the two hops it adds.
GATEWAYS = {
    "quillmoot-web": ([os.path.join(BUILD, "src/web/quillmoot-web"), "--listen", str(GATEWAY_PORT)],
                      GATEWAY_PORT, "quillmoot"),
    "websockify": (["websockify", str(WEBSOCKIFY_PORT), f"127.0.0.1:{RELAY_PORT}"], WEBSOCKIFY_PORT,
                   "websockify"),
    "socat (TCP only)": (["socat", f"TCP-LISTEN:{FORWARDER_PORT},fork,reuseaddr,nodelay",
                          f"TCP:127.0.0.1:{RELAY_PORT},nodelay"], FORWARDER_PORT, "raw"),
}
# row: (gateway, web_load's client). Each row's added latency is over the relay trip measured by
# the same client.
ROWS = {name: (name, "plain") for name in GATEWAYS}
ROWS["quillmoot-web, Beast client"] = ("quillmoot-web", "beast")
CLIENTS = ("plain", "beast")
BROWSERS = (1, 50)


def web_load(*args):
    """Runs bench/web_load and returns its name=value pairs as numbers."""
    out = subprocess.run([WEB_LOAD, *map(str, args)], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"web_load {' '.join(map(str, args))}: {out.stderr.strip()}")
    return {key: float(value) for key, value in (pair.split("=") for pair in out.stdout.split())}


def start(command, port):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            assert time.monotonic() < deadline, f"{command[0]} did not start"
            time.sleep(0.05)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def measure(args, processes):
    """Interleaved rounds: per (gateway, browsers) the added p50/p99, CPU and context switches per text, and the
    client's own CPU per text and busiest thread."""
    results = {(name, n): {"p50": [], "p99": [], "cpu": [], "switches": [], "client": [], "busy": []}
               for name in ROWS for n in BROWSERS}
    baseline = {(client, n): [] for client in CLIENTS for n in BROWSERS}
    for round_number in range(args.rounds):
        order = list(ROWS)[round_number % len(ROWS):] + list(ROWS)[:round_number % len(ROWS)]
        for browsers in BROWSERS:
            bases = {client: web_load("trips", "raw", RELAY_PORT, browsers, args.warmup, args.texts, 0, client)
                     for client in CLIENTS}
            for client, base in bases.items():
                baseline[(client, browsers)].append(base)
            for name in order:
                gateway, client = ROWS[name]
                base = bases[client]
                run = web_load("trips", GATEWAYS[gateway][2], GATEWAYS[gateway][1], browsers, args.warmup,
                               args.texts, processes[gateway].pid, client)
                figures = results[(name, browsers)]
                figures["p50"].append(run["latency_p50_us"] - base["latency_p50_us"])
                figures["p99"].append(run["latency_p99_us"] - base["latency_p99_us"])
                figures["cpu"].append(run["gateway_cpu_us_per_text"])
                figures["switches"].append(run["gateway_switches_per_text"])
                figures["client"].append(run["client_cpu_us_per_text"])
                figures["busy"].append(run["client_busiest_thread"])
                print(f"round {round_number + 1} {name:27} {browsers:2} browsers: p50 {run['latency_p50_us']:7.0f} us "
                      f"p99 {run['latency_p99_us']:7.0f} us (relay alone {base['latency_p50_us']:5.0f} / "
                      f"{base['latency_p99_us']:5.0f}), CPU {run['gateway_cpu_us_per_text']:6.1f} us/text",
                      flush=True)
    return results, baseline


def report(args, results, baseline, memory, loads):
    median = statistics.median
    lines = ["# quillmoot-web beside websockify", "",
             f"{args.rounds} interleaved rounds of {args.texts} texts (after {args.warmup} unrecorded), one relay, "
             "medians over the rounds.",
             "Browsers: bench/web_load's WebSocket client on plain sockets (C++, up to 4 epoll threads, frames out",
             "under a fixed mask), closed loop: the next text goes once every other browser has the last. \"1 browser\"",
             "is one sending to one other. \"quillmoot-web, Beast client\": the same gateway, driven by web_load's",
             "Boost.Beast client (up to 4 Asio threads), as the figures before this client were. Added latency: a",
             "browser-to-browser trip through the gateway less the same trip between raw TCP clients of the relay",
             "(the same client program's), per percentile.",
             "CPU per text: the gateway's CPU time (all its processes and threads, from the scheduler's clock) over",
             "the texts that went through it (each once in and once out to every other browser), recorded texts only;",
             "context switches likewise (voluntary and not, every thread), and the client's CPU (all its threads) too",
             "(the client's cost in the raw TCP trips alone is below the tables).",
             "A cell is the median over the rounds; in brackets, the smallest and the largest of the rounds' figures.",
             "socat (TCP only) forwards the relay's bytes and speaks no WebSocket: the least any program between",
             "the browsers and the relay adds (two more hops and wake-ups); its clients are raw TCP clients.",
             "", "| Gateway | Browsers | Added p50 (us) | Added p99 (us) | CPU per text (us) | Context switches per text "
             "| Client's CPU per text (us) | Client's busiest thread |",
             "|---|---|---|---|---|---|---|---|"]
    for (name, browsers), figures in results.items():
        lines.append(f"| {name} | {browsers} | {median(figures['p50']):.0f} ({min(figures['p50']):.0f}–"
                     f"{max(figures['p50']):.0f}) | {median(figures['p99']):.0f} | "
                     f"{median(figures['cpu']):.1f} ({min(figures['cpu']):.1f}–{max(figures['cpu']):.1f}) | "
                     f"{median(figures['switches']):.2f} | {median(figures['client']):.1f} | {max(figures['busy']):.2f} |")
    lines += ["", "| Gateway | Memory per idle browser (KiB): 100 browsers on the fresh process |", "|---|---|"]
    for name, kib in memory.items():
        lines.append(f"| {name} | {kib:.0f} |")
    lines += [""]
    for client in CLIENTS:
        lines.append(f"Relay round trip alone, {client} client (median of the rounds): " + ", ".join(
            f"{n} browser{'s' if n > 1 else ''} p50 {median(r['latency_p50_us'] for r in baseline[(client, n)]):.0f} "
            f"p99 {median(r['latency_p99_us'] for r in baseline[(client, n)]):.0f} us, client's CPU "
            f"{median(r['client_cpu_us_per_text'] for r in baseline[(client, n)]):.1f} us per text"
            for n in BROWSERS) + ".")
    lines += [
              f"Machine: {os.cpu_count()} cores, load average {loads[0]} at the start and {loads[1]} at the end "
              "(other work runs on it); websockify "
              f"{subprocess.run(['dpkg-query', '-W', '-f', '${Version}', 'websockify'], capture_output=True, text=True).stdout}."]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--out", help="where to write the report (by default web.md in a folder of the run)")
    args = parser.parse_args()
    args.out = args.out or os.path.join(run_folder("web"), "web.md")
    loads = [load_average()]
    relay = subprocess.Popen([os.path.join(BUILD, "src/platform/posix/quillmoot")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    processes = {name: start(command, port) for name, (command, port, _) in GATEWAYS.items()}
    try:
        # Memory first, on fresh processes: later, freed heap would take the new browsers in.
        memory = {}
        for name, (_, port, kind) in GATEWAYS.items():
            memory[name] = web_load("idle", kind, port, 100, processes[name].pid)["idle_kib_per_browser"]
            time.sleep(1)  # the relay lets the hundred go before the next come
        results, baseline = measure(args, processes)
    finally:
        for process in list(processes.values()) + [relay]:
            process.terminate()
            process.wait(10)
    loads.append(load_average())
    text = report(args, results, baseline, memory, loads)
    print(text)
    with open(args.out, "w") as out:
        out.write(text)
    print(f"The report: {os.path.relpath(args.out, os.path.join(HERE, '..'))} (scripts/promote-bench.sh makes a run's "
          "figures the committed ones)")


if __name__ == "__main__":
    sys.exit(main())
