# Shared by the benchmark scripts; sourced, not run.
# Every script re-executes itself under the port lock, starts only what it needs in a temp dir and
# ends it by pid on exit.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)
# The build whose service is measured: BUILD_DIR=/path/to/build bench/<script>.sh for another one.
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$ROOT_DIR/build/default}")
SERVICE_BIN=$BUILD_DIR/src/morvane-helper
TEST_CORE=$BUILD_DIR/src/morvane-test-core
SERVICE_PORT=47890
NGINX_PORT=47891
H2O_PORT=47892
# nginx needs a separate listener for HTTP/2 by prior knowledge.
NGINX_H2_PORT=47893
PORT_LOCK=/tmp/morvane-port.lock
# Workers of the peers and the least programs: one per core, their best for these loads.
WORKERS=$(nproc)
# Body every server answers GET /ping with: 64 bytes, the length of our digest reply.
PING_BODY=$(printf '%064d' 0 | tr 0 p)
RUNS=${RUNS:-3}
# Connection slots of each nginx worker and of h2o; the idle-connection benchmark needs more.
PEER_CONNECTIONS=${PEER_CONNECTIONS:-1024}

# Takes the shared port lock once for the whole run; nested scripts inherit it.
hold_port_lock() {
  if [[ -z ${MORVANE_BENCH_LOCKED:-} ]]; then
    export MORVANE_BENCH_LOCKED=1
    exec flock "$PORT_LOCK" "$@"
  fi
}

STARTED_PIDS=()
WORK_DIR=""

# Drops a pid that has been waited for, so cleanup never signals a recycled pid.
forget_pid() {
  local kept=() pid
  for pid in "${STARTED_PIDS[@]}"; do
    [[ $pid == "$1" ]] || kept+=("$pid")
  done
  STARTED_PIDS=("${kept[@]}")
}

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -n $WORK_DIR && -z ${KEEP_WORK_DIR:-} ]] && rm -rf "$WORK_DIR"
  return 0
}

make_work_dir() {
  WORK_DIR=$(mktemp -d /tmp/morvane-bench.XXXXXX)
  # h2o drops to an unprivileged user that must read the config's files.
  chmod 755 "$WORK_DIR"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

log() { printf '== %s\n' "$*" >&2; }

# Installs the Debian packages that are missing.
ensure_tools() {
  local missing=() pair
  for pair in wrk:wrk h2load:nghttp2-client nginx:nginx h2o:h2o openssl:openssl g++:g++ curl:curl \
    flock:util-linux; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "${pair%%:*}" >/dev/null 2>&1 ||
      missing+=("${pair#*:}")
  done
  [[ -f /usr/include/openssl/evp.h ]] || missing+=(libssl-dev)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  export PATH=$PATH:/usr/sbin
}

ensure_service_built() {
  if [[ ! -x $SERVICE_BIN || ! -x $TEST_CORE ]]; then
    log "building the service in $BUILD_DIR"
    [[ -f $BUILD_DIR/CMakeCache.txt || $BUILD_DIR != "$ROOT_DIR/build/default" ]] ||
      (cd "$ROOT_DIR" && cmake --preset default >/dev/null)
    cmake --build "$BUILD_DIR" -j2 --target morvane-helper morvane-test-core >/dev/null
  fi
}

# Builds a bench/*.cpp helper into the work dir; prints its path.
build_helper() {
  local name=$1
  g++ -std=c++20 -O2 -o "$WORK_DIR/$name" "$BENCH_DIR/$name.cpp" -lcrypto
  echo "$WORK_DIR/$name"
}

# Polls until something answers on the port, for at most 5 s.
wait_for_port() {
  local port=$1 i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/ping" && return 0
    sleep 0.05
  done
  log "nothing answers on port $port"
  return 1
}

SERVICE_PID=""
start_service() {
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$SERVICE_PORT/ping"; then
    log "port $SERVICE_PORT is already served by somebody else; not benchmarking it"
    return 1
  fi
  "$SERVICE_BIN" >"$WORK_DIR/service.out" 2>&1 &
  SERVICE_PID=$!
  STARTED_PIDS+=("$SERVICE_PID")
  wait_for_port "$SERVICE_PORT"
}

NGINX_PID=""
start_nginx() {
  mkdir -p "$WORK_DIR/nginx/logs"
  cat >"$WORK_DIR/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $WORKERS;
pid $WORK_DIR/nginx/nginx.pid;
error_log $WORK_DIR/nginx/logs/error.log warn;
events { worker_connections $PEER_CONNECTIONS; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "$PING_BODY"; }
  }
  server {
    # A cleartext http2 listener speaks HTTP/2 by prior knowledge only.
    listen 127.0.0.1:$NGINX_H2_PORT http2;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "$PING_BODY"; }
  }
}
EOF
  nginx -p "$WORK_DIR/nginx" -c "$WORK_DIR/nginx/nginx.conf" -e "$WORK_DIR/nginx/logs/error.log" &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  wait_for_port "$NGINX_PORT"
}

