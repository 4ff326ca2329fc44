#!/usr/bin/env bash
# GET /ping over HTTP/1.1 keep-alive (wrk) and HTTP/2 by prior knowledge (h2load): the service
# against nginx, h2o and the least program that answers the same ping (../shared/bench-floor/, or
# FLOOR_DIR). Per request: CPU, system calls and context switches of each server; then the
# service's resident and private memory.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

WRK_DURATION=${WRK_DURATION:-10s}
H2LOAD_REQUESTS=${H2LOAD_REQUESTS:-300000}
# The least programs' sources sit beside the checkout (or beside the worktrees' directory).
if [[ -z ${FLOOR_DIR:-} ]]; then
  FLOOR_DIR=$ROOT_DIR/../shared/bench-floor
  [[ -d $FLOOR_DIR ]] || FLOOR_DIR=$ROOT_DIR/../../shared/bench-floor
fi
FLOOR_DIR=$(realpath -m "$FLOOR_DIR")
FLOOR_H1_PORT=47894
FLOOR_H2_PORT=47895
SERVERS=(${PING_SERVERS:-ours nginx h2o floor})
# Kernel counters per request, read by perf stat on one extra load per server so that counting
# does not weigh on the CPU figures.
PERF_EVENTS=raw_syscalls:sys_enter,context-switches,cpu-migrations

# A process and its children (nginx's workers), comma separated.
tree_pids() { echo "$1" $(pgrep -P "$1" || true) | tr ' ' ','; }

# CPU time (user + system, all threads) of a process and its children, in clock ticks.
tree_cpu_ticks() {
  local total=0 pid
  for pid in $(tr ',' ' ' <<<"$(tree_pids "$1")"); do
    # Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

# Microseconds of CPU per request from ticks over requests.
us_per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n == 0) print "nan"; else printf "%.2f\n", t / hz * 1e6 / n }'; }

# wrk's latency figure ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v *= 1; else if (t ~ /s$/) v *= 1000; else if (t ~ /m$/) v *= 60000
    printf "%.3f\n", v }'
}

# One load against a port: prints the tool's output; "requests" in $WORK_DIR/requests.
wrk_load() {
  local out
  out=$(timeout 60 wrk -t1 -c32 -d"$WRK_DURATION" --latency "http://127.0.0.1:$1/ping")
  echo "$out" >>"$WORK_DIR/raw.txt"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then log "wrk on port $1 reported errors (see raw output)"; fi
  awk '/requests in/ { print $1 }' <<<"$out" >"$WORK_DIR/requests"
  echo "$out"
}
h2load_load() {
  local out log=$WORK_DIR/h2load-requests.tsv
  # h2load appends to its log: each run counts its own requests only.
  rm -f "$log"
  out=$(timeout 120 h2load -t1 -c32 -m10 -n "$H2LOAD_REQUESTS" --log-file="$log" "http://127.0.0.1:$1/ping")
  echo "$out" >>"$WORK_DIR/raw.txt"
  grep -q '^Application protocol: h2c$' <<<"$out" || log "h2load on port $1 did not speak h2c"
  grep -q " $H2LOAD_REQUESTS succeeded" <<<"$out" || log "h2load on port $1: $(grep '^requests:' <<<"$out")"
  awk -F'\t' '$2 == 200' "$log" | wc -l >"$WORK_DIR/requests"
  echo "$out"
}

# One measured load: "rps p50_ms p99_ms cpu_us_per_request".
wrk_once() {
  local port=$1 pid=$2 out cpu0 cpu1
  cpu0=$(tree_cpu_ticks "$pid")
  out=$(wrk_load "$port")
  cpu1=$(tree_cpu_ticks "$pid")
  printf '%s %s %s %s\n' "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
    "$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")" \
    "$(us_per_request $((cpu1 - cpu0)) "$(cat "$WORK_DIR/requests")")"
}
h2load_once() {
  local port=$1 pid=$2 out cpu0 cpu1 log=$WORK_DIR/h2load-requests.tsv
  cpu0=$(tree_cpu_ticks "$pid")
  out=$(h2load_load "$port")
  cpu1=$(tree_cpu_ticks "$pid")
  printf '%s %s %s %s\n' "$(awk '/^finished in/ { print $4 }' <<<"$out")" \
    "$(awk -F'\t' '$2 == 200 { print $3 / 1000 }' "$log" | percentile 50)" \
    "$(awk -F'\t' '$2 == 200 { print $3 / 1000 }' "$log" | percentile 99)" \
    "$(us_per_request $((cpu1 - cpu0)) "$(cat "$WORK_DIR/requests")")"
}

