#!/usr/bin/env bash
# Sets up a fresh machine, builds the suite and runs its main job: reach a
# gateway over TCP and TLS and ask it for its configuration, the way the
# client's server-type probe does. The gateway is the built-in default (the
# simulated gateway on loopback) unless GATEWAY names a real one (host[:port]).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
probe=$PWD/build/default/tests/tools/q9probe/q9probe

# Settings and the shared log stay in a private folder, not in the user's own.
work=$(mktemp -d)
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export Q9_REGISTRY_ROOT=$work/registry TMPDIR=$work/tmp
mkdir -p "$Q9_REGISTRY_ROOT" "$TMPDIR"
chmod 700 "$TMPDIR"

if [ -n "${GATEWAY:-}" ]; then
  host=${GATEWAY%%:*}
  port=443
  [ "$host" != "$GATEWAY" ] && port=${GATEWAY##*:}
  echo "== gateway $host:$port"
else
  python3 tests/gateway/gateway.py --lifetime 300 --state "$work/gateway.json" >/dev/null &
  gateway_pid=$!
  for _ in $(seq 50); do [ -s "$work/gateway.json" ] && break; sleep 0.1; done
  read -r host port ca < <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["host"], s["https_port"], s["ca"])' "$work/gateway.json")
  export SSL_CERT_FILE=$ca   # the simulated gateway's test authority
  echo "== simulated gateway on $host:$port"
fi

echo "== TCP"
"$probe" connect "$host" "$port"
echo "== TLS (silent: no dialog; a certificate that is not trusted fails)"
"$probe" tls "$host" "$port" --silent
echo "== the gateway's configuration, as the server-type probe asks for it"
"$probe" get "https://$host:$port/pre/config.php?version=2.0"
echo "== the shared log"
"$probe" log 48 "demo finished"
tail -n 3 "$TMPDIR/logterminal.txt"
