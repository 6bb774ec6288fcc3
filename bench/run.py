#!/usr/bin/env python3
"""Runs every benchmark against every server, interleaved (A B C D, A B C D ...), and writes
results.md with the figures, each with the median of its per-round ratios to ncat's and their
spread, and PNG plots, into a folder of the run under bench/runs/ (bench/results/ holds the
committed figures: scripts/promote-bench.sh puts a run's there).
   run.py [--rounds N] [--quick] [--without-wine] [--note TEXT] [--cases CASE,...] [--baseline PATH]
          [--report NAME]
                        the benchmark (--quick: fewer texts, shorter runs; --cases: only those
                        workloads, such as fanout-99,throughput-16; --baseline: another build of the
                        native server measured beside the others, such as the code before a change;
                        --report: NAME.md, its plots and rounds named after it, so that two runs'
                        reports can stand side by side in bench/results/)
   run.py --soak SECONDS                        the soak of the native build, to soak.md
"""
import argparse
import datetime
import json
import os
import platform
import signal
import socket
import statistics
import subprocess
import sys
import time

from run_folder import run_folder

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build/native")
LOADGEN = os.path.join(NATIVE, "bench/loadgen")
WINE_DIR = os.path.join(ROOT, "build/windows/bench-wine")
EXE = os.path.join(ROOT, "build/windows/src/platform/win32/quillmoot.exe")
PANETOOL = os.path.join(ROOT, "build/windows/tests/panetool.exe")


def wine_env():
    env = dict(os.environ)
    with open(os.path.join(WINE_DIR, "env")) as lines:
        for line in lines:
            name, _, value = line.removeprefix("export ").strip().partition("=")
            env[name] = value.strip('"')
    return env