# One load under perf stat on every thread of the server: "syscalls ctxsw migrations" per request.
counted_once() {
  local tool=$1 port=$2 pid=$3 counts=$WORK_DIR/perf-stat.csv perf_pid
  perf stat -x, -e "$PERF_EVENTS" -p "$(tree_pids "$pid")" -o "$counts" 2>/dev/null &
  perf_pid=$!
  STARTED_PIDS+=("$perf_pid")
  sleep 0.3
  "${tool}_load" "$port" >/dev/null
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  forget_pid "$perf_pid"
  awk -F, -v n="$(cat "$WORK_DIR/requests")" '
    $3 == "raw_syscalls:sys_enter" { s = $1 } $3 == "context-switches" { c = $1 } $3 == "cpu-migrations" { m = $1 }
    END { if (n == 0 || s == "") print "nan nan nan"; else printf "%.3f %.3f %.4f\n", s / n, c / n, m / n }' "$counts"
}

# Medians over RUNS runs of a tool against a server, then one counted run:
# "rps p50_ms p99_ms cpu_us_per_request syscalls ctxsw migrations".
measure() {
  local tool=$1 port=$2 pid=$3 i runs=$WORK_DIR/runs.txt counted=("nan nan nan")
  : >"$runs"
  for ((i = 0; i < RUNS; i++)); do
    "${tool}_once" "$port" "$pid" >>"$runs"
  done
  log "runs (req/s p50 p99 cpu-us/req): $(paste -sd';' "$runs")"
  [[ -n $HAVE_PERF ]] && counted=("$(counted_once "$tool" "$port" "$pid")")
  printf '%s %s %s %s %s\n' "$(awk '{ print $1 }' "$runs" | median)" "$(awk '{ print $2 }' "$runs" | median)" \
    "$(awk '{ print $3 }' "$runs" | median)" "$(awk '{ print $4 }' "$runs" | median)" "${counted[0]}"
}

FLOOR_PIDS=()
# Builds and starts the least HTTP/1.1 and h2c programs, as many threads as the service has.
start_floor() {
  cc -O2 -o "$WORK_DIR/floor_http" "$FLOOR_DIR/floor_http.c" -lpthread
  cc -O2 -o "$WORK_DIR/floor_h2" "$FLOOR_DIR/floor_h2.c" -lnghttp2 -lpthread
  "$WORK_DIR/floor_http" "$FLOOR_H1_PORT" "$WORKERS" >"$WORK_DIR/floor_http.out" 2>&1 &
  FLOOR_PIDS[1]=$!
  STARTED_PIDS+=("$!")
  "$WORK_DIR/floor_h2" "$FLOOR_H2_PORT" "$WORKERS" >"$WORK_DIR/floor_h2.out" 2>&1 &
  FLOOR_PIDS[2]=$!
  STARTED_PIDS+=("$!")
  wait_for_port "$FLOOR_H1_PORT"
  curl -s -o /dev/null --max-time 1 --http2-prior-knowledge "http://127.0.0.1:$FLOOR_H2_PORT/ping" ||
    sleep 0.5
}

# Private memory the service has written (its own heap, stacks, data), in KiB.
private_dirty_kib() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }

memory_line() {
  echo "VmRSS $(rss_kib "$SERVICE_PID") KiB (VmHWM $(hwm_kib "$SERVICE_PID")), Private_Dirty $(private_dirty_kib "$SERVICE_PID") KiB;" \
    "by kind: $(awk '/^(Rss|Anonymous|Shared_Clean|Private_Clean|Private_Dirty):/ { printf "%s %s  ", $1, $2 }' "/proc/$SERVICE_PID/smaps_rollup")"
}

