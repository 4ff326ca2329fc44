#!/usr/bin/env bash
# HTTP/2 memory of the service. A check: connections that open `POST /start` streams, never end
# their bodies and drop the TCP connection (half FIN, half RST) must leave no open connection and
# resident memory within 2 MiB of where it was after a warm-up. A report: resident memory before,
# during and after 100 concurrent streams with 1 MiB start bodies on one connection.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

# Debian's interpreter, which python3-h2 is installed for.
PYTHON=/usr/bin/python3
CLIENT=$BENCH_DIR/h2_memory_client.py
ABORT_CONNECTIONS=${ABORT_CONNECTIONS:-1000}
ABORT_STREAMS=10
# Connections open at once during the aborted-stream load.
ABORT_PARALLEL=50
# Connections before the baseline, so that one-time allocations are not counted as growth.
WARMUP_CONNECTIONS=5
# Largest growth of resident memory the aborted streams may leave, in KiB.
RSS_GROWTH_LIMIT_KIB=2048
BODY_STREAMS=100
# The start body limit: each body is exactly this long.
BODY_BYTES=$((1024 * 1024))
# Longest one load may take, in seconds.
LOAD_LIMIT_S=300
# Longest the service may take to close its connections and hand memory back after a load, in seconds.
SETTLE_LIMIT_S=30
# Samples without a fall after which VmRSS counts as settled (50 ms apart).
RSS_STABLE_SAMPLES=10

ensure_h2() {
  if ! "$PYTHON" -c 'import h2' 2>/dev/null; then
    log "installing python3-h2"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-h2
  fi
}

