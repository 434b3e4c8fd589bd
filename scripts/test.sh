#!/usr/bin/env bash
# Sets up a fresh machine, builds the sanitizer build and runs every test,
# then the ThreadSanitizer build and every test but the GUI ones (a race fails
# the run at its first report), then runs each fuzz target for a bounded time.
#
# Each next build runs beside the test run before it, at the lowest priority
# and half the jobs: the tests wait on servers and windows much of the time,
# and the build takes only the processor time they leave.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
side_jobs=$(((jobs + 1) / 2))

# Builds a preset in the background at the lowest priority; its log is
# printed if it fails.
side_build() {
  local preset=$1
  mkdir -p build
  # In a session of its own, so that a failed test run can stop it whole.
  setsid bash -c 'cmake --preset "$1" >/dev/null && nice -n 19 cmake --build --preset "$1" -j "$2"' \
    side "$preset" "$side_jobs" > "build/side-$preset.log" 2>&1 &
  side_pid=$!
}
side_wait() {
  local preset=$1
  if ! wait "$side_pid"; then
    tail -n 100 "build/side-$preset.log"
    echo "test: the $preset build failed"
    exit 1
  fi
  # What the side build left, at full speed (nothing when it finished).
  cmake --build --preset "$preset" -j "$jobs"
}

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
side_build tsan
status=0
ctest --preset asan -j "$jobs" || status=$?
if [ "$status" -ne 0 ]; then
  kill -- "-$side_pid" 2>/dev/null || true
  exit "$status"
fi
side_wait tsan
# After the first run, not beside it: the OAuth flow tests listen on fixed
# ports, which two runs at once would take from each other.
side_build fuzz
ctest --preset tsan -j "$jobs" || status=$?
if [ "$status" -ne 0 ]; then
  kill -- "-$side_pid" 2>/dev/null || true
  exit "$status"
fi
side_wait fuzz
scripts/fuzz.sh
