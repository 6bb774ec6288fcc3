#!/usr/bin/env bash
# Builds both Quillmoots and the benchmark's programs, then runs the whole benchmark:
# bench/results/results.md and its plots. With --soak SECONDS, the soak instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native
cmake --preset windows >/dev/null && cmake --build --preset windows
/usr/bin/python3 bench/run.py "$@"
