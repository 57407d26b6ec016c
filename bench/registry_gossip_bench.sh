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
. bench/bench_lib.sh
bench_name=registry_gossip_bench
bench_kyt "${1:-}"
runs="${KYT_GOSSIP_RUNS:-20}"
idle="${KYT_GOSSIP_IDLE_SECS:-60}"
nodes=8
bench_need openssl xxd ip unshare
bench_private_net KYT_GOSSIP_BENCH_INNER "$0" "$kyt"

world="$(mktemp -d)"
cleanup() {
  stop_homes $(seq "$nodes")
  rm -rf "$world"
}
bench_on_exit cleanup

make_nodes $(seq "$nodes")
pair_nodes $(seq "$nodes")
start_paired '{"relay":"disabled"}' $(seq "$nodes")
wait_connected $(seq "$nodes")

: >"$world/times"
for n in $(seq 1 "$runs"); do
  t0="$EPOCHREALTIME"
  in_home 1 "$kyt" ready "x$n" --once >/dev/null 2>&1
  if ! wait_listed "x$n" 3000 $(seq 2 "$nodes"); then
    bench_say "x$n never reached every node"
    exit 1
  fi
  t1="$EPOCHREALTIME"
  echo "$t0 $t1" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' >>"$world/times"
done
sort -n "$world/times" | awk '{ v[NR] = $1 } END {
  printf "registry gossip, ready on one node until all 7 others hold the row: median %.0f ms, worst %.0f ms (%d rounds; target <= 1500 ms)\n",
    v[int((NR + 1) / 2)], v[NR], NR }'

# An idle brain with 7 peers: node 1's brain, the broker's child.
brain="$(brain_of 1)"
if [ -z "$brain" ]; then
  echo "registry_gossip_bench: no brain process under node 1's daemon" >&2
  exit 1
fi
hz="$(getconf CLK_TCK)"
before="$(cpu_ticks "$brain")"
sleep "$idle"
after="$(cpu_ticks "$brain")"
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$idle" 'BEGIN {
  printf "idle brain with 7 peers: %.2f s of CPU over %d s (%.2f%% of one core)\n", (a - b) / hz, s, (a - b) / hz / s * 100 }'
