#!/usr/bin/env bash
# Builds the native programs and runs the benchmark of quillmoot-web beside websockify:
# web.md in a folder of the run under bench/runs/. Run it in a network namespace of its own
# (ports 7777, 8080, 8081).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native --target quillmoot quillmoot-web web_load
/usr/bin/python3 bench/web_bench.py "$@"
