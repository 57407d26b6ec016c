#!/usr/bin/env bash
# Builds one libFuzzer target (clang, address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs it:
#
#   scripts/fuzz.sh <target> [seconds] [more libFuzzer flags...]
#   scripts/fuzz.sh --list
#
# The first run configures build-fuzz/ (every target of the tree in one
# folder). The seeds in <module>/fuzz-corpus/<target>/ stay as committed:
# the fuzzer grows its own copy in build-fuzz/fuzz/corpus/<target>/ and
# writes what it finds (crash-*, leak-*, timeout-*, oom-*) to
# build-fuzz/fuzz/findings/<target>/. Fix a finding where it lives and add
# its input to the committed corpus, which the ordinary test run replays
# (ctest -L fuzz-replay).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KYT_FUZZ_BUILD:-$root/build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKYT_FUZZ=ON -DKYT_BUILD_TESTS=OFF >/dev/null
fi
if [ "${1:-}" = --list ] || [ $# -eq 0 ]; then
  for env in "$build"/fuzz/*.env; do basename "$env" .env; done
  exit 0
fi
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
env=$build/fuzz/$target.env
if [ ! -f "$env" ]; then
  echo "no fuzz target '$target' (scripts/fuzz.sh --list)" >&2
  exit 2
fi
ninja -C "$build" ${KYT_FUZZ_JOBS:+-j"$KYT_FUZZ_JOBS"} "$target"
binary= seeds= flags=
. "$env"
work=$build/fuzz/corpus/$target
findings=$build/fuzz/findings/$target
mkdir -p "$work" "$findings"
# shellcheck disable=SC2086 # the target's flags are separate words
exec "$binary" $flags -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
     "$work" "$seeds" "$@"
