#!/bin/sh
# Builds ffmpeg.exe for x86_64-w64-mingw32 from Debian 13's (trixie's) FFmpeg source package, into
# DEPS/ffmpeg: ffmpeg.exe (static, stripped), LICENSE (the LGPL text of the source) and SOURCE.txt
# (the source package, its version and checksums, the archive it came from, the configure line).
# Only what vornell's FFmpeg children use is configured in: the listener (rtmp -listen 1 in, FLV
# stream copy to pipe:1) and the pushers (FLV from pipe:0, stream copy out over rtmp or rtmps). TLS
# is Windows' own Schannel, which checks the peer against the certificates Windows trusts, so no TLS
# library is shipped. LGPL only: nothing that needs --enable-gpl or --enable-nonfree is enabled.
# A finished build is kept: a second run returns at once. The source comes from Debian's archive
# through a private source list (DEPS/apt/ffmpeg), so the machine's apt configuration is left as it
# was; apt checks it against trixie's signed index, whose keys debian-archive-keyring carries.
#   usage: build_mingw_ffmpeg.sh DEPS
set -eu
. "$(dirname "$0")/trixie_ffmpeg_source.sh"
deps=$(realpath -m "$1")
prefix="$deps/ffmpeg"

# Protocols: rtmp and rtmps (over tls over tcp), pipe for the children's stdin and stdout, file for
# local runs. The FLV demuxer and muxer (live_flv is the demuxer FFmpeg picks for some RTMP input).
# Stream copy decodes nothing, but probing the input parses each codec FLV carries (enhanced RTMP
# included) to learn its parameters, and the FLV muxer adds aac_adtstoasc and extract_extradata
# where a stream needs them. Threads are Windows' own, so no winpthreads DLL; -static links libgcc
# and the C runtime's remaining pieces in, so the program needs only Windows' own DLLs. No assembly:
# copying packets runs none of it.
set -- \
  --arch=x86_64 --target-os=mingw32 --enable-cross-compile \
  --cross-prefix=x86_64-w64-mingw32- --cc=x86_64-w64-mingw32-gcc-posix \
  --disable-autodetect --disable-everything \
  --disable-gpl --disable-nonfree --disable-version3 \
  --enable-static --disable-shared --disable-programs --enable-ffmpeg --disable-doc \
  --disable-debug --disable-x86asm --disable-avdevice --disable-swscale --disable-postproc \
  --enable-w32threads --enable-network --enable-schannel \
  --enable-protocol=rtmp,rtmps,tcp,tls,pipe,file \
  --enable-demuxer=flv,live_flv --enable-muxer=flv \
  --enable-parser=h264,hevc,av1,vp9,mpeg4video,aac,mpegaudio,opus,ac3,flac \
  --enable-bsf=aac_adtstoasc,extract_extradata \
  --extra-ldflags="-static -static-libgcc"
configure_line=configure
for arg in "$@"; do
  case $arg in
    *' '*) configure_line="$configure_line '$arg'" ;;
    *) configure_line="$configure_line $arg" ;;
  esac
done
# A finished build of this configuration is kept; a changed configuration is built anew.
if [ -f "$prefix/ffmpeg.exe" ] && [ -f "$prefix/LICENSE" ] \
    && grep -qxF "$configure_line" "$prefix/SOURCE.txt" 2>/dev/null; then
  exit 0
fi
start=$(date +%s)

work="$deps/ffmpeg-src"
build="$deps/ffmpeg-build"
rm -rf "$work" "$build" "$prefix" "$prefix.tmp"
mkdir -p "$build"
# Debian 13's FFmpeg (7.1; 6.1 or newer reads and writes the enhanced RTMP that OBS sends for HEVC
# and AV1).
fetch_trixie_ffmpeg "$work" "$deps/apt/ffmpeg"

cd "$build"
"$src/configure" "$@" >"$deps/ffmpeg-configure.log" 2>&1 \
  || { tail -n 30 "$deps/ffmpeg-configure.log" >&2; exit 1; }
# What was asked for must have been configured in: configure drops what it cannot build quietly.
for want in 'CONFIG_SCHANNEL 1' 'CONFIG_RTMPS_PROTOCOL 1' 'CONFIG_FLV_MUXER 1' \
    'CONFIG_FFMPEG 1' 'HAVE_W32THREADS 1'; do
  grep -q "#define $want\$" config.h config_components.h 2>/dev/null \
    || { echo "ffmpeg configure left out ${want% 1}" >&2; exit 1; }
done
nice -n 10 make -j2 >"$deps/ffmpeg-build.log" 2>&1 \
  || { tail -n 30 "$deps/ffmpeg-build.log" >&2; exit 1; }

mkdir -p "$prefix.tmp"
x86_64-w64-mingw32-strip -o "$prefix.tmp/ffmpeg.exe" ffmpeg_g.exe
cp "$src/COPYING.LGPLv2.1" "$prefix.tmp/LICENSE"
{
  echo "ffmpeg.exe: FFmpeg cross-built for Windows x86_64 (MinGW-w64), LGPL version 2.1 or later"
  echo "(the text is in LICENSE beside it). Its source is Debian's source package, as dpkg-source"
  echo "unpacks it, unchanged:"
  echo
  echo "Source package: ffmpeg"
  echo "Version: $version"
  echo "Archive: $uri trixie main, ${directory:-pool/main/f/ffmpeg}/$(basename "$dsc")"
  echo "SHA256 of the .dsc: $(sha256sum "$dsc" | cut -d' ' -f1)"
  echo "Files of the .dsc:"
  sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc"
  echo
  echo "Built with $(x86_64-w64-mingw32-gcc-posix --version | head -n 1), configured with:"
  echo "$configure_line"
} > "$prefix.tmp/SOURCE.txt"
mv "$prefix.tmp" "$prefix"
rm -rf "$work" "$build"
echo "ffmpeg.exe $version built in $(($(date +%s) - start)) s" \
  "($(wc -c < "$prefix/ffmpeg.exe") bytes)" >"$deps/ffmpeg-build-time.log"
