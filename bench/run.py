#!/usr/bin/env python3
"""Runs every benchmark against every server, interleaved (A B C D, A B C D ...), and writes
bench/results/results.md with the figures, each also as a ratio to ncat's, and PNG plots.
   run.py [--rounds N] [--quick]      the benchmark
   run.py --soak SECONDS              the soak of the native build, to bench/results/soak.md
"""
import argparse
import datetime
import os
import platform
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build/native")
LOADGEN = os.path.join(NATIVE, "bench/loadgen")
RESULTS = os.path.join(ROOT, "bench/results")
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


def wait_for_port(timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 7777), timeout=1).close()
            time.sleep(0.2)  # the probe's departure is dealt with
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("bench: the server did not listen on 127.0.0.1:7777")


def stop(name, process):
    if name.startswith("quillmoot.exe"):
        subprocess.run(["wine", PANETOOL, "close"], env=wine_env(), capture_output=True, timeout=30)
    else:
        process.send_signal(signal.SIGINT if name == "quillmoot" else signal.SIGTERM)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)


def loadgen(*args, samples=None):
    env = dict(os.environ)
    if samples:
        env["QM_SAMPLES"] = samples
    out = subprocess.run([LOADGEN, *map(str, args)], capture_output=True, text=True, env=env, timeout=1800)
    if out.returncode != 0:
        return {"error": out.stderr.strip() or "failed"}
    return {key: float(value) for key, value in (field.split("=") for field in out.stdout.split())}


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def run_benchmark(rounds, quick):
    fanout_counts = 1000 if quick else 5000  # per round; rounds of 2 give at least 10,000 texts
    stuck_seconds = 10 if quick else 60
    results = {name: {} for name in SERVERS}
    work = tempfile.mkdtemp(prefix="qm-bench-")

    def record(server, key, value):
        results[server].setdefault(key, []).append(value)

    plan = [("fanout", n) for n in (1, 10, 50, 99)] + [("throughput", k) for k in (1, 4, 16)] + \
           [("large", 10), ("idle", 100)]
    for round_number in range(rounds):
        for name, start in SERVERS.items():
            print(f"bench: round {round_number + 1}, {name}", flush=True)
            process = start()
            wait_for_port()
            for kind, n in plan:
                if kind == "fanout":
                    samples = os.path.join(work, f"{name}-fanout-{n}")
                    outcome = loadgen("fanout", n, fanout_counts, samples=samples)
                    record(name, f"fanout-{n}-samples", samples)
                elif kind == "throughput":
                    outcome = loadgen("throughput", n, 3 if quick else 5, process.pid)
                    record(name, f"throughput-{n}", outcome.get("texts_per_s", float("nan")))
                    record(name, f"cpu-{n}", outcome.get("cpu_s_per_1000", float("nan")))
                elif kind == "large":
                    outcome = loadgen("large", 5 if quick else 20)
                    record(name, "large", outcome.get("mb_per_s", float("nan")))
                else:
                    outcome = loadgen("idle", 10, process.pid)
                    record(name, "idle-cpu", outcome.get("idle_cpu_s", float("nan")))
                    record(name, "idle-rss", outcome.get("rss_kib", float("nan")) / 1024)
                if "error" in outcome:
                    print(f"bench:   {kind} {n}: {outcome['error']}", flush=True)
            stop(name, process)
    # The stall workload, once per server: the others' latency with and without a reader that never reads.
    for with_stuck in (0, 1):
        for name, start in SERVERS.items():
            print(f"bench: stall {with_stuck}, {name}", flush=True)
            process = start()
            wait_for_port()
            outcome = loadgen("stuck", stuck_seconds, with_stuck)
            for field in ("latency_p50_us", "latency_p99_us", "latency_count", "stalled"):
                record(name, f"stuck{with_stuck}-{field}", outcome.get(field, float("nan")))
            stop(name, process)
    for name in SERVERS:
        for n in (1, 10, 50, 99):
            values = []
            for path in results[name].get(f"fanout-{n}-samples", []):
                if os.path.exists(path):
                    with open(path) as f:
                        values += [float(line) for line in f]
            results[name][f"fanout-{n}"] = values
    return results


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    return f"{os.cpu_count()} cores ({model}), Linux {platform.release()}, {datetime.date.today().isoformat()}"


def mean(values):
    values = [v for v in values if v == v]
    return statistics.mean(values) if values else float("nan")


def cell(value, reference, better_high, unit=""):
    if value != value:
        return "n/a"
    ratio = f" ({value / reference:.2f}x)" if reference and reference == reference and reference != 0 else ""
    return f"{value:.1f}{unit}{ratio}" if value < 1000 else f"{value:,.0f}{unit}{ratio}"


