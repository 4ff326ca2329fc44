#!/usr/bin/env bash
# Installs, from Debian's packages, what the POSIX build and its tests need, and the packages
# named as arguments. Idempotent: quick when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libasio-dev node-llhttp libnghttp2-dev libssl-dev libgtest-dev
  curl nghttp2-client python3-pytest python3-h2 python3-yaml
  clang-16 libclang-rt-16-dev
  chromium  # the end-to-end test of what a web page can send
  strace    # the end-to-end tests that make system calls fail
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
