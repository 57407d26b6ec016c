#!/usr/bin/env bash
# The local send road against tmux: `kyt send` to a live `kyt ready`
# listener and `tmux send-keys` into a live pane, both in one hyperfine run
# (both through the same shell, so each pays the same wrapper and redirect).
# A `kyt send` process is compared with a `tmux send-keys` process. The runs
# are split into rounds that alternate which command goes first, so load
# drift between hyperfine's blocks does not move the ratio; prints the
# medians over all runs, their ratio, and the spread of the per-round ratios.
#
# Usage: bench/send_compare.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_SEND_RUNS (default 500), KYT_SEND_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=send_compare
runs="${KYT_SEND_RUNS:-500}"
rounds="${KYT_SEND_ROUNDS:-5}"
bench_need hyperfine tmux
bench_kyt "${1:-}"

world="$(mktemp -d)"
# Runs under `set -e`: no step may fail, or the rest would be skipped.
cleanup() {
  bench_reap "${pids[@]}"
  bench_tmux_stop
  rm -rf "$world"
}
bench_on_exit cleanup

bench_own_home
bench_ready . bench /dev/null "$world/ready.err"
wait_ready "$world/ready.err" bench
bench_tmux
printf 'ping' >"$world/body.txt"

bench_rounds "$world" "$rounds" "$runs" --warmup 20 -- \
  "kyt send" "$kyt send bench --from b < $world/body.txt" \
  "tmux send-keys" "tmux -S $tmux_sock send-keys -t bench ping Enter" 2>/dev/null
python3 - "$world" <<'PY'
import statistics, sys
w = sys.argv[1]
kyt = [float(x) for x in open(w + "/1.times")]
tmux = [float(x) for x in open(w + "/2.times")]
# Each round's medians; a round whose tmux median is not above zero has no
# ratio (left out).
rounds = [[float(x) for x in line.split()] for line in open(w + "/rounds")]
ratios = [k / t for k, t in rounds if t > 0]
k, t = statistics.median(kyt), statistics.median(tmux)
# A median that is not above zero gives no ratio: "n/a", never a division by zero.
ratio = f"{k / t:.2f}" if t > 0 else "n/a"
spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "n/a"
print(f"kyt send median {k * 1000:.3f} ms, tmux send-keys median {t * 1000:.3f} ms, ratio {ratio}"
      f" (per round {spread} over {len(ratios)} alternating rounds)")
PY
