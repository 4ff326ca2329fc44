#!/usr/bin/env bash
# Two builds of this commit must give the same bytes: the Debian package, both Windows executables,
# the stripped morvane-helper.exe the MSI installs with its debug file, and the MSI. The first build
# is the preset trees build/default and build/windows (as scripts/test.sh left them, built here if
# missing); the second is made now, later and elsewhere, in build/reproducible/, with the same
# settings but no tests, reusing the Windows dependencies cached in build/windows/deps. On a
# difference it prints diffoscope's report and fails.
#
# Usage: scripts/reproducible-test.sh   Environment: MORVANE_JOBS (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source_dir=$PWD
second_dir=$source_dir/build/reproducible
jobs=${MORVANE_JOBS:-$(nproc)}
# How much of diffoscope's report is shown for each artifact that differs.
report_lines=300
report_seconds=300

scripts/setup-deps.sh diffoscope dpkg-dev
scripts/windows-deps.sh "$source_dir/build/windows" >/dev/null

# The settings that change what is built, as the first build's cache holds them.
settings_of() {
  sed -n -E 's/^(MORVANE_(CORE_PATH|CORE_DIGEST|SIGN_PKCS12|SIGN_PASSWORD_FILE|SIGN_TIMESTAMP_URL)):[A-Z]+=(.*)$/-D\1=\3/p' \
    "$1/CMakeCache.txt"
}

echo "== reproducibility: the first build (presets default and windows)"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" >/dev/null
(cd build/default && cpack -G DEB >/dev/null)
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target morvane-helper-msi >/dev/null

echo "== reproducibility: the second build in $second_dir"
rm -rf "$second_dir"
mapfile -t default_settings < <(settings_of build/default)
cmake -S . -B "$second_dir/default" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_BUILD_TESTS=OFF \
  "${default_settings[@]}" >/dev/null
cmake --build "$second_dir/default" -j"$jobs" >/dev/null
(cd "$second_dir/default" && cpack -G DEB >/dev/null)
mapfile -t windows_settings < <(settings_of build/windows)
cmake -S . -B "$second_dir/windows" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_BUILD_TESTS=OFF -DMORVANE_WINDOWS_DEPS_DIR="$source_dir/build/windows/deps" \
  "${windows_settings[@]}" >/dev/null
cmake --build "$second_dir/windows" -j"$jobs" --target morvane-helper-msi >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)
artifacts=(
  "default/morvane-helper_${version}_amd64.deb"
  windows/src/morvane-helper.exe
  windows/src/morvane-test-core.exe
  windows/msi/morvane-helper.exe
  windows/msi/morvane-helper.exe.debug
  "windows/morvane-helper-$version.msi"
)
different=()
for artifact in "${artifacts[@]}"; do
  first=build/$artifact
  second=$second_dir/$artifact
  [[ -f $first && -f $second ]] || { echo "reproducibility: $artifact was not built" >&2; exit 1; }
  if cmp -s "$first" "$second"; then
    echo "same bytes: $artifact $(sha256sum "$first" | cut -d' ' -f1)"
  else
    echo "DIFFERENT: $artifact"
    cmp "$first" "$second" || true
    # Dumps of the debug information take many minutes for the Windows executable and are rarely
    # where a difference starts.
    timeout "$report_seconds" diffoscope --text - --exclude-command '.*--debug-dump=info' \
      --exclude-command '.*--dwarf' "$first" "$second" | head -n "$report_lines" || true
    different+=("$artifact")
  fi
done
((${#different[@]} == 0)) || { echo "reproducibility: the two builds differ in ${different[*]}" >&2; exit 1; }
echo "reproducibility: two builds gave the same bytes for all ${#artifacts[@]} artifacts"
