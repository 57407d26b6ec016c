#!/usr/bin/env bash
# The long soak, kept out of the normal test run: three senders on two
# nodes stream KYT_E2E_MESSAGES messages each (1,000 by default) to an agent
# on a third node while every datagram between them crosses a forwarder
# that drops 5%, delays with jitter (so reorders) and duplicates some. It
# passes when every send is reported SENT or QUEUED and printed exactly
# once, and nothing is printed twice. Needs root (network namespaces) and a
# build with tests (scripts/test.sh makes one).
#
# Usage: scripts/soak.sh [build folder]   (default: build)
# Environment: KYT_E2E_MESSAGES (per sender, default 1000), KYT_TEST_TIMEOUT
# (seconds per test, default 1800).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
tests="$build/e2e/e2e_tests"
if [ ! -x "$tests" ]; then
  echo "soak: no $tests (build with -DKYT_BUILD_TESTS=ON first)" >&2
  exit 2
fi
export KYT_NTP_SERVER=off
export KYT_E2E_MESSAGES="${KYT_E2E_MESSAGES:-1000}"
export KYT_TEST_TIMEOUT="${KYT_TEST_TIMEOUT:-1800}"
exec "$tests" --gtest_filter='LossyMessageE2e.*'
