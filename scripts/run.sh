#!/usr/bin/env bash
# Installs what is missing, builds the POSIX service and runs it in the foreground on
# 127.0.0.1:47890. SIGTERM or Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target morvane-helper morvane-test-core
echo "morvane-helper on 127.0.0.1:47890; its core: $PWD/build/default/src/morvane-test-core" >&2
exec build/default/src/morvane-helper
