#!/usr/bin/env bash
# POST /stop latency (p50/p99 over 100 calls on one keep-alive connection), idle and while 16
# POST /start requests hash large sparse files (each on its own connection; nothing launches).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

SPARSE_SIZE=${STOP_SPARSE_SIZE:-64G}
STARTS=16
CALLS=100

# Seconds of each of CALLS stops, one per line.
stop_times() {
  local urls=() i
  for ((i = 0; i < CALLS; i++)); do urls+=("http://127.0.0.1:$SERVICE_PORT/stop"); done
  timeout 120 curl -s -o /dev/null -X POST -w '%{time_total}\n' "${urls[@]}"
}

# "p50_ms p99_ms" of the times on stdin.
p50_p99_ms() {
  local times
  times=$(cat)
  printf '%.3f %.3f\n' "$(percentile 50 <<<"$times" | awk '{ print $1 * 1000 }')" \
    "$(percentile 99 <<<"$times" | awk '{ print $1 * 1000 }')"
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local i run starts
  for ((i = 0; i < STARTS; i++)); do
    truncate -s "$SPARSE_SIZE" "$WORK_DIR/sparse$i.bin"
  done
  : >"$WORK_DIR/idle.txt"
  : >"$WORK_DIR/loaded.txt"
  log "stop latency: $RUNS runs idle and under $STARTS starts hashing $SPARSE_SIZE sparse files"
  for ((run = 0; run < RUNS; run++)); do
    # A fresh service per run, so no hash of an earlier run is still going.
    start_service
    stop_times | p50_p99_ms >>"$WORK_DIR/idle.txt"
    starts=()
    for ((i = 0; i < STARTS; i++)); do
      post_start "$WORK_DIR/sparse$i.bin" >/dev/null 2>&1 &
      starts+=($!)
      STARTED_PIDS+=($!)
    done
    sleep 0.5 # let the hashes begin
    stop_times | p50_p99_ms >>"$WORK_DIR/loaded.txt"
    stop_service # ends the hashes; the waiting clients see their connections close
    for i in "${starts[@]}"; do
      wait "$i" 2>/dev/null || true
      forget_pid "$i"
    done
  done
  echo
  echo "POST /stop, $CALLS calls per run, idle and while $STARTS starts hash $SPARSE_SIZE sparse files; median of $RUNS"
  printf '%-8s %10s %10s\n' state 'p50 ms' 'p99 ms'
  local col
  for col in idle loaded; do
    printf '%-8s %10s %10s\n' "$col" "$(awk '{ print $1 }' "$WORK_DIR/$col.txt" | median)" \
      "$(awk '{ print $2 }' "$WORK_DIR/$col.txt" | median)"
  done
  echo "p99 per run: idle $(awk '{ print $2 }' "$WORK_DIR/idle.txt" | paste -sd' '); loaded $(awk '{ print $2 }' "$WORK_DIR/loaded.txt" | paste -sd' ')"
  local idle_p99 loaded_p99
  idle_p99=$(awk '{ print $2 }' "$WORK_DIR/idle.txt" | median)
  loaded_p99=$(awk '{ print $2 }' "$WORK_DIR/loaded.txt" | median)
  summary stop "stop p99 ms, idle" "$idle_p99" "(report)" "-"
  summary stop "stop p99 ms, $STARTS starts hashing" "$loaded_p99" "< 50" "$(met "$loaded_p99" '<' 50)"
}

main
