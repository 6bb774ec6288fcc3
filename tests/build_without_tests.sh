#!/bin/sh
# Configures and builds the source tree in a scratch folder with BUILD_TESTING=OFF: the programs
# build without GoogleTest, which the configuration then never looks for.
#   build_without_tests.sh SOURCE_DIR
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$1" -B "$scratch" -DBUILD_TESTING=OFF >"$scratch.log" 2>&1 || { cat "$scratch.log"; rm -f "$scratch.log"; exit 1; }
rm -f "$scratch.log"
cmake --build "$scratch" --parallel 4
if grep -q GTest "$scratch/CMakeCache.txt"; then
  echo "build_without_tests: GoogleTest was looked for" >&2
  exit 1
fi
for program in src/platform/posix/quillmoot src/chat/posix/quillmoot-chat; do
  [ -x "$scratch/$program" ] || { echo "build_without_tests: $program was not built" >&2; exit 1; }
done
