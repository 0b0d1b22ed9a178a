#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root).
# Safe to run more than once: every step checks whether it is already done.
#   bash scripts/setup.sh            set up what is missing
#   bash scripts/setup.sh --check    only tell what is missing (exit 1 if anything is)
# The Debian packages and the nghttp2 cross build need root; the Wine prefix is
# the user's own (scripts/wine-env.sh), so once root has set the machine up any
# user can run the tests.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${ORVANE_CACHE:-/var/cache/orvane-build}"
check_only=false
case "${1:-}" in
  --check) check_only=true ;;
  "") ;;
  *) echo "usage: setup.sh [--check]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates dpkg-dev
  libboost1.74-dev libnghttp2-dev libssl-dev googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 wixl msitools faketime zip osslsigncode openssl
  softhsm2 libengine-pkcs11-openssl opensc gnutls-bin
  clang libclang-rt-14-dev
  nghttp2-client python3-pytest python3-h2 gdb procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
needs_root=()
((${#missing[@]})) && needs_root+=("Debian packages: ${missing[*]}")
"$here/scripts/build-nghttp2-mingw.sh" "$cache" --check || needs_root+=("nghttp2 for mingw-w64 in $cache")
source "$here/scripts/wine-env.sh"
wine_missing=()
orvane_wine_prefix_exists || wine_missing+=("the Wine prefix $WINEPREFIX")

if $check_only; then
  ((${#needs_root[@]} + ${#wine_missing[@]})) || exit 0
  printf 'setup: missing: %s\n' "${needs_root[@]}" "${wine_missing[@]}"
  exit 1
fi
if ((${#needs_root[@]})) && ((EUID != 0)); then
  printf 'setup: missing: %s\n' "${needs_root[@]}" >&2
  echo "setup: installing that needs root: run 'bash scripts/setup.sh' as root once, then try again" >&2
  exit 1
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! "$here/scripts/build-nghttp2-mingw.sh" "$cache" --check; then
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
  mkdir -p "$cache"
  "$here/scripts/build-nghttp2-mingw.sh" "$cache"
fi

# A private Wine prefix for the Windows tests and the run command.
orvane_wine_init
