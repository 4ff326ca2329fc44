#!/usr/bin/env bash
# Time from POST /start of the test core until its first line is visible in GET /logs, against a
# floor program that hashes, fork+execs and reads the same core itself.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

START_RUNS=${START_RUNS:-21}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local probe floor
  probe=$(build_helper probe)
  floor=$(build_helper start_floor)
  start_service
  log "start latency: $START_RUNS runs each"
  timeout 120 "$probe" start-latency "$SERVICE_PORT" "$TEST_CORE" "$START_RUNS" >"$WORK_DIR/ours.txt"
  # The same with a pause between polls: how much the tight polling takes from the shared cores.
  timeout 120 "$probe" start-latency "$SERVICE_PORT" "$TEST_CORE" "$START_RUNS" 500 >"$WORK_DIR/paced.txt"
  timeout 120 "$floor" "$TEST_CORE" 'acc!say=up;wait' "$START_RUNS" >"$WORK_DIR/floor.txt"
  local ours floor_us r
  ours=$(median <"$WORK_DIR/ours.txt")
  floor_us=$(median <"$WORK_DIR/floor.txt")
  r=$(ratio "$ours" "$floor_us")
  echo
  echo "Start latency (us), median of $START_RUNS runs after one warm-up (ours-500: logs polled every 500 us instead of back to back)"
  printf '%-8s %10s %10s %10s\n' who median min max
  printf '%-8s %10s %10s %10s\n' ours "$ours" "$(sort -g "$WORK_DIR/ours.txt" | head -1)" "$(sort -g "$WORK_DIR/ours.txt" | tail -1)"
  printf '%-8s %10s %10s %10s\n' ours-500 "$(median <"$WORK_DIR/paced.txt")" "$(sort -g "$WORK_DIR/paced.txt" | head -1)" "$(sort -g "$WORK_DIR/paced.txt" | tail -1)"
  printf '%-8s %10s %10s %10s\n' floor "$floor_us" "$(sort -g "$WORK_DIR/floor.txt" | head -1)" "$(sort -g "$WORK_DIR/floor.txt" | tail -1)"
  summary start "ours/floor (median us $ours / $floor_us)" "$r" "<= 1.5" "$(met "$r" '<=' 1.5)"
  summary start "ours polled every 500 us / floor" "$(ratio "$(median <"$WORK_DIR/paced.txt")" "$floor_us")" "(info)" "-"
}

main
