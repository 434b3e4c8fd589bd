#!/usr/bin/env bash
# Sets up a fresh machine, builds the suite and runs its main job: the client
# program q9qnclientW logs on to a gateway, lists its favourites, opens the
# network-access favourite, and closes the session as it ends; then the log
# lines of that road are shown. The gateway is the simulated gateway on
# loopback (TLS with its test authority) unless GATEWAY names a real one
# (host[:port]; GATEWAY_USER and GATEWAY_PASSWORD are its credentials).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build=$PWD/build/default
client=$build/bin/q9qnclientW
probe=$build/tests/tools/q9probe/q9probe
q9reg=$build/tests/tools/q9reg/q9reg
title=$'Zorvane Vardle Client\u2122'

# Settings, profiles, the shared log and the runtime folder stay in a private
# folder, not in the user's own.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export Q9_REGISTRY_ROOT=$work/registry TMPDIR=$work/tmp XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_RUNTIME_DIR=$work/run Q9_COMMON_APPDATA=$work/machine
mkdir -p "$Q9_REGISTRY_ROOT" "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$Q9_COMMON_APPDATA"
chmod 700 "$TMPDIR" "$XDG_RUNTIME_DIR"
# The build's trust setting: the store that trusts the signer of the build's API library.
export Q9_CERTSTORE_ROOT=$build/certstores

# The logon runs in the client's process; the agent result is signed with a key of this run.
settings='SOFTWARE\Halbrook\RemoteAccess'
"$q9reg" set HKLM "$settings" SingleProcessLogon dword 1
key=$(openssl rand -hex 64)
"$q9reg" set HKLM "$settings" AgentSignatureKey binary "$key"
# The user's profile: favourites' controls are used as installed (update mode "NO").
mkdir -p "$XDG_CONFIG_HOME/Halbrook/VPN"
echo '<PROFILE><SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION></PROFILE>' > "$XDG_CONFIG_HOME/Halbrook/VPN/client.q9c"
chmod 600 "$XDG_CONFIG_HOME/Halbrook/VPN/client.q9c"

if [ -n "${GATEWAY:-}" ]; then
  server=$GATEWAY
  user=${GATEWAY_USER:?GATEWAY_USER names the user}
  password=${GATEWAY_PASSWORD:?GATEWAY_PASSWORD holds the password}
  echo "== gateway $server"
else
  python3 tests/gateway/gateway.py --lifetime 300 --state "$work/gateway.json" >/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/gateway.json" ] && break; sleep 0.1; done
  read -r host port http ca < <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["host"], s["https_port"], s["http_port"], s["ca"])' "$work/gateway.json")
  export SSL_CERT_FILE=$ca   # the simulated gateway's test authority
  # A gateway of the older generation, which takes the hang-up request, with a
  # network-access favourite for the stand-in of its control, installed here.
  "$probe" com register "$build/tests/standins/netaccess/libq9nactl.so" >/dev/null
  python3 - "$host" "$http" "$key" <<'PY'
import json, sys, urllib.request
host, port, key = sys.argv[1:]
vpn = {"name": "Corporate network", "params": "Z=0,1&autolaunch=YES",
       "attributes": {"type": "VPN", "name": "Corporate network"},
       "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/nactl.cab#version=1,0,0,1",
                      "display_connect_msg_txt0": "Corporate network connected"}}
body = json.dumps({"gateway": {"agent_key": key, "older": True, "favorites": {"VPN": [vpn]}}}).encode()
urllib.request.urlopen(urllib.request.Request("http://%s:%s/CONFIGURE" % (host, port), data=body, method="POST"))
PY
  server="https://$host:$port"
  user=alice
  password=secret
  echo "== simulated gateway on $host:$port"
fi

# The control program's window, which makes the client take its server,
# user and password (a stand-in: the control program is not built).
"$probe" window publish Solictl 300 >/dev/null &
pids+=($!)
for _ in $(seq 50); do "$probe" window post Solictl 0 >/dev/null 2>&1 && break; sleep 0.1; done

run=()
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1280x1024x24"); fi
echo "== q9qnclientW /h $server /u $user"
"${run[@]}" "$client" /h "$server" /u "$user" /p "$password" &
client_pid=$!
pids+=("$client_pid")

# The session's road in the shared log; then the client is asked to end,
# which closes the session first.
log=$TMPDIR/logterminal.txt
for _ in $(seq 600); do
  grep -qE 'Session State changed to 3|No Network Access Favorite Configured|Abort' "$log" 2>/dev/null && break
  grep -q 'Opening: ' "$log" 2>/dev/null && { sleep 2; break; }
  sleep 0.1
done
sleep 1
"$probe" window post "$title" 1076 >/dev/null
wait "$client_pid" || true

echo "== the client's road (shared log)"
grep -E 'Starting Zorvane|Now connecting to:|Session State changed|Retrieved favorite|No Network Access|Opening: |Failed to open favorite|Dispatch event.*(OnOpen|OnConnected|OnDisconnected)|Favorite .* closed|Network Access error|Open Session Failed|Closing session|Received OnCloseSession|Abort|Exiting Zorvane' "$log"
if ! grep -q 'Received OnCloseSession' "$log"; then
  echo "== no session opened (the lines above say why)"
  exit 1
fi
