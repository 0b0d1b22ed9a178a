#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root).
# Safe to run more than once: every step checks whether it is already done.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${ORVANE_CACHE:-/var/cache/orvane-build}"
mkdir -p "$cache"

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates dpkg-dev
  libboost1.74-dev libnghttp2-dev libssl-dev googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 wixl
  clang libclang-rt-14-dev
  nghttp2-client python3-pytest python3-h2 gdb procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# deb-src entry so that `apt-get source nghttp2` works.
src_list=/etc/apt/sources.list.d/orvane-bookworm-src.sources
if [[ ! -f "$src_list" ]] && ! apt-get source --print-uris -qq nghttp2 >/dev/null 2>&1; then
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "Types: deb-src"
    echo "URIs: http://deb.debian.org/debian"
    echo "Suites: bookworm"
    echo "Components: main"
    [[ -f "$keyring" ]] && echo "Signed-By: $keyring"
  } >"$src_list"
  apt-get update -qq
fi

# nghttp2 cross-built for mingw-w64 as a static library (Debian ships none).
"$here/scripts/build-nghttp2-mingw.sh" "$cache"

# A private Wine prefix for the Windows tests and the run command.
"$here/scripts/wine-env.sh" --init