SERVERS = {
    "quillmoot": lambda: subprocess.Popen([os.path.join(NATIVE, "src/platform/posix/quillmoot")],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL),
    "quillmoot.exe (Wine)": lambda: subprocess.Popen(["wine", EXE], env=wine_env(), cwd=WINE_DIR,
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    "ncat --broker": lambda: subprocess.Popen(["ncat", "--broker", "-l", "127.0.0.1", "7777", "--max-conns", "200"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    "bare relay": lambda: subprocess.Popen([os.path.join(NATIVE, "bench/bare_relay")]),
}
REFERENCE = "ncat --broker"
BASELINE = "quillmoot baseline"


def add_baseline(path):
    """Measures another build of the native server too, as BASELINE, next to the native one."""
    servers = list(SERVERS.items())
    SERVERS.clear()
    SERVERS.update(servers[:1])
    SERVERS[BASELINE] = lambda: subprocess.Popen([os.path.abspath(path)], stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL)
    SERVERS.update(servers[1:])


def wait_for_port(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 7777), timeout=1).close()
            time.sleep(0.2)  # the probe's departure is dealt with
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wineserver_pid():
    """The wineserver of the benchmark's own prefix (it works in a folder named after the
    prefix's device and inode), whose CPU time is part of what Quillmoot.exe costs; 0 if none."""
    prefix = os.stat(os.path.join(WINE_DIR, "prefix"))
    folder = f"server-{prefix.st_dev:x}-{prefix.st_ino:x}"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if open(f"/proc/{pid}/comm").read().startswith("wineserver") and \
                    os.readlink(f"/proc/{pid}/cwd").endswith(folder):
                return int(pid)
        except OSError:
            pass
    return 0


def server_pids(name, process):
    """The processes whose CPU time and context switches are the server's, comma-separated."""
    return f"{process.pid},{wineserver_pid()}" if name.startswith("quillmoot.exe") else str(process.pid)


def wait_for_port_free(timeout=30):
    """Waits until nothing listens on 127.0.0.1:7777 any more, so that the next server binds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 7777), timeout=1).close()
            time.sleep(0.2)
        except OSError:
            return
    sys.exit("bench: something still listens on 127.0.0.1:7777 after the server stopped")


def stop(name, process):
    if name.startswith("quillmoot.exe"):
        subprocess.run(["wine", PANETOOL, "close"], env=wine_env(), capture_output=True, timeout=30)
    else:
        process.send_signal(signal.SIGINT if name in ("quillmoot", BASELINE) else signal.SIGTERM)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)
    if name.startswith("quillmoot.exe"):
        # The wineserver can go on holding an ended process's sockets, the listener among
        # them; ending it frees them, and the next start of the exe brings up a new one.
        subprocess.run(["wineserver", "-k"], env=wine_env(), capture_output=True, timeout=30)
    wait_for_port_free()


def start_server(name):
    """Starts a server and returns its process once it listens. Quillmoot.exe sometimes does not
    come up under Wine on a busy machine; it gets a second try with a fresh wineserver."""
    for attempt in range(2):
        process = SERVERS[name]()
        if wait_for_port(60):
            return process
        print(f"bench: {name} did not listen within 60 s" + (", trying again" if attempt == 0 else ""), flush=True)
        process.kill()
        process.wait(10)
        if name.startswith("quillmoot.exe"):
            subprocess.run(["wineserver", "-k"], env=wine_env(), capture_output=True, timeout=30)
    sys.exit(f"bench: {name} did not listen on 127.0.0.1:7777")


def loadgen(*args):
    out = subprocess.run([LOADGEN, *map(str, args)], capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        return {"error": out.stderr.strip() or "failed"}
    return {key: float(value) for key, value in (field.split("=") for field in out.stdout.split())}


NS = (1, 10, 50, 99)
KS = (1, 4, 16)
MIXED_FIELDS = ("latency_p50_us", "latency_p99_us", "latency_p999_us", "latency_max_us", "over_10ms")
FANOUT_FIELDS = ("latency_p50_us", "latency_p99_us", "latency_p999_us", "latency_max_us", "latency_count",
                 "server_cpu_us_per_text", "server_switches_per_text", "client_cpu_us_per_text",
                 "client_busiest_thread_us_per_text")
THROUGHPUT_FIELDS = ("texts_per_s", "cpu_s_per_1000", "server_cores", "server_switches_per_text", "client_cores",
                     "client_busiest_thread")
LARGE_THREADS = (1, 5)
LARGE_FIELDS = ("mb_per_s", "server_cpu_us_per_text", "client_cores")
BARE = "bare relay"
STUCK_FIELDS = ("latency_p50_us", "latency_p99_us", "latency_p999_us", "latency_count", "stalled")


def sizes(quick):
    """How much each workload does: warm-up (unrecorded), then what is recorded."""
    if quick:
        return {"fanout": (100, 500), "throughput": (0.5, 2), "large": (1, 3), "idle": 2, "stuck": (100, 5),
                "mixed": (40, 200)}
    return {"fanout": (500, 5000), "throughput": (1, 5), "large": (2, 20), "idle": 10, "stuck": (500, 60),
            "mixed": (100, 600)}


def all_cases():
    """Every workload's name, as --cases takes them."""
    return ([f"fanout-{n}" for n in NS] + [f"throughput-{k}" for k in KS] + [f"large-{t}" for t in LARGE_THREADS] +
            ["mixed", "idle", "stuck"])


def measure_round(name, process, size, record, cases):
    """One round of the chosen workloads against one running server; record(key, value) keeps each figure."""
    pids = server_pids(name, process)

    def run(key, fields, *args):
        if key not in cases:
            return
        outcome = loadgen(*args)
        if "error" in outcome:
            print(f"bench:   {key}: {outcome['error']}", flush=True)
        for field in fields:
            record(f"{key} {field}", outcome.get(field, float("nan")))

    for n in NS:
        run(f"fanout-{n}", FANOUT_FIELDS, "fanout", n, *size["fanout"], pids)
    for k in KS:
        run(f"throughput-{k}", THROUGHPUT_FIELDS, "throughput", k, *size["throughput"], pids)
    for threads in LARGE_THREADS:
        run(f"large-{threads}", LARGE_FIELDS, "large", *size["large"], threads, pids)
    run("mixed", MIXED_FIELDS, "mixed", *size["mixed"], pids)
    run("idle", ("idle_cpu_s", "rss_kib"), "idle", size["idle"], pids)


def run_benchmark(rounds, quick, cases):
    """Every round runs each server in turn; results[server][key] lists one figure per round."""
    size = sizes(quick)
    results = {name: {} for name in SERVERS}
    results["machine"] = {}
    for round_number in range(rounds):
        record_machine_state(results["machine"])
        for name in SERVERS:
            print(f"bench: round {round_number + 1} of {rounds}, {name}", flush=True)
            process = start_server(name)
            measure_round(name, process, size,
                          lambda key, value: results[name].setdefault(key, []).append(value), cases)
            stop(name, process)
    # The stall workload, once per server: the others' latency with and without a reader that never reads.
    for with_stuck in (0, 1) if "stuck" in cases else ():
        for name in SERVERS:
            print(f"bench: stall {with_stuck}, {name}", flush=True)
            process = start_server(name)
            outcome = loadgen("stuck", *size["stuck"], with_stuck)
            for field in STUCK_FIELDS:
                results[name].setdefault(f"stuck{with_stuck} {field}", []).append(outcome.get(field, float("nan")))
            stop(name, process)
    return results


def record_machine_state(figures):
    """What else the machine is doing as a round begins: the load average, and how long a thread
    takes to wake another and be woken back (a few µs on a quiet VM, tens on a loaded one)."""
    figures.setdefault("load average", []).append(float(open("/proc/loadavg").read().split()[0]))
    figures.setdefault("wake-up µs", []).append(loadgen("wakeup", 2000).get("wakeup_round_trip_us", float("nan")))


def machine_state(figures):
    def spread(key):
        values = figures.get(key, [])
        return f"{median(values):.1f} (from {min(values):.1f} to {max(values):.1f})" if values else "n/a"
    return (f"Machine state as each round began, median over the rounds: load average {spread('load average')} "
            f"on {os.cpu_count()} cores; a thread's wake-up of another and back through a pipe "
            f"{spread('wake-up µs')} µs.")


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    return f"{os.cpu_count()} cores ({model}), Linux {platform.release()}, {datetime.date.today().isoformat()}"


def number(value, digits=None):
    if value != value:
        return "n/a"
    if digits is not None:
        return f"{value:.{digits}f}"
    return f"{value:.1f}" if abs(value) < 1000 else f"{value:,.0f}"


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def cell(results, server, key, scale=1, digits=None, ratio=True):
    """The median over rounds and, with ratio, the median of the per-round ratios to ncat's
    (same round) with their smallest and largest."""
    values = [v * scale for v in results[server].get(key, [])]
    text = number(median(values), digits)
    references = [v * scale for v in results[REFERENCE].get(key, [])]
    ratios = [v / r for v, r in zip(values, references) if v == v and r == r and r != 0]
    if not ratio or server == REFERENCE or not ratios:
        return text
    spread = f", {min(ratios):.2f}–{max(ratios):.2f}" if len(ratios) > 1 else ""
    return f"{text} ({median(ratios):.2f}x{spread})"


def bare_ratio(results, server, key):
    """The median of the per-round ratios of a server's figure to the bare relay's, and their spread."""
    ratios = [v / r for v, r in zip(results[server].get(key, []), results[BARE].get(key, []))
              if v == v and r == r and r != 0]
    if not ratios or server == BARE:
        return "1" if ratios else "n/a"
    spread = f" ({min(ratios):.2f}–{max(ratios):.2f})" if len(ratios) > 1 else ""
    return f"{median(ratios):.2f}x{spread}"


def write_report(folder, results, rounds, quick, note, minutes, cases, report="results"):
    """report.md, the plots and every round's figures, into folder; tables only for the workloads run.
    Files other than results.md's carry the report's name as the start of theirs."""
    names = list(SERVERS)
    prefix = "" if report == "results" else f"{report}-"
    size = sizes(quick)
    ns = [n for n in NS if f"fanout-{n}" in cases]
    ks = [k for k in KS if f"throughput-{k}" in cases]
    large = [t for t in LARGE_THREADS if f"large-{t}" in cases]
    lines = ["# Benchmark results", ""] + ([note, ""] if note else []) + [
        f"Machine: {machine()}. {rounds} rounds{' (quick)' if quick else ''}, {minutes:.0f} minutes.", "",
        machine_state(results["machine"]), "",
        "The servers ran interleaved, one at a time on 127.0.0.1:7777, each in every round. A cell is the median "
        "of the rounds' figures and, in brackets, the median of each round's ratio to ncat's in that same round, "
        "then the smallest and the largest of those ratios. Every workload first runs unrecorded "
        "(the warm-up). Server figures count every thread of the server's process (for Quillmoot.exe, also "
        "its wineserver)." + ("" if set(cases) == set(all_cases()) else f" Workloads run: {', '.join(cases)}."),
        ""]

    def table(title, intro, rows):
        if not rows:
            return
        lines.extend([f"## {title}", ""] + ([intro, ""] if intro else []) +
                     ["| figure | " + " | ".join(names) + " |", "|" + "---|" * (len(names) + 1)] +
                     ["| " + " | ".join(row) + " |" for row in rows] + [""])

    def rows(label, key, **format):
        return [label] + [cell(results, s, key, **format) for s in names]

    warmup, count = size["fanout"]
    table(f"Fan-out latency, closed loop, 64-byte texts, µs ({count:,} texts per N per round, after {warmup:,})",
          "One text is in flight at a time: the next goes once every receiver has the last. So a stall of the "
          "server costs one sample however long it lasts, and these percentiles understate what an open-loop "
          "load would see.",
          [rows(f"N={n} {label}", f"fanout-{n} latency_{field}_us")
           for n in ns for field, label in (("p50", "p50"), ("p99", "p99"), ("p999", "p99.9"), ("max", "max"))])
    table("Fan-out: what a text costs",
          "The load generator reads its receivers on threads of its own, at most 12 sockets each; its figures "
          "show that it is not what is measured.",
          [row for n in ns for row in (
              rows(f"N={n} server CPU µs / text", f"fanout-{n} server_cpu_us_per_text"),
              rows(f"N={n} server context switches / text", f"fanout-{n} server_switches_per_text", digits=2, ratio=False),
              rows(f"N={n} load generator CPU µs / text, all threads", f"fanout-{n} client_cpu_us_per_text",
                   ratio=False),
              rows(f"N={n} load generator CPU µs / text, busiest thread",
                   f"fanout-{n} client_busiest_thread_us_per_text", ratio=False))])
    warmup, seconds = size["throughput"]
    table(f"Throughput, K senders paced by a witness ({seconds:g} s per round, after {warmup:g} s)",
          "Each sender has one text in flight; the witness, on a thread of its own, has a sender send its next "
          "text once it has the last, and threads of their own read the senders. The server's CPU is in "
          "cores while under load; the load generator's busiest thread in parts of a core.",
          [row for k in ks for row in (
              rows(f"K={k} texts/s", f"throughput-{k} texts_per_s"),
              rows(f"K={k} server CPU ms / 1000 texts", f"throughput-{k} cpu_s_per_1000", scale=1000),
              rows(f"K={k} server CPU, cores", f"throughput-{k} server_cores", digits=2),
              rows(f"K={k} server context switches / text", f"throughput-{k} server_switches_per_text", digits=2, ratio=False),
              rows(f"K={k} load generator CPU, cores", f"throughput-{k} client_cores", digits=2, ratio=False),
              rows(f"K={k} load generator, busiest thread", f"throughput-{k} client_busiest_thread", digits=2,
                   ratio=False))])
    warmup, count = size["mixed"]
    table(f"Mixed sizes, closed loop: texts of 5 B to 11 KB to 10 receivers, µs ({count:,} texts per round, "
          f"after {warmup:,})",
          "A short text behind a long one is what Nagle's algorithm holds back for the peer's delayed "
          "acknowledgement (some 40 ms).",
          [rows(label, f"mixed {field}", digits=digits, ratio=digits is None)
           for field, label, digits in (("latency_p50_us", "p50", None), ("latency_p99_us", "p99", None),
                                        ("latency_p999_us", "p99.9", None), ("latency_max_us", "max", None),
                                        ("over_10ms", "texts over 10 ms", 0))] if "mixed" in cases else [])
    warmup, seconds = size["stuck"]
    table(f"A reader that never reads, among 10 that do (the others' closed-loop latency; once, {seconds:g} s)",
          None,
          [rows(f"{which} the stuck reader: {label}", f"stuck{w} {field}", digits=digits, ratio=digits is None)
           for field, label, digits in (("latency_p50_us", "p50 µs", None), ("latency_p99_us", "p99 µs", None),
                                        ("latency_p999_us", "p99.9 µs", None), ("latency_count", "texts", None),
                                        ("stalled", "stalled", 0))
           for w, which in ((0, "without"), (1, "with"))] if "stuck" in cases else [])
    table(f"Idle: 100 clients, nothing sent, {size['idle']:g} s", None,
          [["server CPU s, most of any round"] + [number(max(results[s]["idle idle_cpu_s"]), 3) for s in names],
           rows("resident MiB", "idle rss_kib", scale=1 / 1024)] if "idle" in cases else [])
    table("Large texts: 1 MiB to 10 receivers, read by one load generator thread or by five", None,
          [row for t in large for row in (
              rows(f"{t} thread(s): MB/s delivered", f"large-{t} mb_per_s"),
              rows(f"{t} thread(s): server CPU µs / text", f"large-{t} server_cpu_us_per_text"),
              rows(f"{t} thread(s): load generator CPU, cores", f"large-{t} client_cores", digits=2, ratio=False))])
    bare_keys = [(f"N={n} server CPU / text", f"fanout-{n} server_cpu_us_per_text") for n in ns] + \
        [(f"K={k} texts/s", f"throughput-{k} texts_per_s") for k in ks] + \
        [(f"K={k} server CPU / text", f"throughput-{k} cpu_s_per_1000") for k in ks] + \
        ([("mixed sizes: p99", "mixed latency_p99_us")] if "mixed" in cases else []) + \
        [(f"1 MiB, {t} thread(s): server CPU / text", f"large-{t} server_cpu_us_per_text") for t in large] + \
        ([("resident memory after the workloads", "idle rss_kib")] if "idle" in cases else [])
    table("Against the bare relay: the median of each round's ratio, with the smallest and largest",
          None, [[label] + [bare_ratio(results, s, key) for s in names] for label, key in bare_keys])
    lines += (([f"![Fan-out latency]({prefix}fanout.png)", ""] if ns else []) +
              ([f"![Throughput]({prefix}throughput.png)", ""] if ks else []))
    with open(os.path.join(folder, f"{report}.md"), "w") as f:
        f.write("\n".join(lines))
    plot(folder, results, names, ns, ks, prefix)
    with open(os.path.join(folder, "plot-data", f"{prefix}rounds.json"), "w") as f:
        json.dump(results, f, indent=1)  # every round's figures, for a second look


def plot(folder, results, names, ns, ks, prefix):
    """The plots of the workloads run, on log axes (Wine's figures lie orders of magnitude from the
    others), with the legend beside the plot rather than over its lines; each file's name begins with prefix."""
    data = os.path.join(folder, "plot-data")
    os.makedirs(data, exist_ok=True)
    for i, s in enumerate(names):
        figure = lambda key: median(results[s].get(key, []))
        with open(os.path.join(data, f"{prefix}fanout-{i}.dat"), "w") as f:
            for n in ns:
                f.write(f"{n} {figure(f'fanout-{n} latency_p50_us')} {figure(f'fanout-{n} latency_p99_us')}\n")
        with open(os.path.join(data, f"{prefix}throughput-{i}.dat"), "w") as f:
            for k in ks:
                f.write(f"{k} {figure(f'throughput-{k} texts_per_s')}\n")
    fan = ", ".join(f"'{data}/{prefix}fanout-{i}.dat' using 1:2 with linespoints linecolor {i + 1} title '{s} p50', "
                    f"'{data}/{prefix}fanout-{i}.dat' using 1:3 with linespoints linecolor {i + 1} dashtype 2 "
                    f"title '{s} p99'" for i, s in enumerate(names))
    thr = ", ".join(f"'{data}/{prefix}throughput-{i}.dat' using 1:2 with linespoints linecolor {i + 1} title '{s}'"
                    for i, s in enumerate(names))
    script = "set terminal png size 1000,520\nset key outside right top\nset grid\n"
    if ns:
        script += f"""set output '{folder}/{prefix}fanout.png'
set title 'Fan-out latency, closed loop, 64-byte texts (median of rounds)'
set xlabel 'receivers N'
set ylabel 'µs (log)'
set logscale y
set logscale x
set xtics (1, 10, 50, 99)
set xrange [0.8:130]
plot {fan}
"""
    if ks:
        script += f"""set output '{folder}/{prefix}throughput.png'
set title 'Throughput, K senders paced by a witness (median of rounds)'
set xlabel 'senders K'
set ylabel 'texts per second (log)'
unset logscale
set logscale y
set logscale x 2
set xtics (1, 4, 16)
set xrange [0.8:20]
plot {thr}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def run_soak(seconds):
    folder = run_folder(f"soak-{seconds:g}s")
    process = start_server("quillmoot")
    out = subprocess.run([LOADGEN, "soak", str(seconds), str(process.pid)], capture_output=True, text=True,
                         timeout=seconds + 300)
    stop("quillmoot", process)
    report = os.path.join(folder, "soak.md")
    with open(report, "w") as f:
        f.write(f"# Soak of the native build\n\nMachine: {machine()}.\n\n```\n{out.stdout}{out.stderr}```\n")
    print(out.stdout, out.stderr)
    print(f"The report: {os.path.relpath(report, ROOT)}")
    return out.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--quick", action="store_true", help="fewer texts and shorter runs, to check the harness")
    parser.add_argument("--note", help="a line for the top of results.md, such as which code was measured")
    parser.add_argument("--soak", type=float)
    parser.add_argument("--without-wine", action="store_true",
                        help="leave Quillmoot.exe out (its rounds take most of a run's time)")
    parser.add_argument("--cases", help="only these workloads, comma-separated: " + ",".join(all_cases()))
    parser.add_argument("--baseline", metavar="PATH", help="another build of the native server, measured beside")
    parser.add_argument("--report", default="results", metavar="NAME",
                        help="the report's name: NAME.md, and its plots' and rounds' files begin with NAME-")
    options = parser.parse_args()
    if options.without_wine:
        del SERVERS["quillmoot.exe (Wine)"]
    if options.soak:
        sys.exit(run_soak(options.soak))
    cases = options.cases.split(",") if options.cases else all_cases()
    unknown = set(cases) - set(all_cases())
    if unknown:
        sys.exit(f"bench: no workload {', '.join(sorted(unknown))}; there are {', '.join(all_cases())}")
    if options.baseline:
        add_baseline(options.baseline)
    folder = run_folder("relay-quick" if options.quick else "relay")
    wine = not options.without_wine
    if wine:
        subprocess.run([os.path.join(ROOT, "tests/wine/wine-env.sh"), "start", WINE_DIR], check=True)
    began = time.monotonic()
    try:
        results = run_benchmark(options.rounds, options.quick, cases)
        write_report(folder, results, options.rounds, options.quick, options.note, (time.monotonic() - began) / 60,
                     cases, options.report)
    finally:
        if wine:
            subprocess.run([os.path.join(ROOT, "tests/wine/wine-env.sh"), "stop", WINE_DIR])
    print(open(os.path.join(folder, f"{options.report}.md")).read())
    print(f"The run's figures: {os.path.relpath(folder, ROOT)} (scripts/promote-bench.sh makes them the committed ones)")


if __name__ == "__main__":
    main()
