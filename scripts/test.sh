#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite of Quillmoot, the packages last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset native --fresh
cmake --workflow --preset asan --fresh
cmake --workflow --preset tsan --fresh
cmake --workflow --preset fuzz --fresh
cmake --workflow --preset lto --fresh
cmake --workflow --preset windows --fresh
scripts/package.sh