# Socket descriptors the service holds (its listener among them).
socket_fds() { find "/proc/$SERVICE_PID/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
# Established TCP connections on the service's port, seen from its side.
established() { ss -Htn state established "( sport = :$SERVICE_PORT )" | wc -l; }

IDLE_SOCKETS=0
# Open connections of the service: its socket descriptors beyond those it holds idle.
open_connections() { echo $(($(socket_fds) - IDLE_SOCKETS)); }

# Polls until the service holds no connection and none is established; false after SETTLE_LIMIT_S.
wait_connections_closed() {
  local deadline=$((SECONDS + SETTLE_LIMIT_S))
  while (($(open_connections) > 0 || $(established) > 0)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

# Polls until VmRSS is at most LIMIT KiB or SETTLE_LIMIT_S has passed; prints the last VmRSS.
rss_settled_below() {
  local limit=$1 deadline=$((SECONDS + SETTLE_LIMIT_S)) rss
  rss=$(rss_kib "$SERVICE_PID")
  while ((rss > limit && SECONDS < deadline)); do
    sleep 0.05
    rss=$(rss_kib "$SERVICE_PID")
  done
  echo "$rss"
}

# Polls until VmRSS has not fallen for RSS_STABLE_SAMPLES samples (the last connection's end trims
# the heap); prints it.
rss_after_fall() {
  local deadline=$((SECONDS + SETTLE_LIMIT_S)) lowest rss stable=0
  lowest=$(rss_kib "$SERVICE_PID")
  while ((stable < RSS_STABLE_SAMPLES && SECONDS < deadline)); do
    sleep 0.05
    rss=$(rss_kib "$SERVICE_PID")
    if ((rss < lowest)); then
      lowest=$rss
      stable=0
    else
      stable=$((stable + 1))
    fi
  done
  echo "${rss:-$lowest}"
}

aborted_streams_check() {
  local base after growth open est met_open met_rss
  start_service
  IDLE_SOCKETS=$(socket_fds)
  timeout "$LOAD_LIMIT_S" "$PYTHON" "$CLIENT" aborts --connections "$WARMUP_CONNECTIONS" \
    --streams "$ABORT_STREAMS" --parallel "$WARMUP_CONNECTIONS" >/dev/null
  wait_connections_closed || log "the warm-up left connections open"
  base=$(rss_kib "$SERVICE_PID")
  log "aborted streams: $ABORT_CONNECTIONS connections x $ABORT_STREAMS streams, $ABORT_PARALLEL at once"
  timeout "$LOAD_LIMIT_S" "$PYTHON" "$CLIENT" aborts --connections "$ABORT_CONNECTIONS" \
    --streams "$ABORT_STREAMS" --parallel "$ABORT_PARALLEL" | sed 's/^/   /'
  local t0=$SECONDS
  wait_connections_closed || log "connections still open after $SETTLE_LIMIT_S s"
  open=$(open_connections)
  est=$(established)
  after=$(rss_settled_below $((base + RSS_GROWTH_LIMIT_KIB)))
  growth=$((after - base))
  echo
  echo "Aborted HTTP/2 streams: $((ABORT_CONNECTIONS * ABORT_STREAMS)) over $ABORT_CONNECTIONS connections (settled within $((SECONDS - t0)) s)"
  printf '%-34s %10s\n' figure value
  printf '%-34s %10s\n' 'open connections (socket fds)' "$open"
  printf '%-34s %10s\n' 'established on the port' "$est"
  printf '%-34s %10s\n' 'VmRSS KiB after warm-up' "$base"
  printf '%-34s %10s\n' 'VmRSS KiB after the load' "$after"
  printf '%-34s %10s\n' 'VmRSS growth KiB' "$growth"
  printf '%-34s %10s\n' 'VmHWM KiB' "$(hwm_kib "$SERVICE_PID")"
  met_open=$([[ $open == 0 && $est == 0 ]] && echo yes || echo no)
  met_rss=$(met "$growth" "<=" "$RSS_GROWTH_LIMIT_KIB")
  summary h2-memory "open connections after aborted streams" "$open" "0" "$met_open"
  summary h2-memory "RSS KiB growth after aborted (base $(kib_to_mib "$base") MiB)" "$growth" "<= 2048" "$met_rss"
  stop_service
}

large_bodies_report() {
  local before before_hwm peak after after_hwm output
  start_service
  IDLE_SOCKETS=$(socket_fds)
  before=$(rss_kib "$SERVICE_PID")
  before_hwm=$(hwm_kib "$SERVICE_PID")
  log "large bodies: $BODY_STREAMS concurrent streams x $BODY_BYTES bytes on one connection"
  output=$(timeout "$LOAD_LIMIT_S" "$PYTHON" "$CLIENT" bodies --streams "$BODY_STREAMS" --size "$BODY_BYTES" \
    --pid "$SERVICE_PID")
  sed -n 's/^sent/   sent/p' <<<"$output"
  peak=$(awk '$1 == "peak_rss_kib" { print $2 }' <<<"$output")
  wait_connections_closed || log "the connection is still open after $SETTLE_LIMIT_S s"
  after=$(rss_after_fall)
  after_hwm=$(hwm_kib "$SERVICE_PID")
  local bodies_kib=$((BODY_STREAMS * BODY_BYTES / 1024))
  echo
  echo "Resident memory with $BODY_STREAMS concurrent start bodies of $BODY_BYTES bytes on one HTTP/2 connection (bodies: $(kib_to_mib "$bodies_kib") MiB)"
  printf '%-24s %10s %10s\n' state 'VmRSS MiB' 'VmHWM MiB'
  printf '%-24s %10s %10s\n' before "$(kib_to_mib "$before")" "$(kib_to_mib "$before_hwm")"
  printf '%-24s %10s %10s\n' 'peak (sampled)' "$(kib_to_mib "$peak")" "$(kib_to_mib "$after_hwm")"
  printf '%-24s %10s %10s\n' 'after the connection' "$(kib_to_mib "$after")" "$(kib_to_mib "$after_hwm")"
  echo "peak VmRSS - before = $(kib_to_mib $((peak - before))) MiB, $(ratio $((peak - before)) "$bodies_kib") x the bodies' $(kib_to_mib "$bodies_kib") MiB;" \
    "VmHWM - before = $(ratio $((after_hwm - before)) "$bodies_kib") x"
  summary h2-memory "RSS MiB peak, 100 x 1 MiB bodies (before $(kib_to_mib "$before"))" "$(kib_to_mib "$peak")" "report" "-"
  summary h2-memory "RSS MiB after the 100 x 1 MiB bodies" "$(kib_to_mib "$after")" "report" "-"
  stop_service
}

main() {
  make_work_dir
  ensure_tools
  ensure_h2
  ensure_service_built
  aborted_streams_check
  large_bodies_report
}

main
