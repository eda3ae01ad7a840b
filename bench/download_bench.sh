#!/usr/bin/env bash
# Download + verify of one package from the loopback test server, against curl -o + sha256sum on
# the same URL in the same run. Usage: bench/download_bench.sh [size in MiB, default 512]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-512}
size=$((mib * 1048576))
work=${BUILD_ROOT:-$here/build}/bench-download
mkdir -p "$work"
cmake -S "$here/bench" -B "${BUILD_ROOT:-$here/build}/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${BUILD_ROOT:-$here/build}/bench" --target download_bench >/dev/null
state=$work/server
trap 'python3 "$here/tests/fixtures/https_server.py" stop "$state"; rm -f "$work/curl.bin" "$work/ours.bin"' EXIT
python3 "$here/tests/fixtures/https_server.py" start "$state"
port=$(sed -n 's/^port=//p' "$state/server.txt")
url="https://localhost:$port/file/$size"
export SSL_CERT_FILE=$state/ca.pem

rm -f "$work/curl.bin" "$work/ours.bin"
now() { date +%s.%N; }
start=$(now)
curl -sS --cacert "$SSL_CERT_FILE" -o "$work/curl.bin" "$url"
sha=$(sha256sum "$work/curl.bin" | cut -d' ' -f1)
curl_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')

start=$(now)
"${BUILD_ROOT:-$here/build}/bench/download_bench" "$url" "$work/ours.bin" "$size" "$sha"
ours_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')

echo "curl + sha256sum: ${curl_s}s; download_bench: ${ours_s}s"
awk -v c="$curl_s" -v o="$ours_s" 'BEGIN { printf "throughput ratio (ours / curl): %.3f\n", c / o }'
