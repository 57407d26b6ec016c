#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing kyt need.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git python3
  # docs/releases.md's steps (its test runs them)
  jq openssl
  # libraries
  libfmt-dev libsqlite3-dev libsodium-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libasio-dev libcurl4-gnutls-dev
  libtomlplusplus-dev libutf8proc-dev libre2-dev libqrencode-dev uuid-dev libidn2-dev
  libunistring-dev  # static archive for libidn2
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev hyperfine tmux
  sudo  # the `sudo kyt daemon run` test takes the real road
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
