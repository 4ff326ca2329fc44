#!/usr/bin/env bash
# Prepares what the Windows cross build needs, from Debian's packages: the MinGW-w64 toolchain
# and Wine, a directory that exposes only Asio's headers, and static MinGW builds of nghttp2
# (from its Debian source package) and GoogleTest (from /usr/src/googletest).
# Idempotent: quick when everything is there already.
#
# Usage: scripts/windows-deps.sh [build-dir]   (default: build/windows)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build/windows}")
deps_dir=$build_dir/deps
prefix=$deps_dir/prefix
toolchain=$source_dir/cmake/mingw-w64-x86_64.cmake
jobs=2

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

install_packages() {
  local packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev cmake libasio-dev
                  libgtest-dev wixl gir1.2-libmsi-1.0 msitools osslsigncode)
  local missing=() package
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -q
    # With recommends: Wine is only known to run services here as Debian installs it by default.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  fi
}

# /usr/include holds Linux headers, so the cross build sees Asio through links only.
link_asio() {
  local dir=$deps_dir/asio-include
  mkdir -p "$dir"
  ln -sfn /usr/include/asio.hpp "$dir/asio.hpp"
  ln -sfn /usr/include/asio "$dir/asio"
}

# A deb-src twin of every entry in the system's Debian sources: same mirrors, suites and keys.
enable_deb_src() {
  local system_sources=/etc/apt/sources.list.d/debian.sources
  local our_sources=/etc/apt/sources.list.d/morvane-deb-src.sources
  if apt-get source --print-uris nghttp2 >/dev/null 2>&1; then
    return
  fi
  sed -e 's/^Types:.*/Types: deb-src/' "$system_sources" | $sudo tee "$our_sources" >/dev/null
  $sudo apt-get update -q
}

# apt-get source also applies Debian's patches (security fixes included).
fetch_nghttp2() {
  local src=$deps_dir/src
  if compgen -G "$src/nghttp2-*/CMakeLists.txt" >/dev/null; then
    return
  fi
  enable_deb_src
  mkdir -p "$src"
  (cd "$src" && apt-get source -q nghttp2)
}

nghttp2_source() {
  local dir
  for dir in "$deps_dir"/src/nghttp2-*/; do
    [[ -f $dir/CMakeLists.txt ]] && { echo "${dir%/}"; return; }
  done
  echo "nghttp2 sources missing in $deps_dir/src" >&2
  return 1
}

# Configures, builds and installs one CMake project into the prefix, once per source directory.
build_into_prefix() {
  local name=$1 source=$2
  shift 2
  local stamp=$deps_dir/stamps/$name settings="$source $*"
  if [[ -f $stamp && $(cat "$stamp") == "$settings" ]]; then
    return
  fi
  echo "Building $name for Windows from $source"
  # A build tree made for another source directory (a copied deps folder) cannot be reused.
  rm -rf "${deps_dir:?}/build/$name"
  cmake -S "$source" -B "$deps_dir/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$deps_dir/build/$name" -j"$jobs" >/dev/null
  cmake --install "$deps_dir/build/$name" >/dev/null
  mkdir -p "$(dirname "$stamp")"
  echo "$settings" >"$stamp"
}

install_packages
link_asio
fetch_nghttp2
# MinGW has both clock_gettime and GetTickCount64, and nghttp2 1.52 then calls a fallback it
# never defined: keep it on GetTickCount64.
build_into_prefix nghttp2 "$(nghttp2_source)" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF \
  -DENABLE_FAILMALLOC=OFF -DWITH_JEMALLOC=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libevent=ON \
  -DHAVE_CLOCK_GETTIME=OFF
build_into_prefix googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
echo "Windows dependencies ready in $deps_dir"
