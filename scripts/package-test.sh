#!/usr/bin/env bash
# The Debian package of a built POSIX tree: verifies the unit, builds the package with CPack, runs
# lintian (hardening tags included), installs it with dpkg, checks the installed binary's hardening,
# runs it by hand, removes and purges it, and checks what is on disk after each step. Needs root
# (dpkg); installs lintian, systemd and devscripts (hardening-check) if missing.
#
# Usage: scripts/package-test.sh [build dir]   (default build/default, already built)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_dir=$(realpath "${1:-build/default}")
package=morvane-helper
unit=$package.service
ping_url=http://127.0.0.1:47890/ping
ready_timeout_seconds=10
poll_interval_seconds=0.1
# Without -fcf-protection only the C runtime's own couple of endbr64 instructions remain; with it
# every function that may be called indirectly starts with one (well over a thousand here).
min_branch_targets=100

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
# systemd-analyze runs without systemd as PID 1; dpkg-dev gives dpkg-shlibdeps to CPack.
scripts/setup-deps.sh lintian systemd dpkg-dev devscripts

fail() {
  echo "package test: $*" >&2
  exit 1
}

installed_files=(
  /usr/bin/morvane-helper
  /usr/lib/systemd/system/$unit
  /usr/share/man/man8/morvane-helper.8.gz
  /usr/share/doc/$package/copyright
  /usr/share/doc/$package/changelog.gz
  /usr/share/doc/$package/openapi.yaml
)
enablement_link=/etc/systemd/system/multi-user.target.wants/$unit

# A package left by an earlier, interrupted run would turn the install below into an upgrade.
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed\|config-files"; then
  $sudo dpkg --purge "$package" >/dev/null
fi

