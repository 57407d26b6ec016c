#!/usr/bin/env bash
# What an idle brain costs: eight data homes with their daemons on one
# loopback (in a private network namespace), set up as finished pairings
# leave them (one subnet seed, every node in every roster, every address
# known), and 100 live agents (`kyt ready`) on the first node. Once every
# peer's registry lists all of the first node's agents (polled up to a
# deadline: a peer that connects after the first node's last advert gets its
# rows with the next registry period, 30 s by default), the CPU time of the
# first node's brain and broker over an idle window is read from /proc,
# beside a lone node's (no subnet, no agents) measured over the same window.
# The window is longer than the registry period, so the registry traffic of
# all eight nodes falls inside it.
#
# Usage: bench/brain_idle_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_IDLE_SECONDS (default 60), KYT_IDLE_AGENTS (default 100),
# KYT_IDLE_PEERS (default 7), KYT_IDLE_SETTLE (the most seconds to wait for
# the registry, default 150), KYT_IDLE_KEEP (a folder: when the registry does
# not settle, every member's logs, identity stores and node status are copied
# there before clean-up). Needs permission to create a network
# namespace (unshare -n).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=brain_idle_bench
bench_label=idle
bench_kyt "${1:-}"
seconds="${KYT_IDLE_SECONDS:-60}"
agents="${KYT_IDLE_AGENTS:-100}"
peers="${KYT_IDLE_PEERS:-7}"
settle="${KYT_IDLE_SETTLE:-150}"
bench_need openssl xxd unshare
bench_private_net KYT_IDLE_BENCH_INNER "$0" "$kyt"

world="$(mktemp -d)"
homes=(solo)
for i in $(seq 0 "$peers"); do homes+=("n$i"); done
members=("${homes[@]:1}")
cleanup() {
  if [ -n "${KYT_IDLE_KEEP:-}" ] && [ "${settle_failed:-0}" = 1 ]; then
    # Keeps what shows why the registry did not settle: every home's logs,
    # identity stores and node status, copied before the daemons stop.
    mkdir -p "$KYT_IDLE_KEEP"
    for h in "${members[@]}"; do
      mkdir -p "$KYT_IDLE_KEEP/$h"
      cp -r "$world/$h/home/logs" "$world/$h/home/identity" "$KYT_IDLE_KEEP/$h/" 2>/dev/null || true
      in_home "$h" "$kyt" subnet status --nodes >"$KYT_IDLE_KEEP/$h/status.txt" 2>&1 || true
    done
  fi
  bench_reap "${pids[@]}"
  stop_homes "${homes[@]}"
  rm -rf "$world"
}
bench_on_exit cleanup

make_nodes "${homes[@]}"
pair_nodes "${members[@]}"
for h in "${homes[@]}"; do in_home "$h" "$kyt" daemon start >/dev/null 2>&1; done
for h in "${members[@]}"; do peer_addrs "${paired[@]}" >"$world/$h/home/identity/peer-addrs.json"; done

# The live agents, on the first member.
for a in $(seq 1 "$agents"); do bench_ready n0 "agent$a" /dev/null "$world/agent$a.err"; done
for a in $(seq 1 "$agents"); do wait_ready "$world/agent$a.err" "agent$a" 400; done

# How many of the first node's agents the registry snapshot of <home> lists.
known_agents() {  # known_agents <home>
  { grep -o '"agent[0-9]*"' "$(snapshot "$1")" 2>/dev/null || true; } | sort -u | wc -l
}
# When <home> last heard the first node (Unix ms), 0 when never.
heard_first() {  # heard_first <home>
  { grep -o "\"${id[n0]}\": *[0-9]*" "$world/$1/home/identity/registry/heard.meta" 2>/dev/null || echo ': 0'; } |
    head -1 | sed 's/.*: *//'
}
# The peers dial each other and trade registries.
settle_from="$(date +%s)"
for ((;;)); do
  missing=()
  for h in "${members[@]:1}"; do [ "$(known_agents "$h")" -ge "$agents" ] || missing+=("$h"); done
  [ "${#missing[@]}" -eq 0 ] && break
  if [ $(($(date +%s) - settle_from)) -ge "$settle" ]; then
    bench_say "after ${settle} s the registry of ${missing[*]} lacks agents of the first node" \
      "($(for h in "${missing[@]}"; do echo -n "$h:$(known_agents "$h") "; done)of $agents)"
    settle_failed=1
    exit 1
  fi
  sleep 1
done
echo "registry of every peer lists the first node's $agents agents after $(($(date +%s) - settle_from)) s"
measured=(n0 solo)
declare -A pid t0
for h in "${measured[@]}"; do
  pid[$h.brain]="$(brain_of "$h")"
  pid[$h.broker]="$(cat "$world/$h/home/daemon.pid")"
  [ -n "${pid[$h.brain]}" ] || { echo "brain_idle_bench: no brain under $h's daemon" >&2; exit 1; }
done
window_ms="$(date +%s%3N)"
for k in "${!pid[@]}"; do t0[$k]="$(cpu_ticks "${pid[$k]}")"; done
sleep "$seconds"
hz="$(getconf CLK_TCK)"
report() {  # report <home> <process> <caption>
  local k="$1.$2" t1
  t1="$(cpu_ticks "${pid[$k]}")"
  awk -v t=$((t1 - t0[$k])) -v hz="$hz" -v s="$seconds" -v c="$3" 'BEGIN {
    printf "%-46s CPU %.2f s over %d s (%.3f%% of a core)\n", c, t / hz, s, 100 * t / hz / s }'
}
report n0 brain "brain, $peers peers + $agents live agents:"
report solo brain "brain, lone node (baseline):"
report n0 broker "broker, $peers peers + $agents live agents:"
report solo broker "broker, lone node (baseline):"
heard=0
for h in "${members[@]:1}"; do [ "$(heard_first "$h")" -gt "$window_ms" ] && heard=$((heard + 1)); done
full=0
for h in "${members[@]:1}"; do [ "$(known_agents "$h")" -ge "$agents" ] && full=$((full + 1)); done
echo "peers that heard the first node's registry feed during the window: $heard of $peers;" \
  "listing all $agents agents at its end: $full of $peers"
