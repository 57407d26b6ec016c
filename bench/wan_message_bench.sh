#!/usr/bin/env bash
# Wide-area message latency: two data homes A and B, each with its own
# daemon, set up as a finished pairing leaves them (one subnet seed, each
# other's roster rows, B knowing A's address, B's registry snapshot placing
# agent "far" on A). By default each home is a network namespace of its own
# and the two meet over a veth link through a bridge, as two machines on one
# network; KYT_WAN_NET=loopback puts both in one private network namespace
# with only its loopback instead. A listening `kyt ready far` on A and
# `kyt ready near` on A; each round times, from the start of the sending
# command to the moment the listener printed the event line:
#   1. `kyt send far` on B (the wide-area road);
#   2. `kyt send near` on A (the local road), alternating with 1 in one run.
# Every command runs in its home's namespace (both roads alike).
# Prints median and p99 of both, the sending command's own median, and the
# wide-area road's ratios to the local one.
#
# Usage: bench/wan_message_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_WAN_RUNS (default 500), KYT_WAN_NET (netns, the default,
# or loopback). Needs permission to create network namespaces (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=wan_message_bench
bench_kyt "${1:-}"
runs="${KYT_WAN_RUNS:-500}"
net="${KYT_WAN_NET:-netns}"
bench_need openssl xxd ip unshare
case "$net" in
  loopback) bench_private_net KYT_WAN_BENCH_INNER "$0" "$kyt" ;;
  netns) ;;
  *) bench_say "KYT_WAN_NET is netns or loopback, not $net"; exit 2 ;;
esac

world="$(mktemp -d)"
cleanup() {
  bench_reap "${pids[@]}"
  stop_homes a b
  bench_netns_remove
  rm -rf "$world"
}
bench_on_exit cleanup
if [ "$net" = netns ]; then bench_netns 10.85.0 a b; fi

pair_a_b

# Each listener's lines, stamped when read, go to a FIFO the loop reads.
for agent in far near; do
  mkfifo "$world/$agent.raw" "$world/$agent.fifo"
  exec {fd}<>"$world/$agent.fifo"
  eval "fd_$agent=$fd"
  (while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$world/$agent.raw" \
    >"$world/$agent.fifo") &
  pids+=($!)
  bench_ready a "$agent" "$world/$agent.raw" "$world/$agent.err"
done
for agent in far near; do wait_ready "$world/$agent.err" "$agent"; done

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
echo "network: $net"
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
