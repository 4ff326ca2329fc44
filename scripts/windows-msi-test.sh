#!/usr/bin/env bash
# The MSI under Wine, in a fresh prefix: install (the service starts and serves the test core),
# install again, upgrade to a higher version, uninstall (nothing answers, the files and the service
# are gone). The caller holds /tmp/morvane-port.lock. The prefix's wineserver is always ended.
#
# Usage: scripts/windows-msi-test.sh   Environment: MORVANE_WINDOWS_BUILD (default build/windows).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${MORVANE_WINDOWS_BUILD:-$source_dir/build/windows}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
msi=$build_dir/morvane-helper-$version.msi
test_core=$build_dir/src/morvane-test-core.exe
work_dir=$build_dir/msi-test
service_name=MorvaneHelperService
service_key='HKLM\System\CurrentControlSet\Services\MorvaneHelperService'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
url=http://127.0.0.1:47890
timeout_seconds=60
poll_interval_seconds=0.2

export WINEPREFIX=$work_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
installed_exe="$WINEPREFIX/drive_c/Program Files/Morvane/morvane-helper.exe"

[[ -f $msi ]] || { echo "missing $msi: build the morvane-helper-msi target first" >&2; exit 2; }

fail() {
  echo "MSI test: $*" >&2
  exit 1
}
cleanup() {
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }

# Polls a shell condition until it holds, failing after the timeout.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + timeout_seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out after ${timeout_seconds}s waiting for $what"
    sleep "$poll_interval_seconds"
  done
}
answers_ping() { [[ $(curl -fsS --max-time 2 "$url/ping" 2>/dev/null) == "$expected_digest" ]]; }
port_closed() { ! curl -sS --max-time 2 "$url/ping" >/dev/null 2>&1; }
logs_say_hello() { [[ $(curl -fsS --max-time 2 "$url/logs") == *hello* ]]; }
product_entries() { wine reg query "$uninstall_key" /s 2>/dev/null | grep -c "Morvane helper service" || true; }

install() {
  local status=0
  wine msiexec /i "$(windows_path "$1")" /qn || status=$?
  ((status == 0)) || fail "msiexec /i $(basename "$1") ended with $status"
}

expected_digest=$(sha256sum "$test_core" | cut -d' ' -f1)
port_closed || fail "something already answers on $url; stop it first"

rm -rf "$work_dir"
mkdir -p "$WINEPREFIX"
# Without a persistent wineserver the service dies with the last ordinary Wine program. Started
# before wineboot, whose own server would still be there a moment after it returns.
wineserver -p
wineboot -i >/dev/null 2>&1
# Wine 8.0: the service manager of the session that created the prefix does not find a service
# that msiexec has just created (StartServices fails with 1060, msiexec with 1627); the service
# manager of a new session does. So the prefix is started afresh once.
wineserver -k
wineserver -p

echo "MSI: install"
install "$msi"
[[ -f $installed_exe ]] || fail "not installed: $installed_exe"
wait_for "the installed service to answer ping" answers_ping
body=$(curl -fsS -X POST "$url/start" -H 'content-type: application/json' \
  -d "{\"path\":\"$(windows_path "$test_core" | sed 's/\\/\\\\/g')\",\"arg\":\"acc!say=hello;wait\"}")
[[ -z $body ]] || fail "start answered: $body"
wait_for "the core's line in logs" logs_say_hello
[[ -z $(curl -fsS -X POST "$url/stop") ]] || fail "stop answered with a body"

echo "MSI: install again"
install "$msi"
wait_for "the service to answer after the second install" answers_ping
(($(product_entries) == 1)) || fail "the product is registered $(product_entries) times"

echo "MSI: upgrade"
# The same build as a higher version, so that MajorUpgrade replaces the installed one.
next_version=${version%.*}.$((${version##*.} + 1))
next_msi=$work_dir/morvane-helper-$next_version.msi
cmake -DWIXL="$(command -v wixl)" -DVERSION="$next_version" \
  -DDIGEST_SOURCE="$build_dir/src/generated/expected_core_digest.cpp" -DHELPER_DIR="$build_dir/src" \
  -DOUTPUT="$next_msi" -DWXS="$source_dir/packaging/windows/morvane-helper.wxs" \
  -P "$source_dir/cmake/BuildMsi.cmake"
# The upgrade deletes the service and creates it again, which can meet the same Wine 8.0 fault as
# a first install (StartServices 1060, msiexec 1627 / 91): then once more from a new session.
if ! wine msiexec /i "$(windows_path "$next_msi")" /qn; then
  echo "MSI: upgrade failed in this session; once more from a new one"
  wineserver -k
  wineserver -p
  install "$next_msi"
fi
wait_for "the upgraded service to answer ping" answers_ping
(($(product_entries) == 1)) || fail "after the upgrade the product is registered $(product_entries) times"
wine reg query "$uninstall_key" /s 2>/dev/null | grep -q "$next_version" || fail "the upgrade is not registered"

echo "MSI: uninstall"
status=0
wine msiexec /x "$(windows_path "$next_msi")" /qn || status=$?
((status == 0)) || fail "msiexec /x ended with $status"
wait_for "nothing to answer on $url" port_closed
[[ ! -e $installed_exe ]] || fail "left after uninstall: $installed_exe"
! wine reg query "$service_key" >/dev/null 2>&1 || fail "the service is still registered"
(($(product_entries) == 0)) || fail "the product is still registered"
echo "MSI: installed, served, reinstalled, upgraded and uninstalled under Wine"
