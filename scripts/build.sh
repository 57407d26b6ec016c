#!/usr/bin/env bash
# Configures and builds kyt into build/ (Ninja, ccache when present).
# Extra arguments are passed to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys objects by paths relative to this tree, so any
# clone of it (a CI clone, a second work tree) reuses what another built.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build
