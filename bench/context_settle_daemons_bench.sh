#!/usr/bin/env bash
# How long real daemons take to settle one agent's context of which every
# machine edited the same files under one route header. Two machines (then
# three), each a network namespace of its own, paired as a finished pairing
# leaves them, each with agent scribe; A writes KYT_SETTLE_FILES files
# (default 2000) and commits them, every machine takes them in; then every
# machine rewrites all of them with text of its own under the same header
# and commits. Timed from the last of those commits: until every machine
# holds every text (each file, or a conflict copy of it), and until every
# machine's branch is at one tree and checked out (settled).
#
# Usage: bench/context_settle_daemons_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_SETTLE_FILES (default 2000), KYT_SETTLE_NODES (default
# "2 3"), KYT_SETTLE_PULL_MS (the daemons' sync pull period, default 1000).
# Needs permission to create network namespaces (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=context_settle_daemons_bench
bench_kyt "${1:-}"
files="${KYT_SETTLE_FILES:-2000}"
counts="${KYT_SETTLE_NODES:-2 3}"
pull_ms="${KYT_SETTLE_PULL_MS:-1000}"
bench_need openssl xxd ip nsenter git
all=(a b c)

world="$(mktemp -d)"
cleanup() {
  stop_homes "${all[@]}"
  bench_netns_remove
  rm -rf "$world"
}
bench_on_exit cleanup
bench_netns 10.87.0 "${all[@]}"

tree() { echo "$world/$1/home/tracked/agents/scribe"; }
seed() { echo "$world/$1/home/tracked/.seed.git"; }
branch_tree() { git -C "$(seed "$1")" rev-parse --verify --quiet 'a-scribe^{tree}' 2>/dev/null || true; }
commit_role() {  # commit_role <home>: commits the work tree as a person's role change does
  echo "Keeps the notes." >"$world/$1/role.txt"
  in_home "$1" "$kyt" endpoint role --id scribe --overwrite "$world/$1/role.txt" >/dev/null 2>&1
}
checked_out() {  # checked_out <home>
  local t
  t="$(git -C "$(seed "$1")" rev-parse --verify --quiet a-scribe 2>/dev/null)" || return 1
  [ "$(git -C "$(tree "$1")" rev-parse HEAD 2>/dev/null)" = "$t" ] &&
    [ -z "$(git -C "$(tree "$1")" --no-optional-locks status --porcelain --untracked-files=no 2>/dev/null)" ]
}
header='<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->'

for n in $counts; do
  homes=("${all[@]:0:$n}")
  stop_homes "${all[@]}"
  for h in "${homes[@]}"; do rm -rf "${world:?}/$h"; done
  make_nodes "${homes[@]}"
  pair_nodes "${homes[@]}"
  start_paired "{\"relay\":\"disabled\",\"registry_pump_period_ms\":500,\"notif_pump_period_ms\":500,\"sync_pull_period_ms\":$pull_ms}" "${homes[@]}"
  wait_connected "${homes[@]}"
  for h in "${homes[@]}"; do in_home "$h" "$kyt" ready scribe --once >/dev/null 2>&1; done

  commit_role a
  for i in $(seq -f '%05g' 1 "$files"); do printf '%s\nbase %s\n' "$header" "$i" >"$(tree a)/f$i.md"; done
  commit_role a
  want="$(branch_tree a)"
  for _ in $(seq 1200); do
    ok=1
    for h in "${homes[@]}"; do
      if [ "$(branch_tree "$h")" != "$want" ] || ! checked_out "$h"; then ok=0; fi
    done
    [ "$ok" = 1 ] && break
    sleep 0.1
  done
  [ "$ok" = 1 ] || { bench_say "$n machines: the base files never reached every machine"; exit 1; }

  for h in "${homes[@]}"; do
    for i in $(seq -f '%05g' 1 "$files"); do printf '%s\nedited on %s, file %s\n' "$header" "$h" "$i" >"$(tree "$h")/f$i.md"; done
  done
  for h in "${homes[@]}"; do commit_role "$h"; done
  t0="$EPOCHREALTIME"
  texts_at="" settled_at=""
  for _ in $(seq 6000); do
    if [ -z "$texts_at" ]; then
      ok=1
      for h in "${homes[@]}"; do
        for o in "${homes[@]}"; do
          got="$({ grep -rlsF --exclude-dir=.git "edited on $o, file" "$(tree "$h")" || true; } | wc -l)"
          [ "$got" -ge "$files" ] || ok=0
        done
      done
      [ "$ok" = 1 ] && texts_at="$EPOCHREALTIME"
    fi
    ok=1
    want="$(branch_tree a)"
    for h in "${homes[@]}"; do
      if [ "$(branch_tree "$h")" != "$want" ] || ! checked_out "$h"; then ok=0; fi
    done
    if [ "$ok" = 1 ] && [ -n "$texts_at" ]; then settled_at="$EPOCHREALTIME"; break; fi
    sleep 0.1
  done
  [ -n "$settled_at" ] || { bench_say "$n machines never settled in 10 minutes"; exit 1; }
  fails="$(cat "$world"/[abc]/home/daemon.log 2>/dev/null | grep -c PUMP_PEER_FAIL || true)"
  echo "$t0 $texts_at $settled_at" | awk -v n="$n" -v f="$files" -v p="$pull_ms" -v fails="$fails" '{
    printf "%d machines, %d files edited on each under one header (pulls every %d ms): every text on every machine after %.1f s, settled after %.1f s (%s pull failures logged)\n",
      n, f, p, $2 - $1, $3 - $1, fails }'
done
