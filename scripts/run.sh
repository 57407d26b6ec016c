#!/usr/bin/env bash
# Installs what kyt needs, builds it and runs it with the given arguments
# (default: --version). It configures the same compile flags as
# scripts/test.sh, so running the tests afterwards compiles nothing twice.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DKYT_WERROR=ON -DKYT_BUILD_TESTS=OFF
if [ $# -eq 0 ]; then set -- --version; fi
exec build/kyt/kyt "$@"
