#!/usr/bin/env bash
# Diagnosis, not part of run.sh: where the service spends CPU under the HTTP/1.1 and HTTP/2 ping
# loads (perf), and how its resident memory after the load changes with one malloc arena.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

PROFILE_SECONDS=${PROFILE_SECONDS:-6}

profile_load() {
  local name=$1
  shift
  timeout 60 perf record -q -g -o "$WORK_DIR/$name.data" -p "$SERVICE_PID" -- sleep "$PROFILE_SECONDS" \
    2>/dev/null &
  local perf_pid=$!
  STARTED_PIDS+=("$perf_pid")
  timeout 60 "$@" >/dev/null
  wait "$perf_pid" || true
  forget_pid "$perf_pid"
  echo
  echo "---- $name: top symbols (self) of the service"
  perf report -q -i "$WORK_DIR/$name.data" -g none --no-children --sort dso,symbol --percent-limit 1.5 \
    2>/dev/null | grep -v '^$' | cut -c1-110 | head -25
}

rss_after_load() {
  "$@" >/dev/null
  sleep 1
  echo "VmRSS $(rss_kib "$SERVICE_PID") KiB, Anonymous $(awk '/^Anonymous:/ { print $2 }' "/proc/$SERVICE_PID/smaps_rollup") KiB"
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  command -v perf >/dev/null || { log "perf is not installed; skipping the profile"; }
  start_service
  if command -v perf >/dev/null; then
    profile_load h1 wrk -t1 -c32 -d"$((PROFILE_SECONDS + 1))s" "http://127.0.0.1:$SERVICE_PORT/ping"
    profile_load h2 h2load -t1 -c32 -m10 -D "$((PROFILE_SECONDS + 1))" "http://127.0.0.1:$SERVICE_PORT/ping"
  fi
  stop_service
  echo
  echo "---- resident memory after 5 s of each ping load (wrk, then h2load)"
  local tunables
  for tunables in "" "glibc.malloc.arena_max=1" "glibc.malloc.arena_max=1:glibc.malloc.trim_threshold=65536"; do
    GLIBC_TUNABLES=$tunables start_service
    printf '%-60s start: VmRSS %s KiB; ' "GLIBC_TUNABLES='$tunables'" "$(rss_kib "$SERVICE_PID")"
    rss_after_load wrk -t1 -c32 -d5s "http://127.0.0.1:$SERVICE_PORT/ping" | tr '\n' ';'
    rss_after_load h2load -t1 -c32 -m10 -D 5 "http://127.0.0.1:$SERVICE_PORT/ping"
    stop_service
  done
}

main
