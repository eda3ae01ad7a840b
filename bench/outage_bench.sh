#!/usr/bin/env bash
# The outage of an update beside the outage of a restart, native build: the longest time the main
# program's port refuses connections, polled every 2 ms by a prober on the loopback, while
# `restart` and then `update --yes` run on the same running installation. Two sizes: SMALL
# (50 MiB + 100 files) and LARGE (500 MiB + 8,000 files); the release is the same tree at 4.2.1.
# Each figure is the median of RUNS (default 5). PIN=0,1 runs the manager and the main program on
# those processors only (taskset); the prober stays unpinned, so that a busy pair of processors
# does not hide an outage from it. Prints both outages per size, their ratio, the large update's
# outage against the small one's, and the whole update's time.
# Targets: update outage <= 2x the restart's at both sizes; large update outage <= 1.5x the small.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
pin=${PIN:-}
build=${BUILD_ROOT:-$here/build}/bench
work=${BUILD_ROOT:-$here/build}/bench-outage
mkdir -p "$work"
cmake -S "$here/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korvo-manager-testkey korvo-pro >/dev/null

# tree DIR MIB FILES: korvo (the stand-in and one large file) and static (FILES small files).
tree() {
  python3 - "$1" "$build/korvo-pro" "$2" "$3" <<'PY'
import os, random, shutil, sys
root, program, mib, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(11)
os.makedirs(os.path.join(root, "korvo", "lib"))
shutil.copyfile(program, os.path.join(root, "korvo", "korvo-pro"))
os.chmod(os.path.join(root, "korvo", "korvo-pro"), 0o755)
small = files * 4096
with open(os.path.join(root, "korvo", "lib", "app.jar"), "wb") as f:
    left = mib * (1 << 20) - small
    while left > 0:
        n = min(left, 8 << 20)
        f.write(rnd.randbytes(n))
        left -= n
for i in range(files):
    path = os.path.join(root, "static", "assets", "%03d" % (i % 100), "file-%05d.js" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(4096))
PY
}

# Polls 127.0.0.1:PORT every 2 ms until STOPFILE exists; prints the longest refused stretch in seconds.
prober() {
  python3 - "$1" "$2" <<'PY'
import os, socket, sys, time
port, stop = int(sys.argv[1]), sys.argv[2]
longest, down_since = 0.0, None
while not os.path.exists(stop):
    s = socket.socket()
    s.settimeout(0.05)
    try:
        s.connect(("127.0.0.1", port))
        up = True
    except OSError:
        up = False
    finally:
        s.close()
    now = time.monotonic()
    if up and down_since is not None:
        longest = max(longest, now - down_since)
        down_since = None
    elif not up and down_since is None:
        down_since = now
    time.sleep(0.002)
if down_since is not None:
    longest = max(longest, time.monotonic() - down_since)
print("%.3f" % longest)
PY
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

state=$work/server
trap 'python3 "$here/tests/fixtures/https_server.py" stop "$state" >/dev/null 2>&1 || true' EXIT
python3 "$here/tests/fixtures/https_server.py" start "$state"
port=$(sed -n 's/^port=//p' "$state/server.txt")
export SSL_CERT_FILE=$state/ca.pem
rm -rf "$state/www/outage" && mkdir -p "$state/www/outage"

# measure LABEL COMMAND...: the outage while the command runs against the running installation.
measure() {
  local stop=$work/stop.$$ out
  rm -f "$stop"
  prober "$program_port" "$stop" >"$work/probe.out" &
  local probe=$!
  sleep 0.2
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$work/install" && TMPDIR=$work/tmp KORVO_UPDATE_MANIFEST_URL=$manifest KORVO_UPDATE_ALLOW_CUSTOM_URL=true \
    ${pin:+taskset -c "$pin"} "$work/install/bin/korvo-manager" "$@" </dev/null >"$work/command.out" 2>&1) ||
    { cat "$work/command.out"; exit 1; }
  t1=$(date +%s.%N)
  sleep 0.3
  touch "$stop"
  wait "$probe"
  out=$(cat "$work/probe.out")
  echo "$out $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

declare -A restarts updates wholes
for size in "small 50 100" "large 500 8000"; do
  set -- $size
  name=$1 mib=$2 files=$3
  release=$work/release-$name
  if [ ! -f "$release.complete" ]; then
    rm -rf "$release"
    tree "$release" "$mib" "$files"
    echo "version=4.2.1" >"$release/korvo/korvo-pro.fixture.properties"
    touch "$release.complete"
  fi
  python3 "$here/tools/korvo-publish.py" --version 4.2.1 --key "$here/tests/fixtures/update-keys/test-private.pem" \
    --base-url "https://localhost:$port/pub/outage/$name/" --out "$state/www/outage/$name" --release-tree "$release" \
    --platform linux_amd64 >/dev/null
  manifest=https://localhost:$port/pub/outage/$name/latest-release.properties
  for run in $(seq "$runs"); do
    # Start the server process before the install is laid out, so the tree's page cache state is alike.
    pkill -f "$work/install/korvo/korvo-pro" 2>/dev/null || true
    rm -rf "$work/install" "$work/tmp" && mkdir -p "$work/install/bin" "$work/tmp"
    cp -r "$release/korvo" "$release/static" "$work/install/"
    echo "version=4.1.0" >"$work/install/korvo/korvo-pro.fixture.properties"
    cp "$build/korvo-manager-testkey" "$work/install/bin/korvo-manager"
    program_port=$(free_port)
    printf 'server.port=%s\nkorvo.log.path=运行 日志\nkorvo.db.path=data/korvo\n' "$program_port" >"$work/install/application.properties"
    sync
    (cd "$work/install" && ${pin:+taskset -c "$pin"} "$work/install/bin/korvo-manager" start </dev/null >"$work/start.out" 2>&1) ||
      { cat "$work/start.out"; exit 1; }
    read -r r _ < <(measure restart)
    read -r u w < <(measure update --yes)
    grep -q "更新完成: 4.1.0 -> 4.2.1" "$work/command.out" || { cat "$work/command.out"; exit 1; }
    echo "$name run $run: restart outage ${r}s, update outage ${u}s, update --yes ${w}s"
    restarts[$name]="${restarts[$name]:-} $r"
    updates[$name]="${updates[$name]:-} $u"
    wholes[$name]="${wholes[$name]:-} $w"
    (cd "$work/install" && "$work/install/bin/korvo-manager" stop </dev/null >/dev/null 2>&1) || true
  done
done
pkill -f "$work/install/korvo/korvo-pro" 2>/dev/null || true
rm -rf "$work/install" "$work/tmp"

declare -A restart update whole
for name in small large; do
  restart[$name]=$(echo "${restarts[$name]}" | median)
  update[$name]=$(echo "${updates[$name]}" | median)
  whole[$name]=$(echo "${wholes[$name]}" | median)
  echo "$name (median of $runs): restart outage ${restart[$name]}s, update outage ${update[$name]}s," \
       "ratio $(ratio "${update[$name]}" "${restart[$name]}")x (target <= 2x); update --yes ${whole[$name]}s"
done
echo "large update outage vs small: $(ratio "${update[large]}" "${update[small]}")x (target <= 1.5x)"