HAVE_PERF=""
main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
    HAVE_PERF=1
  else
    log "perf cannot count system calls here; those columns stay nan"
  fi
  [[ -f $FLOOR_DIR/floor_http.c ]] || { log "no least programs in $FLOOR_DIR (set FLOOR_DIR)"; return 1; }
  # Pages of a binary linked a moment ago are dirty in the page cache and would count as private.
  sync
  start_service
  start_nginx
  start_h2o
  start_floor
  sleep 1
  local idle_start idle_dirty_start
  idle_start=$(memory_line)
  idle_dirty_start=$(private_dirty_kib "$SERVICE_PID")
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  log "workers: service $(ls "/proc/$SERVICE_PID/task" | wc -l) threads, nginx worker_processes $WORKERS, h2o num-threads $WORKERS, least programs $WORKERS threads"

  local proto tool server port pid
  declare -A rps p50 p99 cpu sys csw mig
  declare -A pids=([ours]=$SERVICE_PID [nginx]=$NGINX_PID [h2o]=$H2O_PID)
  for proto in h1 h2; do
    tool=wrk
    [[ $proto == h2 ]] && tool=h2load
    for server in "${SERVERS[@]}"; do
      if [[ $server == floor ]]; then
        port=$FLOOR_H1_PORT pid=${FLOOR_PIDS[1]}
        [[ $proto == h2 ]] && port=$FLOOR_H2_PORT pid=${FLOOR_PIDS[2]}
      else
        port=$("${proto}_port" "$server") pid=${pids[$server]}
      fi
      log "$tool against $server (port $port), $RUNS runs and one counted by perf stat"
      read -r "rps[$proto.$server]" "p50[$proto.$server]" "p99[$proto.$server]" "cpu[$proto.$server]" \
        "sys[$proto.$server]" "csw[$proto.$server]" "mig[$proto.$server]" < <(measure "$tool" "$port" "$pid")
    done
  done
  sleep 1

  echo
  echo "Load average: $load_start at start, $(cut -d' ' -f1-3 /proc/loadavg) at end, on $(nproc) cores"
  echo "Ping: median of $RUNS runs; wrk -t1 -c32 -d$WRK_DURATION --latency (HTTP/1.1), h2load -t1 -c32 -m10 -n $H2LOAD_REQUESTS (h2c)"
  echo "CPU: user + system time of the server's threads and children (/proc/<pid>/stat) around each load, per request"
  echo "syscalls, ctx sw, migr: perf stat -e $PERF_EVENTS on the server over one more load, per request"
  printf '%-5s %-6s %10s %9s %9s %10s %9s %8s %8s %9s %9s\n' proto server 'req/s' 'p50 ms' 'p99 ms' \
    'CPU us/req' 'ours/this' 'syscalls' 'ctx sw' 'migr' 'ours/this'
  for proto in h1 h2; do
    for server in "${SERVERS[@]}"; do
      local k=$proto.$server
      printf '%-5s %-6s %10.0f %9.3f %9.3f %10s %9s %8s %8s %9s %9s\n' "$proto" "$server" "${rps[$k]}" \
        "${p50[$k]}" "${p99[$k]}" "${cpu[$k]}" "$(ratio "${cpu[$proto.ours]}" "${cpu[$k]}")" \
        "${sys[$k]}" "${csw[$k]}" "${mig[$k]}" "$(ratio "${sys[$proto.ours]}" "${sys[$k]}")"
    done
  done
  echo "(ours/this: the service's CPU and system calls per request over this server's; below 1 is less)"

  local best r
  for proto in h1 h2; do
    best=$(awk -v a="${cpu[$proto.nginx]:-nan}" -v b="${cpu[$proto.h2o]:-nan}" 'BEGIN { print (a + 0 < b + 0 || b == "nan") ? a : b }')
    r=$(ratio "${cpu[$proto.ours]}" "$best")
    summary ping "$proto CPU/req ours / leaner peer" "$r" "report" "-"
    summary ping "$proto CPU/req ours / least program" "$(ratio "${cpu[$proto.ours]}" "${cpu[$proto.floor]:-nan}")" "report" "-"
    summary ping "$proto syscalls/req ours / nginx" "$(ratio "${sys[$proto.ours]}" "${sys[$proto.nginx]:-nan}")" "report" "-"
  done
  summary ping "h2 req/s ours / h2o" "$(ratio "${rps[h2.ours]}" "${rps[h2.h2o]:-nan}")" "report" "-"

  echo
  echo "Peer resident memory after the load (KiB, with children): nginx $(tree_rss_kib "$NGINX_PID"), h2o $(tree_rss_kib "$H2O_PID")"
  echo "Service memory, idle after start: $idle_start"
  echo "Service memory, idle after the load: $(memory_line)"
  summary memory "idle Private_Dirty after start (KiB)" "$idle_dirty_start" "report" "-"
  summary memory "idle Private_Dirty after the load (KiB)" "$(private_dirty_kib "$SERVICE_PID")" "report" "-"
}

# Summed resident memory of a process and its children, in KiB.
tree_rss_kib() {
  local total=0 pid
  for pid in $(tr ',' ' ' <<<"$(tree_pids "$1")"); do
    total=$((total + $(rss_kib "$pid")))
  done
  echo "$total"
}

main
