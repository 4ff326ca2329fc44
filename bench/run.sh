#!/usr/bin/env bash
# Runs every benchmark under one hold of the port lock and prints the summary table.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

summary_file=$(mktemp /tmp/morvane-bench-summary.XXXXXX)
trap 'rm -f "$summary_file"' EXIT
export MORVANE_BENCH_SUMMARY=$summary_file

# Other work on the shared cores skews every figure; say how busy they were.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
status=0
for bench in ping digest start_latency abandoned_starts log_capture log_flood_memory h2_memory responsiveness stop_latency ceiling; do
  echo
  echo "######## $bench"
  "$BENCH_DIR/$bench.sh" || { status=1; echo "   $bench failed" >&2; }
done

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "######## Summary (ratios against peers measured in this run; not a test)"
awk -F'\t' 'BEGIN { printf "%-12s %-42s %-14s %-10s %s\n", "benchmark", "figure", "value", "target", "met" }
  { printf "%-12s %-42s %-14s %-10s %s\n", $1, $2, $3, $4, $5 }' "$summary_file"
exit $status
