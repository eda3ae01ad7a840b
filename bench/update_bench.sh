#!/usr/bin/env bash
# A whole update of a large release over the loopback HTTPS test server, native build, against the
# standard tools doing the same work on the same data in the same run:
#   curl (download) + openssl dgst -sha256 + unzip + cp -r of the installation (backup)
#   + cp -r of the unpacked tree (install).
# The release (about 730 MiB unpacked: a few large files and thousands of small ones, packed by
# tools/korvo-publish.py into about 270 MiB) and an installation of the same size are made once.
# Each run starts from a fresh copy of the installation; the best of RUNS (default 3) counts.
# Prints each phase of update_bench beside its tool, the whole "update --yes" beside the tools'
# sum, and the manager's peak resident memory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
build=${BUILD_ROOT:-$here/build}/bench
work=${BUILD_ROOT:-$here/build}/bench-update
mkdir -p "$work"
cmake -S "$here/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target update_bench korvo-manager-testkey korvo-pro >/dev/null

release=$work/release
if [ ! -f "$work/release.complete" ]; then
  rm -rf "$release"
  python3 - "$release" "$build/korvo-pro" <<'PY'
import os, random, shutil, sys
root, program = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rnd.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:n])
block = 8 << 20
kinds = [rnd.randbytes(block), text(block), (text(4096) * (block // 4096))]
pattern = [0, 1, 1, 1, 1, 1, 2, 2, 2, 2]  # per ten blocks: noise, text, repeated text
def big(path, mib):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for i in range(mib * (1 << 20) // block):
            f.write(kinds[pattern[(i + len(path)) % len(pattern)]])
os.makedirs(os.path.join(root, "korvo"))
shutil.copyfile(program, os.path.join(root, "korvo", "korvo-pro"))
os.chmod(os.path.join(root, "korvo", "korvo-pro"), 0o755)
big(os.path.join(root, "korvo", "lib", "app.jar"), 200)
big(os.path.join(root, "korvo", "lib", "data.bin"), 104)
big(os.path.join(root, "static", "media", "video.bin"), 120)
for i in range(8000):
    path = os.path.join(root, "static", "assets", "%03d" % (i % 200), "file-%05d.js" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text(rnd.randint(8000, 72000)))
PY
  touch "$work/release.complete"
fi
# The installation is the same tree at 4.1.0; the release says 4.2.1.
echo "version=4.2.1" >"$release/korvo/korvo-pro.fixture.properties"

state=$work/server
trap 'python3 "$here/tests/fixtures/https_server.py" stop "$state" >/dev/null' EXIT
python3 "$here/tests/fixtures/https_server.py" start "$state"
port=$(sed -n 's/^port=//p' "$state/server.txt")
export SSL_CERT_FILE=$state/ca.pem
if [ ! -f "$work/published/korvo-pro-4.2.1-linux_amd64.zip" ]; then
  python3 "$here/tools/korvo-publish.py" --version 4.2.1 --key "$here/tests/fixtures/update-keys/test-private.pem" \
    --base-url "https://localhost:$port/pub/bench/" --out "$work/published" --release-tree "$release" \
    --platform linux_amd64 >/dev/null
fi
# The server's port changes with every start: sign the same package again for this one.
python3 "$here/tools/korvo-publish.py" --version 4.2.1 --key "$here/tests/fixtures/update-keys/test-private.pem" \
  --base-url "https://localhost:$port/pub/bench/" --out "$work/published" \
  --package "$work/published/korvo-pro-4.2.1-linux_amd64.zip" --platform linux_amd64 >/dev/null
rm -rf "$state/www/bench" && mkdir -p "$state/www" && ln -s "$work/published" "$state/www/bench"
manifest=https://localhost:$port/pub/bench/latest-release.properties
package=$(sed -n 's/^artifact.linux_amd64.url=//p' "$work/published/latest-release.properties")
echo "package: $(stat -c %s "$work/published/korvo-pro-4.2.1-linux_amd64.zip") bytes," \
     "$(sed -n 's/^artifact.linux_amd64.fileCount=//p' "$work/published/latest-release.properties") entries," \
     "$(sed -n 's/^artifact.linux_amd64.uncompressedSize=//p' "$work/published/latest-release.properties") bytes unpacked"

fresh_install() {
  rm -rf "$work/install" "$work/tmp" "$work/tools"
  mkdir -p "$work/install/bin" "$work/tmp" "$work/tools"
  cp -r "$release/korvo" "$release/static" "$work/install/"
  echo "version=4.1.0" >"$work/install/korvo/korvo-pro.fixture.properties"
  cp "$build/korvo-manager-testkey" "$work/install/bin/korvo-manager"
  printf 'korvo.log.path=运行 日志\nkorvo.db.path=data/korvo\n' >"$work/install/application.properties"
  sync
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

declare -A tool ours
whole_tools= whole_update= peak_update= peak_phases=
for run in $(seq "$runs"); do
  fresh_install
  t=$(now); curl -sS --cacert "$SSL_CERT_FILE" -o "$work/tools/update.package" "$package"; tool[download]=$(best "${tool[download]:-}" "$(since "$t")"); d1=$(since "$t")
  t=$(now); openssl dgst -sha256 "$work/tools/update.package" >/dev/null; tool[sha256]=$(best "${tool[sha256]:-}" "$(since "$t")"); d2=$(since "$t")
  t=$(now); unzip -q "$work/tools/update.package" -d "$work/tools/staging"; tool[extract]=$(best "${tool[extract]:-}" "$(since "$t")"); d3=$(since "$t")
  t=$(now); cp -r "$work/install" "$work/tools/backup"; tool[backup]=$(best "${tool[backup]:-}" "$(since "$t")"); d4=$(since "$t")
  t=$(now); cp -r "$work/tools/staging/korvo-pro-4.2.1" "$work/tools/installed"; tool[install]=$(best "${tool[install]:-}" "$(since "$t")"); d5=$(since "$t")
  sum=$(awk -v a="$d1" -v b="$d2" -v c="$d3" -v d="$d4" -v e="$d5" 'BEGIN { printf "%.3f", a + b + c + d + e }')
  whole_tools=$(best "$whole_tools" "$sum")
  # The anchors of a durable copy, outside the tools' sum: the same cp -r, then one sync -f of the
  # file system. What earlier steps left unwritten is flushed first and not counted. The install's
  # anchor replaces the entries of the backup's copy, as the install replaces the installation's.
  sync
  t=$(now); cp -r "$work/install" "$work/tools/durable"; sync -f "$work/tools/durable"; a1=$(since "$t")
  tool[backup+sync]=$(best "${tool[backup+sync]:-}" "$a1")
  sync
  t=$(now); rm -rf "$work/tools/durable/korvo" "$work/tools/durable/static"
  cp -r "$work/tools/staging/korvo-pro-4.2.1/." "$work/tools/durable/"; sync -f "$work/tools/durable"; a2=$(since "$t")
  tool[install+sync]=$(best "${tool[install+sync]:-}" "$a2")

  fresh_install
  phases=
  while read -r phase seconds; do
    if [ "$phase" = peak-kib ]; then peak_phases=$seconds; else ours[$phase]=$(best "${ours[$phase]:-}" "$seconds"); fi
    case $phase in backup | install) phases="$phases $phase ${seconds}s" ;; esac
  done < <("$build/update_bench" "$manifest" "$work/install" "$work/tmp")

  fresh_install
  t=$(now)
  TMPDIR=$work/tmp KORVO_UPDATE_MANIFEST_URL=$manifest KORVO_UPDATE_ALLOW_CUSTOM_URL=true \
    /usr/bin/time -f "%M" -o "$work/update.rss" "$work/install/bin/korvo-manager" update --yes </dev/null >"$work/update.out" 2>&1 ||
    { cat "$work/update.out"; exit 1; }
  s=$(since "$t")
  grep -q "更新完成: 4.1.0 -> 4.2.1" "$work/update.out" || { cat "$work/update.out"; exit 1; }
  whole_update=$(best "$whole_update" "$s"); peak_update=$(cat "$work/update.rss")
  [ "$run" = 1 ] && first_update=$s
  last_update=$s
  echo "run $run: tools ${sum}s, update --yes ${s}s (peak ${peak_update} KiB);$phases; with sync -f backup ${a1}s install ${a2}s"
done
rm -rf "$work/install" "$work/tmp" "$work/tools"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-10s %12s %12s %14s\n' phase ours tools "tools + sync"
for phase in download sha256 extract backup install; do
  anchor=${tool[$phase+sync]:-}
  printf '%-10s %11ss %11ss %13s\n' "$phase" "${ours[$phase]}" "${tool[$phase]}" "${anchor:+${anchor}s}"
done
echo "(tools: curl, openssl dgst -sha256, unzip -q, cp -r installation, cp -r unpacked tree;" \
     "+ sync: the cp -r followed by one sync -f, the install's over the entries it replaces)"
for phase in backup install; do
  echo "$phase: $(ratio "${ours[$phase]}" "${tool[$phase+sync]}")x (cp -r + sync -f)," \
       "$(ratio "${ours[$phase]}" "${tool[$phase]}")x cp -r"
done
echo "update --yes: run $runs $(ratio "$last_update" "$first_update")x run 1"
echo "update_bench phases peak RSS: ${peak_phases} KiB"
echo "whole: update --yes ${whole_update}s, tools' sum ${whole_tools}s," \
     "ratio $(awk -v a="$whole_update" -v b="$whole_tools" 'BEGIN { printf "%.3f", a / b }');" \
     "manager peak RSS ${peak_update} KiB"
