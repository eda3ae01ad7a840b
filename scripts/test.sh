#!/usr/bin/env bash
# Builds every target and runs every suite: the native build (its suites that touch files once more
# as an unprivileged user), the sanitizer build and the Windows executable under Wine (the same), and a short
# libFuzzer run over the ZIP reader, the manifest checks and the version parser. Ends with one line
# "N passed, N failed"; exits non-zero on any failure. KORVO_TARGETS=windows-unprivileged runs only
# the unprivileged pass over an existing Windows build.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" || exit 1
build_root=${BUILD_ROOT:-$here/build}
export BUILD_ROOT=$build_root
targets=${KORVO_TARGETS:-"linux asan fuzz windows"}
jobs=${KORVO_TEST_JOBS:-2}
passed=0
failed=0
skipped=0
status=0
# Adds one GoogleTest binary's summary (LOG) to the counts, naming PASS and SUITE in what it
# prints; returns non-zero when the suite failed or left no summary.
count_suite_log() {
  local pass=$1 suite=$2 log=$3 ok bad skip
  ok=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
  bad=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  skip=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  if [ -z "$ok" ]; then
    echo "$pass: $suite: no result"
    tail -n 20 "$log"
    failed=$((failed + 1))
    return 1
  fi
  passed=$((passed + ok))
  failed=$((failed + ${bad:-0}))
  skipped=$((skipped + ${skip:-0}))
  [ -n "$skip" ] && echo "$pass: $suite: $skip skipped"
  [ -z "$bad" ] && return 0
  grep -E '^\[  FAILED  \] [a-zA-Z]' "$log" | sed "s/^/$pass: $suite: /"
  grep -B2 -A15 'Failure$' "$log" | head -n 120
  return 1
}

# Wine running as root ignores the read-only attribute and some access checks, so the Windows
# suites that touch files run once more as an unprivileged user (nobody) with a Wine prefix of its
# own, under a home it owns. The update server is started here as for ctest; the suites read its
# state from the build tree. Adds the suites' counts; returns non-zero on any failure.
# The longest first, so two at a time end close together.
unprivileged_suites="update backup frame"
run_unprivileged_windows() {
  local dir=$1 uid=65534
  local home=$dir/unprivileged state=$dir/tests/update/https-server
  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
    echo "windows-unprivileged: not run (needs root and setpriv to switch to uid $uid)"
    return 0
  fi
  rm -rf "$home" && mkdir -p "$home" && chown "$uid:$uid" "$home" || return 1
  python3 "$here/tests/fixtures/https_server.py" start "$state" || return 1
  python3 "$here/tests/update/publish_cases.py" publish "$state" windows_amd64 "$dir/tests/fixtures/korvo-pro.exe" \
    "$dir/korvo-manager.exe" >"$home/publish.log" 2>&1 || { cat "$home/publish.log"; return 1; }
  local rc=0
  # Two suites at a time, as ctest runs them; each has its own log.
  setpriv --reuid=$uid --regid=$uid --clear-groups env -i PATH="$PATH" HOME="$home" WINEPREFIX="$home/wineprefix" \
    LANG=C.UTF-8 KORVO_TEST_UNPRIVILEGED=1 here="$here" dir="$dir" state="$state" suites="$unprivileged_suites" \
    bash -c '
      . "$here/scripts/wine-env.sh" "$dir"
      # In a prefix made a moment ago this once failed with a chain error and passed when run again.
      for attempt in 1 2 3; do
        /usr/lib/wine/wine64 "$dir/tests/fixtures/trust-test-ca.exe" "$state/ca.pem" "$state/server.pem" \
          </dev/null >"$HOME/trust.log" 2>&1 && break
        [ $attempt = 3 ] && { cat "$HOME/trust.log"; exit 1; }
        sleep 5
      done
      if [ -f "$state/authenticode/ca.pem" ]; then
        /usr/lib/wine/wine64 "$dir/tests/fixtures/trust-test-ca.exe" "$state/authenticode/ca.pem" </dev/null \
          >>"$HOME/trust.log" 2>&1 || { cat "$HOME/trust.log"; exit 1; }
      fi
      for s in $suites; do
        timeout 1200 /usr/lib/wine/wine64 "$dir/tests/tests_$s.exe" </dev/null >"$HOME/$s.log" 2>&1 &
        while [ "$(jobs -rp | wc -l)" -ge 2 ]; do sleep 1; done
      done
      wait
      wineserver -k </dev/null >/dev/null 2>&1 || true' || rc=1
  python3 "$here/tests/update/publish_cases.py" clean "$state" >/dev/null 2>&1
  python3 "$here/tests/fixtures/https_server.py" stop "$state"
  for s in $unprivileged_suites; do
    count_suite_log windows-unprivileged "$s" "$home/$s.log" || rc=1
  done
  return $rc
}

