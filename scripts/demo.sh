#!/usr/bin/env bash
# Sets up a fresh machine, builds the suite and runs its main job: the control
# program Solictl starts the client q9qnclientW, which logs on to a gateway,
# lists its favourites and opens the network-access favourite; Solictl lists
# the session and its favourites and then ends the client, which closes the
# session first. The log lines of that road are shown, and where the shared
# log is. The gateway is the simulated gateway on loopback (TLS with its test
# authority) unless GATEWAY names a real one (host[:port]; GATEWAY_USER and
# GATEWAY_PASSWORD are its credentials).
#
#   scripts/demo.sh [-j JOBS] [--help]
#
# It builds only what the demo runs (build/default), with JOBS parallel jobs
# (default: the machine's processors).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [-j JOBS] [--help]

Installs what the suite needs (apt-get), builds the programs the demo runs in
build/default, and runs one session: Solictl starts the client, which logs on
to the simulated gateway on loopback, lists its favourites and opens the
network-access favourite; Solictl lists the session and ends the client.
Settings and logs stay in a private temporary folder, whose shared log is
named at the end.

  -j JOBS   parallel build jobs (default: the number of processors)
  --help    this text

Environment: GATEWAY=host[:port] with GATEWAY_USER and GATEWAY_PASSWORD runs it
against a real gateway instead; DISPLAY, when set, shows the client's window
there (else a private X server is used).
TEXT
}
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    -j) [ $# -ge 2 ] || { usage >&2; exit 2; }; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) echo "demo.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$jobs" in ''|*[!0-9]*|0) echo "demo.sh: -j takes a number of jobs above 0" >&2; exit 2 ;; esac
scripts/install-deps.sh
cmake --preset default >/dev/null
# The programs and libraries of the demo's road, and the tools it sets it up with.
cmake --build --preset default -j "$jobs" --target q9qnclientW Solictl q9LogViewer Q9qnAPI q9webext rundll32 \
  q9probe q9reg q9_netaccess_standin
build=$(pwd -P)/build/default
bin=$build/bin
client=$bin/q9qnclientW
probe=$build/tests/tools/q9probe/q9probe
q9reg=$build/tests/tools/q9reg/q9reg

# Settings, profiles, the shared log and the runtime folder stay in a private
# folder, not in the user's own; its temporary folder, with the shared log, is
# kept when the demo ends.
work=$(mktemp -d)
pids=()
# The client that Solictl started, when it still runs: the process of that
# program whose environment holds this demo's temporary folder.
demo_client() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$client" ] || continue
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "TMPDIR=$TMPDIR" && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  for p in $(demo_client) "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work/registry" "$work/run" "$work/config" "$work/data" "$work/machine"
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
# The client's start command, which Solictl starts it by: written here as the
# client's installation registers it.
"$q9reg" set HKLM 'Software\Classes\Q9VPNCLIENTW.PROFILE\shell\open\command' '' sz "\"$client\" \"%1\"" >/dev/null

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

# The client is a window program: without a display it runs on a private X server.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
fi

# Solictl starts the client with the server, user and password; the password
# goes on Solictl's standard input ("/p -") and on to the client's through a
# pipe, never on a command line. Solictl waits until the session is up.
echo "== Solictl -start /h $server /u $user /p -"
out=$(printf '%s\n' "$password" | "$bin/Solictl" -start /h "$server" /u "$user" /p - || true)
printf '%s\n' "$out"
session=$(printf '%s\n' "$out" | sed -n 's/^session id: //p')
[ -n "$session" ] || { echo "== no session opened"; grep -E 'Open Session Failed|Abort' "$TMPDIR/logterminal.txt" || true; exit 1; }

# The network-access favourite opens with the session (the shared log says when).
log=$TMPDIR/logterminal.txt
for _ in $(seq 600); do
  grep -qE 'Dispatch event.*OnConnected|No Network Access Favorite Configured|Failed to open favorite|Network Access error' "$log" 2>/dev/null && break
  sleep 0.1
done
# Solictl lists the session and its favourites. The network-access control's
# stand-in makes no tunnel link, so beside a live session the client sees the
# machine's links alone and says "no network connectivity".
echo "== Solictl -info /s $session"
"$bin/Solictl" -info /s "$session" || true
echo

# Solictl ends the client, which closes the session first.
echo "== Solictl -stop /s $session"
"$bin/Solictl" -stop /s "$session" || true
for _ in $(seq 300); do [ -z "$(demo_client)" ] && break; sleep 0.1; done

echo "== the client's road (shared log)"
grep -E 'Starting Zorvane|Now connecting to:|Session State changed|Retrieved favorite|No Network Access|Opening: |Failed to open favorite|Dispatch event.*(OnOpen|OnConnected|OnDisconnected)|Favorite .* closed|Network Access error|Open Session Failed|Closing session|Received OnCloseSession|Abort|Exiting Zorvane' "$log"
if ! grep -q 'Received OnCloseSession' "$log"; then
  echo "== no session closed (the lines above say why)"
  exit 1
fi
echo "== the shared log of this run: $log"
echo "   to read it in the log viewer: TMPDIR=$TMPDIR $bin/q9LogViewer"
