#!/usr/bin/env bash
# Endpoint verbs against their baselines, each pair in one hyperfine run:
#   1. `kyt endpoint wake far@<A>` on B, the edge travelling to A's daemon
#      (two data homes, each with its daemon, set up as a finished pairing
#      leaves them, in a private network namespace with only its loopback),
#      beside the local edge `kyt endpoint wake near` on A (target: remote
#      median under 100 ms);
#   2. `kyt endpoint list` over 5,000 registry rows in 3 subnets, beside
#      `kyt --version` (target: under 50 ms).
# Prints the medians and each edge's outcome line once; when A does not
# answer the edge (it waits out the reply bound), only the local edge is
# timed. Reports, never fails on a figure.
#
# Usage: bench/endpoint_edge_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_EDGE_RUNS (default 200). Needs hyperfine, openssl, xxd,
# ip and permission to create a network namespace (unshare -n).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="$(realpath "${1:-build/kyt/kyt}")"
runs="${KYT_EDGE_RUNS:-200}"
if [ ! -x "$kyt" ]; then
  echo "endpoint_edge_bench: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
for tool in hyperfine openssl xxd ip unshare python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "endpoint_edge_bench: $tool is not installed" >&2
    exit 2
  fi
done
if [ "${KYT_EDGE_BENCH_INNER:-}" != 1 ]; then
  KYT_EDGE_BENCH_INNER=1 exec unshare -n -- "$0" "$kyt" || {
    echo "endpoint_edge_bench: cannot create a network namespace" >&2
    exit 2
  }
fi
ip link set lo up

world="$(mktemp -d)"
home_env() {  # home_env <a|b|c>: the environment of one data home
  echo "KYT_HOME=$world/$1/home XDG_RUNTIME_DIR=$world/$1/run HOME=$world/$1/user KYT_NTP_SERVER=off" \
    "KYT_FORCE_LAUNCH_RUNG=breakaway COMPUTERNAME=bench$1"
}
in_home() {  # in_home <a|b|c> <command...>
  local h="$1"
  shift
  env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") "$@"
}
cleanup() {
  for h in a b; do
    in_home "$h" "$kyt" daemon stop --force >/dev/null 2>&1 || true
    pid="$(cat "$world/$h/home/daemon.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$world"
}
trap cleanup EXIT

# The node id: the public half of the Ed25519 key in identity/node.key.
node_id() {
  printf '302e020100300506032b657004220420%s' "$(cat "$world/$1/home/identity/node.key")" | xxd -r -p |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64
}
median_ms() {  # median_ms <csv> <row>: hyperfine's median of that command
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"
}

# 1. The remote edge beside the local one.
seed="$(openssl rand -hex 20)"
for h in a b; do
  mkdir -p -m 0700 "$world/$h/home" "$world/$h/run" "$world/$h/user"
  in_home "$h" "$kyt" whoami >/dev/null  # makes the node key
done
id_a="$(node_id a)"
id_b="$(node_id b)"
for h in a b; do
  cat >"$world/$h/home/identity/subnet.json" <<JSON
{"subnets":[{"name":"home","seed_hex":"$seed","epoch":1,"created":"$(date +%s)"}]}
JSON
  cat >"$world/$h/home/identity/roster.json" <<JSON
{"members":[
 {"pubkey_hex":"$id_a","subnet":"home","label":"bencha","machine_id":"","last_seen":"1","lease_epoch":0},
 {"pubkey_hex":"$id_b","subnet":"home","label":"benchb","machine_id":"","last_seen":"1","lease_epoch":0}],
 "tombstones":[]}
JSON
  in_home "$h" "$kyt" daemon start >/dev/null 2>&1
done
port_a="$(awk '$1 == "v4" { print $2 }' "$world/a/home/scratch/net/ports")"
cat >"$world/b/home/identity/peer-addrs.json" <<JSON
{"addrs":{"$id_a":{"id":"$id_a","addrs":[{"Ip":"127.0.0.1:$port_a"}]}}}
JSON
mkdir -p "$world/b/home/identity/registry"
cat >"$world/b/home/identity/registry/home.json" <<JSON
{"by_id":{"far":[{"node":"$id_a","status":"Active","epoch":1,"node_label":"bencha"}]}}
JSON
for agent in far near; do
  mkdir -p -m 0700 "$world/a/home/ulkery/$agent"
  printf '{"id":"%s","started":"1","pid":1,"session_id":"","state":"ready_agent","status":"online"}' "$agent" \
    >"$world/a/home/ulkery/$agent/info.json"
done

remote="env -u XDG_DATA_HOME $(home_env b) $kyt endpoint wake far@$id_a"
local_edge="env -u XDG_DATA_HOME $(home_env a) $kyt endpoint wake near"
remote_outcome="$($remote 2>&1 || true)"
echo "remote edge outcome: $remote_outcome"
echo "local edge outcome:  $($local_edge 2>&1 || true)"
csv="$world/edge.csv"
case "$remote_outcome" in
  WOKE:* | NO_EDGE:*)
    hyperfine --shell=none --warmup 10 --runs "$runs" --export-csv "$csv" "$remote" "$local_edge" >&2
    echo "endpoint wake id@node (B -> A): median $(median_ms "$csv" 1) ms (target < 100 ms);" \
      "local endpoint wake: median $(median_ms "$csv" 2) ms"
    ;;
  *)
    # A node that does not answer the edge makes every run wait out the
    # reply bound: that measures the bound, not the road.
    hyperfine --shell=none --warmup 10 --runs "$runs" --export-csv "$csv" "$local_edge" >&2
    echo "endpoint wake id@node (B -> A): not timed, A did not answer the edge;" \
      "local endpoint wake: median $(median_ms "$csv" 1) ms"
    ;;
esac

# 2. The listing over 5,000 registry rows in 3 subnets.
mkdir -p -m 0700 "$world/c/home/identity/registry" "$world/c/run" "$world/c/user"
in_home c "$kyt" whoami >/dev/null
python3 - "$world/c/home/identity" <<'PY'
import json, sys
root = sys.argv[1]
subnets = ["home", "lab", "ops"]
json.dump({"subnets": [{"name": s, "seed_hex": "00" * 20, "epoch": 1, "created": "1"} for s in subnets]},
          open(f"{root}/subnet.json", "w"))
statuses = ["Active", "Dormant", "Suspended", "Offline"]
for k, s in enumerate(subnets):
    by_id = {}
    for i in range(5000 // 3 + (1 if k < 5000 % 3 else 0)):
        node = f"{(i % 40) + 16:02x}" * 32
        by_id[f"{s}-agent-{i:05d}"] = [{"node": node, "status": statuses[i % 4], "epoch": 1,
                                        "node_label": f"node{i % 40}", "resources": "does things",
                                        "endpoint_type": "live_agent", "recent_projects": ["kyt"]}]
    json.dump({"by_id": by_id, "node_labels": {}}, open(f"{root}/registry/{s}.json", "w"))
PY
list="env -u XDG_DATA_HOME $(home_env c) $kyt endpoint list"
version="$kyt --version"
csv="$world/list.csv"
hyperfine --shell=none --warmup 5 --runs "$runs" --export-csv "$csv" "$list" "$version" >&2
echo "endpoint list over 5,000 rows in 3 subnets: median $(median_ms "$csv" 1) ms (target < 50 ms);" \
  "kyt --version: median $(median_ms "$csv" 2) ms"
