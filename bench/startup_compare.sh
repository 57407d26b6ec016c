#!/usr/bin/env bash
# Start-up of `kyt` beside tmux and a process that does nothing: runs
# `kyt --version`, `tmux -V` and `/bin/true` in hyperfine rounds that
# alternate which command goes first (load drift between hyperfine's blocks
# would otherwise move the ratio), prints the medians over all runs, the
# ratios and their spread over the rounds, and exits 1 when `kyt --version`
# is above 0.9x `tmux -V` or above 1.6x `/bin/true`.
# Measure a Release build on an idle machine; `uptime` is printed with the
# figures because a loaded machine stretches every process start.
#
# Usage: bench/startup_compare.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_STARTUP_RUNS (default 2000), KYT_STARTUP_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
kyt="${1:-build/kyt/kyt}"
runs="${KYT_STARTUP_RUNS:-2000}"
rounds="${KYT_STARTUP_ROUNDS:-5}"
for tool in hyperfine tmux; do
  if ! command -v "$tool" >/dev/null; then
    echo "startup_compare: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done
if [ ! -x "$kyt" ]; then
  echo "startup_compare: no kyt binary at $kyt (build it first)" >&2
  exit 2
fi
tmux="$(command -v tmux)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Interrupted or terminated, the script still runs its exit trap.
trap 'exit 130' INT
trap 'exit 143' TERM
uptime
per_round=$(( (runs + rounds - 1) / rounds ))
for r in $(seq 1 "$rounds"); do
  cmds=("$kyt --version" "$tmux -V" "/bin/true")
  if [ $((r % 2)) -eq 0 ]; then cmds=("/bin/true" "$tmux -V" "$kyt --version"); fi
  hyperfine --shell=none --warmup 50 --runs "$per_round" --export-json "$work/round$r.json" "${cmds[@]}" >/dev/null 2>&1
done
uptime
python3 - "$work" "$rounds" "$kyt" "$tmux" <<'PY'
import json, statistics, sys
work, rounds, kyt_path, tmux_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def which(command):
    if command.startswith(kyt_path): return "kyt"
    if command.startswith(tmux_path): return "tmux"
    return "true"
times = {"kyt": [], "tmux": [], "true": []}
per_round = []
for r in range(1, rounds + 1):
    data = json.load(open(f"{work}/round{r}.json"))
    med = {}
    for res in data["results"]:
        name = which(res["command"])
        times[name] += res["times"]
        med[name] = statistics.median(res["times"])
    if med.get("tmux", 0) > 0 and med.get("true", 0) > 0:
        per_round.append((med["kyt"] / med["tmux"], med["kyt"] / med["true"]))
k, t, b = (statistics.median(times[n]) for n in ("kyt", "tmux", "true"))
print(f"median: kyt --version {k * 1000:.3f} ms, tmux -V {t * 1000:.3f} ms, /bin/true {b * 1000:.3f} ms")
spread_t = f"{min(x for x, _ in per_round):.2f}-{max(x for x, _ in per_round):.2f}" if per_round else "n/a"
spread_b = f"{min(y for _, y in per_round):.2f}-{max(y for _, y in per_round):.2f}" if per_round else "n/a"
print(f"kyt/tmux {k / t:.2f} (target <= 0.90; per round {spread_t}), "
      f"kyt/true {k / b:.2f} (target <= 1.60; per round {spread_b}) over {len(per_round)} alternating rounds")
sys.exit(1 if k / t > 0.9 or k / b > 1.6 else 0)
PY
