#!/usr/bin/env bash
# GET /ping throughput and latency of the service against nginx and h2o, over HTTP/1.1 keep-alive
# (wrk) and HTTP/2 by prior knowledge (h2load); also the service's resident memory before and
# after that load.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

WRK_DURATION=${WRK_DURATION:-10s}
H2LOAD_REQUESTS=${H2LOAD_REQUESTS:-300000}
SERVERS=(ours nginx h2o)

# CPU time (user + system, all threads) of a process and its children, in clock ticks.
tree_cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    # Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

# Microseconds of CPU per request from ticks over requests.
us_per_request() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n == 0) print "nan"; else printf "%.2f\n", t / hz * 1e6 / n }'; }

CPU_PID=""
# wrk's latency figure ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v *= 1; else if (t ~ /s$/) v *= 1000; else if (t ~ /m$/) v *= 60000
    printf "%.3f\n", v }'
}

# One wrk run: "rps p50_ms p99_ms cpu_us_per_request".
wrk_once() {
  local port=$1 out cpu0 cpu1
  cpu0=$(tree_cpu_ticks "$CPU_PID")
  out=$(timeout 60 wrk -t1 -c32 -d"$WRK_DURATION" --latency "http://127.0.0.1:$port/ping")
  cpu1=$(tree_cpu_ticks "$CPU_PID")
  echo "$out" >>"$WORK_DIR/raw.txt"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then log "wrk on port $port reported errors (see raw output)"; fi
  printf '%s %s %s %s\n' "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
    "$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")" \
    "$(us_per_request $((cpu1 - cpu0)) "$(awk '/requests in/ { print $1 }' <<<"$out")")"
}

# One h2load run: "rps p50_ms p99_ms cpu_us_per_request"; percentiles from its per-request log.
h2load_once() {
  local port=$1 out requests=$WORK_DIR/h2load-requests.tsv cpu0 cpu1
  cpu0=$(tree_cpu_ticks "$CPU_PID")
  out=$(timeout 120 h2load -t1 -c32 -m10 -n "$H2LOAD_REQUESTS" --log-file="$requests" "http://127.0.0.1:$port/ping")
  cpu1=$(tree_cpu_ticks "$CPU_PID")
  echo "$out" >>"$WORK_DIR/raw.txt"
  grep -q '^Application protocol: h2c$' <<<"$out" || log "h2load on port $port did not speak h2c"
  grep -q " $H2LOAD_REQUESTS succeeded" <<<"$out" || log "h2load on port $port: $(grep '^requests:' <<<"$out")"
  printf '%s %s %s %s\n' "$(awk '/^finished in/ { print $4 }' <<<"$out")" \
    "$(awk -F'\t' '$2 == 200 { print $3 / 1000 }' "$requests" | percentile 50)" \
    "$(awk -F'\t' '$2 == 200 { print $3 / 1000 }' "$requests" | percentile 99)" \
    "$(us_per_request $((cpu1 - cpu0)) "$(awk -F'\t' '$2 == 200' "$requests" | wc -l)")"
}

# Medians over RUNS runs of a tool against a server (its pid for the CPU time):
# "rps p50_ms p99_ms cpu_us_per_request".
measure() {
  local tool=$1 port=$2 i runs=$WORK_DIR/runs.txt
  CPU_PID=$3
  : >"$runs"
  for ((i = 0; i < RUNS; i++)); do
    "${tool}_once" "$port" >>"$runs"
  done
  log "runs (req/s p50 p99 cpu-us/req): $(paste -sd';' "$runs")"
  printf '%s %s %s %s\n' "$(awk '{ print $1 }' "$runs" | median)" "$(awk '{ print $2 }' "$runs" | median)" \
    "$(awk '{ print $3 }' "$runs" | median)" "$(awk '{ print $4 }' "$runs" | median)"
}

