#!/usr/bin/env bash
# The subnet commands, in a private network namespace with only its
# loopback (nothing leaves the machine):
#   1. `kyt subnet status --nodes` over one subnet whose roster lists 40
#      nodes nobody has heard from (3 probe batches of 16; the target is
#      3 x 2.5 s + 0.5 s), with the daemon up;
#   2. `kyt subnet status` over 20 subnets whose snapshots hold 500
#      instances each, beside `kyt --version` (hyperfine medians; the target
#      is under 50 ms);
#   3. the road from `kyt subnet create` on A to "JOINED SUBNET" of
#      `kyt subnet join --code` on B, two data homes whose daemons run in two
#      network namespaces joined by a veth pair (the rendezvous finds members
#      on a real interface; target under 5 s).
# Figures are reported; nothing is asserted.
#
# Usage: bench/subnet_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_SUBNET_RUNS (hyperfine runs, default 30). Needs root (the
# commands that create and join are elevated), unshare -n and ip netns.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=subnet_bench
runs="${KYT_SUBNET_RUNS:-30}"
bench_need hyperfine unshare ip
bench_kyt "${1:-}"
world="$(mktemp -d)"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seed="$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')"
if [ "${KYT_SUBNET_BENCH_INNER:-}" = 1 ]; then
  # Parts 1 and 2, in a private namespace with only its loopback.
  ip link set lo up

  homes=(probe many)
  cleanup() {
    stop_homes "${homes[@]}"
    rm -rf "$world"
  }
  bench_on_exit cleanup
  for h in "${homes[@]}"; do mkdir -p -m 0700 "$world/$h/home/identity" "$world/$h/run" "$world/$h/user"; done

  # 1. 40 silent nodes.
  echo "{\"subnets\":[{\"name\":\"lab\",\"seed_hex\":\"$seed\",\"epoch\":1,\"created\":\"0\"}]}" \
    >"$world/probe/home/identity/subnet.json"
  {
    printf '{"members":['
    for i in $(seq 1 40); do
      [ "$i" -gt 1 ] && printf ','
      printf '{"pubkey_hex":"%064x","subnet":"lab","label":"","machine_id":"","last_seen":"1","lease_epoch":0}' "$i"
    done
    printf '],"tombstones":[]}'
  } >"$world/probe/home/identity/roster.json"
  in_home probe "$kyt" daemon start >/dev/null 2>&1
  t0="$(now_ms)"
  in_home probe "$kyt" subnet status --nodes >"$world/probe.out" 2>"$world/probe.err"
  t1="$(now_ms)"
  offline="$(grep -c ' offline ' "$world/probe.out" || true)"

  # 2. 20 subnets x 500 instances.
  {
    printf '{"subnets":['
    for s in $(seq 1 20); do
      [ "$s" -gt 1 ] && printf ','
      printf '{"name":"s%02d","seed_hex":"%s","epoch":1,"created":"0"}' "$s" "$seed"
    done
    printf ']}'
  } >"$world/many/home/identity/subnet.json"
  mkdir -p "$world/many/home/identity/registry"
  for s in $(seq 1 20); do
    {
      printf '{"by_id":{'
      for e in $(seq 1 500); do
        [ "$e" -gt 1 ] && printf ','
        printf '"e%03d":[{"node":"%064x","status":"Active","epoch":1}]' "$e" "$((e % 7 + 1))"
      done
      printf '},"node_labels":{}}'
    } >"$world/many/home/identity/registry/s$(printf %02d "$s").json"
  done
  csv="$world/many.csv"
  hyperfine --warmup 3 --runs "$runs" --export-csv "$csv" -N \
    -n "kyt --version" "env $(home_env many) $kyt --version" \
    -n "subnet status (20 x 500)" "env $(home_env many) $kyt subnet status" >&2
  median() { awk -F, -v n="$1" 'NR > 1 && $1 == n { printf "%.1f", $3 * 1000 }' "$csv"; }
  echo "subnet status --nodes, 40 silent nodes: $((t1 - t0)) ms (target under 8000 ms; $offline of 40 offline)"
  echo "subnet status, 20 subnets x 500 instances: median $(median "subnet status (20 x 500)") ms" \
    "(kyt --version: $(median "kyt --version") ms; target under 50 ms)"
  exit 0
fi

# The clean-up holds from here on: interrupted while the private-namespace
# run measures, the script stops and takes its folder away.
ns_a="kytsb-a-$$"
ns_b="kytsb-b-$$"
homes=(a b)
cleanup() {
  stop_homes "${homes[@]}"
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$world"
}
bench_on_exit cleanup

KYT_SUBNET_BENCH_INNER=1 unshare -n -- "$0" "$kyt" || echo "subnet_bench: parts 1 and 2 need unshare -n" >&2

# 3. create on A to JOINED on B, across a veth pair.
ip netns add "$ns_a" && ip netns add "$ns_b" || { echo "subnet_bench: cannot create network namespaces" >&2; exit 2; }
ip link add "kytsb$$a" netns "$ns_a" type veth peer name "kytsb$$b" netns "$ns_b"
ip -n "$ns_a" addr add 10.81.0.1/24 dev "kytsb$$a"
ip -n "$ns_b" addr add 10.81.0.2/24 dev "kytsb$$b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "kytsb$$a" up
ip -n "$ns_b" link set "kytsb$$b" up
make_home a b
in_home a ip netns exec "$ns_a" "$kyt" daemon start >/dev/null 2>&1
in_home b ip netns exec "$ns_b" "$kyt" daemon start >/dev/null 2>&1
t2="$(now_ms)"
in_home a "$kyt" subnet create lab >/dev/null 2>&1
joined=""
for _ in 1 2 3; do
  code="$(in_home a "$kyt" --json subnet show-code lab | sed -n 's/.*"code": "\([0-9]*\)".*/\1/p')"
  if in_home b "$kyt" subnet join lab --code "$code" >"$world/join.out" 2>"$world/join.err"; then
    joined=yes
    break
  fi
  grep -q 'wrong code' "$world/join.err" || break
done
t3="$(now_ms)"
if [ -n "$joined" ]; then
  echo "subnet create on A to JOINED SUBNET on B: $((t3 - t2)) ms (target under 5000 ms)"
else
  echo "subnet create on A to JOINED SUBNET on B: did not join ($(tail -n 1 "$world/join.err"))"
fi
