#!/usr/bin/env bash
# Time of POST /start on a 256 MiB file whose digest does not match (so only the hashing runs)
# against `openssl dgst -sha256` of the same file, both timed as one client process, warm cache.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
hold_port_lock "$0" "$@"

DIGEST_SIZE=$((256 * 1024 * 1024))

main() {
  make_work_dir
  ensure_tools
  ensure_service_built
  local file=$WORK_DIR/digest.bin i
  make_file "$file" "$DIGEST_SIZE" morvane-digest-bench
  start_service
  # Warm the page cache and both paths once.
  cat "$file" >/dev/null
  post_start "$file" | grep -q 'SHA256 hash of the program' || { log "start did not report a mismatch"; return 1; }
  openssl dgst -sha256 "$file" >/dev/null
  : >"$WORK_DIR/ours.txt"
  : >"$WORK_DIR/openssl.txt"
  log "digest of 256 MiB: $RUNS runs each, interleaved"
  for ((i = 0; i < RUNS; i++)); do
    time_seconds post_start "$file" >>"$WORK_DIR/ours.txt"
    time_seconds openssl dgst -sha256 "$file" >>"$WORK_DIR/openssl.txt"
  done
  local ours ssl r
  ours=$(median <"$WORK_DIR/ours.txt")
  ssl=$(median <"$WORK_DIR/openssl.txt")
  r=$(ratio "$ssl" "$ours")
  echo
  echo "Digest of a 256 MiB file (s, median of $RUNS; runs: ours $(paste -sd' ' "$WORK_DIR/ours.txt"); openssl $(paste -sd' ' "$WORK_DIR/openssl.txt"))"
  printf '%-8s %10s %10s\n' who seconds 'MiB/s'
  printf '%-8s %10s %10.0f\n' ours "$ours" "$(awk -v t="$ours" 'BEGIN { print 256 / t }')"
  printf '%-8s %10s %10.0f\n' openssl "$ssl" "$(awk -v t="$ssl" 'BEGIN { print 256 / t }')"
  summary digest "openssl_time / ours_time" "$r" ">= 0.8" "$(met "$r" '>=' 0.8)"
}

main
