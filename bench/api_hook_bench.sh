#!/usr/bin/env bash
# The two calls every harness turn makes, against tmux and /bin/true, timed
# with hyperfine in alternating rounds (each round rotates which command goes
# first) with the daemon running in a private data home:
#   `kyt api state idle <id>` and `kyt api poll <id>` (token, empty spool),
#   `tmux display-message -p` on a running tmux server, and `/bin/true`.
# Prints the four medians over all runs and each kyt median over tmux's with
# the spread of the per-round ratios (the target is at most 3); reports,
# never fails on the figures.
#
# Usage: bench/api_hook_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_API_HOOK_RUNS (default 300), KYT_API_HOOK_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=api_hook_bench
runs="${KYT_API_HOOK_RUNS:-300}"
bench_need hyperfine tmux
bench_kyt "${1:-}"

world="$(mktemp -d)"
bench_own_home
export KYT_DISABLE_IPV4=1 KYT_DISABLE_IPV6=1
unset ULK_SESSION_ID KYT_API_TOKEN
cleanup() {
  bench_tmux_stop
  stop_daemon "$world/home"
  rm -rf "$world"
}
bench_on_exit cleanup

"$kyt" daemon start >/dev/null 2>&1
bound="$("$kyt" api bind bench --set-session-id bench-session 2>&1 >/dev/null)"
token="${bound##*token=}"
if [ "${#token}" -ne 64 ]; then
  echo "api_hook_bench: bind failed: $bound" >&2
  exit 1
fi
bench_tmux

rounds="${KYT_API_HOOK_ROUNDS:-5}"
bench_rounds "$world" "$rounds" "$runs" -N --warmup 4 -- \
  "kyt api state idle" "$kyt api state idle bench --token $token" \
  "kyt api poll" "$kyt api poll bench --token $token" \
  "tmux display-message -p" "tmux -S $tmux_sock display-message -p ok" \
  "/bin/true" "/bin/true"
awk -v state="$(bench_median "$world/1.times")" -v poll="$(bench_median "$world/2.times")" \
    -v tmux="$(bench_median "$world/3.times")" -v t="$(bench_median "$world/4.times")" \
    -v state_spread="$(bench_spread "$world" 1 3)" -v poll_spread="$(bench_spread "$world" 2 3)" 'BEGIN {
  printf "state idle median %.3f ms (%.2fx tmux, per round %s), poll median %.3f ms (%.2fx tmux, per round %s), tmux display-message median %.3f ms, /bin/true median %.3f ms (target: kyt <= 3x tmux)\n",
         state * 1000, state / tmux, state_spread, poll * 1000, poll / tmux, poll_spread, tmux * 1000, t * 1000
}'
