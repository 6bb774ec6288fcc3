#!/usr/bin/env bash
# Makes a benchmark run's figures the committed ones: copies the files of the run's folder (a
# folder under bench/runs/, which each benchmark names as it ends) over those in bench/results/,
# its subfolders too, and lists them. git diff then shows what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
run=${1:-}
case "$run" in
  bench/runs/?*) ;;
  *) echo "usage: scripts/promote-bench.sh bench/runs/RUN" >&2; exit 2 ;;
esac
if [ ! -d "$run" ] || [ -z "$(ls -A "$run")" ]; then
  echo "promote-bench: $run holds no run's figures" >&2
  exit 2
fi
cp -rv "$run"/. bench/results/
