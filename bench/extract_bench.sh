#!/usr/bin/env bash
# Unpacks a package of about 1 GiB (a few large files and many small ones, made once by Python's
# zipfile) with extractPackage and with Info-ZIP "unzip -q" on the same file in the same run; the
# best of RUNS runs each (default 3). Usage: bench/extract_bench.sh [small files, default 20000]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-20000}
work=${BUILD_ROOT:-$here/build}/bench-extract
mkdir -p "$work"
cmake -S "$here/bench" -B "${BUILD_ROOT:-$here/build}/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${BUILD_ROOT:-$here/build}/bench" --target extract_bench >/dev/null
archive=$work/package-$small.zip
if [ ! -f "$archive" ]; then
  python3 - "$archive" "$small" <<'PY'
import random, sys, zipfile
path, small = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rnd.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:n])
block = text(8 << 20)
noise = rnd.randbytes(8 << 20)
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.mkdir("korvo-pro-9.9.9/") if hasattr(z, "mkdir") else None
    for i, (name, n) in enumerate([("korvo/korvo-pro.exe", 300 << 20), ("korvo/lib/app.jar", 250 << 20),
                                   ("static/media.bin", 150 << 20)]):
        with z.open("korvo-pro-9.9.9/" + name, "w", force_zip64=True) as f:
            for k in range(n // len(block)):
                f.write(block if (i + k) % 3 else noise)
    for i in range(small):
        z.writestr("korvo-pro-9.9.9/static/assets/%03d/file-%05d.js" % (i % 200, i), text(rnd.randint(1000, 30000)))
PY
fi
read -r count total < <(python3 -c "
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), sum(i.file_size for i in z.infolist()))" "$archive")
echo "archive: $(stat -c %s "$archive") bytes, $count entries, $total bytes unpacked"

out=$work/out
best_ours=999999; best_unzip=999999; rss_ours=0; rss_unzip=0
for run in $(seq "${RUNS:-3}"); do
  rm -rf "$out"
  /usr/bin/time -f "%e %M" -o "$work/unzip.time" unzip -q "$archive" -d "$out"
  read -r s kb <"$work/unzip.time"
  best_unzip=$(awk -v a="$best_unzip" -v b="$s" 'BEGIN { print (b < a) ? b : a }'); rss_unzip=$kb
  rm -rf "$out"
  read -r s kb < <("${BUILD_ROOT:-$here/build}/bench/extract_bench" "$archive" "$out" "$count" "$total")
  best_ours=$(awk -v a="$best_ours" -v b="$s" 'BEGIN { print (b < a) ? b : a }'); rss_ours=$kb
  echo "run $run: unzip $(cut -d' ' -f1 "$work/unzip.time")s, extractPackage ${s}s"
done
rm -rf "$out"
echo "best: unzip -q ${best_unzip}s (peak RSS ${rss_unzip} KiB), extractPackage ${best_ours}s (peak RSS ${rss_ours} KiB)"
awk -v u="$best_unzip" -v o="$best_ours" 'BEGIN { printf "throughput ratio (ours / unzip): %.3f\n", u / o }'
