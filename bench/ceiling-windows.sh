#!/usr/bin/env bash
# The resource ceiling of the Windows build, run by Wine's service manager, beside the POSIX build
# in the same run: each attack of ceiling.sh that Wine carries, with the same client and counts,
# against a fresh service with a full log ring, each platform in a network namespace of its own.
# Prints resident memory before, at the peak and 5 s after each attack for both, the well-behaved
# client's slowest ping/stop and its failures, and under Wine the wineserver's figures apart.
#   bench/ceiling-windows.sh [WINDOWS_BUILD [POSIX_BUILD]]   (default build/windows, build/default)
#   SCENARIOS="heads h2-idle" PLATFORMS=windows bench/ceiling-windows.sh   a subset
#   CEILING_REPORT_ONLY=1 bench/ceiling-windows.sh   the report of the stored results
# Needs the Windows build and its control tool (scripts/windows-test.sh builds both).
WINDOWS_BUILD=$(realpath -m "${1:-${WINDOWS_BUILD:-$(dirname "${BASH_SOURCE[0]}")/../build/windows}}")
BUILD_DIR=${2:-${BUILD_DIR:-}}
[[ -n $BUILD_DIR ]] && export BUILD_DIR
export WINDOWS_BUILD
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PYTHON=/usr/bin/python3
CLIENT=$BENCH_DIR/ceiling-windows-client.py
SCENARIOS=${SCENARIOS:-h1-logs h2-logs heads h2-bodies idle h2-idle}
PLATFORMS=${PLATFORMS:-posix windows}
OUT_DIR=$(realpath -m "${OUT_DIR:-$WINDOWS_BUILD/ceiling}")
WINDOWS_HELPER=$WINDOWS_BUILD/src/morvane-helper.exe
WINDOWS_CORE=$WINDOWS_BUILD/src/morvane-test-core.exe
# The service's executable, as /proc shows it for the Wine process that runs it.
WINDOWS_EXE_NAME=morvane-helper.exe

# The attacks of ceiling.sh but the descriptor limits (none on Windows). The idle ones hold 3,000
# connections: with 10,000 the service under Wine has not read every half line by the time the
# figure is taken, so the bytes per connection would not be those of a half line.
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-3000}
H2_IDLE_CONNECTIONS=${H2_IDLE_CONNECTIONS:-3000}
source "$BENCH_DIR/ceiling_attacks.sh"

ensure_python() {
  "$PYTHON" -c 'import hpack' 2>/dev/null && return 0
  log "installing python3-hpack"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-hpack
}

# Unix pid of the process of this Wine prefix whose command is $1 (the last one found).
wine_pid() {
  local entry pid found=""
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    tr '\0' '\n' 2>/dev/null <"$entry/cmdline" | head -n1 | grep -qi -- "$1\$" || continue
    tr '\0' '\n' 2>/dev/null <"$entry/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && found=$pid
  done
  [[ -n $found ]] && echo "$found"
}

# The client's options for scenario $1 against the server of pid $2 that starts cores from $3.
client() {
  local name=$1 pid=$2 core=$3 platform=$4
  shift 4
  # shellcheck disable=SC2086 # the options are words
  "$PYTHON" "$CLIENT" --count-tcp "$@" "$name" --pid "$pid" --core "$core" --out "$OUT_DIR/$platform/$name" \
    ${ATTACK[$name]}
}

# Inside the namespace: the POSIX service and the client.
inner_posix() {
  make_work_dir
  start_service
  client "$1" "$SERVICE_PID" "$TEST_CORE" posix
  stop_service
}

# Inside scripts/windows-e2e.sh, which runs the service under Wine's service manager and ends it.
inner_windows() {
  local name=$1 pid server
  pid=$(wine_pid "$WINDOWS_EXE_NAME") || { log "no Wine process runs $WINDOWS_EXE_NAME"; return 1; }
  server=$(wine_pid wineserver) || server=$(pgrep -n -x wineserver64 || pgrep -n -x wineserver)
  # Z: is Wine's drive for the Unix root.
  client "$name" "$pid" "Z:${WINDOWS_CORE//\//\\}" windows --also-pid "$server"
}

run_one() {
  local platform=$1 name=$2
  rm -rf "${OUT_DIR:?}/$platform/$name"
  mkdir -p "$OUT_DIR/$platform"
  # Its own network namespace: nobody else's port 47890, nobody else's loopback traffic.
  CEILING_INNER=$platform:$name unshare -n "$BASH" "$0" "$WINDOWS_BUILD" "$BUILD_DIR" ||
    log "$platform $name did not finish"
}

result() { [[ -f $1/result.txt ]] && awk -F'\t' -v k="$2" '$1 == k { print $2 }' "$1/result.txt"; }
mib() { [[ -n $1 ]] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || echo -; }

