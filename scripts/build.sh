#!/usr/bin/env bash
# Configures and builds kyt into build/ (Ninja, ccache when present).
# Extra arguments are passed to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build
