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
. bench/bench_lib.sh
bench_name=endpoint_edge_bench
bench_kyt "${1:-}"
runs="${KYT_EDGE_RUNS:-200}"
bench_need hyperfine openssl xxd ip unshare python3
bench_private_net KYT_EDGE_BENCH_INNER "$0" "$kyt"

world="$(mktemp -d)"
cleanup() {
  stop_homes a b
  rm -rf "$world"
}
bench_on_exit cleanup

median_ms() {  # median_ms <csv> <row>: hyperfine's median of that command
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"
}

# 1. The remote edge beside the local one.
pair_a_b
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
