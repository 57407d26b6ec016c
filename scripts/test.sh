#!/usr/bin/env bash
# Installs what kyt needs, builds everything with warnings as errors
# (benchmarks included, so they keep compiling) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 scripts/check_module_graph.py
python3 scripts/check_file_access.py
scripts/build.sh -DKYT_WERROR=ON -DKYT_BUILD_TESTS=ON -DKYT_BUILD_BENCH=ON
export KYT_NTP_SERVER=off
ctest --test-dir build --output-on-failure -j "$(nproc)"
