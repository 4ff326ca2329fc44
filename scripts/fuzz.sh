#!/usr/bin/env bash
# Builds one libFuzzer harness (preset fuzz, clang 16) and runs it for a bounded time:
#   scripts/fuzz.sh NAME SECONDS      NAME is a file fuzz/NAME.cpp, e.g. http1_session
# It starts from the seed corpus fuzz/corpus/NAME and keeps what it finds in build/fuzz/corpus/NAME.
# A crash, a hang or a memory blow-up ends it with a failure status and leaves the input in
# build/fuzz/artifacts/NAME/; replay it with build/fuzz/fuzz/fuzz_NAME <file>.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $# -ne 2 || ! -f fuzz/$1.cpp || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh NAME SECONDS   (NAME one of: $(cd fuzz && ls *.cpp | sed 's/\.cpp$//' | xargs))" >&2
  exit 2
fi
name=$1
seconds=$2

# One input taking longer than this counts as a hang.
INPUT_TIMEOUT_SECONDS=10
# Memory one run may hold, sanitizer shadow included.
RSS_LIMIT_MB=2048
# Longest generated input: past the 64 KiB line pieces for the splitter, small elsewhere for speed.
case $name in
  line_splitter) max_len=(-max_len=204800) ;;
  *) max_len=() ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$name" -j"$(nproc)"

build=build/fuzz
mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
echo "== fuzz $name for ${seconds}s"
# New inputs go to the first directory, so the checked-in seeds stay as they are.
"$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$INPUT_TIMEOUT_SECONDS" \
  -rss_limit_mb="$RSS_LIMIT_MB" -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 \
  "${max_len[@]}" "$build/corpus/$name" "fuzz/corpus/$name"
