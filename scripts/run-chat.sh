#!/usr/bin/env bash
# Builds the native quillmoot-chat and runs it with the given arguments, for example
#   scripts/run-chat.sh --name alice 127.0.0.1
# The build's own output goes to standard error, so a filter's standard output stays its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-native.sh quillmoot-chat
exec build/native/src/chat/posix/quillmoot-chat "$@"
