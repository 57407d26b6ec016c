#!/usr/bin/env bash
# Registry gossip latency: 8 data homes, each with its own daemon, paired as
# a finished pairing leaves them (one subnet seed, every node in every
# roster, every node knowing every other's address), on the loopback of a
# private network namespace. Once every node holds every other's label (the
# pumps are connected), each round runs `kyt ready x<n> --once` on node 1
# and times, from the start of that command, until all 7 other nodes'
# registry snapshots hold the row of x<n>. Prints the median and the worst
# of the rounds, then the CPU an idle brain (node 1's, 7 peers) uses over a
# quiet period.
#
# Usage: bench/registry_gossip_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_GOSSIP_RUNS (default 20), KYT_GOSSIP_IDLE_SECS (default
# 60). Needs permission to create a network namespace (unshare -n).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="$(realpath "${1:-build/kyt/kyt}")"
runs="${KYT_GOSSIP_RUNS:-20}"
idle="${KYT_GOSSIP_IDLE_SECS:-60}"
nodes=8
if [ ! -x "$kyt" ]; then
  echo "registry_gossip_bench: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
for tool in openssl xxd ip unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "registry_gossip_bench: $tool is not installed" >&2
    exit 2
  fi
done
if [ "${KYT_GOSSIP_BENCH_INNER:-}" != 1 ]; then
  KYT_GOSSIP_BENCH_INNER=1 exec unshare -n -- "$0" "$kyt" || {
    echo "registry_gossip_bench: cannot create a network namespace" >&2
    exit 2
  }
fi
ip link set lo up

world="$(mktemp -d)"
home_env() {  # home_env <n>: the environment of data home n
  echo "KYT_HOME=$world/$1/home XDG_RUNTIME_DIR=$world/$1/run HOME=$world/$1/user KYT_NTP_SERVER=off" \
    "KYT_FORCE_LAUNCH_RUNG=breakaway COMPUTERNAME=bench$1"
}
in_home() {  # in_home <n> <command...>
  local h="$1"
  shift
  env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") "$@"
}
cleanup() {
  for h in $(seq "$nodes"); do
    in_home "$h" "$kyt" daemon stop --force >/dev/null 2>&1 || true
    pid="$(cat "$world/$h/home/daemon.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$world"
}
trap cleanup EXIT

# The node id: the public half of the Ed25519 key in identity/node.key.
node_id() {
  printf '302e020100300506032b657004220420%s' "$(cat "$world/$1/home/identity/node.key")" | xxd -r -p |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64
}

seed="$(openssl rand -hex 20)"
declare -A id
for h in $(seq "$nodes"); do
  mkdir -p -m 0700 "$world/$h/home" "$world/$h/run" "$world/$h/user"
  in_home "$h" "$kyt" whoami >/dev/null  # makes the node key
  id[$h]="$(node_id "$h")"
done
members=""
for h in $(seq "$nodes"); do
  [ -n "$members" ] && members+=","
  members+="{\"pubkey_hex\":\"${id[$h]}\",\"subnet\":\"home\",\"label\":\"bench$h\",\"machine_id\":\"\",\"last_seen\":\"1\",\"lease_epoch\":0}"
done
for h in $(seq "$nodes"); do
  cat >"$world/$h/home/identity/subnet.json" <<JSON
{"subnets":[{"name":"home","seed_hex":"$seed","epoch":1,"created":"$(date +%s)"}]}
JSON
  echo "{\"members\":[$members],\"tombstones\":[]}" >"$world/$h/home/identity/roster.json"
  echo '{"relay":"disabled"}' >"$world/$h/home/daemon.json"
  in_home "$h" "$kyt" daemon start >/dev/null 2>&1
done
addrs=""
for h in $(seq "$nodes"); do
  port="$(awk '$1 == "v4" { print $2 }' "$world/$h/home/scratch/net/ports")"
  [ -n "$addrs" ] && addrs+=","
  addrs+="\"${id[$h]}\":{\"id\":\"${id[$h]}\",\"addrs\":[{\"Ip\":\"127.0.0.1:$port\"}]}"
done
for h in $(seq "$nodes"); do
  echo "{\"addrs\":{$addrs}}" >"$world/$h/home/identity/peer-addrs.json"
  touch "$world/$h/home/identity/advertise-now"
done

# Every node holds every other node's label: the pumps are connected.
snapshot() { echo "$world/$1/home/identity/registry/home.json"; }
for _ in $(seq 1200); do
  missing=0
  for h in $(seq "$nodes"); do
    for o in $(seq "$nodes"); do
      [ "$h" = "$o" ] && continue
      grep -q "\"${id[$o]}\"" "$(snapshot "$h")" 2>/dev/null || missing=1
    done
  done
  [ "$missing" = 0 ] && break
  sleep 0.1
done
if [ "$missing" != 0 ]; then
  echo "registry_gossip_bench: the nodes never all heard each other" >&2
  exit 1
fi

: >"$world/times"
for n in $(seq 1 "$runs"); do
  t0="$EPOCHREALTIME"
  in_home 1 "$kyt" ready "x$n" --once >/dev/null 2>&1
  for _ in $(seq 3000); do
    all=1
    for o in $(seq 2 "$nodes"); do
      grep -q "\"x$n\"" "$(snapshot "$o")" 2>/dev/null || { all=0; break; }
    done
    [ "$all" = 1 ] && break
    sleep 0.005
  done
  if [ "$all" != 1 ]; then
    echo "registry_gossip_bench: x$n never reached every node" >&2
    exit 1
  fi
  t1="$EPOCHREALTIME"
  echo "$t0 $t1" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' >>"$world/times"
done
sort -n "$world/times" | awk '{ v[NR] = $1 } END {
  printf "registry gossip, ready on one node until all 7 others hold the row: median %.0f ms, worst %.0f ms (%d rounds; target <= 1500 ms)\n",
    v[int((NR + 1) / 2)], v[NR], NR }'

# An idle brain with 7 peers: node 1's brain, the broker's child.
broker="$(cat "$world/1/home/daemon.pid")"
brain=""
for child in $(ps -o pid= --ppid "$broker"); do
  if tr '\0' ' ' <"/proc/$child/cmdline" | grep -q "daemon brain"; then brain="$child"; fi
done
if [ -z "$brain" ]; then
  echo "registry_gossip_bench: no brain process under broker $broker" >&2
  exit 1
fi
ticks() { awk '{ print $14 + $15 }' "/proc/$brain/stat"; }
hz="$(getconf CLK_TCK)"
before="$(ticks)"
sleep "$idle"
after="$(ticks)"
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$idle" 'BEGIN {
  printf "idle brain with 7 peers: %.2f s of CPU over %d s (%.2f%% of one core)\n", (a - b) / hz, s, (a - b) / hz / s * 100 }'