H2O_PID=""
start_h2o() {
  mkdir -p "$WORK_DIR/h2o"
  chmod 777 "$WORK_DIR/h2o"
  printf '%s' "$PING_BODY" >"$WORK_DIR/h2o/ping.txt"
  chmod 644 "$WORK_DIR/h2o/ping.txt"
  cat >"$WORK_DIR/h2o/h2o.conf" <<EOF
num-threads: $WORKERS
max-connections: $PEER_CONNECTIONS
error-log: $WORK_DIR/h2o/error.log
http1-request-timeout: 60
http2-idle-timeout: 60
listen:
  host: 127.0.0.1
  port: $H2O_PORT
hosts:
  default:
    paths:
      /ping:
        file.file: $WORK_DIR/h2o/ping.txt
        file.etag: OFF
        file.send-compressed: OFF
EOF
  h2o -c "$WORK_DIR/h2o/h2o.conf" >"$WORK_DIR/h2o/stdout.log" 2>&1 &
  H2O_PID=$!
  STARTED_PIDS+=("$H2O_PID")
  wait_for_port "$H2O_PORT"
}

# HTTP/1.1 and HTTP/2 ports of a server name.
h1_port() {
  case $1 in ours) echo $SERVICE_PORT ;; nginx) echo $NGINX_PORT ;; h2o) echo $H2O_PORT ;; esac
}
h2_port() {
  case $1 in ours) echo $SERVICE_PORT ;; nginx) echo $NGINX_H2_PORT ;; h2o) echo $H2O_PORT ;; esac
}

# Median of the numbers on stdin, one per line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Percentile P (0..100) of the numbers on stdin.
percentile() {
  sort -g | awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
    i = int(NR * p / 100 + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }'
}

# Resident and peak resident memory of a pid, in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Wall-clock seconds of a command.
time_seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }'
}

# a/b with 3 decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.3f\n", a / b }'; }

# Appends one line to the summary (or prints it when run alone): benchmark, figure, value, target, met.
summary() {
  local line
  line=$(printf '%s\t%s\t%s\t%s\t%s' "$@")
  if [[ -n ${MORVANE_BENCH_SUMMARY:-} ]]; then
    echo "$line" >>"$MORVANE_BENCH_SUMMARY"
  fi
  echo "$line" | awk -F'\t' '{ printf "   %-14s %-42s %-16s %-12s %s\n", $1, $2, $3, $4, $5 }'
}

# "yes"/"no" for a comparison of two numbers: met VALUE OP LIMIT.
met() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
  r = (op == ">=") ? v >= l : (op == "<=") ? v <= l : (op == "<") ? v < l : v > l
  print (r ? "yes" : "no") }'; }

stop_service() {
  [[ -n $SERVICE_PID ]] || return 0
  kill "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
  forget_pid "$SERVICE_PID"
  SERVICE_PID=""
}

# POST /start with a JSON body; prints the reply body.
post_start() {
  curl -s --max-time 120 -X POST -H 'content-type: application/json' \
    --data "{\"path\":\"$1\",\"arg\":\"${2:-x}\"}" "http://127.0.0.1:$SERVICE_PORT/start"
}

# A file of SIZE bytes whose content depends on TAG (real data, not sparse).
make_file() {
  local path=$1 size=$2 tag=$3
  # Not a pipeline: yes ends by SIGPIPE, which pipefail would count as a failure.
  head -c "$size" < <(yes "$tag") >"$path"
}
