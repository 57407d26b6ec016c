#!/usr/bin/env bash
# What an idle listener costs: starts `kyt ready` in a temporary data home,
# lets it settle, then reads its disk writes (/proc/<pid>/io) and CPU time
# (/proc/<pid>/stat) over an idle window, and checks that a message stored
# sent after the idle window is still printed (the time from the send to
# the printed line is reported).
#
# Usage: bench/ready_idle_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_IDLE_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=ready_idle_bench
seconds="${KYT_IDLE_SECONDS:-60}"
bench_kyt "${1:-}"

world="$(mktemp -d)"
cleanup() {
  bench_reap "${pids[@]}"
  rm -rf "$world"
}
bench_on_exit cleanup

bench_own_home
bench_ready . idle "$world/ready.out" "$world/ready.err"
wait_ready "$world/ready.err" idle
sleep 1

io_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$ready_pid/io"; }
w0="$(io_field write_bytes)"; c0="$(io_field syscw)"; t0="$(cpu_ticks "$ready_pid")"
sleep "$seconds"
w1="$(io_field write_bytes)"; c1="$(io_field syscw)"; t1="$(cpu_ticks "$ready_pid")"
hz="$(getconf CLK_TCK)"
awk -v w=$((w1 - w0)) -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "idle kyt ready over %d s: %d bytes written, %d write calls, CPU %.3f s (%.4f%% of a core)\n",
         s, w, c, t / hz, 100 * t / hz / s
}'

# A message sent after the idle window is still printed.
start="$(date +%s%N)"
printf 'wake up' | "$kyt" send idle --from bench >/dev/null 2>&1
for _ in $(seq 400); do
  grep -q "wake up" "$world/ready.out" && break
  sleep 0.005
done
end="$(date +%s%N)"
grep -q "wake up" "$world/ready.out" || { echo "ready_idle_bench: the message was not printed" >&2; exit 1; }
echo "send after the idle window -> printed: $(( (end - start) / 1000000 )) ms"
