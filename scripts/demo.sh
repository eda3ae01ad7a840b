#!/usr/bin/env bash
# Builds the Windows manager and runs it under Wine against a demo installation laid out in a
# temporary directory whose path holds a space and Chinese characters.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
export BUILD_ROOT=${BUILD_ROOT:-$here/build}
"$here/scripts/build.sh" windows --target korvo-manager korvo_fixtures >/dev/null
build=$BUILD_ROOT/windows
. "$here/scripts/wine-env.sh" "$build"

demo=$(mktemp -d "${TMPDIR:-/tmp}/korvo 演示 XXXXXX")
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$demo"' EXIT
mkdir -p "$demo/bin" "$demo/korvo" "$demo/static" "$demo/home"
cp "$build/korvo-manager.exe" "$demo/bin/"
[ -f "$build/tests/fixtures/korvo-pro.exe" ] && cp "$build/tests/fixtures/korvo-pro.exe" "$demo/korvo/"
printf 'server.port=18090\nkorvo.log.path=运行 日志\n' >"$demo/application.properties"
echo '<h1>Korvo</h1>' >"$demo/static/index.html"

manager() {
  echo
  echo "\$ korvo-manager $*"
  /usr/lib/wine/wine64 "$demo/bin/korvo-manager.exe" "$@" </dev/null || echo "(exit status $?)"
}

echo "demo installation: $demo"
manager manager-version
manager help
manager no-such-command
manager version
manager status
manager start
manager status
manager logs --tail --lines 5
manager stop
manager status
echo
echo "runtime directory: $(ls -d "$demo"/运行*)"
