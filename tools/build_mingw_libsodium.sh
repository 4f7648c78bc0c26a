#!/bin/sh
# Builds libsodium for x86_64-w64-mingw32 from Debian's source package, as a static library under
# DEPS/libsodium (include/, lib/libsodium.a, lib/pkgconfig/libsodium.pc, and LICENSE, the ISC licence
# text that goes into the Windows package). Debian ships no MinGW build of it. A finished build is
# kept: a second run returns at once. The source comes from Debian's own archive through a private
# source list, so the machine's apt configuration is left as it was.
#   usage: build_mingw_libsodium.sh DEPS
set -eu
deps=$(realpath -m "$1")
prefix="$deps/libsodium"
licence_only=
if [ -f "$prefix/lib/libsodium.a" ] && [ -f "$prefix/lib/pkgconfig/libsodium.pc" ]; then
  [ -f "$prefix/LICENSE" ] && exit 0
  # A build from before the licence was kept: fetch the source for its LICENSE only, rather than
  # rebuilding the library (and relinking everything against it).
  licence_only=1
fi

work="$deps/src"
apt_dir="$deps/apt"
rm -rf "$work"
[ -n "$licence_only" ] || rm -rf "$prefix"
mkdir -p "$work" "$apt_dir/lists/partial"
# deb-src of the suites the machine already installs from (the first deb822 source file's URIs).
uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main
LIST
apt_opts="-o Dir::Etc::SourceList=$apt_dir/sources.list -o Dir::Etc::SourceParts=/dev/null \
  -o Dir::State::Lists=$apt_dir/lists -o APT::Sandbox::User=root"
# shellcheck disable=SC2086
apt-get -qq $apt_opts update
# shellcheck disable=SC2086
(cd "$work" && apt-get -qq $apt_opts source libsodium >/dev/null)
src=$(find "$work" -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
[ -n "$src" ] || { echo "libsodium source not unpacked" >&2; exit 1; }
if [ -n "$licence_only" ]; then
  cp "$src/LICENSE" "$prefix/LICENSE"
  rm -rf "$work"
  exit 0
fi

cd "$src"
# The Debian source carries no generated configure script.
autoreconf -fi >"$deps/libsodium-autoreconf.log" 2>&1 \
  || { tail -n 30 "$deps/libsodium-autoreconf.log" >&2; exit 1; }
# --disable-ssp: MinGW's libssp would become one more DLL to ship.
CC=x86_64-w64-mingw32-gcc-posix ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" \
  --disable-shared --enable-static --disable-ssp --with-pic=no >"$deps/libsodium-configure.log" 2>&1 \
  || { tail -n 30 "$deps/libsodium-configure.log" >&2; exit 1; }
nice -n 10 make -j2 >"$deps/libsodium-build.log" 2>&1 \
  || { tail -n 30 "$deps/libsodium-build.log" >&2; exit 1; }
make install >>"$deps/libsodium-build.log" 2>&1
cp "$src/LICENSE" "$prefix/LICENSE"
rm -rf "$work"
