#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the POSIX build: unit, in-process and end-to-end tests;
#   2. the same with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. each libFuzzer harness of fuzz/ for a short while (a crash fails the run);
#   4. the API document (redocly lint) and the Debian package (install, run, remove);
#   5. the Windows cross build: unit tests, the service end to end under Wine and its MSI;
#   6. a second build of the release artifacts, compared byte for byte with the first.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc)
scripts/setup-deps.sh

for preset in default sanitize; do
  echo "== POSIX build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

# Seconds each harness runs here; scripts/fuzz.sh runs one for longer.
FUZZ_SECONDS=30
for harness in fuzz/*.cpp; do
  scripts/fuzz.sh "$(basename "$harness" .cpp)" "$FUZZ_SECONDS"
done

echo "== API document"
scripts/api-document-test.sh
echo "== Debian package"
scripts/package-test.sh build/default

if [[ -x scripts/windows-test.sh ]]; then
  echo "== Windows build under Wine"
  scripts/windows-test.sh
fi

echo "== Reproducible builds"
scripts/reproducible-test.sh
