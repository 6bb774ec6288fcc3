#!/usr/bin/env bash
# Builds the native Quillmoot and runs it: the window in this terminal, the relay on port 7777.
# Ctrl+C closes it. Off a terminal it writes its log to standard output instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target quillmoot
exec build/native/src/platform/posix/quillmoot "$@"
