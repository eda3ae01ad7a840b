#!/usr/bin/env bash
# Configures and builds one target: linux, asan or windows. BUILD_ROOT (default build/) lets
# several developers build side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: build.sh linux|asan|windows [cmake --build args...]}
shift || true
build_root=${BUILD_ROOT:-$here/build}
dir=$build_root/$target
case "$target" in
  linux) args=() ;;
  asan) args=(-DKORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  windows) args=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake") ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
