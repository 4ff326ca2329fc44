#!/usr/bin/env bash
# The service's resource ceiling: one attack per class, each against a fresh service with a full log
# ring in a network namespace of its own, while a well-behaved client keeps calling ping, logs,
# start and stop over HTTP/1.1 and h2c. Prints peak resident memory, the figure 5 s after the
# attack, the client's latencies and failures, and draws resident memory over time in one PNG.
#   bench/ceiling.sh [BUILD_DIR]      (default build/default; SCENARIOS="heads fds" for a subset)
#   CEILING_REPORT_ONLY=1 bench/ceiling.sh [BUILD_DIR]   the report and picture of the stored results
# Every attack stops by itself when the server passes 2 GiB or the kernel's TCP memory nears its
# pressure mark; past 4 GiB the server is killed.
BUILD_DIR=${1:-${BUILD_DIR:-}}
[[ -n $BUILD_DIR ]] && export BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Debian's interpreter, which python3-hpack is installed for.
PYTHON=/usr/bin/python3
CLIENT=$BENCH_DIR/ceiling_client.py
SCENARIOS=${SCENARIOS:-h1-logs h2-logs heads h2-bodies idle fds h2-idle shares}
# Where the samples and the picture go; kept per build, so a build before and after can be compared.
OUT_DIR=$(realpath -m "${OUT_DIR:-$BUILD_DIR/ceiling}")
# Targets: the ceiling, the return towards the figure before, the latency of ping and stop.
CEILING_MIB=64
RETURN_MIB=4
LATENCY_MS=100
# Connection slots the peers get for the idle-connection scenario.
IDLE_PEER_SLOTS=12000

source "$BENCH_DIR/ceiling_attacks.sh"

ensure_python() {
  local missing=()
  "$PYTHON" -c 'import hpack' 2>/dev/null || missing+=(python3-hpack)
  command -v gnuplot >/dev/null || missing+=(gnuplot)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# Inside the scenario's namespace: the service (and for idle the peers), the client, then the end.
inner() {
  local name=$1 dir=$OUT_DIR/$1
  ip link set lo up
  # Thousands of client sockets would otherwise take the servers' ports as their own.
  echo "$SERVICE_PORT-$NGINX_H2_PORT" >/proc/sys/net/ipv4/ip_local_reserved_ports
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  rm -rf "$dir" "$dir".*
  [[ $name == fds ]] && ulimit -Sn "$SERVICE_SOFT_NOFILE"
  # Both limits: the service raises its soft limit to the hard one at start.
  [[ $name == shares ]] && ulimit -n "$SHARES_NOFILE"
  start_service
  [[ $name == fds || $name == shares ]] && log "service descriptor limit: $(awk '/^Max open files/ { print $4 " soft, " $5 " hard" }' "/proc/$SERVICE_PID/limits")"
  # shellcheck disable=SC2086 # the options are words
  "$PYTHON" "$CLIENT" "$name" --pid "$SERVICE_PID" --core "$TEST_CORE" --out "$dir" ${ATTACK[$name]}
  stop_service
  cp "$WORK_DIR/service.out" "$dir/service.log"  # the pressure rule's notes: what it closed and when
  [[ $name == idle || $name == h2-idle ]] || return 0
  ulimit -Sn "$(ulimit -Hn)"
  PEER_CONNECTIONS=$IDLE_PEER_SLOTS
  local peer port
  for peer in nginx h2o; do
    "start_$peer"
    port=$(h1_port "$peer")
    [[ $name == h2-idle ]] && port=$(h2_port "$peer")
    # shellcheck disable=SC2086
    "$PYTHON" "$CLIENT" "$name" --pid "$(peer_pid "$peer")" --tree --port "$port" --out "$dir.$peer" \
      ${ATTACK[$name]}
    kill "$(peer_pid "$peer")"
    wait "$(peer_pid "$peer")" 2>/dev/null || true
    forget_pid "$(peer_pid "$peer")"
  done
}

peer_pid() { case $1 in nginx) echo "$NGINX_PID" ;; h2o) echo "$H2O_PID" ;; esac; }

