#!/usr/bin/env bash
# The DNS relay beside dnsmasq, measured with dnsperf in the same run, in a
# network namespace of its own (root): one query file, dnsmasq asked directly,
# through the relay (q9probe relay, forwarding to it) and through a second
# dnsmasq that forwards to it without a cache (every query goes upstream, the
# relay's own work).
#   1. throughput at -q 20 (the relay's pending limit): the relay's qps against dnsmasq's, and
#      the processor time each spent per answered query (user + system, from /proc);
#   2. latency at a fixed rate (-Q): p50/p99 from dnsperf -v, the relay's added p99;
#   1 and 2 are repeated ROUNDS (3) times, dnsmasq and the relay in turn, then given as ranges:
#   on a shared machine single figures vary widely, the processor time per query far less;
#   3. static answers: the relay's qps answering a static entry itself;
#   4. a soak of SOAK_SECONDS (600) at a fixed rate: the relay's memory and descriptors over time.
# Usage: bench/dns_relay_bench.sh [BUILD_DIR]   (build/default unless given; SECONDS_EACH, RATE, ROUNDS, SOAK_SECONDS)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/default}
build=$(cd "$build" && pwd)
each=${SECONDS_EACH:-10}
rate=${RATE:-5000}
soak=${SOAK_SECONDS:-600}
rounds=${ROUNDS:-3}

if [ -z "${Q9_BENCH_IN_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "dns_relay_bench: needs root (a network namespace of its own)" >&2; exit 2; }
  command -v dnsperf >/dev/null || { echo "dns_relay_bench: dnsperf is missing (scripts/install-deps.sh)" >&2; exit 2; }
  exec env Q9_BENCH_IN_NS=1 unshare -n "$0" "$build"
fi

work=$(mktemp -d /tmp/q9relaybench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
export TMPDIR=$work Q9_REGISTRY_ROOT=$work
reg=$build/tests/tools/q9reg/q9reg
probe=$build/tests/tools/q9probe/q9probe

python3 "$root/tests/standins/fltdrv/fltdrv_standin.py" --socket "$work/fltdrv.sock" --log "$work/fltdrv.log" \
  --lifetime $((soak + (4 * rounds + 2) * each + 120)) > "$work/fltdrv.out" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/fltdrv.out" 2>/dev/null && break; sleep 0.05; done
"$reg" set HKLM 'SOFTWARE\Halbrook\RemoteAccess\Devices' Q9TdiFltDrv sz "$work/fltdrv.sock" >/dev/null
"$reg" set HKLM 'Software\Policies\Microsoft\Windows NT\DnsClient' EnableMultiHomedRouteConflicts dword 0 >/dev/null
"$reg" set HKLM 'SOFTWARE\Halbrook\RemoteAccess' DnsClientSettings sz file >/dev/null
: > "$work/resolv.conf"
"$reg" set HKLM 'SOFTWARE\Halbrook\RemoteAccess' ResolverConfigFile sz "$work/resolv.conf" >/dev/null
"$reg" set HKCU 'Software\Halbrook\RemoteAccess\Logging' LogLevel dword 1 >/dev/null

# 200 names dnsmasq answers from its hosts file; the query file asks each in turn.
for i in $(seq 200); do echo "10.8.$((i / 250)).$((i % 250 + 1)) h$i.bench.test"; done > "$work/hosts"
for i in $(seq 200); do echo "h$i.bench.test A"; done > "$work/queries"
echo "static.bench.test A" > "$work/static-queries"
dnsmasq --no-daemon --conf-file=/dev/null --port=53 --listen-address=127.0.0.2 --bind-interfaces --no-resolv \
  --no-hosts --addn-hosts="$work/hosts" --pid-file= --local=/test/ --cache-size=1000 --user=root --group=root \
  2> "$work/dnsmasq.log" &
dnsmasq=$!
pids+=($dnsmasq)
# The same work as the relay's: each query forwarded to the first dnsmasq, nothing cached.
dnsmasq --no-daemon --conf-file=/dev/null --port=53 --listen-address=127.0.0.3 --bind-interfaces --no-resolv \
  --no-hosts --server=127.0.0.2 --cache-size=0 --pid-file= --user=root --group=root 2> "$work/forwarder.log" &
forwarder=$!
pids+=($forwarder)
cat > "$work/fixture.json" <<EOF
{"links": [{"index": 1, "name": "lo", "type": "loopback"},
           {"index": 2, "name": "eth0", "addresses": [{"address": "127.0.0.5"}], "dns": ["127.0.0.2"]}],
 "defaultRoute": 2}
EOF
"$probe" relay --adapters "$work/fixture.json" --static static.bench.test=10.9.9.9 > "$work/relay.out" 2>&1 &
relay=$!
pids+=($relay)
for _ in $(seq 200); do grep -q '^refresh 0' "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 200); do dig @127.77.77.77 -p 7777 h1.bench.test +short +tries=1 +time=1 2>/dev/null | grep -q 10.8 && break; sleep 0.05; done
for _ in $(seq 200); do dig @127.0.0.3 h1.bench.test +short +tries=1 +time=1 2>/dev/null | grep -q 10.8 && break; sleep 0.05; done

qps() { awk '/Queries per second/ {print $4}'; }
# p50 and p99 in ms of the latencies dnsperf -v prints, one per answered query.
percentiles() {
  awk '/^> / {print $NF * 1000}' | sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) { print "- -"; exit }
    printf "%.3f %.3f\n", v[int(NR * 0.50) < 1 ? 1 : int(NR * 0.50)], v[int(NR * 0.99) < 1 ? 1 : int(NR * 0.99)] }'
}
perf() { dnsperf -l "$each" "$@" 2>/dev/null; }
# Clock ticks a process has run (user + system).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Microseconds of processor time per answered query: ticks, qps.
per_query() { awk -v t="$1" -v q="$2" -v e="$each" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  if (q > 0) printf "%.1f", t * 1e6 / hz / (q * e); else print "-" }'; }
range() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo " to " hi}'; }

