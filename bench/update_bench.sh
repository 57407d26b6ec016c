#!/usr/bin/env bash
# `kyt update fetch` of a signed set with a 50 MiB artifact from a local
# HTTPS origin, beside `curl` downloading the same artifact in the same run:
# wall time of each (median of KYT_UPDATE_RUNS), kyt's over curl's (the
# target is at most 1.5) and kyt's peak resident memory over the artifact
# size (the target is under 2). Reports, never fails on the figures.
#
# Usage: bench/update_bench.sh [path/to/kyt]   (default: build/kyt/kyt)
# Environment: KYT_UPDATE_RUNS (default 5), KYT_UPDATE_MIB (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
bench_name=update_bench
runs="${KYT_UPDATE_RUNS:-5}"
mib="${KYT_UPDATE_MIB:-50}"
bench_need curl openssl python3
bench_kyt "${1:-}"
server_script="$(realpath kyt-blackbox/https_origin.py)"

world="$(mktemp -d)"
bench_own_home
mkdir -m 0700 "$world/home/identity"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$world"
}
bench_on_exit cleanup

# The origin's certificate and the release signer's key, made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
  -keyout "$world/key.pem" -out "$world/cert.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$world/sign.pem" 2>/dev/null
pub="$(openssl pkey -in "$world/sign.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')"
printf '{"keys":{"bench":"%s"}}' "$pub" >"$world/home/identity/release-keys.json"

triple=x86_64-unknown-linux-gnu
dl="$world/root/Dornwick/kyt-releases/releases/latest/download"
mkdir -p "$dl"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dl/kyt-$triple"
digest="$(sha256sum "$dl/kyt-$triple" | cut -d' ' -f1)"

python3 "$server_script" "$world/root" "$world/cert.pem" "$world/key.pem" "$world/port" "$world/requests.log" &
server=$!
for _ in $(seq 100); do [ -f "$world/port" ] && break; sleep 0.1; done
origin="https://127.0.0.1:$(cat "$world/port")"
export KYT_RELEASE_ORIGIN="$origin" KYT_RELEASE_API="$origin" KYT_RELEASE_CA_FILE="$world/cert.pem"

# One signed set per run, each with a higher counter, so every fetch stages.
publish() {
  local version="$1" meta
  meta="{\"version\":$version,\"channel\":\"stable\",\"expires_at_ms\":4102444800000,\"key_id\":\"bench\",\"artifacts\":{\"$triple\":{\"artifact_sha256\":\"$digest\",\"asset_name\":\"kyt-$triple\",\"brain_ipc_version\":1,\"broker_resource_abi\":1}}}"
  printf '%s' "$meta" >"$world/meta.json"
  local sig
  sig="$(openssl pkeyutl -sign -rawin -inkey "$world/sign.pem" -in "$world/meta.json" | od -An -tx1 | tr -d ' \n')"
  python3 -c 'import json,sys; print(json.dumps({"metadata_json": open(sys.argv[1]).read(), "signature_hex": sys.argv[2]}))' \
    "$world/meta.json" "$sig" >"$dl/update-set.json"
}

# Runs "$@" and prints "<seconds> <peak KiB>".
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
if r.returncode != 0:
    sys.stderr.write(r.stderr.decode(errors="replace"))
    sys.exit(1)
print(f"{time.monotonic() - t:.4f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

kyt_times=() curl_times=() peak=0
for i in $(seq "$runs"); do
  publish "$((i + 1))"
  read -r t kib < <(measure "$kyt" update fetch)
  kyt_times+=("$t")
  [ "$kib" -gt "$peak" ] && peak="$kib"
  read -r t _ < <(measure curl -sS --fail --cacert "$world/cert.pem" -o "$world/curl.bin" "$origin/Dornwick/kyt-releases/releases/latest/download/kyt-$triple")
  curl_times+=("$t")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
km="$(median "${kyt_times[@]}")"
cm="$(median "${curl_times[@]}")"
echo "update fetch + verify of ${mib} MiB: kyt ${km}s, curl ${cm}s, ratio $(awk -v a="$km" -v b="$cm" 'BEGIN {printf "%.2f", a / b}') (target <= 1.5)"
echo "kyt peak resident memory: ${peak} KiB, $(awk -v p="$peak" -v m="$mib" 'BEGIN {printf "%.2f", p / (m * 1024)}') x the artifact (target < 2)"
