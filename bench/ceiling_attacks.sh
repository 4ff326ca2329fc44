# The attacks of ceiling.sh and ceiling-windows.sh, and what both need to run them; sourced, not run.
# Each attack class: the client's options, whose sizes are far beyond the ceiling on a build without
# one, and its title in the report. Every count can be set from the environment; a script that
# wants other defaults sets the variable before it sources this file.

# The soft descriptor limit systemd gives a service by default, and the one of the shares scenario.
SERVICE_SOFT_NOFILE=1024
SHARES_NOFILE=8192

declare -A ATTACK TITLE
scenario() { ATTACK[$1]=$2 TITLE[$1]=$3; }
scenario h1-logs "--connections ${H1_LOGS_CONNECTIONS:-300} --pipeline 4 --hold 5" \
  "unread GET /logs, HTTP/1.1, 4 pipelined per connection"
scenario h2-logs "--connections ${H2_LOGS_CONNECTIONS:-20} --ramp 1 --hold 5" \
  "unread GET /logs streams, HTTP/2, client window 0"
scenario heads "--connections ${HEADS_CONNECTIONS:-1500} --ramp 15 --hold 5" \
  "stalled request heads of 400,000 bytes"
scenario h2-bodies "--connections ${H2_BODIES_CONNECTIONS:-40} --ramp 20 --hold 5" \
  "stalled HTTP/2 start bodies at the 1 MiB limit, 100 streams a connection"
scenario idle "--connections ${IDLE_CONNECTIONS:-10000} --hold 3" \
  "idle HTTP/1 connections: silent, then half a request line"
scenario fds "--connections ${FDS_CONNECTIONS:-2000} --hold 8" \
  "idle connections beyond a soft descriptor limit of $SERVICE_SOFT_NOFILE"
scenario h2-idle "--connections ${H2_IDLE_CONNECTIONS:-5000} --hold 3" \
  "idle HTTP/2 connections: preface and SETTINGS exchanged, then silent"
scenario shares "--connections ${SHARES_CONNECTIONS:-7900} --ramp 15 --hold 5" \
  "unfinished heads of 15 KiB, within the guaranteed share, under a descriptor limit of $SHARES_NOFILE"

# The kernel's TCP memory pressure mark in pages, near which every attack stops. A network namespace
# does not show /proc/sys/net/ipv4/tcp_mem, so inside one (bench/run.sh under unshare -n) the mark
# comes from an outer run (TCP_PRESSURE_PAGES), from the first namespace, or else is about the kernel's
# default: a sixteenth of the memory's pages.
tcp_pressure_pages() {
  local mark
  if [[ -n ${TCP_PRESSURE_PAGES:-} ]]; then
    echo "$TCP_PRESSURE_PAGES"
  elif [[ -r /proc/sys/net/ipv4/tcp_mem ]]; then
    awk '{ print $2 }' /proc/sys/net/ipv4/tcp_mem
  elif mark=$(nsenter --net=/proc/1/ns/net cat /proc/sys/net/ipv4/tcp_mem 2>/dev/null); then
    awk '{ print $2 }' <<<"$mark"
  else
    log "no /proc/sys/net/ipv4/tcp_mem in this network namespace: taking the kernel's default pressure mark"
    awk -v page="$(getconf PAGESIZE)" '/^MemTotal:/ { printf "%d\n", $2 * 1024 / page / 16 }' /proc/meminfo
  fi
}
