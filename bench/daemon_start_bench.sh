#!/usr/bin/env bash
# Daemon start-up cost, measured with hyperfine in a private data home and
# runtime folder (the user's own daemon and service manager are never
# touched; the daemon is launched on the breakaway rung):
#   1. cold `kyt daemon start` until it prints DAEMON_STARTED (the daemon is
#      stopped before every run);
#   2. a cold command that needs the daemon, to its answer: `kyt daemon start`
#      followed by `kyt daemon status` asking the broker;
#   3. for reference, `kyt daemon status` against a daemon that already runs.
# Prints the three medians and exits 1 when the cold command's median (2)
# exceeds the budget.
#
# Usage: bench/daemon_start_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_DAEMON_START_BUDGET_MS (default 200), KYT_DAEMON_START_RUNS
# (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=daemon_start_bench
budget_ms="${KYT_DAEMON_START_BUDGET_MS:-200}"
runs="${KYT_DAEMON_START_RUNS:-30}"
bench_need hyperfine
bench_kyt "${1:-}"

world="$(mktemp -d)"
bench_own_home
cleanup() {
  stop_daemon "$world/home"
  rm -rf "$world"
}
bench_on_exit cleanup

stop="$kyt daemon stop --force"
csv="$(mktemp -p "$world")"
hyperfine --warmup 2 --runs "$runs" --export-csv "$csv" \
  --prepare "$stop" -n "cold daemon start" "$kyt daemon start" \
  --prepare "$stop" -n "cold start + status" "$kyt daemon start && $kyt daemon status" >&2
"$kyt" daemon start >/dev/null 2>&1
csv_warm="$(mktemp -p "$world")"
hyperfine --warmup 5 --runs "$((runs * 3))" --export-csv "$csv_warm" -n "status with the daemon up" \
  "$kyt daemon status" >&2

# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, -v budget="$budget_ms" -v warm="$(awk -F, 'NR == 2 { print $4 }' "$csv_warm")" '
  NR == 2 { start = $4 }
  NR == 3 { cold = $4 }
  END {
    printf "cold daemon start median %.1f ms; cold start + status median %.1f ms (budget %s ms); status with the daemon up median %.1f ms\n",
           start * 1000, cold * 1000, budget, warm * 1000
    exit (cold * 1000 > budget) ? 1 : 0
  }' "$csv"
