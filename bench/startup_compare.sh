#!/usr/bin/env bash
# Start-up of `kyt` beside tmux and a process that does nothing: runs
# `kyt --version`, `tmux -V` and `/bin/true` in hyperfine rounds that
# alternate which command goes first (load drift between hyperfine's blocks
# would otherwise move the ratio), prints the medians over all runs, the
# ratios and their spread over the rounds, and exits 1 when `kyt --version`
# is above 0.9x `tmux -V` or above 1.6x `/bin/true`.
# Measure a Release build on an idle machine; `uptime` is printed with the
# figures because a loaded machine stretches every process start.
#
# Usage: bench/startup_compare.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_STARTUP_RUNS (default 2000), KYT_STARTUP_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=startup_compare
runs="${KYT_STARTUP_RUNS:-2000}"
rounds="${KYT_STARTUP_ROUNDS:-5}"
bench_need hyperfine tmux
bench_kyt "${1:-}"
tmux="$(command -v tmux)"
world="$(mktemp -d)"
bench_on_exit 'rm -rf "$world"'
uptime
bench_rounds "$world" "$rounds" "$runs" --shell=none --warmup 50 -- \
  "kyt --version" "$kyt --version" "tmux -V" "$tmux -V" "/bin/true" /bin/true 2>/dev/null
uptime
python3 - "$world" <<'PY'
import statistics, sys
w = sys.argv[1]
k, t, b = (statistics.median(float(x) for x in open(f"{w}/{n}.times")) for n in (1, 2, 3))
# Each round's medians (kyt, tmux, true); a round with a median not above
# zero has no ratios (left out).
per_round = [(kr / tr, kr / br) for kr, tr, br in
             ([float(x) for x in line.split()] for line in open(f"{w}/rounds")) if tr > 0 and br > 0]
print(f"median: kyt --version {k * 1000:.3f} ms, tmux -V {t * 1000:.3f} ms, /bin/true {b * 1000:.3f} ms")
spread_t = f"{min(x for x, _ in per_round):.2f}-{max(x for x, _ in per_round):.2f}" if per_round else "n/a"
spread_b = f"{min(y for _, y in per_round):.2f}-{max(y for _, y in per_round):.2f}" if per_round else "n/a"
print(f"kyt/tmux {k / t:.2f} (target <= 0.90; per round {spread_t}), "
      f"kyt/true {k / b:.2f} (target <= 1.60; per round {spread_b}) over {len(per_round)} alternating rounds")
sys.exit(1 if k / t > 0.9 or k / b > 1.6 else 0)
PY