# Reads one key of a scenario's result file.
result() { awk -F'\t' -v k="$2" '$1 == k { print $2 }' "$1/result.txt"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

report() {
  local name=$1 dir=$OUT_DIR/$1 start end before peak after stopped
  [[ -f $dir/result.txt ]] || { echo "   no result for $name"; return 0; }
  start=$(result "$dir" attack_start)
  end=$(result "$dir" attack_end)
  before=$(result "$dir" rss_before_kib)
  after=$(result "$dir" rss_after_kib)
  stopped=$(result "$dir" stopped_by)
  peak=$(awk -F'\t' -v s="$start" -v e="$end" '$1 >= s && $1 <= e + 5 && $2 > p { p = $2 } END { print p + 0 }' "$dir/samples.tsv")
  echo
  echo "${TITLE[$name]} ($(awk -F'\t' '$1 !~ /^(attack_|rss_|stopped_by|service_alive|ring_bytes)/ { printf "%s %s, ", $1, $2 }' "$dir/result.txt" | sed 's/, $//'))"
  echo "   attack $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }') s; stopped by the safety limit: $stopped; service alive at the end: $(result "$dir" service_alive)"
  echo "   VmRSS MiB: before $(mib "$before"), peak $(mib "$peak"), 5 s after the attack $(mib "$after")" \
    "($(awk -F'\t' 'END { printf "%d", NR }' "$dir/samples.tsv") samples at $(awk -F'\t' 'NR == 1 { a = $1 } END { printf "%.0f", (NR - 1) / ($1 - a) }' "$dir/samples.tsv") Hz; TCP memory peak $(awk -F'\t' '$3 > p { p = $3 } END { printf "%.0f", p * 4 / 1024 }' "$dir/samples.tsv") MiB)"
  # A failed call counts with the time it took to fail (5 s for no answer).
  printf '   %-6s %-5s %6s %9s %9s %9s %9s\n' route proto calls 'p50 ms' 'p99 ms' 'max ms' failures
  local route proto
  for route in ping logs start stop; do
    for proto in h1 h2; do
      awk -F'\t' -v r="$route" -v p="$proto" '$2 == p && $3 == r' "$dir/requests.tsv" >"$dir/one.tsv"
      printf '   %-6s %-5s %6d %9s %9s %9s %9d\n' "$route" "$proto" "$(wc -l <"$dir/one.tsv")" \
        "$(awk -F'\t' '{ print $4 }' "$dir/one.tsv" | percentile 50)" \
        "$(awk -F'\t' '{ print $4 }' "$dir/one.tsv" | percentile 99)" \
        "$(awk -F'\t' '{ print $4 }' "$dir/one.tsv" | percentile 100)" \
        "$(awk -F'\t' '$5 != ""' "$dir/one.tsv" | wc -l)"
    done
  done
  awk -F'\t' '$5 != "" { print "   failure: " $2 " " $3 " at " $1 " s after " $4 " ms: " $5 }' "$dir/requests.tsv" | head -3
  rm -f "$dir/one.tsv"
  local slowest failures growth
  slowest=$(awk -F'\t' '$3 == "ping" || $3 == "stop" { print $4 }' "$dir/requests.tsv" | percentile 100)
  failures=$(awk -F'\t' '$5 != ""' "$dir/requests.tsv" | wc -l)
  growth=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
  summary ceiling "$name peak VmRSS MiB" "$(mib "$peak")" "<= $CEILING_MIB" "$(met "$(mib "$peak")" '<=' "$CEILING_MIB")"
  if ((after < 0)); then
    summary ceiling "$name VmRSS after - before MiB" "killed" "<= $RETURN_MIB" no
  else
    summary ceiling "$name VmRSS after - before MiB" "$growth" "<= $RETURN_MIB" "$(met "$growth" '<=' "$RETURN_MIB")"
  fi
  summary ceiling "$name ping/stop max ms" "$slowest" "<= $LATENCY_MS" "$(met "$slowest" '<=' "$LATENCY_MS")"
  summary ceiling "$name client failures" "$failures" "0" "$([[ $failures == 0 ]] && echo yes || echo no)"
  [[ $name == idle ]] && report_idle "$dir"
  [[ $name == h2-idle ]] && report_h2_idle "$dir"
  return 0
}

report_h2_idle() {
  local dir=$1 server d
  echo "   memory per idle HTTP/2 connection, same run (bytes of VmRSS over the connections held at the peak, and those held when measured; HTTP/1 silent from the idle scenario):"
  printf '   %-6s %11s %11s %11s %11s %12s %12s
' server accepted 'at peak' 'measured' 'h2 idle' 'h1 silent' 'after MiB'
  for server in ours nginx h2o; do
    d=$dir
    [[ $server == ours ]] || d=$dir.$server
    [[ -f $d/result.txt ]] || continue
    local h1=-
    [[ $server == ours && -f $OUT_DIR/idle/result.txt ]] && h1=$(result "$OUT_DIR/idle" bytes_per_silent)
    [[ $server != ours && -f $OUT_DIR/idle.$server/result.txt ]] && h1=$(result "$OUT_DIR/idle.$server" bytes_per_silent)
    printf '   %-6s %11s %11s %11s %11s %12s %12s
' "$server" "$(result "$d" accepted)" "$(result "$d" held_at_peak)" \
      "$(result "$d" held_when_measured)" \
      "$(result "$d" bytes_per_h2_idle)" \
      "$h1" "$(mib "$(result "$d" rss_after_kib)")"
  done
  # Connections that the pressure rule closed before the figure was taken leave it too low: no verdict.
  local verdict
  verdict=$(met "$(result "$dir" bytes_per_h2_idle)" '<=' 8192)
  (($(result "$dir" held_when_measured) < $(result "$dir" held_at_peak))) && verdict="unsure: the rule closed some"
  summary ceiling "h2-idle bytes per idle HTTP/2 connection" "$(result "$dir" bytes_per_h2_idle)" "<= 8192" "$verdict"
}

report_idle() {
  local dir=$1 server d
  echo "   memory per idle connection, same run (bytes of VmRSS; peers with all their processes):"
  printf '   %-6s %11s %11s %14s %12s %12s\n' server accepted 'silent' 'half line' 'idle MiB' 'after MiB'
  for server in ours nginx h2o; do
    d=$dir
    [[ $server == ours ]] || d=$dir.$server
    [[ -f $d/result.txt ]] || continue
    printf '   %-6s %11s %11s %14s %12s %12s\n' "$server" "$(result "$d" accepted)" "$(result "$d" bytes_per_silent)" \
      "$(result "$d" bytes_per_half_line)" "$(mib "$(result "$d" rss_idle_before_kib)")" "$(mib "$(result "$d" rss_after_kib)")"
  done
  summary ceiling "idle bytes per silent connection" "$(result "$dir" bytes_per_silent)" "<= 1024" \
    "$(met "$(result "$dir" bytes_per_silent)" '<=' 1024)"
  summary ceiling "idle bytes per half-line connection" "$(result "$dir" bytes_per_half_line)" "<= 5120" \
    "$(met "$(result "$dir" bytes_per_half_line)" '<=' 5120)"
}

# Resident memory over time, every scenario on one log scale, time 0 at each attack's start.
plot() {
  local png=$OUT_DIR/ceiling.png plots=() name dir start label style
  for name in $SCENARIOS idle.nginx idle.h2o h2-idle.nginx h2-idle.h2o; do
    dir=$OUT_DIR/$name
    [[ -f $dir/result.txt && -s $dir/samples.tsv ]] || continue
    start=$(result "$dir" attack_start)
    label=$name style=""
    if [[ $name == *.* ]]; then
      label="${name%%.*} (${name#*.}, peer)" style="dt 2"
    fi
    plots+=("'$dir/samples.tsv' using (\$1 - $start):(\$2 / 1024.0) with lines lw 2 $style title '$label'")
  done
  ((${#plots[@]})) || return 0
  gnuplot <<EOF
set terminal pngcairo size 1200,700 font ",11"
set output '$png'
set title "Resident memory of the service under each attack ($(basename "$BUILD_DIR"), $(date -u +%Y-%m-%d))"
set xlabel 'seconds from the start of the attack'
set ylabel 'VmRSS (MiB, log scale)'
set logscale y
set grid
set key outside right
set arrow from graph 0, first $CEILING_MIB to graph 1, first $CEILING_MIB nohead lc rgb 'red' lw 2 dt 3
set label 'ceiling $CEILING_MIB MiB' at graph 0.88, first $CEILING_MIB * 1.12 tc rgb 'red'
set yrange [8:*]
plot $(IFS=,; echo "${plots[*]}")
EOF
  echo
  echo "Resident memory over time: $png"
}

main() {
  ensure_tools
  ensure_python
  ensure_service_built
  mkdir -p "$OUT_DIR"
  log "build $BUILD_DIR; results in $OUT_DIR"
  # The scenarios' namespaces do not show the kernel's TCP memory limits: they are passed on.
  TCP_PRESSURE_PAGES=$(tcp_pressure_pages)
  export TCP_PRESSURE_PAGES
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; kernel TCP pressure mark" \
    "$(awk -v p="$TCP_PRESSURE_PAGES" -v page="$(getconf PAGESIZE)" 'BEGIN { printf "%.0f MiB", p * page / 1048576 }')"
  local name
  for name in $SCENARIOS; do
    log "$name: ${TITLE[$name]}"
    # Its own network namespace: nobody else's port 47890, nobody else's loopback traffic.
    CEILING_INNER=$name unshare -n "$BASH" "$0" || log "$name did not finish"
  done
  report_all
}

report_all() {
  local name
  echo
  echo "######## Ceiling of $BUILD_DIR (targets: peak <= $CEILING_MIB MiB, back within $RETURN_MIB MiB, ping/stop <= $LATENCY_MS ms, no failure)"
  for name in $SCENARIOS; do
    report "$name"
  done
  plot
}

if [[ -n ${CEILING_REPORT_ONLY:-} ]]; then
  report_all
elif [[ -n ${CEILING_INNER:-} ]]; then
  WORK_DIR=$(mktemp -d /tmp/morvane-bench.XXXXXX)
  chmod 755 "$WORK_DIR"
  inner "$CEILING_INNER"
else
  main
fi
