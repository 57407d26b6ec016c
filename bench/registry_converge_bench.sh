#!/usr/bin/env bash
# Registry convergence against the pump period: three data homes A, B and C,
# each a network namespace of its own on one bridge (veth links), paired as
# a finished pairing leaves them (one subnet seed, every node in every
# roster, every node knowing every other's address). For each registry pump
# period (daemon.json "registry_pump_period_ms"; the daemons start afresh
# with it), once every node holds every other's label, each round runs
# `kyt ready x<n> --once` on A and times, from the start of that command,
# until both B's and C's registry snapshots (what `kyt endpoint list` reads)
# hold the row of x<n>; then `kyt --json endpoint list` on B and C must
# show it.
# Prints per period the median and worst time, and the median over the
# period with the rounds' spread of that ratio.
#
# Usage: bench/registry_converge_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_CONVERGE_RUNS (default 15 per period),
# KYT_CONVERGE_PERIODS (default "500 2000", in ms). Needs permission to
# create network namespaces (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=registry_converge_bench
bench_kyt "${1:-}"
runs="${KYT_CONVERGE_RUNS:-15}"
periods="${KYT_CONVERGE_PERIODS:-500 2000}"
homes=(a b c)
bench_need openssl xxd ip nsenter

world="$(mktemp -d)"
cleanup() {
  stop_homes "${homes[@]}"
  bench_netns_remove
  rm -rf "$world"
}
bench_on_exit cleanup
bench_netns 10.86.0 "${homes[@]}"

make_nodes "${homes[@]}"
pair_nodes "${homes[@]}"

for period in $periods; do
  stop_homes "${homes[@]}"
  start_paired "{\"relay\":\"disabled\",\"registry_pump_period_ms\":$period}" "${homes[@]}"
  wait_connected "${homes[@]}"

  : >"$world/times"
  for n in $(seq 1 "$runs"); do
    agent="x${period}n$n"
    t0="$EPOCHREALTIME"
    in_home a "$kyt" ready "$agent" --once >/dev/null 2>&1
    tc="$EPOCHREALTIME"
    if ! wait_listed "$agent" 6000 b c; then
      bench_say "$agent never reached both B and C (period $period ms)"
      exit 1
    fi
    t1="$EPOCHREALTIME"
    for h in b c; do
      if ! in_home "$h" "$kyt" --json endpoint list 2>/dev/null | grep -q "\"$agent\""; then
        bench_say "$agent is in $h's snapshot but not in its endpoint list"
        exit 1
      fi
    done
    echo "$t0 $t1 $tc" | awk '{ printf "%.3f %.3f\n", ($2 - $1) * 1000, ($3 - $1) * 1000 }' >>"$world/times"
  done
  cmd="$(sort -n -k2 "$world/times" | awk '{ v[NR] = $2 } END { printf "%.0f", v[int((NR + 1) / 2)] }')"
  sort -n "$world/times" | awk -v p="$period" -v cmd="$cmd" '{ v[NR] = $1 } END {
    m = v[int((NR + 1) / 2)]
    printf "registry pump period %d ms: A ready until B and C list it: median %.0f ms, worst %.0f ms (%d rounds;",
      p, m, v[NR], NR
    printf " the ready command alone %s ms); median / period %.2f (rounds %.2f-%.2f)\n", cmd, m / p, v[1] / p, v[NR] / p }'
done
