#!/usr/bin/env bash
# Fails, naming each file and line, where a C or C++ file of the tree is not in the house style
# (.clang-format at the top, clang-format from Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: not in the house style; clang-format -i FILE formats one" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files in the house style"
