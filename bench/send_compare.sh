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
kyt="${1:-build/kyt/kyt}"
runs="${KYT_SEND_RUNS:-500}"
rounds="${KYT_SEND_ROUNDS:-5}"
for tool in hyperfine tmux; do
  if ! command -v "$tool" >/dev/null; then
    echo "send_compare: $tool is not installed" >&2
    exit 2
  fi
done
if [ ! -x "$kyt" ]; then
  echo "send_compare: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
kyt="$(realpath "$kyt")"

work="$(mktemp -d)"
# The tmux server's socket lives in the work folder: tmux leaves its socket
# file behind when the server ends, and the folder goes with the cleanup.
sock="$work/tmux.sock"
ready_pid=""
# Runs under `set -e`: no step may fail, or the rest would be skipped.
cleanup() {
  if [ -n "$ready_pid" ]; then
    kill "$ready_pid" 2>/dev/null || true
    wait "$ready_pid" 2>/dev/null || true
  fi
  tmux -S "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted or terminated, the script still runs its exit trap.
trap 'exit 130' INT
trap 'exit 143' TERM

export KYT_HOME="$work/home" XDG_RUNTIME_DIR="$work/run" KYT_NTP_SERVER=off HOME="$work"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
"$kyt" ready bench >/dev/null 2>"$work/ready.err" &
ready_pid=$!
for _ in $(seq 200); do
  grep -q "READY:bench" "$work/ready.err" 2>/dev/null && break
  sleep 0.05
done
grep -q "READY:bench" "$work/ready.err" || { echo "send_compare: kyt ready did not come up" >&2; exit 1; }
tmux -S "$sock" -f /dev/null new-session -d -s bench 'cat >/dev/null'
printf 'ping' >"$work/body.txt"

per_round=$(( (runs + rounds - 1) / rounds ))
kyt_cmd="$kyt send bench --from b < $work/body.txt"
tmux_cmd="tmux -S $sock send-keys -t bench ping Enter"
: >"$work/kyt.times"
: >"$work/tmux.times"
: >"$work/ratios"
for r in $(seq 1 "$rounds"); do
  json="$work/round$r.json"
  if [ $((r % 2)) -eq 1 ]; then
    hyperfine --warmup 20 --runs "$per_round" --export-json "$json" \
      -n "kyt send" "$kyt_cmd" -n "tmux send-keys" "$tmux_cmd" >/dev/null 2>&1
  else
    hyperfine --warmup 20 --runs "$per_round" --export-json "$json" \
      -n "tmux send-keys" "$tmux_cmd" -n "kyt send" "$kyt_cmd" >/dev/null 2>&1
  fi
  # Each command's run times (seconds), one per line, by its name.
  python3 - "$json" "$work" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
times = {r["command"]: r["times"] for r in data["results"]}
with open(sys.argv[2] + "/kyt.times", "a") as f:
    f.writelines(f"{t}\n" for t in times["kyt send"])
with open(sys.argv[2] + "/tmux.times", "a") as f:
    f.writelines(f"{t}\n" for t in times["tmux send-keys"])
# A round whose tmux median is not above zero has no ratio (left out).
t = statistics.median(times["tmux send-keys"])
if t > 0:
    with open(sys.argv[2] + "/ratios", "a") as f:
        f.write(f"{statistics.median(times['kyt send']) / t!r}\n")
PY
done
python3 - "$work" <<'PY'
import statistics, sys
w = sys.argv[1]
kyt = [float(x) for x in open(w + "/kyt.times")]
tmux = [float(x) for x in open(w + "/tmux.times")]
ratios = [float(x) for x in open(w + "/ratios")]
k, t = statistics.median(kyt), statistics.median(tmux)
# A median that is not above zero gives no ratio: "n/a", never a division by zero.
ratio = f"{k / t:.2f}" if t > 0 else "n/a"
spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "n/a"
print(f"kyt send median {k * 1000:.3f} ms, tmux send-keys median {t * 1000:.3f} ms, ratio {ratio}"
      f" (per round {spread} over {len(ratios)} alternating rounds)")
PY
