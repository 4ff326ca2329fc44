#!/usr/bin/env bash
# Diagnosis, not part of run.sh: where each server's CPU per h2c ping request goes. One h2load load
# per server (the service, h2o and the least nghttp2 program of ../shared/bench-floor/), sampled by
# perf at a fixed rate on all its threads; each sample stands for 1/PERF_HZ s of CPU, so the samples
# of a part over the requests are its microseconds per request. Parts: the kernel, the HTTP/2
# library, the server's own code, libc; the service's own code also by role. Sampling adds its own
# cost (about a fifth): compare the parts within one run, not with bench/ping.sh's figures.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

H2LOAD_REQUESTS=${H2LOAD_REQUESTS:-1000000}
PERF_HZ=${PERF_HZ:-10000}
if [[ -z ${FLOOR_DIR:-} ]]; then
  FLOOR_DIR=$ROOT_DIR/../shared/bench-floor
  [[ -d $FLOOR_DIR ]] || FLOOR_DIR=$ROOT_DIR/../../shared/bench-floor
fi
FLOOR_H2_PORT=47895

# Microseconds per request of each part: "part us" lines from `perf report --sort dso,sym -n`.
split_parts() {
  awk -v hz="$PERF_HZ" -v n="$H2LOAD_REQUESTS" '
    $2 ~ /^[0-9]+$/ {
      line = $0
      if (line ~ /\[kernel/) part = "kernel"
      else if (line ~ /libnghttp2/) part = "HTTP/2 library"
      else if (line ~ /libc\.so|libstdc\+\+|libm\.so|\[vdso\]/) part = "libc"
      else if (line !~ /morvane-helper/) part = "own code"
      else if (line ~ /morvane::hub|_Function_handler<std::variant<morvane::http::Response/) part = "own code: routing"
      else if (line ~ /Http2Memory/) part = "own code: nghttp2 allocator"
      else if (line ~ /Http2Session|OutgoingBody|http_date|basic_string/) part = "own code: HTTP/2 streams"
      else if (line ~ /BudgetHolder|MemoryBudget/) part = "own code: budget"
      else if (line ~ /asio::|Http2Connection|IdleWatch|[Dd]rained|write_all|read_arrived/) part = "own code: reads and writes"
      else part = "own code: other"
      us[part] += $2 / hz * 1e6 / n
      total += $2 / hz * 1e6 / n
    }
    END { for (p in us) printf "  %-40s %6.3f us\n", p, us[p]; printf "  %-40s %6.3f us\n", "total", total }' |
    sort
}

profile_server() {
  local name=$1 port=$2 pid=$3 data=$WORK_DIR/$1.data perf_pid
  h2load -t1 -c32 -m10 -n 50000 "http://127.0.0.1:$port/ping" >/dev/null
  perf record -q -F "$PERF_HZ" -o "$data" -p "$(echo "$pid" $(pgrep -P "$pid" || true) | tr ' ' ',')" \
    2>/dev/null &
  perf_pid=$!
  STARTED_PIDS+=("$perf_pid")
  sleep 0.3
  local out
  out=$(timeout 120 h2load -t1 -c32 -m10 -n "$H2LOAD_REQUESTS" "http://127.0.0.1:$port/ping")
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  forget_pid "$perf_pid"
  grep -q " $H2LOAD_REQUESTS succeeded" <<<"$out" || log "h2load on port $port: $(grep '^requests:' <<<"$out")"
  echo
  echo "---- $name: $(awk '/^finished in/ { print $4 }' <<<"$out") req/s; CPU per request by part (perf samples)"
  perf report -i "$data" --no-children --sort dso,sym -n 2>/dev/null | grep -v '^#' | split_parts
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  command -v perf >/dev/null || { log "perf is not installed"; return 1; }
  [[ -f $FLOOR_DIR/floor_h2.c ]] || { log "no least programs in $FLOOR_DIR (set FLOOR_DIR)"; return 1; }
  cc -O2 -o "$WORK_DIR/floor_h2" "$FLOOR_DIR/floor_h2.c" -lnghttp2 -lpthread
  start_service
  start_h2o
  "$WORK_DIR/floor_h2" "$FLOOR_H2_PORT" "$WORKERS" >"$WORK_DIR/floor_h2.out" 2>&1 &
  local floor_pid=$!
  STARTED_PIDS+=("$floor_pid")
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 --http2-prior-knowledge "http://127.0.0.1:$FLOOR_H2_PORT/ping" && break
    sleep 0.05
  done
  echo "Load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; h2load -t1 -c32 -m10 -n $H2LOAD_REQUESTS, perf -F $PERF_HZ"
  profile_server ours "$SERVICE_PORT" "$SERVICE_PID"
  profile_server h2o "$H2O_PORT" "$H2O_PID"
  profile_server floor "$FLOOR_H2_PORT" "$floor_pid"
}

main
