#!/usr/bin/env bash
# Runs the Windows build of the service under Wine's service manager, waits until it answers
# on 127.0.0.1:47890, then runs the given test command against it. The Wine prefix is private
# to the build tree and its wineserver is always ended afterwards.
#
# Usage: scripts/windows-e2e.sh [test command...]   (default: one GET /ping)
# Environment: MORVANE_WINDOWS_BUILD (default build/windows).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${MORVANE_WINDOWS_BUILD:-$source_dir/build/windows}")
helper=$build_dir/src/morvane-helper.exe
service_name=MorvaneHelperService
ping_url=http://127.0.0.1:47890/ping
ready_timeout_seconds=60
poll_interval_seconds=0.2
# How long Wine may take to finish a first boot on a busy machine.
server_exit_timeout_seconds=300

export WINEPREFIX=$build_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

[[ -f $helper ]] || { echo "missing $helper: build the windows preset first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

cleanup() {
  # Ends the service and every other process of this prefix, whatever state they are in.
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The port is fixed: a service already answering there would be tested instead of ours.
if curl -fsS --max-time 2 "$ping_url" >/dev/null 2>&1; then
  echo "something already answers on $ping_url; stop it first" >&2
  exit 2
fi

# Waits until no wineserver runs for this prefix; one that outlives the bound is ended.
wait_for_server_exit() {
  if ! timeout "$server_exit_timeout_seconds" wineserver -w; then
    wineserver -k 2>/dev/null || true
    wineserver -w
  fi
}

# The prefix may be brand new: the build's test discovery creates it, and Wine's first boot goes on
# in the background after the program that started it has returned. While any server of the prefix
# runs, -p below fails (exit 2) and the first boot could be cut short, so let it end by itself.
wait_for_server_exit
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot -i >/dev/null 2>&1
  wait_for_server_exit
fi
# Without a persistent wineserver the service dies with the last ordinary Wine program (sc).
wineserver -p

# Z: is Wine's drive for the Unix root.
windows_path="Z:${helper//\//\\}"
wine sc delete "$service_name" >/dev/null 2>&1 || true
wine sc create "$service_name" binPath= "$windows_path" >/dev/null
wine sc start "$service_name" >/dev/null

deadline=$((SECONDS + ready_timeout_seconds))
until curl -fsS --max-time 2 "$ping_url" >/dev/null 2>&1; do
  if ((SECONDS >= deadline)); then
    echo "the service did not answer on $ping_url within ${ready_timeout_seconds}s" >&2
    wine sc query "$service_name" >&2 || true  # what the service manager saw
    exit 1
  fi
  sleep "$poll_interval_seconds"
done

export MORVANE_HELPER_URL=http://127.0.0.1:47890
if (($#)); then
  "$@"
else
  curl -fsS "$ping_url"
  echo
fi
