#!/bin/sh
# Makes the Windows distribution from a finished `make windows` build:
#   OUT/vornell-VERSION-windows-x64.zip  a folder vornell-VERSION-windows-x64\ with vornell.exe,
#                                        ffmpeg.exe, README.txt and licences\
#   OUT/vornell-VERSION-setup.exe        the same files in the NSIS installer
#                                        (packaging/windows/vornell.nsi)
# VERSION is the one the build was configured with (CMakeCache.txt), so the files and their names
# always agree with the program inside. OUT defaults to BUILD.
#   usage: make_windows_package.sh BUILD [OUT]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$(realpath -m "${2:-$1}")

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
name="vornell-$version-windows-x64"
ffmpeg="$build/deps/ffmpeg"
# The runtime pieces linked into both programs: libstdc++ and libgcc (GCC's copyright file holds
# the Runtime Library Exception), MinGW-w64's C runtime and winpthreads (their copyright file holds
# winpthreads' licence). Both packages come with the cross compilers.
gcc_copyright=/usr/share/doc/gcc-mingw-w64-base/copyright
mingw_copyright=/usr/share/doc/mingw-w64-x86-64-dev/copyright
gpl3=/usr/share/common-licenses/GPL-3
for input in "$build/vornell.exe" "$ffmpeg/ffmpeg.exe" "$ffmpeg/LICENSE" "$ffmpeg/SOURCE.txt" \
    "$build/deps/libsodium/LICENSE" "$gcc_copyright" "$mingw_copyright" "$gpl3"; do
  [ -f "$input" ] || { echo "missing: $input (run make windows first)" >&2; exit 1; }
done

mkdir -p "$out"
stage="$out/$name"
rm -rf "$stage"
mkdir -p "$stage/licences"
# The build keeps its debug information (for reading a crash report against it); the package
# leaves it out, which more than halves vornell.exe. ffmpeg.exe is stripped already.
x86_64-w64-mingw32-strip -o "$stage/vornell.exe" "$build/vornell.exe"
cp "$ffmpeg/ffmpeg.exe" "$stage/"
# Text files with Windows line ends, so any editor shows them as written.
crlf() { sed 's/\r*$/\r/' "$1" > "$2"; }
sed "s/@VERSION@/$version/g" "$root/packaging/windows/README.txt" > "$stage/README.tmp"
crlf "$stage/README.tmp" "$stage/README.txt"
rm "$stage/README.tmp"
crlf "$root/packaging/windows/licences/vornell.txt" "$stage/licences/vornell.txt"
crlf "$ffmpeg/LICENSE" "$stage/licences/ffmpeg-LICENSE.txt"
crlf "$ffmpeg/SOURCE.txt" "$stage/licences/ffmpeg-SOURCE.txt"
crlf "$build/deps/libsodium/LICENSE" "$stage/licences/libsodium.txt"
crlf "$gcc_copyright" "$stage/licences/gcc-runtime.txt"
crlf "$gpl3" "$stage/licences/GPL-3.txt"
crlf "$mingw_copyright" "$stage/licences/mingw-w64-runtime.txt"

zip="$out/$name.zip"
rm -f "$zip"
(cd "$out" && zip -q -r -X -9 "$zip" "$name")

setup="$out/vornell-$version-setup.exe"
icon="$build/windows-resources/vornell.ico"
set -- -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup"
[ -f "$icon" ] && set -- "$@" -DICON="$icon"
rm -f "$setup"
makensis "$@" "$root/packaging/windows/vornell.nsi" >"$out/makensis.log" 2>&1 \
  || { cat "$out/makensis.log" >&2; exit 1; }
rm -rf "$stage"
echo "$zip ($(wc -c < "$zip") bytes)"
echo "$setup ($(wc -c < "$setup") bytes)"
