#!/usr/bin/env bash
# The Windows part of scripts/test.sh: the MinGW-w64 cross build, its unit tests under Wine, the
# service end to end under Wine's service manager (scripts/windows-e2e.sh), then its MSI
# (scripts/windows-msi-test.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The windows preset's build tree.
build_dir=$PWD/build/windows
jobs=$(nproc)

scripts/windows-deps.sh "$build_dir"
# Wine's first boot of the build tree's prefix takes a minute or more on a busy machine and goes on
# after wineboot returns: done here, before the build's test discovery runs under Wine with a limit.
(
  export WINEPREFIX=$build_dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot -i >/dev/null 2>&1
    timeout 300 wineserver -w
  fi
)
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
cmake --build --preset windows --target morvane-helper-msi

# Sends service controls and probes Windows processes for the end-to-end tests.
mkdir -p "$build_dir/e2e_windows"
x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -Wall -Wextra -Werror -municode -static \
  -o "$build_dir/e2e_windows/control_service.exe" tests/e2e_windows/control_service.cpp

# Every step may listen on 127.0.0.1:47890. -o: the wineserver that outlives its starter must not
# inherit the lock.
flock -o /tmp/morvane-port.lock bash -c '
  set -euo pipefail
  echo "== Windows unit tests under Wine"
  # Under load Wine now and then fails to start a test process at all (no output, a few ms); a
  # second run of that one test tells such a start from a failing test.
  ctest --test-dir "$1" -j"$2" --output-on-failure --repeat until-pass:2
  echo "== Windows service end to end under Wine"
  scripts/windows-e2e.sh /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e_windows
  echo "== Windows installer (MSI) under Wine"
  scripts/windows-msi-test.sh
' windows-test "$build_dir" "$jobs"
