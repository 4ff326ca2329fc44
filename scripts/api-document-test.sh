#!/usr/bin/env bash
# Validates docs/openapi.yaml with the Redocly CLI pinned in docs/package.json, installed with npm
# into build/api-document (reinstalled only when the lock file changes). Lint warnings fail too.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools_dir=$PWD/build/api-document
command -v npm >/dev/null || { echo "npm is needed (Node.js 20.19 or later)" >&2; exit 2; }

mkdir -p "$tools_dir"
if ! cmp -s docs/package-lock.json "$tools_dir/package-lock.json" || [[ ! -x $tools_dir/node_modules/.bin/redocly ]]; then
  cp docs/package.json docs/package-lock.json "$tools_dir/"
  npm ci --prefix "$tools_dir" --no-audit --no-fund --loglevel=error
fi

# No telemetry, no update check: the tests reach nothing but the package registries.
log=$tools_dir/lint.log
status=0
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_COLOR=1 \
  "$tools_dir/node_modules/.bin/redocly" lint --format stylish --config docs/redocly.yaml \
  docs/openapi.yaml >"$log" 2>&1 || status=$?
# Without the notice box about the Node.js version, which is no problem of the document.
grep -v '[║╔╚]' "$log" | grep -v '^$' || true
if ((status != 0)) || grep -v '[║╔╚]' "$log" | grep -qiE 'warning|error'; then
  echo "docs/openapi.yaml: redocly lint reported problems" >&2
  exit 1
fi
