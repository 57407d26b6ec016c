#!/usr/bin/env bash
# Start-up cost of `kyt`: hooks start it on every agent turn, so `kyt --version`
# must stay within a small factor of a process that does nothing at all.
# Runs `kyt --version` and `/bin/true` with hyperfine in alternating rounds,
# prints both medians over all runs, their ratio and the spread of the
# per-round ratios, and exits 1 when the ratio exceeds the budget.
#
# Usage: bench/startup_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_STARTUP_BUDGET (default 3), KYT_STARTUP_RUNS (default 1000),
# KYT_STARTUP_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=startup_bench
budget="${KYT_STARTUP_BUDGET:-3}"
runs="${KYT_STARTUP_RUNS:-1000}"
bench_need hyperfine
bench_kyt "${1:-}"
rounds="${KYT_STARTUP_ROUNDS:-5}"
work="$(mktemp -d)"
bench_on_exit 'rm -rf "$work"'
bench_rounds "$work" "$rounds" "$runs" --shell=none --warmup 20 -- "kyt --version" "$kyt --version" "/bin/true" /bin/true
awk -v kyt="$(bench_median "$work/1.times")" -v base="$(bench_median "$work/2.times")" -v budget="$budget" \
    -v spread="$(bench_spread "$work" 1 2)" -v rounds="$rounds" 'BEGIN {
  ratio = kyt / base
  printf "kyt --version median %.3f ms, /bin/true median %.3f ms, ratio %.2f (per round %s over %d alternating rounds; budget %s)\n",
         kyt * 1000, base * 1000, ratio, spread, rounds, budget
  exit (ratio > budget) ? 1 : 0
}'
