#!/usr/bin/env bash
# The test core writes FLOOD_BYTES to stderr without a line feed: the service's resident memory
# (VmRSS, sampled every 10 ms) while the flood lasts, against the same service idle just before.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

FLOOD_BYTES=${FLOOD_BYTES:-400000000}
# Resident memory the service must stay under during the flood, in KiB.
TARGET_KIB=$((20 * 1024))
# Longest the flood may take before the run is abandoned, in seconds.
FLOOD_LIMIT_S=120

# Pid of the service's child (the core), once it exists.
core_pid() {
  local i
  for ((i = 0; i < 500; i++)); do
    pgrep -P "$SERVICE_PID" && return 0
    sleep 0.01
  done
  return 1
}

# Largest VmRSS of the service while the core runs (until it is a zombie), in KiB.
peak_during_flood() {
  local core=$1 peak=0 rss deadline
  deadline=$((SECONDS + FLOOD_LIMIT_S))
  while [[ $(awk '/^State:/ { print $2 }' "/proc/$core/status" 2>/dev/null) != Z ]] && ((SECONDS < deadline)); do
    rss=$(rss_kib "$SERVICE_PID")
    ((rss > peak)) && peak=$rss
    sleep 0.01
  done
  echo "$peak"
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local i core idle peak
  : >"$WORK_DIR/idle.txt"
  : >"$WORK_DIR/peak.txt"
  log "no-LF flood of $FLOOD_BYTES bytes: $RUNS runs"
  for ((i = 0; i < RUNS; i++)); do
    start_service
    rss_kib "$SERVICE_PID" >>"$WORK_DIR/idle.txt"
    post_start "$TEST_CORE" "acc!rep=$FLOOD_BYTES,61" >/dev/null
    core=$(core_pid)
    peak_during_flood "$core" >>"$WORK_DIR/peak.txt"
    stop_service
  done
  idle=$(median <"$WORK_DIR/idle.txt")
  peak=$(median <"$WORK_DIR/peak.txt")
  echo
  echo "Resident memory during a $FLOOD_BYTES-byte flood without LF, median of $RUNS (runs, KiB: idle $(paste -sd' ' "$WORK_DIR/idle.txt"); flood peak $(paste -sd' ' "$WORK_DIR/peak.txt"))"
  printf '%-12s %10s\n' state 'VmRSS MiB'
  printf '%-12s %10.2f\n' idle "$(awk -v k="$idle" 'BEGIN { print k / 1024 }')"
  printf '%-12s %10.2f\n' 'flood peak' "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
  summary memory "RSS MiB during no-LF flood (idle $(awk -v k="$idle" 'BEGIN { printf "%.2f", k / 1024 }'))" \
    "$(awk -v k="$peak" 'BEGIN { printf "%.2f", k / 1024 }')" "< 20" "$(met "$peak" "<" "$TARGET_KIB")"
}

main
