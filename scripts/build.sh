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
# A compiler cache, where the machine has one, lets several build trees share their objects.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
