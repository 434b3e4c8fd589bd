#!/usr/bin/env bash
# Sets up a fresh machine, builds the suite and runs its main job against the
# built-in default: the simulated gateway on loopback, unless GATEWAY names a
# real one (host[:port]).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
probe=build/default/tests/tools/q9probe/q9probe

echo "== the shared library at work"
"$probe" fmt "%2 before %1, 100%% of it" first second
"$probe" mutex "q9demo.mutex" 10 >/dev/null && echo "named cross-process mutex: ok"