# The native suites that touch files run once more as nobody too: as root, permission bits bind
# nothing, so what an administrator's own account meets (a read-only directory, a file it cannot
# remove) only shows this way. Adds the suites' counts; returns non-zero on any failure.
unprivileged_native_suites="backup frame"
run_unprivileged_linux() {
  local dir=$1 uid=65534 rc=0
  local home=$dir/unprivileged
  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
    echo "linux-unprivileged: not run (needs root and setpriv to switch to uid $uid)"
    return 0
  fi
  rm -rf "$home" && mkdir -p "$home/tmp" && chown -R "$uid:$uid" "$home" || return 1
  for s in $unprivileged_native_suites; do
    local log=$home/$s.log
    timeout 1200 setpriv --reuid=$uid --regid=$uid --clear-groups env -i PATH="$PATH" HOME="$home" TMPDIR="$home/tmp" \
      LANG=C.UTF-8 KORVO_TEST_UNPRIVILEGED=1 "$dir/tests/tests_$s" </dev/null >"$log" 2>&1
    count_suite_log linux-unprivileged "$s" "$log" || rc=1
  done
  return $rc
}

for target in $targets; do
  if [ "$target" = windows-unprivileged ]; then
    # Only the unprivileged pass, over a Windows build tree made before.
    started=$(date +%s)
    run_unprivileged_windows "$build_root/windows" || status=1
    echo "windows-unprivileged: $(($(date +%s) - started)) s"
    continue
  fi
  if [ "$target" = fuzz ]; then
    # Each fuzz target counts as one test: a crash, a leak, a sanitizer report or an input that runs
    # longer than a few seconds (a hang; see scripts/fuzz.sh) fails it.
    for run in "zip 60" "manifest 20" "semver 20"; do
      set -- $run
      if "$here/scripts/fuzz.sh" "$2" "$1"; then
        passed=$((passed + 1))
      else
        echo "fuzz_$1 failed"
        status=1
        failed=$((failed + 1))
      fi
    done
    continue
  fi
  echo "== $target: build"
  if ! "$here/scripts/build.sh" "$target" 2>&1 | tail -n 30; then
    echo "build of $target failed"
    status=1
    failed=$((failed + 1))
    continue
  fi
  dir=$build_root/$target
  if [ "$target" = windows ]; then
    # shellcheck source=wine-env.sh
    . "$here/scripts/wine-env.sh" "$dir"
  fi
  echo "== $target: test"
  log=$dir/ctest.log
  # Process, port and timing tests run a second time before they count as failed: a busy machine can
  # starve one run of a 300 ms connect or a 30 s readiness wait.
  (cd "$dir" && ctest -j "$jobs" --timeout 600 --repeat until-pass:2 --output-on-failure ${KORVO_CTEST_ARGS:-}) </dev/null >"$log" 2>&1
  rc=$?
  grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )|tests passed|Errors while running' "$log" || true
  # Name every test that failed a first run, even when its second run passed.
  grep -vE "\*\*\*(Skipped|Not Run)" "$log" | sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' | sort -u | sed "s/^/$target: failed a run: /"
  if [ $rc -ne 0 ]; then
    status=1
    sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
    grep -B2 -A25 -E 'Failure|FAILED  \]|Exception|timeout|Timeout' "$log" | head -n 200
  fi
  total=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' "$log" | tail -n 1)
  bad=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
  if [ -z "$total" ]; then
    echo "no test results for $target"
    status=1
    failed=$((failed + 1))
  else
    # ctest counts a skipped test as passed; the summary does not.
    skips=$(sed -n '/The following tests did not run/,/^$/p' "$log" | grep -c '(Skipped)' || true)
    [ "$skips" -gt 0 ] && echo "$target: $skips skipped"
    skipped=$((skipped + skips))
    passed=$((passed + total - bad - skips))
    failed=$((failed + bad))
  fi
  if [ "$target" = linux ]; then
    started=$(date +%s)
    run_unprivileged_linux "$dir" || status=1
    echo "linux-unprivileged: $(($(date +%s) - started)) s"
  fi
  if [ "$target" = windows ]; then
    wineserver -k >/dev/null 2>&1 || true
    started=$(date +%s)
    run_unprivileged_windows "$dir" || status=1
    echo "windows-unprivileged: $(($(date +%s) - started)) s"
  fi
done
# Read-only files and folders bind only a user that is not root: the native tests about them run
# once more as nobody, in a temporary directory that user owns. A skip counts as a failure here.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && [[ " $targets " == *" linux "* ]]; then
  nobody_tmp=$(mktemp -d)
  chown 65534:65534 "$nobody_tmp"
  for run in "frame CopyTree.CopiesAndMergesIntoAnExistingDirectory" \
             "backup InstallTest.ReadOnlyFilesDoNotBlockTheNextChange:InstallTest.RestoreFailsWhereTheInstallationCannotBeRemoved"; do
    set -- $run
    log=$build_root/linux/unprivileged-$1.log
    if setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$nobody_tmp" TMPDIR="$nobody_tmp" \
         "$build_root/linux/tests/tests_$1" --gtest_filter="$2" </dev/null >"$log" 2>&1 && ! grep -q '^\[  SKIPPED \]' "$log"; then
      passed=$((passed + 1))
    else
      echo "linux as nobody: $2 failed"
      grep -A15 -E 'Failure|SKIPPED' "$log" | head -n 60
      status=1
      failed=$((failed + 1))
    fi
  done
  rm -rf "$nobody_tmp"
fi
[ "$skipped" -gt 0 ] && echo "$skipped skipped (named above with their reasons in the ctest logs)"
echo "$passed passed, $failed failed"
exit $status
