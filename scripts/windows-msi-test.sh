#!/usr/bin/env bash
# The MSI and what it installs: the executables' PE hardening flags, version resource and manifest;
# a stripped executable with a debug link; the File table's version; the service's recovery settings
# (MsiServiceConfigFailureActions, MsiConfigureServices); Authenticode signatures made
# with a throwaway self-signed certificate (they verify, and fail over a modified executable). Then,
# under Wine in a fresh prefix: install the signed MSI (the service starts and serves the test
# core), install again, upgrade to a higher version, uninstall (nothing answers, the files and the
# service are gone). The caller holds /tmp/morvane-port.lock. The prefix's wineserver is always
# ended.
#
# Usage: scripts/windows-msi-test.sh   Environment: MORVANE_WINDOWS_BUILD (default build/windows).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${MORVANE_WINDOWS_BUILD:-$source_dir/build/windows}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
msi=$build_dir/morvane-helper-$version.msi
test_core=$build_dir/src/morvane-test-core.exe
staged_exe=$build_dir/msi/morvane-helper.exe
work_dir=$build_dir/msi-test
signing_dir=$work_dir/signing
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

# objdump -p's DllCharacteristics bits: high-entropy ASLR, ASLR, DEP.
required_dll_characteristics=$((0x20 | 0x40 | 0x100))
dll_characteristics() { objdump -p "$1" | sed -n 's/^DllCharacteristics[[:space:]]*//p'; }

check_executable() {
  local exe=$1 name
  name=$(basename "$exe")
  local flags
  flags=$(dll_characteristics "$exe")
  (((0x$flags & required_dll_characteristics) == required_dll_characteristics)) ||
    fail "$name: DllCharacteristics $flags lacks high-entropy ASLR, ASLR or DEP"
  # The version resource's strings are UTF-16.
  local strings16
  strings16=$(strings -e l "$exe")
  for field in "CompanyName" "Morvane" "ProductVersion" "$version.0" "OriginalFilename" "$name"; do
    grep -qxF "$field" <<<"$strings16" || fail "$name: no '$field' in its version resource"
  done
  # Whole outputs in variables: grep -q ending a pipe early would fail it under pipefail.
  local strings8
  strings8=$(strings "$exe")
  for setting in 'level="asInvoker"' '<ws2:longPathAware>true</ws2:longPathAware>' \
                 '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
    grep -qF "$setting" <<<"$strings8" || fail "$name: its manifest lacks $setting"
  done
}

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
mkdir -p "$WINEPREFIX" "$signing_dir"

echo "MSI: the executables"
check_executable "$staged_exe"
check_executable "$test_core"
symbols=$(x86_64-w64-mingw32-nm "$build_dir/src/morvane-helper.exe")
grep -q " __stack_chk_fail$" <<<"$symbols" || fail "morvane-helper.exe has no stack protector"
grep -q " __memcpy_chk$" <<<"$symbols" || fail "morvane-helper.exe has no fortified functions"
sections=$(objdump -h "$staged_exe")
! grep -q "\.debug_" <<<"$sections" || fail "the MSI's executable has debug sections"
x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work_dir/debuglink" "$staged_exe" "$work_dir/copy.exe"
[[ $(head -c 24 "$work_dir/debuglink") == "morvane-helper.exe.debug" ]] ||
  fail "the MSI's executable has no debug link to morvane-helper.exe.debug"
debug_sections=$(objdump -h "$staged_exe.debug")
grep -q "\.debug_info" <<<"$debug_sections" || fail "morvane-helper.exe.debug has no debug information"
file_row=$(msiinfo export "$msi" File | grep "^HelperExe" || true)
[[ $(cut -f5 <<<"$file_row") == "$version.0" ]] || fail "the MSI's File table has no version: $file_row"
# The service's recovery: restart after 1 s on the first two failures, then none; the count resets
# after a day. Columns: key, service, events (install, reinstall), reset period, reboot message,
# command, actions, delays, component.
recovery_rows=$(msiinfo export "$msi" MsiServiceConfigFailureActions | tail -n +4 | tr -d "\r")
[[ $recovery_rows == $'ServiceRecovery0\tMorvaneHelperService\t5\t86400\t\t\t1[~]1[~]0\t1000[~]1000[~]0\tHelperService' ]] ||
  fail "the MSI's service recovery is not the expected one: $recovery_rows"
configure_row=$(msiinfo export "$msi" InstallExecuteSequence | tr -d "\r" | grep "^MsiConfigureServices" || true)
[[ $configure_row == $'MsiConfigureServices\tVersionNT>=600\t5850' ]] ||
  fail "the MSI does not run MsiConfigureServices between InstallServices and StartServices: $configure_row"

echo "MSI: signing with a throwaway certificate"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Morvane test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$signing_dir/key.pem" -out "$signing_dir/cert.pem" 2>/dev/null
openssl rand -hex 16 >"$signing_dir/password"
openssl pkcs12 -export -inkey "$signing_dir/key.pem" -in "$signing_dir/cert.pem" \
  -passout "file:$signing_dir/password" -out "$signing_dir/cert.p12"
