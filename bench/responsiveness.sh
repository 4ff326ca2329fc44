#!/usr/bin/env bash
# Ping latency with and without four concurrent POST /start requests hashing 1 GiB files each
# (different content, so nothing launches); the starts are repeated for the whole ping run.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

LOAD_SIZE=$((1024 * 1024 * 1024))
HASHERS=4
WRK_DURATION=${RESP_DURATION:-8s}

# One wrk run: "rps p50_ms p99_ms".
wrk_once() {
  local out
  out=$(timeout 60 wrk -t1 -c4 -d"$WRK_DURATION" --latency "http://127.0.0.1:$SERVICE_PORT/ping")
  echo "$out" >>"$WORK_DIR/raw.txt"
  awk '
    function ms(t) { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v *= 1; else if (t ~ /s$/) v *= 1000; return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }' <<<"$out"
}

# Keeps one start of FILE in flight until STOP exists or 120 s have passed; counts them in COUNT.
hash_loop() {
  local file=$1 stop=$2 count=$3 deadline=$((SECONDS + 120))
  while [[ ! -e $stop ]] && ((SECONDS < deadline)); do
    post_start "$file" >/dev/null
    echo >>"$count"
  done
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local i
  log "writing $HASHERS files of 1 GiB"
  for ((i = 0; i < HASHERS; i++)); do
    make_file "$WORK_DIR/load$i.bin" "$LOAD_SIZE" "morvane-load-$i"
  done
  start_service
  : >"$WORK_DIR/idle.txt"
  : >"$WORK_DIR/loaded.txt"
  log "responsiveness: $RUNS runs idle, $RUNS runs under $HASHERS hashing starts"
  for ((i = 0; i < RUNS; i++)); do
    wrk_once >>"$WORK_DIR/idle.txt"
  done
  local run loops=() stop count hashes=()
  for ((run = 0; run < RUNS; run++)); do
    stop=$WORK_DIR/stop$run
    count=$WORK_DIR/count$run
    : >"$count"
    loops=()
    for ((i = 0; i < HASHERS; i++)); do
      hash_loop "$WORK_DIR/load$i.bin" "$stop" "$count" &
      loops+=($!)
      STARTED_PIDS+=($!)
    done
    sleep 0.5  # let the four hashes begin
    wrk_once >>"$WORK_DIR/loaded.txt"
    touch "$stop"
    for i in "${loops[@]}"; do
      wait "$i" || true
      forget_pid "$i"
    done
    hashes+=("$(wc -l <"$count")")
  done
  local col idle_p99 loaded_p99
  echo
  echo "Ping while idle and while $HASHERS starts hash 1 GiB files; wrk -t1 -c4 -d$WRK_DURATION --latency; median of $RUNS"
  printf '%-8s %10s %10s %10s\n' state 'req/s' 'p50 ms' 'p99 ms'
  for col in idle loaded; do
    printf '%-8s %10.0f %10s %10s\n' "$col" "$(awk '{ print $1 }' "$WORK_DIR/$col.txt" | median)" \
      "$(awk '{ print $2 }' "$WORK_DIR/$col.txt" | median)" "$(awk '{ print $3 }' "$WORK_DIR/$col.txt" | median)"
  done
  echo "p99 per run: idle $(awk '{ print $3 }' "$WORK_DIR/idle.txt" | paste -sd' '); loaded $(awk '{ print $3 }' "$WORK_DIR/loaded.txt" | paste -sd' ')"
  echo "1 GiB starts completed per loaded run: ${hashes[*]}"
  idle_p99=$(awk '{ print $3 }' "$WORK_DIR/idle.txt" | median)
  loaded_p99=$(awk '{ print $3 }' "$WORK_DIR/loaded.txt" | median)
  summary responsive "ping p99 ms, idle" "$idle_p99" "(report)" "-"
  summary responsive "ping p99 ms, 4 x 1 GiB hashing" "$loaded_p99" "< 5" "$(met "$loaded_p99" '<' 5)"
}

main
