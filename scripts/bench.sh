#!/usr/bin/env bash
# Builds both Quillmoots and the benchmark's programs, then runs the whole benchmark:
# bench/results/results.md and its plots (Quillmoot.exe's build and rounds left out with
# --without-wine). With --soak SECONDS, the soak instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native
case " $* " in
  *" --without-wine "*) ;;
  *) cmake --preset windows >/dev/null && cmake --build --preset windows ;;
esac
/usr/bin/python3 bench/run.py "$@"
