#!/usr/bin/env bash
# Builds one program of the native build from this repository, for example
#   scripts/build-native.sh quillmoot-bridge
# (quillmoot, quillmoot-chat, quillmoot-web or quillmoot-bridge; into build/native/src/), after
# installing what the native build needs. Its output goes to standard error, so that a script
# that runs the program after it keeps standard output for the program.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  scripts/install-deps.sh native
  cmake --preset native >/dev/null
  cmake --build --preset native --target "$1"
} >&2
