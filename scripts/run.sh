#!/usr/bin/env bash
# Builds the native Quillmoot and runs it: the window in this terminal, the relay on port 7777.
# Ctrl+C closes it. Off a terminal it writes its log to standard output instead; the build
# writes to standard error, so that `scripts/run.sh | tee log` keeps only the log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-native.sh quillmoot
exec build/native/src/platform/posix/quillmoot "$@"
