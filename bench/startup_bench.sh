#!/usr/bin/env bash
# Start-up cost of `kyt`: hooks start it on every agent turn, so `kyt --version`
# must stay within a small factor of a process that does nothing at all.
# Runs `kyt --version` and `/bin/true` in one hyperfine run, prints both
# medians and their ratio, and exits 1 when the ratio exceeds the budget.
#
# Usage: bench/startup_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_STARTUP_BUDGET (default 3), KYT_STARTUP_RUNS (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=startup_bench
budget="${KYT_STARTUP_BUDGET:-3}"
runs="${KYT_STARTUP_RUNS:-1000}"
bench_need hyperfine
bench_kyt "${1:-}"
csv="$(mktemp)"
bench_on_exit 'rm -f "$csv"'
hyperfine --shell=none --warmup 100 --runs "$runs" --export-csv "$csv" \
  "$kyt --version" "/bin/true" >&2
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, -v budget="$budget" '
  NR == 2 { kyt = $4 }
  NR == 3 { base = $4 }
  END {
    ratio = kyt / base
    printf "kyt --version median %.3f ms, /bin/true median %.3f ms, ratio %.2f (budget %s)\n",
           kyt * 1000, base * 1000, ratio, budget
    exit (ratio > budget) ? 1 : 0
  }' "$csv"
