#!/usr/bin/env bash
# Start-up of `kyt` beside tmux and a process that does nothing: runs
# `kyt --version`, `tmux -V` and `/bin/true` in one hyperfine run (same
# machine, same moment), prints the three medians and the ratios, and exits 1
# when `kyt --version` is above 0.9x `tmux -V` or above 1.6x `/bin/true`.
# Measure a Release build on an idle machine; `uptime` is printed with the
# figures because a loaded machine stretches every process start.
#
# Usage: bench/startup_compare.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_STARTUP_RUNS (default 2000).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="${1:-build/kyt/kyt}"
runs="${KYT_STARTUP_RUNS:-2000}"
for tool in hyperfine tmux; do
  if ! command -v "$tool" >/dev/null; then
    echo "startup_compare: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done
if [ ! -x "$kyt" ]; then
  echo "startup_compare: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
tmux="$(command -v tmux)"
csv="$(mktemp)"
trap 'rm -f "$csv"' EXIT
# Interrupted or terminated, the script still runs its exit trap.
trap 'exit 130' INT
trap 'exit 143' TERM
uptime
hyperfine --shell=none --warmup 200 --runs "$runs" --export-csv "$csv" \
  "$kyt --version" "$tmux -V" "/bin/true" >&2
uptime
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 2 { kyt = $4 }
  NR == 3 { tmux = $4 }
  NR == 4 { base = $4 }
  END {
    printf "median: kyt --version %.3f ms, tmux -V %.3f ms, /bin/true %.3f ms\n",
           kyt * 1000, tmux * 1000, base * 1000
    printf "kyt/tmux %.2f (target <= 0.90), kyt/true %.2f (target <= 1.60)\n",
           kyt / tmux, kyt / base
    exit (kyt / tmux > 0.9 || kyt / base > 1.6) ? 1 : 0
  }' "$csv"