# Peak VmRSS from the attack's start to 5 s after its end, in KiB.
peak_kib() {
  awk -F'\t' -v s="$(result "$1" attack_start)" -v e="$(result "$1" attack_end)" \
    '$1 >= s && $1 <= e + 5 && $2 > p { p = $2 } END { print p + 0 }' "$1/samples.tsv"
}

report_one() {
  local name=$1 platform dir before after slowest failures
  echo
  echo "${TITLE[$name]} (${ATTACK[$name]})"
  printf '   %-8s %9s %9s %9s %9s %9s %8s %8s %s\n' platform 'before' 'peak' 'after' 'growth' 'ping/stop' failures open \
    'per conn (B)'
  for platform in $PLATFORMS; do
    dir=$OUT_DIR/$platform/$name
    if [[ ! -f $dir/result.txt || ! -s $dir/samples.tsv ]]; then
      echo "   $platform: no result"
      continue
    fi
    before=$(result "$dir" rss_before_kib)
    after=$(result "$dir" rss_after_kib)
    slowest=$(awk -F'\t' '$3 == "ping" || $3 == "stop" { print $4 }' "$dir/requests.tsv" | percentile 100)
    failures=$(awk -F'\t' '$5 != ""' "$dir/requests.tsv" | wc -l)
    printf '   %-8s %9s %9s %9s %9s %9s %8s %8s %s\n' "$platform" "$(mib "$before")" "$(mib "$(peak_kib "$dir")")" \
      "$(mib "$after")" "$(mib "$((after - before))")" "$slowest" "$failures" "$(result "$dir" open_at_end || true)" \
      "$(per_connection "$dir")"
    awk -F'\t' '$5 != "" { print "      failure: " $2 " " $3 " at " $1 " s after " $4 " ms: " $5 }' "$dir/requests.tsv" |
      head -3
    if [[ -n $(result "$dir" also_peak_kib) ]]; then
      echo "      wineserver VmRSS MiB: at the start $(mib "$(result "$dir" also_first_kib)"), peak" \
        "$(mib "$(result "$dir" also_peak_kib)"), at the end $(mib "$(result "$dir" also_last_kib)");" \
        "service threads $(result "$dir" threads_first) before the ring, $(result "$dir" threads_last) at the end"
    fi
  done
}

# Bytes of VmRSS per accepted idle connection: HTTP/1 silent and with half a request line, or HTTP/2.
per_connection() {
  local silent h2
  silent=$(result "$1" bytes_per_silent)
  h2=$(result "$1" bytes_per_h2_idle)
  if [[ -n $silent ]]; then
    echo "$silent silent, $(result "$1" bytes_per_half_line) half line ($(result "$1" accepted) accepted)"
  elif [[ -n $h2 ]]; then
    echo "$h2 idle HTTP/2 ($(result "$1" accepted) accepted)"
  else
    echo -
  fi
}

report_all() {
  echo
  echo "######## Ceiling under Wine ($WINDOWS_BUILD) beside POSIX ($BUILD_DIR); VmRSS MiB," \
    "after = 5 s after the attack, ping/stop = slowest ms, failures of the well-behaved client"
  local name
  for name in $SCENARIOS; do
    report_one "$name"
  done
}

main() {
  [[ -f $WINDOWS_HELPER && -f $WINDOWS_CORE && -f $WINDOWS_BUILD/e2e_windows/control_service.exe ]] ||
    { echo "missing the Windows build in $WINDOWS_BUILD: run scripts/windows-test.sh" >&2; exit 2; }
  ensure_tools
  ensure_python
  ensure_service_built
  mkdir -p "$OUT_DIR"
  log "Windows build $WINDOWS_BUILD, POSIX build $BUILD_DIR; results in $OUT_DIR"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  # The namespaces do not show the kernel's TCP memory limits: they are passed on.
  TCP_PRESSURE_PAGES=$(tcp_pressure_pages)
  export TCP_PRESSURE_PAGES
  local name platform
  for name in $SCENARIOS; do
    for platform in $PLATFORMS; do
      log "$platform $name: ${TITLE[$name]}"
      run_one "$platform" "$name"
    done
  done
  report_all
}

if [[ -n ${CEILING_REPORT_ONLY:-} ]]; then
  report_all
elif [[ -n ${CEILING_INNER:-} ]]; then
  platform=${CEILING_INNER%%:*} name=${CEILING_INNER#*:}
  if [[ $platform == windows && -z ${CEILING_UNDER_WINE:-} ]]; then
    ip link set lo up
    CEILING_UNDER_WINE=1 MORVANE_WINDOWS_BUILD=$WINDOWS_BUILD "$ROOT_DIR/scripts/windows-e2e.sh" \
      "$BASH" "$0" "$WINDOWS_BUILD" "$BUILD_DIR"
  elif [[ $platform == windows ]]; then
    inner_windows "$name"
  else
    ip link set lo up
    inner_posix "$name"
  fi
else
  main
fi