echo "# DNS relay beside dnsmasq, ${each}s each, one query file of 200 names, ${rounds} rounds"
: > "$work/rounds"
for round in $(seq "$rounds"); do
  t0=$(ticks "$dnsmasq")
  direct=$(perf -s 127.0.0.2 -p 53 -d "$work/queries" -q 20 | qps)
  dcpu=$(per_query $(($(ticks "$dnsmasq") - t0)) "$direct")
  t0=$(ticks "$relay")
  relayed=$(perf -s 127.77.77.77 -p 7777 -d "$work/queries" -q 20 | qps)
  rcpu=$(per_query $(($(ticks "$relay") - t0)) "$relayed")
  t0=$(ticks "$forwarder")
  forwarded=$(perf -s 127.0.0.3 -p 53 -d "$work/queries" -q 20 | qps)
  fcpu=$(per_query $(($(ticks "$forwarder") - t0)) "$forwarded")
  ratio=$(awk -v a="$relayed" -v b="$direct" 'BEGIN {printf "%.2f", a / b}')
  fratio=$(awk -v a="$relayed" -v b="$forwarded" 'BEGIN {printf "%.2f", a / b}')
  echo "round $round throughput -q 20: dnsmasq ${direct} qps (${dcpu} us/query), relay ${relayed} qps (${rcpu} us/query), ratio ${ratio}"
  echo "round $round forwarding -q 20: relay ${relayed} qps (${rcpu} us/query), dnsmasq forwarder ${forwarded} qps (${fcpu} us/query), relay/forwarder ${fratio}"

  read -r d50 d99 < <(perf -s 127.0.0.2 -p 53 -d "$work/queries" -Q "$rate" -v | percentiles)
  read -r r50 r99 < <(perf -s 127.77.77.77 -p 7777 -d "$work/queries" -Q "$rate" -v | percentiles)
  added=$(awk -v a="$r99" -v b="$d99" 'BEGIN {printf "%.3f", a - b}')
  echo "round $round latency at ${rate} qps: dnsmasq p50 ${d50} ms p99 ${d99} ms; relay p50 ${r50} ms p99 ${r99} ms; added p99 ${added} ms"
  echo "$ratio $dcpu $rcpu $added $fratio $fcpu" >> "$work/rounds"
done
echo "throughput ratio (relay/dnsmasq) $(cut -d' ' -f1 "$work/rounds" | range); processor time per query:" \
  "dnsmasq $(cut -d' ' -f2 "$work/rounds" | range) us, relay $(cut -d' ' -f3 "$work/rounds" | range) us;" \
  "added p99 at ${rate} qps $(cut -d' ' -f4 "$work/rounds" | range) ms"
echo "forwarding ratio (relay/dnsmasq forwarder) $(cut -d' ' -f5 "$work/rounds" | range); processor time per query:" \
  "relay $(cut -d' ' -f3 "$work/rounds" | range) us, dnsmasq forwarder $(cut -d' ' -f6 "$work/rounds" | range) us"

static=$(perf -s 127.77.77.77 -p 7777 -d "$work/static-queries" -q 100 | qps)
echo "static answers: relay ${static} qps"

sample() { echo "$(awk '/VmRSS/ {print $2}' /proc/$relay/status) $(ls /proc/$relay/fd | wc -l)"; }
echo "soak ${soak}s at ${rate} qps: seconds rss_kb fds"
read -r rss0 fd0 < <(sample)
echo "0 $rss0 $fd0"
dnsperf -s 127.77.77.77 -p 7777 -d "$work/queries" -Q "$rate" -l "$soak" > "$work/soak.out" 2>&1 &
load=$!
step=$(( soak / 10 > 0 ? soak / 10 : 1 ))
for t in $(seq "$step" "$step" "$soak"); do
  sleep "$step"
  read -r rss fd < <(sample)
  echo "$t $rss $fd"
done
wait "$load" || true
echo "soak: $(qps < "$work/soak.out") qps answered; rss ${rss0} -> ${rss} kB, descriptors ${fd0} -> ${fd}"
kill -TERM "$relay"
wait "$relay" 2>/dev/null || true
echo "pending drops logged: $(grep -c 'Too many pending requests' "$work/relay.out" || true)"
