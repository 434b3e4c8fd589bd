#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side, one per
# core, each from its seed corpus under tests/fuzz/corpus/NAME.
#
# The whole run takes about FUZZ_BUDGET seconds of wall time (default 240):
# the targets run in rounds of FUZZ_JOBS at once (default: the cores, fewer
# when memory is short), and each runs for the budget divided by the rounds. FUZZ_SECONDS sets each
# target's time instead. A target's dictionary, tests/fuzz/NAME.dict, is used
# when there is one. Crash inputs and each target's log are kept in build/fuzz/;
# a crash input, once its fault is fixed, goes into the target's corpus folder,
# which the test builds replay (FuzzReplay.NAME).
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${FUZZ_BUDGET:-240}
rss_mb=2048
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

# One target per core, and no more at once than the memory holds at each
# target's limit.
jobs=${FUZZ_JOBS:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  avail_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  by_memory=$((avail_mb / rss_mb))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
  [ "$jobs" -lt 1 ] && jobs=1
fi
rounds=$(((${#targets[@]} + jobs - 1) / jobs))
seconds=${FUZZ_SECONDS:-$((budget / rounds))}
[ "$seconds" -lt 1 ] && seconds=1

out=build/fuzz/results
rm -rf "$out"
mkdir -p "$out" build/fuzz/artifacts

run_one() {
  local t=$1 name work
  local -a extra=()
  name=$(basename "$t")
  work=$(mktemp -d)
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/"
  [ -f "tests/fuzz/$name.dict" ] && extra+=(-dict="tests/fuzz/$name.dict")
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss_mb" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "${extra[@]}" "$work" > "build/fuzz/$name.log" 2>&1; then
    echo ok > "$out/$name"
  else
    echo failed > "$out/$name"
  fi
  rm -rf "$work"
}

echo "fuzz: ${#targets[@]} targets, $jobs at once, ${seconds}s each"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$name.log" | grep -o '[0-9]*$' || true)
  if [ "$(cat "$out/$name" 2>/dev/null)" != ok ]; then
    tail -n 60 "build/fuzz/$name.log"
    echo "fuzz: $name found a failure"
    failed=1
  else
    echo "fuzz: $name ran ${runs:-?} inputs"
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: ${#targets[@]} targets ran clean"
