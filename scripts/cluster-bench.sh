#!/usr/bin/env bash
# Builds the native programs and runs the benchmark of one room on one Mosquitto against a NATS
# cluster: bench/results/cluster.md. As root: each site and each node is a network namespace of
# its own (nothing binds a port of the host). --parts scale,limits,chat,loss chooses parts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native --target quillmoot quillmoot-bridge room_load
/usr/bin/python3 bench/cluster_bench.py "$@"
