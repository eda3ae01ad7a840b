#!/usr/bin/env bash
# Builds the Windows manager and runs it under Wine against a demo installation laid out in a
# temporary directory whose path holds a space and Chinese characters. The update part publishes
# version 4.2.1 of the stand-in main program with tools/korvo-publish.py and the test key to the
# local HTTPS test server; the demo's manager is the one built with the test key
# (korvo-manager-testkey), the product build keeps the publisher's key.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
export BUILD_ROOT=${BUILD_ROOT:-$here/build}
"$here/scripts/build.sh" windows --target korvo-manager korvo_fixtures >/dev/null
build=$BUILD_ROOT/windows
. "$here/scripts/wine-env.sh" "$build"

demo=$(mktemp -d "${TMPDIR:-/tmp}/korvo 演示 XXXXXX")
server=$demo.server
cleanup() {
  /usr/lib/wine/wine64 "$demo/bin/korvo-manager.exe" stop </dev/null >/dev/null 2>&1 || true
  python3 "$here/tests/fixtures/https_server.py" stop "$server" >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$demo" "$server"
}
trap cleanup EXIT
mkdir -p "$demo/bin" "$demo/korvo" "$demo/static" "$demo/home"
cp "$build/tests/fixtures/korvo-manager-testkey.exe" "$demo/bin/korvo-manager.exe"
cp "$build/tests/fixtures/korvo-pro.exe" "$demo/korvo/"
echo 'version=4.1.0' >"$demo/korvo/korvo-pro.fixture.properties"
printf 'server.port=18090\nkorvo.log.path=运行 日志\n' >"$demo/application.properties"
echo '<h1>Korvo 4.1.0</h1>' >"$demo/static/index.html"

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

# Release 4.2.1: the same stand-in main program reporting the new version, new static content.
release=$demo.server/release-4.2.1
mkdir -p "$release/korvo" "$release/static"
cp "$build/tests/fixtures/korvo-pro.exe" "$release/korvo/"
echo 'version=4.2.1' >"$release/korvo/korvo-pro.fixture.properties"
echo '<h1>Korvo 4.2.1</h1>' >"$release/static/index.html"
# Wine's WinHTTP verifies against the prefix's Root store: the test server's CA goes there.
python3 "$here/tests/fixtures/https_server.py" start "$server"
/usr/lib/wine/wine64 "$build/tests/fixtures/trust-test-ca.exe" "$server/ca.pem" "$server/server.pem" </dev/null
port=$(sed -n 's/^port=//p' "$server/server.txt")
echo
echo "\$ python3 tools/korvo-publish.py --version 4.2.1 --key tests/fixtures/update-keys/test-private.pem ..."
python3 "$here/tools/korvo-publish.py" --version 4.2.1 --key "$here/tests/fixtures/update-keys/test-private.pem" \
  --base-url "https://localhost:$port/pub/demo/" --out "$server/www/demo" --release-tree "$release"
export KORVO_UPDATE_MANIFEST_URL="https://localhost:$port/pub/demo/latest-release.properties"
export KORVO_UPDATE_ALLOW_CUSTOM_URL=true
echo
echo "KORVO_UPDATE_MANIFEST_URL=$KORVO_UPDATE_MANIFEST_URL KORVO_UPDATE_ALLOW_CUSTOM_URL=true"
manager update --check
manager update --yes
manager version
echo "static/index.html: $(cat "$demo/static/index.html")"
manager rollback --list
manager rollback --yes
manager version
echo "static/index.html: $(cat "$demo/static/index.html")"
manager stop
manager status
echo
echo "runtime directory: $(ls -d "$demo"/运行*)"
