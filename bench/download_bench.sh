#!/usr/bin/env bash
# Downloads from the loopback test server, side by side in one run:
#   linux (default): download_bench (download + verify) against curl -o + sha256sum on the same URL;
#   windows: download_bench.exe (the download alone) against winhttp_loop.exe, the bare WinHTTP
#            loop, under Wine, in turns; the best of KORVO_BENCH_RUNS runs (default 5) each.
# Usage: bench/download_bench.sh [size in MiB, default 512] [linux|windows]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-512}
target=${2:-linux}
size=$((mib * 1048576))
build_root=${BUILD_ROOT:-$here/build}
work=$build_root/bench-download
mkdir -p "$work"
state=$work/server
cleanup() {
  python3 "$here/tests/fixtures/https_server.py" stop "$state"
  rm -f "$work/curl.bin" "$work/ours.bin"
  if [ "$target" = windows ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
seconds() { sed -n 's/^download \([0-9.]*\) s.*/\1/p'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

if [ "$target" = windows ]; then
  dir=$build_root/bench-windows
  cmake -S "$here/bench" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$dir" --target download_bench winhttp_loop >/dev/null
  "$here/scripts/build.sh" windows --target trust-test-ca >/dev/null
  trap cleanup EXIT
  python3 "$here/tests/fixtures/https_server.py" start "$state"
  port=$(sed -n 's/^port=//p' "$state/server.txt")
  url="https://localhost:$port/file/$size"  # Wine matches DNS names, not IP addresses
  # shellcheck source=../scripts/wine-env.sh
  . "$here/scripts/wine-env.sh" "$dir"
  # WinHTTP under Wine verifies against the prefix's Root store: the server's CA goes there.
  /usr/lib/wine/wine64 "$build_root/windows/tests/fixtures/trust-test-ca.exe" "$state/ca.pem" "$state/server.pem" </dev/null
  dest=$(/usr/lib/wine/wine64 winepath -w "$work/ours.bin" 2>/dev/null | tr -d '\r')
  loop=""; ours=""
  runs=${KORVO_BENCH_RUNS:-5}
  for run in $(seq "$runs"); do
    l=$(/usr/lib/wine/wine64 "$dir/winhttp_loop.exe" "$url" | tr -d '\r' | seconds)
    rm -f "$work/ours.bin"
    o=$(/usr/lib/wine/wine64 "$dir/download_bench.exe" "$url" "$dest" "$size" - | tr -d '\r' | seconds)
    echo "run $run: winhttp_loop ${l}s, download_bench ${o}s"
    loop=$(best "$loop" "$l"); ours=$(best "$ours" "$o")
  done
  echo "best of $runs, $mib MiB: winhttp_loop ${loop}s, download_bench ${ours}s"
  awk -v l="$loop" -v o="$ours" 'BEGIN { printf "throughput ratio (ours / bare WinHTTP loop): %.3f\n", l / o }'
  exit 0
fi

cmake -S "$here/bench" -B "$build_root/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_root/bench" --target download_bench >/dev/null
trap cleanup EXIT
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
"$build_root/bench/download_bench" "$url" "$work/ours.bin" "$size" "$sha"
ours_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')

echo "curl + sha256sum: ${curl_s}s; download_bench: ${ours_s}s"
awk -v c="$curl_s" -v o="$ours_s" 'BEGIN { printf "throughput ratio (ours / curl): %.3f\n", c / o }'
