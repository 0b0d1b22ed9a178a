#!/usr/bin/env bash
# Cross-builds nghttp2 (library only, static) for x86_64-w64-mingw32 from Debian's
# source package. Installs into CACHE/nghttp2-mingw; does nothing if that exists.
# With --check it only tells whether it exists (exit 0) or not (exit 1).
set -euo pipefail
cache="${1:?usage: build-nghttp2-mingw.sh CACHE_DIR [--check]}"
prefix="$cache/nghttp2-mingw"
if [[ -f "$prefix/lib/libnghttp2.a" && -f "$prefix/include/nghttp2/nghttp2.h" ]]; then
  exit 0
fi
[[ "${2:-}" == "--check" ]] && exit 1
work="$cache/nghttp2-src"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
echo "setup: fetching nghttp2 sources"
apt-get source -qq --download-only nghttp2 >/dev/null 2>&1 || apt-get source --download-only nghttp2
dpkg-source --no-check -x ./*.dsc src >/dev/null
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
echo "setup: building nghttp2 for mingw-w64"
cmake -S src -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
  -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF \
  -DHAVE_CLOCK_GETTIME=0 -DBUILD_TESTING=OFF >build.log 2>&1 || { cat build.log; exit 1; }
cmake --build build --target nghttp2_static >>build.log 2>&1 || { tail -50 build.log; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include/nghttp2"
cp build/lib/libnghttp2.a "$prefix/lib/"
cp src/lib/includes/nghttp2/nghttp2.h build/lib/includes/nghttp2/nghttp2ver.h "$prefix/include/nghttp2/"
rm -rf "$work"
echo "setup: nghttp2 for mingw-w64 installed in $prefix"