def write_report(results):
    os.makedirs(RESULTS, exist_ok=True)
    names = list(SERVERS)
    ref = results[REFERENCE]
    lines = ["# Benchmark results", "", f"Machine: {machine()}.", "",
             "Every figure is also given as a ratio to ncat's from the same run. Servers were run "
             "interleaved, one at a time on 127.0.0.1:7777.", ""]

    def table(title, header, rows):
        lines.extend([f"## {title}", "", "| " + " | ".join(header) + " |",
                      "|" + "---|" * len(header)] + ["| " + " | ".join(row) + " |" for row in rows] + [""])

    rows = []
    for n in (1, 10, 50, 99):
        for q, label in ((0.5, "p50"), (0.99, "p99"), (1.0, "max")):
            r = percentile(ref[f"fanout-{n}"], q)
            rows.append([f"N={n} {label}"] + [cell(percentile(results[s][f"fanout-{n}"], q), r, False) for s in names])
    counts = {s: len(results[s]["fanout-1"]) for s in names}
    table(f"Fan-out latency, 64-byte texts, µs (texts per N: {counts[names[0]]:,})", ["N, figure"] + names, rows)

    rows = []
    for k in (1, 4, 16):
        rows.append([f"K={k} texts/s"] + [cell(mean(results[s][f"throughput-{k}"]), mean(ref[f"throughput-{k}"]), True)
                                          for s in names])
        rows.append([f"K={k} server CPU s / 1000 texts"] +
                    [cell(mean(results[s][f"cpu-{k}"]) * 1000, mean(ref[f"cpu-{k}"]) * 1000, False, " ms")
                     for s in names])
    table("Throughput, K senders paced by a witness", ["K, figure"] + names, rows)

    rows = []
    for field, label in (("latency_p50_us", "p50 µs"), ("latency_p99_us", "p99 µs"), ("latency_count", "texts"),
                         ("stalled", "stalled")):
        for w, which in ((0, "without"), (1, "with")):
            rows.append([f"{which} the stuck reader: {label}"] +
                        [cell(mean(results[s][f"stuck{w}-{field}"]), mean(ref[f"stuck{w}-{field}"]), False)
                         for s in names])
    table("A reader that never reads, among 10 that do (the others' latency)", ["figure"] + names, rows)

    table("Idle: 100 clients, nothing sent, 10 s", ["figure"] + names,
          [["server CPU s"] + [f"{max(results[s]['idle-cpu']):.3f}" for s in names],
           ["resident MiB"] + [cell(mean(results[s]["idle-rss"]), mean(ref["idle-rss"]), False) for s in names]])
    table("Large texts: 1 MiB to 10 receivers", ["figure"] + names,
          [["MB/s delivered"] + [cell(mean(results[s]["large"]), mean(ref["large"]), True) for s in names]])
    lines += ["![Fan-out latency](fanout.png)", "", "![Throughput](throughput.png)", ""]
    with open(os.path.join(RESULTS, "results.md"), "w") as f:
        f.write("\n".join(lines))
    plot(results, names)


def plot(results, names):
    data = os.path.join(RESULTS, "plot-data")
    os.makedirs(data, exist_ok=True)
    for i, s in enumerate(names):
        with open(os.path.join(data, f"fanout-{i}.dat"), "w") as f:
            for n in (1, 10, 50, 99):
                f.write(f"{n} {percentile(results[s][f'fanout-{n}'], 0.5)} {percentile(results[s][f'fanout-{n}'], 0.99)}\n")
        with open(os.path.join(data, f"throughput-{i}.dat"), "w") as f:
            for k in (1, 4, 16):
                f.write(f"{k} {mean(results[s][f'throughput-{k}'])}\n")
    fan = ", ".join(f"'{data}/fanout-{i}.dat' using 1:2 with linespoints title '{s} p50', "
                    f"'{data}/fanout-{i}.dat' using 1:3 with linespoints dashtype 2 title '{s} p99'"
                    for i, s in enumerate(names))
    thr = ", ".join(f"'{data}/throughput-{i}.dat' using 1:2 with linespoints title '{s}'" for i, s in enumerate(names))
    script = f"""set terminal png size 900,520
set output '{RESULTS}/fanout.png'
set title 'Fan-out latency, 64-byte texts'
set xlabel 'receivers N'
set ylabel 'µs (log)'
set logscale y
set key left top
plot {fan}
set output '{RESULTS}/throughput.png'
set title 'Throughput, K senders paced by a witness'
set xlabel 'senders K'
set ylabel 'texts per second'
unset logscale y
set logscale x 2
plot {thr}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def run_soak(seconds):
    os.makedirs(RESULTS, exist_ok=True)
    process = SERVERS["quillmoot"]()
    wait_for_port()
    out = subprocess.run([LOADGEN, "soak", str(seconds), str(process.pid)], capture_output=True, text=True,
                         timeout=seconds + 300)
    stop("quillmoot", process)
    with open(os.path.join(RESULTS, "soak.md"), "w") as f:
        f.write(f"# Soak of the native build\n\nMachine: {machine()}.\n\n```\n{out.stdout}{out.stderr}```\n")
    print(out.stdout, out.stderr)
    return out.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--soak", type=float)
    options = parser.parse_args()
    if options.soak:
        sys.exit(run_soak(options.soak))
    subprocess.run([os.path.join(ROOT, "tests/wine/wine-env.sh"), "start", WINE_DIR], check=True)
    try:
        write_report(run_benchmark(options.rounds, options.quick))
    finally:
        subprocess.run([os.path.join(ROOT, "tests/wine/wine-env.sh"), "stop", WINE_DIR])
    print(open(os.path.join(RESULTS, "results.md")).read())


if __name__ == "__main__":
    main()
