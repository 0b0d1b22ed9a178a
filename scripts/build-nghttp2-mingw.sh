#!/usr/bin/env bash
# Cross-builds nghttp2 (library only, static) for x86_64-w64-mingw32 from Debian's
# source package. Installs into CACHE/nghttp2-mingw: the library, its headers,
# its licence (share/doc/nghttp2/COPYING) and BUILD-STAMP, which names the
# source version and the recipe below. Does nothing if that install is there
# with the stamp of this recipe; a change of the recipe (RECIPE) builds it again.
# With --check it only tells whether it is there and current (exit 0) or not (exit 1).
#
# The build runs in a work directory of its own and replaces the installed
# files one by one by rename, the stamp last: builds of the project that use
# the library meanwhile see either the old file or the new one, never a part.
set -euo pipefail
cache="${1:?usage: build-nghttp2-mingw.sh CACHE_DIR [--check]}"
prefix="$cache/nghttp2-mingw"
# Raise RECIPE when the flags or the installed files change.
RECIPE=2  # 2: source paths mapped to nghttp2-<version>/ (-ffile-prefix-map); COPYING installed
if [[ -f "$prefix/lib/libnghttp2.a" && -f "$prefix/include/nghttp2/nghttp2.h" && -f "$prefix/share/doc/nghttp2/COPYING" ]] &&
   grep -qx "recipe $RECIPE" "$prefix/BUILD-STAMP" 2>/dev/null; then
  exit 0
fi
[[ "${2:-}" == "--check" ]] && exit 1
work="$(mktemp -d "$cache/nghttp2-src.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "setup: fetching nghttp2 sources"
apt-get source -qq --download-only nghttp2 >/dev/null 2>&1 || apt-get source --download-only nghttp2
dpkg-source --no-check -x ./*.dsc src >/dev/null
version="$(dpkg-parsechangelog -l src/debian/changelog -S Version)"
upstream="${version%%-*}"
upstream="${upstream#*:}"
cat >toolchain.cmake <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
# The library's assertion texts and debug information name its sources as
# nghttp2-<version>/lib/..., not by this work directory's path.
map="-ffile-prefix-map=$work/src=nghttp2-$upstream -ffile-prefix-map=$work/build=nghttp2-$upstream/build"
echo "setup: building nghttp2 $version for mingw-w64"
cmake -S src -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS="$map" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
  -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF \
  -DHAVE_CLOCK_GETTIME=0 -DBUILD_TESTING=OFF >build.log 2>&1 || { cat build.log; exit 1; }
cmake --build build --target nghttp2_static >>build.log 2>&1 || { tail -50 build.log; exit 1; }
if grep -aq "$work" build/lib/libnghttp2.a; then
  echo "setup: the nghttp2 library still names the build directory $work" >&2
  exit 1
fi
# Each file beside its destination first, then renamed over it.
place() {  # place SOURCE DESTINATION
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.new.$$"
  mv -f "$2.new.$$" "$2"
}
place build/lib/libnghttp2.a "$prefix/lib/libnghttp2.a"
place src/lib/includes/nghttp2/nghttp2.h "$prefix/include/nghttp2/nghttp2.h"
place build/lib/includes/nghttp2/nghttp2ver.h "$prefix/include/nghttp2/nghttp2ver.h"
place src/COPYING "$prefix/share/doc/nghttp2/COPYING"
printf 'nghttp2 %s (Debian source package)\nrecipe %s\n' "$version" "$RECIPE" >stamp
place stamp "$prefix/BUILD-STAMP"
echo "setup: nghttp2 $version for mingw-w64 installed in $prefix"
