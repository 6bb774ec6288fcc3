#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test suite of
# Quillmoot: the presets side by side, each test that listens in a network namespace of its own,
# the packages (scripts/package.sh) and one build without the tests among them. Each preset's output goes to build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
# Fails here, once and plainly, where the tests could not make their namespaces.
tests/isolated.sh true

# The longest first, about four cores each: a machine with few cores runs fewer at once, and
# the busiest builds (the sanitizers', the optimiser's) yield the processor to the rest (nice):
# the tests under Wine and the client's see time pass as the relay's users do.
runs=(
  "cmake --workflow --preset windows --fresh"
  "scripts/package.sh"
  "nice cmake --workflow --preset asan --fresh"
  "nice cmake --workflow --preset tsan --fresh"
  "nice cmake --workflow --preset fuzz --fresh"
  "cmake --workflow --preset native --fresh"
  "nice cmake --workflow --preset lto --fresh"
  "nice tests/build_without_tests.sh ."
)
slots=$(( $(nproc) / 4 ))
(( slots >= 1 )) || slots=1
mkdir -p build/logs

declare -A running=()
failed=()
# Waits for one run to end and notes whether it failed.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "test: $name passed"
  else
    echo "test: $name FAILED (exit $status); its output, build/logs/$name.log, ends:"
    tail -n 60 "build/logs/$name.log"
    failed+=("$name")
  fi
}

for command in "${runs[@]}"; do
  name=${command#nice }
  name=${name#cmake --workflow --preset }
  name=${name%% *}
  name=${name#scripts/}
  name=${name#tests/}
  name=${name%.sh}
  while (( ${#running[@]} >= slots )); do reap; done
  echo "test: $name started ($command), its output in build/logs/$name.log"
  $command >"build/logs/$name.log" 2>&1 </dev/null &
  running[$!]=$name
done
while (( ${#running[@]} > 0 )); do reap; done

if (( ${#failed[@]} > 0 )); then
  echo "test: failed: ${failed[*]}"
  exit 1
fi
echo "test: every preset passed"
