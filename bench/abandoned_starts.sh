#!/usr/bin/env bash
# A flood of starts whose clients left: ABANDONED_STARTS HTTP/1.1 connections each post a start of
# a 256 MiB file and close, then one well-behaved start of the test core; its time until the reply
# (the core launched), against the same start on the idle service in the same run.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

ABANDONED_STARTS=${ABANDONED_STARTS:-500}
LARGE_FILE_MIB=256
# The target: the well-behaved start launches within this after the flood.
LAUNCH_TARGET_S=1

# Posts the flood's starts of "$1", each on a connection of its own that closes at once.
flood() {
  /usr/bin/python3 - "$1" "$ABANDONED_STARTS" "$SERVICE_PORT" <<'PY'
import json, socket, sys
path, count, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = json.dumps({"path": path, "arg": "x"}).encode()
request = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
for _ in range(count):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(request)
PY
}

# Seconds that a start of the test core takes until its reply.
start_seconds() {
  curl -s -o /dev/null --max-time 120 -w '%{time_total}\n' -X POST -H 'content-type: application/json' \
    --data "{\"path\":\"$TEST_CORE\",\"arg\":\"acc!wait\"}" "http://127.0.0.1:$SERVICE_PORT/start"
}

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  truncate -s "${LARGE_FILE_MIB}M" "$WORK_DIR/large"
  start_service
  local idle flooded
  start_seconds >/dev/null  # warm-up
  idle=$(start_seconds)
  log "flood: $ABANDONED_STARTS abandoned starts of a $LARGE_FILE_MIB MiB file"
  flood "$WORK_DIR/large"
  flooded=$(start_seconds)
  stop_service
  echo
  echo "Start of the test core (s): idle $idle, after $ABANDONED_STARTS abandoned starts $flooded"
  summary abandoned-starts "start after the flood (s)" "$flooded" "<= $LAUNCH_TARGET_S" \
    "$(met "$flooded" '<=' "$LAUNCH_TARGET_S")"
  summary abandoned-starts "after the flood / idle" "$(ratio "$flooded" "$idle")" "(info)" "-"
}

main