sign_args=(-DOSSLSIGNCODE="$(command -v osslsigncode)" -DPKCS12="$signing_dir/cert.p12"
           -DPASSWORD_FILE="$signing_dir/password" -DSIGNING_TIME="$(date +%s)")
# The same steps as a build with MORVANE_SIGN_PKCS12: the stripped executable, then the MSI.
signed_stage=$work_dir/signed-stage
mkdir -p "$signed_stage"
cp "$staged_exe" "$signed_stage/"
cmake "${sign_args[@]}" -DFILE="$signed_stage/morvane-helper.exe" -P "$source_dir/cmake/SignFile.cmake"
build_msi() {
  cmake -DWIXL="$(command -v wixl)" -DPYTHON=/usr/bin/python3 -DFINISH_MSI="$source_dir/packaging/windows/finish-msi.py" -DVERSION="$1" \
    -DDIGEST_SOURCE="$build_dir/src/generated/expected_core_digest.cpp" -DHELPER_DIR="$signed_stage" \
    -DOUTPUT="$2" -DWXS="$source_dir/packaging/windows/morvane-helper.wxs" \
    -DSOURCE_DATE_EPOCH="$(date +%s)" "${sign_args[@]}" -P "$source_dir/cmake/BuildMsi.cmake"
}
signed_msi=$work_dir/morvane-helper-$version.msi
build_msi "$version" "$signed_msi"
verify() { osslsigncode verify -CAfile "$signing_dir/cert.pem" -in "$1" >"$work_dir/verify.log" 2>&1; }
verify "$signed_stage/morvane-helper.exe" || { cat "$work_dir/verify.log"; fail "the signed executable does not verify"; }
verify "$signed_msi" || { cat "$work_dir/verify.log"; fail "the signed MSI does not verify"; }
! verify "$staged_exe" || fail "the unsigned executable verifies"
# One byte of the code changed after signing: the signature no longer matches the file.
tampered=$work_dir/tampered.exe
cp "$signed_stage/morvane-helper.exe" "$tampered"
text_offset=$((0x$(objdump -h "$tampered" | awk '$2 == ".text" { print $6 }') + 16))
printf '\xcc' | dd of="$tampered" bs=1 seek="$text_offset" conv=notrunc status=none
! verify "$tampered" || fail "a modified signed executable still verifies"
grep -q "MISMATCH" "$work_dir/verify.log" || { cat "$work_dir/verify.log"; fail "the modified executable failed for another reason"; }
# The build option itself: a tree configured with the certificate signs the test core as it links it.
signed_build=$work_dir/signed-build
cmake -S "$source_dir" -B "$signed_build" --toolchain "$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_BUILD_TESTS=OFF -DMORVANE_WINDOWS_DEPS_DIR="$build_dir/deps" \
  -DMORVANE_SIGN_PKCS12="$signing_dir/cert.p12" -DMORVANE_SIGN_PASSWORD_FILE="$signing_dir/password" >/dev/null
cmake --build "$signed_build" --target morvane-test-core >/dev/null
verify "$signed_build/src/morvane-test-core.exe" || fail "a build with MORVANE_SIGN_PKCS12 left the test core unsigned"
# Without a persistent wineserver the service dies with the last ordinary Wine program. Started
# before wineboot, whose own server would still be there a moment after it returns.
wineserver -p
wineboot -i >/dev/null 2>&1
# Wine 8.0: the service manager of the session that created the prefix does not find a service
# that msiexec has just created (StartServices fails with 1060, msiexec with 1627); the service
# manager of a new session does. So the prefix is started afresh once.
wineserver -k
wineserver -p

echo "MSI: install (signed)"
install "$signed_msi"
[[ -f $installed_exe ]] || fail "not installed: $installed_exe"
verify "$installed_exe" || fail "the installed executable's signature does not verify"
wait_for "the installed service to answer ping" answers_ping
body=$(curl -fsS -X POST "$url/start" -H 'content-type: application/json' \
  -d "{\"path\":\"$(windows_path "$test_core" | sed 's/\\/\\\\/g')\",\"arg\":\"acc!say=hello;wait\"}")
[[ -z $body ]] || fail "start answered: $body"
wait_for "the core's line in logs" logs_say_hello
[[ -z $(curl -fsS -X POST "$url/stop") ]] || fail "stop answered with a body"

echo "MSI: install again"
install "$signed_msi"
wait_for "the service to answer after the second install" answers_ping
(($(product_entries) == 1)) || fail "the product is registered $(product_entries) times"

echo "MSI: upgrade"
# The same build as a higher version, so that MajorUpgrade replaces the installed one.
next_version=${version%.*}.$((${version##*.} + 1))
next_msi=$work_dir/morvane-helper-$next_version.msi
build_msi "$next_version" "$next_msi"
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
echo "MSI: hardened, versioned, stripped and signed; installed, served, reinstalled, upgraded and uninstalled under Wine"
