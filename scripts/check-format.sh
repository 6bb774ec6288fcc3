#!/usr/bin/env bash
# Fails, naming each file and line, where a C or C++ file is not in the house style (.clang-format
# at the top, clang-format from Debian). It checks the folders and files below, those in the style
# so far; the rest of the tree joins the list once it has been reformatted.
set -euo pipefail
cd "$(dirname "$0")/.."
formatted=(src/common src/relay src/platform.h src/quillmoot.h tests/support)
mapfile -t files < <(find "${formatted[@]}" -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: not in the house style; clang-format -i FILE formats one" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files in the house style"