(cd "$build_dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/${package}_*.deb)
# -I shows the informational tags too, where lintian reports missing hardening.
lintian_output=$(lintian -I --fail-on error,warning "$deb") || { echo "$lintian_output"; fail "lintian failed"; }
[[ -z $lintian_output ]] || echo "$lintian_output"
! grep -q "hardening-" <<<"$lintian_output" || fail "lintian reports missing hardening"

$sudo dpkg -i "$deb" >/dev/null
for file in "${installed_files[@]}"; do
  [[ -f $file ]] || fail "missing after dpkg -i: $file"
done
[[ -L $enablement_link ]] || fail "postinst did not enable $unit"
# man-db may be absent, and the manual page is checked above. verify exits 0 even when it ignores a
# setting it cannot parse (it only says so), so anything it prints fails the test.
verify_output=$(systemd-analyze verify --man=no "/usr/lib/systemd/system/$unit" 2>&1) ||
  fail "systemd-analyze verify failed: $verify_output"
[[ -z $verify_output ]] || fail "systemd-analyze verify complains: $verify_output"
# What makes systemd know when the service is up and restart it when it is not.
for setting in Type=notify NotifyAccess=main WatchdogSec=3min Restart=on-failure; do
  grep -qx "$setting" "/usr/lib/systemd/system/$unit" || fail "the installed unit lacks $setting"
done
# PIE, stack protector, fortified functions, full RELRO. Control-flow protection is checked by its
# instructions: hardening-check wants the ELF note of IBT and shadow-stack support, which the linker
# drops because Debian 12's C start files lack it (Debian's own binaries show the same).
hardening-check --nocfprotection /usr/bin/morvane-helper || fail "the installed binary lacks hardening"
branch_targets=$(objdump -d /usr/bin/morvane-helper | grep -c "endbr64" || true)
((branch_targets >= min_branch_targets)) ||
  fail "the installed binary has $branch_targets endbr64 instructions: not built with -fcf-protection"

expected_digest=$(sha256sum "$build_dir/src/morvane-test-core" | cut -d' ' -f1)
[[ $(/usr/bin/morvane-helper --version) == *"expected core digest: $expected_digest"* ]] ||
  fail "the installed binary tells another digest"

wait_for_ping() {
  local deadline=$((SECONDS + ready_timeout_seconds))
  until [[ $(curl -fsS --max-time 2 "$ping_url" 2>/dev/null) == "$expected_digest" ]]; do
    ((SECONDS < deadline)) || return 1
    sleep "$poll_interval_seconds"
  done
}

# The installed binary listens on the fixed port. -o: the service must not hold the lock.
export -f wait_for_ping fail
export ping_url expected_digest ready_timeout_seconds poll_interval_seconds unit
flock -o /tmp/morvane-port.lock bash -c '
  set -euo pipefail
  if [[ -d /run/systemd/system ]]; then
    # Where systemd runs, the postinst started the unit: it answers, then makes room for the run by hand.
    wait_for_ping || fail "the unit started by the postinst does not answer"
    systemctl stop "$unit"
  fi
  ! curl -fsS --max-time 2 "$ping_url" >/dev/null 2>&1 || fail "something already answers on $ping_url"
  # Run as systemd runs it: a notification socket (a receiver that writes each message to a file)
  # and a short watchdog.
  notify_dir=$(mktemp -d)
  /usr/bin/python3 -c "
import socket, sys
receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
receiver.bind(sys.argv[1])
with open(sys.argv[2], \"ab\", buffering=0) as messages:
    while True:
        messages.write(receiver.recv(4096).replace(b\"\\n\", b\" \") + b\"\\n\")
" "$notify_dir/socket" "$notify_dir/messages" &
  receiver=$!
  until [[ -S $notify_dir/socket ]]; do sleep "$poll_interval_seconds"; done
  NOTIFY_SOCKET=$notify_dir/socket WATCHDOG_USEC=400000 /usr/bin/morvane-helper </dev/null &
  pid=$!
  wait_for_ping || { kill "$pid" "$receiver"; fail "the installed binary does not answer on $ping_url"; }
  deadline=$((SECONDS + ready_timeout_seconds))
  until grep -q "^WATCHDOG=1$" "$notify_dir/messages"; do
    ((SECONDS < deadline)) || { kill "$pid" "$receiver"; fail "no watchdog ping from the installed binary"; }
    sleep "$poll_interval_seconds"
  done
  kill "$receiver"
  [[ $(head -n 1 "$notify_dir/messages") == "READY=1 STATUS=Serving on 127.0.0.1:47890; core: none" ]] ||
    { kill "$pid"; fail "the installed binary did not say READY=1 first: $(head -n 1 "$notify_dir/messages")"; }
  rm -rf "$notify_dir"
  # A start of a file that does not match: the installed binary loads its SHA-256 library and hashes.
  other=/usr/bin/morvane-helper
  reply=$(curl -fsS --max-time 10 -H "Content-Type: application/json" \
    -d "{\"path\":\"$other\",\"arg\":\"\"}" "${ping_url%/ping}/start") || { kill "$pid"; fail "start failed"; }
  [[ $reply == *"is: $(sha256sum "$other" | cut -d" " -f1)."* ]] ||
    { kill "$pid"; fail "the installed binary hashed $other wrongly: $reply"; }
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  ((status == 0)) || fail "the installed binary ended with status $status after SIGTERM"
'

$sudo dpkg -r "$package" >/dev/null
for file in "${installed_files[@]}"; do
  [[ ! -e $file ]] || fail "left after dpkg -r: $file"
done
[[ ! -e /usr/share/doc/$package ]] || fail "left after dpkg -r: /usr/share/doc/$package"

# Removal keeps the enablement state, as Debian's packages do; purge forgets it.
$sudo dpkg --purge "$package" >/dev/null
for file in "$enablement_link" "/etc/systemd/system/$unit" "/var/lib/systemd/deb-systemd-helper-enabled/$unit"; do
  [[ ! -e $file && ! -L $file ]] || fail "left after dpkg --purge: $file"
done
echo "Debian package: lintian clean (hardening included), unit verified, hardening-check passed; installed, served (READY=1 and pings, ping and a hashed start), removed and purged"
