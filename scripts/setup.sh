#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, only when something is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang git python3 openssl ca-certificates
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64
  googletest libgtest-dev libcurl4-openssl-dev libssl-dev zlib1g-dev sqlite3
  prometheus python3-jsonschema osslsigncode
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