# Summed resident memory of a process and its children, in KiB.
tree_rss_kib() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(rss_kib "$pid")))
  done
  echo "$total"
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  start_service
  start_nginx
  start_h2o
  local rss_start hwm_start
  sleep 1
  rss_start=$(rss_kib "$SERVICE_PID")
  hwm_start=$(hwm_kib "$SERVICE_PID")
  echo "Service resident KiB by kind after start: $(awk '/^(Rss|Anonymous|Shared_Clean|Private_Clean|Private_Dirty):/ { printf "%s %s  ", $1, $2 }' "/proc/$SERVICE_PID/smaps_rollup")"
  log "workers: service $WORKERS threads, nginx worker_processes $WORKERS, h2o num-threads $WORKERS"

  local proto tool server port
  declare -A rps p50 p99 cpu
  declare -A pids=([ours]=$SERVICE_PID [nginx]=$NGINX_PID [h2o]=$H2O_PID)
  for proto in h1 h2; do
    tool=wrk
    [[ $proto == h2 ]] && tool=h2load
    for server in "${SERVERS[@]}"; do
      port=$("${proto}_port" "$server")
      log "$tool against $server (port $port), $RUNS runs"
      read -r "rps[$proto.$server]" "p50[$proto.$server]" "p99[$proto.$server]" "cpu[$proto.$server]" \
        < <(measure "$tool" "$port" "${pids[$server]}")
    done
  done

  local rss_after hwm_after
  sleep 1
  rss_after=$(rss_kib "$SERVICE_PID")
  hwm_after=$(hwm_kib "$SERVICE_PID")

  echo
  echo "Ping: median of $RUNS runs; wrk -t1 -c32 -d$WRK_DURATION --latency (HTTP/1.1), h2load -t1 -c32 -m10 -n $H2LOAD_REQUESTS (h2c)"
  echo "CPU: user + system time of the server's processes (/proc/<pid>/stat) around each load, per request"
  printf '%-6s %-6s %12s %10s %10s %14s %12s\n' proto server 'req/s' 'p50 ms' 'p99 ms' 'ours/peer' 'CPU us/req'
  local best
  for proto in h1 h2; do
    best=0
    for server in "${SERVERS[@]}"; do
      printf '%-6s %-6s %12.0f %10.3f %10.3f %14s %12s\n' "$proto" "$server" "${rps[$proto.$server]}" \
        "${p50[$proto.$server]}" "${p99[$proto.$server]}" \
        "$([[ $server == ours ]] && echo - || ratio "${rps[$proto.ours]}" "${rps[$proto.$server]}")" \
        "${cpu[$proto.$server]}"
      if [[ $server != ours ]] && awk -v a="${rps[$proto.$server]}" -v b="$best" 'BEGIN { exit !(a > b) }'; then
        best=${rps[$proto.$server]}
      fi
    done
    local r
    r=$(ratio "${rps[$proto.ours]}" "$best")
    summary ping "$proto req/s ours / faster peer" "$r" ">= 1.1" "$(met "$r" '>=' 1.1)"
    summary ping "$proto service CPU us per request" "${cpu[$proto.ours]}" "report" "-"
  done
  echo
  echo "Peer resident memory after the load (KiB, with children): nginx $(tree_rss_kib "$NGINX_PID"), h2o $(tree_rss_kib "$H2O_PID")"
  echo "Service VmRSS KiB: after start $rss_start (VmHWM $hwm_start), after the load $rss_after (VmHWM $hwm_after)"
  echo "Service resident KiB by kind after the load: $(awk '/^(Rss|Anonymous|Shared_Clean|Private_Clean|Private_Dirty):/ { printf "%s %s  ", $1, $2 }' "/proc/$SERVICE_PID/smaps_rollup")"
  local mib
  mib=$(awk -v k="$rss_start" 'BEGIN { printf "%.2f", k / 1024 }')
  summary memory "idle VmRSS after start (MiB)" "$mib" "< 4" "$(met "$mib" '<' 4)"
  mib=$(awk -v k="$rss_after" 'BEGIN { printf "%.2f", k / 1024 }')
  summary memory "idle VmRSS after the load (MiB)" "$mib" "< 6" "$(met "$mib" '<' 6)"
}

main
