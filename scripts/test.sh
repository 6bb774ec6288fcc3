#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite of Quillmoot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in native asan tsan fuzz lto windows; do
  echo "== $preset =="
  cmake --workflow --preset "$preset" --fresh
done
