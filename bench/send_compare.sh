#!/usr/bin/env bash
# The local send road against tmux: `kyt send` to a live `kyt ready`
# listener and `tmux send-keys` into a live pane, both in one hyperfine run
# (both through the same shell, so each pays the same wrapper and redirect).
# Prints both medians and their ratio.
#
# Usage: bench/send_compare.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_SEND_RUNS (default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="${1:-build/kyt/kyt}"
runs="${KYT_SEND_RUNS:-500}"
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
sock="kyt-send-compare-$$"
ready_pid=""
cleanup() {
  [ -n "$ready_pid" ] && kill "$ready_pid" 2>/dev/null && wait "$ready_pid" 2>/dev/null
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export KYT_HOME="$work/home" XDG_RUNTIME_DIR="$work/run" KYT_NTP_SERVER=off HOME="$work"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
"$kyt" ready bench >/dev/null 2>"$work/ready.err" &
ready_pid=$!
for _ in $(seq 200); do
  grep -q "READY:bench" "$work/ready.err" 2>/dev/null && break
  sleep 0.05
done
grep -q "READY:bench" "$work/ready.err" || { echo "send_compare: kyt ready did not come up" >&2; exit 1; }
tmux -L "$sock" -f /dev/null new-session -d -s bench 'cat >/dev/null'
printf 'ping' >"$work/body.txt"

csv="$work/result.csv"
hyperfine --warmup 50 --runs "$runs" --export-csv "$csv" \
  -n "kyt send" "$kyt send bench --from b < $work/body.txt" \
  -n "tmux send-keys" "tmux -L $sock send-keys -t bench ping Enter" >&2
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 2 { kyt = $4 }
  NR == 3 { tmux = $4 }
  END {
    printf "kyt send median %.3f ms, tmux send-keys median %.3f ms, ratio %.2f\n",
           kyt * 1000, tmux * 1000, kyt / tmux
  }' "$csv"
