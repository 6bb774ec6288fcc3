"""Where a benchmark run writes: a folder of its own under bench/runs/ (which git ignores), named
by when the run began and what it measures, so that no run overwrites the committed figures in
bench/results/. scripts/promote-bench.sh makes a run's figures the committed ones."""
import datetime
import os

RUNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs")


def run_folder(kind):
    """Makes the folder of a run that measures kind, and returns its path."""
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    folder = os.path.join(RUNS, f"{stamp}-{kind}")
    os.makedirs(folder)
    return folder
