#!/usr/bin/env bash
# What an idle brain costs: eight data homes with their daemons on one
# loopback (in a private network namespace), set up as finished pairings
# leave them (one subnet seed, every node in every roster, every address
# known), and 100 live agents (`kyt ready`) on the first node. After a
# settling pause, the CPU time of the first node's brain and broker over an
# idle window is read from /proc, beside a lone node's (no subnet, no
# agents) measured over the same window.
#
# Usage: bench/brain_idle_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_IDLE_SECONDS (default 60), KYT_IDLE_AGENTS (default 100),
# KYT_IDLE_PEERS (default 7). Needs permission to create a network
# namespace (unshare -n).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="$(realpath "${1:-build/kyt/kyt}")"
seconds="${KYT_IDLE_SECONDS:-60}"
agents="${KYT_IDLE_AGENTS:-100}"
peers="${KYT_IDLE_PEERS:-7}"
if [ ! -x "$kyt" ]; then
  echo "brain_idle_bench: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
for tool in openssl xxd unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "brain_idle_bench: $tool is not installed" >&2
    exit 2
  fi
done
if [ "${KYT_IDLE_BENCH_INNER:-}" != 1 ]; then
  KYT_IDLE_BENCH_INNER=1 exec unshare -n -- "$0" "$kyt" || {
    echo "brain_idle_bench: cannot create a network namespace" >&2
    exit 2
  }
fi
ip link set lo up

world="$(mktemp -d)"
pids=()
homes=(solo)
for i in $(seq 0 "$peers"); do homes+=("n$i"); done
members=("${homes[@]:1}")
home_env() {  # home_env <home>: the environment of one data home
  echo "KYT_HOME=$world/$1/home XDG_RUNTIME_DIR=$world/$1/run HOME=$world/$1/user KYT_NTP_SERVER=off" \
    "KYT_FORCE_LAUNCH_RUNG=breakaway COMPUTERNAME=idle$1"
}
in_home() {  # in_home <home> <command...>
  local h="$1"
  shift
  env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") "$@"
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for h in "${homes[@]}"; do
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
for h in "${homes[@]}"; do
  mkdir -p -m 0700 "$world/$h/home" "$world/$h/run" "$world/$h/user"
  in_home "$h" "$kyt" whoami >/dev/null  # makes the node key
  id[$h]="$(node_id "$h")"
done
rows=""
for h in "${members[@]}"; do
  rows+="${rows:+,}{\"pubkey_hex\":\"${id[$h]}\",\"subnet\":\"home\",\"label\":\"idle$h\",\"machine_id\":\"\",\"last_seen\":\"1\",\"lease_epoch\":0}"
done
for h in "${members[@]}"; do
  cat >"$world/$h/home/identity/subnet.json" <<JSON
{"subnets":[{"name":"home","seed_hex":"$seed","epoch":1,"created":"$(date +%s)"}]}
JSON
  echo "{\"members\":[$rows],\"tombstones\":[]}" >"$world/$h/home/identity/roster.json"
done
for h in "${homes[@]}"; do in_home "$h" "$kyt" daemon start >/dev/null 2>&1; done
addrs=""
for h in "${members[@]}"; do
  port="$(awk '$1 == "v4" { print $2 }' "$world/$h/home/scratch/net/ports")"
  addrs+="${addrs:+,}\"${id[$h]}\":{\"id\":\"${id[$h]}\",\"addrs\":[{\"Ip\":\"127.0.0.1:$port\"}]}"
done
for h in "${members[@]}"; do echo "{\"addrs\":{$addrs}}" >"$world/$h/home/identity/peer-addrs.json"; done

# The live agents, on the first member.
for a in $(seq 1 "$agents"); do
  (exec env -u XDG_DATA_HOME -u SUDO_USER $(home_env n0) "$kyt" ready "agent$a" >/dev/null \
    2>"$world/agent$a.err") &
  pids+=($!)
done
for a in $(seq 1 "$agents"); do
  for _ in $(seq 400); do
    grep -q "READY:agent$a" "$world/agent$a.err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "READY:agent$a" "$world/agent$a.err" || { echo "brain_idle_bench: agent$a did not come up" >&2; exit 1; }
done

brain_of() {  # brain_of <home>: the pid of the home's brain
  local broker child
  broker="$(cat "$world/$1/home/daemon.pid")"
  for child in $(cat /proc/"$broker"/task/*/children 2>/dev/null); do
    if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q "daemon brain"; then echo "$child"; return; fi
  done
}
# utime + stime in clock ticks (fields 14 and 15, counted after the command name).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

sleep 15  # the peers dial each other and trade registries
measured=(n0 solo)
declare -A pid t0
for h in "${measured[@]}"; do
  pid[$h.brain]="$(brain_of "$h")"
  pid[$h.broker]="$(cat "$world/$h/home/daemon.pid")"
  [ -n "${pid[$h.brain]}" ] || { echo "brain_idle_bench: no brain under $h's daemon" >&2; exit 1; }
done
for k in "${!pid[@]}"; do t0[$k]="$(cpu_ticks "${pid[$k]}")"; done
sleep "$seconds"
hz="$(getconf CLK_TCK)"
report() {  # report <home> <process> <caption>
  local k="$1.$2" t1
  t1="$(cpu_ticks "${pid[$k]}")"
  awk -v t=$((t1 - t0[$k])) -v hz="$hz" -v s="$seconds" -v c="$3" 'BEGIN {
    printf "%-46s CPU %.2f s over %d s (%.3f%% of a core)\n", c, t / hz, s, 100 * t / hz / s }'
}
report n0 brain "brain, $peers peers + $agents live agents:"
report solo brain "brain, lone node (baseline):"
report n0 broker "broker, $peers peers + $agents live agents:"
report solo broker "broker, lone node (baseline):"
known="$(grep -o '"agent[0-9]*"' "$world/n1/home/identity/registry/home.json" 2>/dev/null | sort -u | wc -l)"
echo "agents of the first node in a peer's registry: $known of $agents"
