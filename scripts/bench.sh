#!/usr/bin/env bash
# Builds both Quillmoots and the benchmark's programs, then runs the whole benchmark: results.md
# and its plots in a folder of the run under bench/runs/ (Quillmoot.exe's build and rounds left
# out with --without-wine). With --soak SECONDS, the soak instead.
# The servers and the load run in a network namespace of their own with only loopback up, so
# nothing binds a port of the host (unshare needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native
case " $* " in
  *" --without-wine "*) ;;
  *) cmake --preset windows >/dev/null && cmake --build --preset windows ;;
esac
exec unshare --net sh -c 'ip link set lo up && exec /usr/bin/python3 bench/run.py "$@"' sh "$@"
