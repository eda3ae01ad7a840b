#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a while:
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# Seeds: the signed test manifests, a few version texts, and the archives the ZIP tests write
# (KORVO_ZIP_SEED_DIR, filled by the update tests of the native build, built here when missing).
# One input that runs longer than KORVO_FUZZ_INPUT_TIMEOUT seconds (default 5) is a finding: a hang.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build_root=${BUILD_ROOT:-$here/build}
dir=$build_root/fuzz
# clang 16 is the first that compiles libstdc++ 12's std::expected (see KORVO_FUZZ in CMakeLists.txt).
if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$dir" -G Ninja -DKORVO_FUZZ=ON -DKORVO_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(semver manifest zip)
for t in "${targets[@]}"; do cmake --build "$dir" --target "fuzz_$t"; done

corpus=$dir/corpus
mkdir -p "$corpus/semver" "$corpus/manifest" "$corpus/zip"
printf '1.0.0-alpha\n1.0.0-alpha.1\n1.0.0\n' >"$corpus/semver/chain"
printf 'v1.2.3+build\nV1.2\n1.0.0-rc.01.a\n' >"$corpus/semver/forms"
while IFS=$'\t' read -r name body _; do
  printf '%s' "$body" | base64 -d >"$corpus/manifest/$name"
done <"$here/tests/fixtures/update-keys/manifests.signed"
if [[ " ${targets[*]} " == *" zip "* ]]; then
  if [ ! -x "$build_root/linux/tests/tests_update" ]; then
    "$here/scripts/build.sh" linux --target tests_update >/dev/null
  fi
  KORVO_ZIP_SEED_DIR=$corpus/zip "$build_root/linux/tests/tests_update" --gtest_filter='Zip*:Extract*' >/dev/null || true
  echo "zip seeds: $(find "$corpus/zip" -type f | wc -l) files"
fi
input_timeout=${KORVO_FUZZ_INPUT_TIMEOUT:-5}

status=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds}s"
  mkdir -p "$dir/artifacts/$t"
  if ! "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$input_timeout" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" \
      -rss_limit_mb=2048 "$corpus/$t" 2>"$dir/fuzz_$t.log"; then
    status=1
    tail -n 40 "$dir/fuzz_$t.log"
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$dir/fuzz_$t.log" || tail -n 3 "$dir/fuzz_$t.log"
done
exit $status
