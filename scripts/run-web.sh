#!/usr/bin/env bash
# Builds the native quillmoot-web and runs it with the given arguments, for example
#   scripts/run-web.sh --host chat.example.org
# It serves the chat page on port 8080 for the relay at 127.0.0.1:7777; Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-native.sh quillmoot-web
exec build/native/src/web/quillmoot-web "$@"
