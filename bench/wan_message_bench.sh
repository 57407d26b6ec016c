#!/usr/bin/env bash
# Wide-area message latency: two data homes A and B, each with its own
# daemon, set up as a finished pairing leaves them (one subnet seed, each
# other's roster rows, B knowing A's address, B's registry snapshot placing
# agent "far" on A), in a private network namespace with only its loopback.
# A listening `kyt ready far` on A and `kyt ready near` on A; each round
# times, from the start of the sending command to the moment the listener
# printed the event line:
#   1. `kyt send far` on B (the wide-area road);
#   2. `kyt send near` on A (the local road), alternating with 1 in one run.
# Prints median and p99 of both, the sending command's own median, and the
# wide-area road's ratios to the local one.
#
# Usage: bench/wan_message_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_WAN_RUNS (default 500). Needs permission to create a
# network namespace (unshare -n).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="$(realpath "${1:-build/kyt/kyt}")"
runs="${KYT_WAN_RUNS:-500}"
if [ ! -x "$kyt" ]; then
  echo "wan_message_bench: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
for tool in openssl xxd ip unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "wan_message_bench: $tool is not installed" >&2
    exit 2
  fi
done
if [ "${KYT_WAN_BENCH_INNER:-}" != 1 ]; then
  KYT_WAN_BENCH_INNER=1 exec unshare -n -- "$0" "$kyt" || {
    echo "wan_message_bench: cannot create a network namespace" >&2
    exit 2
  }
fi
ip link set lo up

world="$(mktemp -d)"
pids=()
home_env() {  # home_env <a|b>: the environment of one data home
  echo "KYT_HOME=$world/$1/home XDG_RUNTIME_DIR=$world/$1/run HOME=$world/$1/user KYT_NTP_SERVER=off" \
    "KYT_FORCE_LAUNCH_RUNG=breakaway COMPUTERNAME=bench$1"
}
in_home() {  # in_home <a|b> <command...>
  local h="$1"
  shift
  env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") "$@"
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for h in a b; do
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
for h in a b; do
  mkdir -p -m 0700 "$world/$h/home" "$world/$h/run" "$world/$h/user"
  in_home "$h" "$kyt" whoami >/dev/null  # makes the node key
done
id_a="$(node_id a)"
id_b="$(node_id b)"
for h in a b; do
  cat >"$world/$h/home/identity/subnet.json" <<JSON
{"subnets":[{"name":"home","seed_hex":"$seed","epoch":1,"created":"$(date +%s)"}]}
JSON
  cat >"$world/$h/home/identity/roster.json" <<JSON
{"members":[
 {"pubkey_hex":"$id_a","subnet":"home","label":"bencha","machine_id":"","last_seen":"1","lease_epoch":0},
 {"pubkey_hex":"$id_b","subnet":"home","label":"benchb","machine_id":"","last_seen":"1","lease_epoch":0}],
 "tombstones":[]}
JSON
  in_home "$h" "$kyt" daemon start >/dev/null 2>&1
done
port_a="$(awk '$1 == "v4" { print $2 }' "$world/a/home/scratch/net/ports")"
cat >"$world/b/home/identity/peer-addrs.json" <<JSON
{"addrs":{"$id_a":{"id":"$id_a","addrs":[{"Ip":"127.0.0.1:$port_a"}]}}}
JSON
mkdir -p "$world/b/home/identity/registry"
cat >"$world/b/home/identity/registry/home.json" <<JSON
{"by_id":{"far":[{"node":"$id_a","status":"Active","epoch":1,"node_label":"bencha"}]}}
JSON

# Each listener's lines, stamped when read, go to a FIFO the loop reads.
for agent in far near; do
  mkfifo "$world/$agent.raw" "$world/$agent.fifo"
  exec {fd}<>"$world/$agent.fifo"
  eval "fd_$agent=$fd"
  (while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$world/$agent.raw" \
    >"$world/$agent.fifo") &
  pids+=($!)
  (exec env -u XDG_DATA_HOME -u SUDO_USER $(home_env a) "$kyt" ready "$agent" >"$world/$agent.raw" \
    2>"$world/$agent.err") &
  pids+=($!)
done
for agent in far near; do
  for _ in $(seq 200); do
    grep -q "READY:$agent" "$world/$agent.err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "READY:$agent" "$world/$agent.err" || { echo "wan_message_bench: kyt ready $agent did not come up" >&2; exit 1; }
done

# One round: send "<tag><n>", wait for the printed line; appends
# "<send-to-printed ms> <command ms>" to <world>/<agent>.times.
round() {  # round <home> <agent> <n>
  local home="$1" agent="$2" n="$3" fd stamp rest t0 t1
  eval "fd=\$fd_$agent"
  t0="$EPOCHREALTIME"
  if ! printf 'm%s' "$n" | in_home "$home" "$kyt" send "$agent" --from carol 2>>"$world/send.err"; then
    echo "wan_message_bench: send to $agent failed: $(tail -n 1 "$world/send.err")" >&2
    exit 1
  fi
  t1="$EPOCHREALTIME"
  while IFS=' ' read -r -t 30 stamp rest <&"$fd"; do
    [[ "$rest" == *">m$n</EVENT>"* ]] && break
  done
  [[ "$rest" == *">m$n</EVENT>"* ]] || { echo "wan_message_bench: $agent never printed m$n" >&2; exit 1; }
  echo "$t0 $t1 $stamp" | awk '{ printf "%.3f %.3f\n", ($3 - $1) * 1000, ($2 - $1) * 1000 }' \
    >>"$world/$agent.times"
}
for n in $(seq 1 10); do round b far "w$n"; round a near "w$n"; done  # warm-up
: >"$world/far.times"
: >"$world/near.times"
for n in $(seq 1 "$runs"); do
  round b far "$n"
  round a near "$n"
done

stats() {  # stats <file> <column>: median and p99 in ms
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c }
    END { m = int((NR + 1) / 2); p = int(NR * 0.99 + 0.999); if (p > NR) p = NR;
          printf "median %.1f ms, p99 %.1f ms", v[m], v[p] }'
}
echo "wide-area kyt send (B -> agent on A), send-to-printed: $(stats "$world/far.times" 1);" \
  "command alone: $(stats "$world/far.times" 2)"
echo "local kyt send (A -> agent on A), send-to-printed:     $(stats "$world/near.times" 1);" \
  "command alone: $(stats "$world/near.times" 2)"
ratio() {  # ratio <column of the sorted value> <median|p99>
  for f in far near; do
    sort -n -k1 "$world/$f.times" | awk -v q="$2" '{ v[NR] = $1 }
      END { m = int((NR + 1) / 2); p = int(NR * 0.99 + 0.999); if (p > NR) p = NR; print (q == "p99") ? v[p] : v[m] }'
  done | paste -sd' ' | awk '{ printf "%.2f", $1 / $2 }'
}
echo "wide-area against local: median $(ratio 1 median)x (target <= 1.5), p99 $(ratio 1 p99)x (target <= 2)"
