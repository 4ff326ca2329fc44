#!/usr/bin/env bash
# The test core writes 1,000,000 lines to stderr as fast as it can: time from POST /start until the
# last line is the newest entry of GET /logs, against `cat file | cat > /dev/null` of the same bytes
# and against the test core writing the same lines into `cat`.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

LINES=${LINES_TOTAL:-1000000}
# Poll interval of the logs while the core writes; the figure's resolution.
POLL_US=1000

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local probe i
  probe=$(build_helper probe)
  seq 1 "$LINES" >"$WORK_DIR/lines.txt"
  cat "$WORK_DIR/lines.txt" >/dev/null
  : >"$WORK_DIR/ours.txt"
  : >"$WORK_DIR/cat.txt"
  : >"$WORK_DIR/core.txt"
  log "log capture of $LINES lines: $RUNS runs each"
  for ((i = 0; i < RUNS; i++)); do
    # A fresh service per run, so the previous run's last line is not already in the ring.
    start_service
    timeout 120 "$probe" log-capture "$SERVICE_PORT" "$TEST_CORE" "$LINES" "$POLL_US" >>"$WORK_DIR/ours.txt"
    stop_service
    local t0 t1
    t0=$(date +%s%N)
    cat "$WORK_DIR/lines.txt" | cat >/dev/null
    t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }' >>"$WORK_DIR/cat.txt"
    # The writer's own pace: the test core writes each line with its own write call.
    t0=$(date +%s%N)
    "$TEST_CORE" "acc!seq=1,$LINES" 2>&1 >/dev/null | cat >/dev/null
    t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }' >>"$WORK_DIR/core.txt"
  done
  local ours cat_s
  ours=$(median <"$WORK_DIR/ours.txt")
  cat_s=$(median <"$WORK_DIR/cat.txt")
  echo
  echo "Log capture of $LINES lines ($(stat -c %s "$WORK_DIR/lines.txt") bytes), median of $RUNS (runs: ours $(paste -sd' ' "$WORK_DIR/ours.txt"); cat $(paste -sd' ' "$WORK_DIR/cat.txt"))"
  printf '%-8s %10s %14s\n' who seconds 'lines/s'
  printf '%-8s %10s %14.0f\n' ours "$ours" "$(awk -v t="$ours" -v n="$LINES" 'BEGIN { print n / t }')"
  local core_s
  core_s=$(median <"$WORK_DIR/core.txt")
  printf '%-8s %10s %14.0f\n' 'core|cat' "$core_s" "$(awk -v t="$core_s" -v n="$LINES" 'BEGIN { print n / t }')"
  printf '%-8s %10s %14.0f\n' cat "$cat_s" "$(awk -v t="$cat_s" -v n="$LINES" 'BEGIN { print n / t }')"
  summary logs "ours lines/s" "$(awk -v t="$ours" -v n="$LINES" 'BEGIN { printf "%.0f", n / t }')" \
    "(report)" "-"
  summary logs "test core | cat lines/s" "$(awk -v t="$core_s" -v n="$LINES" 'BEGIN { printf "%.0f", n / t }')" \
    "(report)" "-"
  summary logs "cat|cat lines/s" "$(awk -v t="$cat_s" -v n="$LINES" 'BEGIN { printf "%.0f", n / t }')" \
    "(report)" "-"
}

main
