#!/usr/bin/env bash
# Sets up a fresh machine, builds the sanitizer build and runs every test,
# then the ThreadSanitizer build and every test but the GUI ones (a race fails
# the run at its first report), then runs each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
# After the first run, not beside it: the OAuth flow tests listen on fixed
# ports, which two runs at once would take from each other.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
scripts/fuzz.sh
