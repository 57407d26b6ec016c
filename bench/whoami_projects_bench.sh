#!/usr/bin/env bash
# `kyt whoami` (the endpoint listing) with 20 perches, each of whose last
# session ran in its own git repository, so every row looks up its latest
# project. Prints the median of a hyperfine run beside `kyt --version`.
#
# Usage: bench/whoami_projects_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_WHOAMI_RUNS (default 30). Target: median under 120 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=whoami_projects_bench
runs="${KYT_WHOAMI_RUNS:-30}"
bench_need hyperfine
bench_kyt "${1:-}"
tmp="$(mktemp -d)"
bench_on_exit 'rm -rf "$tmp"'
# A plain PATH: version-manager shims in front of git cost more than git.
export PATH=/usr/local/bin:/usr/bin:/bin
export KYT_HOME="$tmp/home" KYT_NTP_SERVER=off GIT_CEILING_DIRECTORIES="$tmp" NO_COLOR=1
for i in $(seq 1 20); do
  repo="$tmp/repos/r$i"
  mkdir -p "$repo"
  git -C "$repo" init -q
  git -C "$repo" remote add origin "https://example.com/team/project-$i.git"
  "$kyt" ready "agent-$i" --once >/dev/null 2>&1
  printf '{"ts":"2026-01-01T00:00:00Z","session_id":"s%s","trigger":"boot","cwd":"%s"}\n' "$i" "$repo" \
    >"$KYT_HOME/ulkery/agent-$i/sessions.log"
done
"$kyt" whoami | head -5 >&2
csv="$tmp/times.csv"  # inside $tmp, so an interruption removes it too
hyperfine --shell=none --warmup 3 --runs "$runs" --export-csv "$csv" "$kyt whoami" "$kyt --version" >&2
awk -F, 'NR == 2 { w = $4 } NR == 3 { v = $4 }
  END { printf "kyt whoami (20 perches, 20 repositories) median %.1f ms; kyt --version median %.1f ms\n", w * 1000, v * 1000 }' "$csv"
rm -f "$csv"
