#!/bin/sh
# Builds a small FFmpeg 7.1 for Linux from Debian 13's (trixie's) FFmpeg source package, into
# DEPS/ffmpeg-7.1: ffmpeg and ffprobe (stripped), LICENSE (the LGPL text of the source) and
# SOURCE.txt (the source package, its version and checksums, the archive it came from, the configure
# line). Debian 12's FFmpeg 5.1 can neither read nor write the enhanced RTMP that OBS 29.1+ sends for
# HEVC and AV1, so the Debian package ships this ffmpeg as vornell's own (/usr/lib/vornell/ffmpeg;
# `make package` and the package test build it first), and the end-to-end tests run it as vornell's
# FFmpeg (listener and pushers), as the publisher of clips that Debian's FFmpeg encoded, and as the
# decoder that checks what a destination recorded. One build serves both: the decoders cost the
# program nothing (it only copies, and untouched code is never loaded into memory) and a second
# build would cost every test run minutes.
# Only that is configured in: rtmp, FLV in and out, Matroska in (the encoded clips), the parsers,
# the HEVC and H.264 decoders, AV1 through libdav1d, and the null muxer for decode checks.
# Debian's libgnutls28-dev and libdav1d-dev must be installed (the Makefile's TEST_PACKAGES).
# A finished build is kept: a second run returns at once. The source comes from Debian's archive
# through a private source list (DEPS/apt/ffmpeg-7.1), so the machine's apt configuration is left as
# it was; apt checks it against trixie's signed index, whose keys debian-archive-keyring carries.
#   usage: build_linux_ffmpeg.sh DEPS
set -eu
. "$(dirname "$0")/trixie_ffmpeg_source.sh"
deps=$(realpath -m "$1")
prefix="$deps/ffmpeg-7.1"

# Protocols: rtmp over tcp, rtmps over tls (GnuTLS: the pushers always pass "-tls_verify 1",
# which is an option of the tls protocol and so unknown to an FFmpeg without one), pipe for the
# children's stdin and stdout, file for clips and recordings. The FLV demuxer and muxer (live_flv is the demuxer FFmpeg picks for some RTMP input).
# Probing parses each codec FLV carries to learn its parameters, and the FLV muxer adds
# aac_adtstoasc and extract_extradata where a stream needs them. The decoders only check
# recordings (wrapped_avframe is what `-f null` encodes decoded frames with); AV1 has no software
# decoder of FFmpeg's own, so dav1d. No assembly: the clips are short and copying runs none of it.
set -- \
  --disable-autodetect --disable-everything --disable-doc --disable-debug \
  --enable-static --disable-shared --disable-programs --enable-ffmpeg --enable-ffprobe \
  --disable-x86asm --disable-avdevice --disable-swscale --disable-postproc \
  --enable-pthreads --enable-network --enable-gnutls --enable-libdav1d \
  --enable-protocol=rtmp,rtmps,tcp,tls,pipe,file \
  --enable-demuxer=flv,live_flv,matroska --enable-muxer=flv,null \
  --enable-parser=h264,hevc,av1,vp9,mpeg4video,aac,mpegaudio,opus,ac3,flac \
  --enable-bsf=aac_adtstoasc,extract_extradata \
  --enable-decoder=hevc,h264,libdav1d --enable-encoder=wrapped_avframe
configure_line=configure
for arg in "$@"; do configure_line="$configure_line $arg"; done
# A finished build of this configuration is kept; a changed configuration is built anew.
if [ -x "$prefix/ffmpeg" ] && [ -x "$prefix/ffprobe" ] && [ -f "$prefix/LICENSE" ] \
    && grep -qxF "$configure_line" "$prefix/SOURCE.txt" 2>/dev/null; then
  exit 0
fi
start=$(date +%s)

work="$deps/ffmpeg-7.1-src"
build="$deps/ffmpeg-7.1-build"
rm -rf "$work" "$build" "$prefix" "$prefix.tmp"
mkdir -p "$build"
# Debian 13's FFmpeg (7.1; 6.1 or newer reads and writes the enhanced RTMP that OBS sends for HEVC
# and AV1).
fetch_trixie_ffmpeg "$work" "$deps/apt/ffmpeg-7.1"

case $version in
  *:7.1*) ;;
  *) echo "trixie's ffmpeg is $version, not 7.1: the tests expect 7.1" >&2; exit 1 ;;
esac

cd "$build"
"$src/configure" "$@" >"$deps/ffmpeg-7.1-configure.log" 2>&1 \
  || { tail -n 30 "$deps/ffmpeg-7.1-configure.log" >&2; exit 1; }
# What was asked for must have been configured in: configure drops what it cannot build quietly.
for want in 'CONFIG_RTMP_PROTOCOL 1' 'CONFIG_GNUTLS 1' 'CONFIG_FLV_MUXER 1' 'CONFIG_FLV_DEMUXER 1' \
    'CONFIG_HEVC_DECODER 1' 'CONFIG_LIBDAV1D_DECODER 1' 'CONFIG_MATROSKA_DEMUXER 1' \
    'CONFIG_FFMPEG 1' 'CONFIG_FFPROBE 1'; do
  grep -q "#define $want\$" config.h config_components.h 2>/dev/null \
    || { echo "ffmpeg configure left out ${want% 1}" >&2; exit 1; }
done
nice -n 10 make -j2 >"$deps/ffmpeg-7.1-build.log" 2>&1 \
  || { tail -n 30 "$deps/ffmpeg-7.1-build.log" >&2; exit 1; }

mkdir -p "$prefix.tmp"
strip -o "$prefix.tmp/ffmpeg" ffmpeg_g
strip -o "$prefix.tmp/ffprobe" ffprobe_g
cp "$src/COPYING.LGPLv2.1" "$prefix.tmp/LICENSE"
{
  echo "ffmpeg, ffprobe: FFmpeg built for Linux x86_64, LGPL version 2.1 or later (the text is in"
  echo "LICENSE beside it), linked with GnuTLS (LGPL) and dav1d (BSD) from Debian 12. Its source is"
  echo "Debian's source package, as dpkg-source unpacks it, unchanged:"
  echo
  echo "Source package: ffmpeg"
  echo "Version: $version"
  echo "Archive: $uri trixie main, $(basename "$dsc")"
  echo "SHA256 of the .dsc: $(sha256sum "$dsc" | cut -d' ' -f1)"
  echo
  echo "Built with $(cc --version | head -n 1), configured with:"
  echo "$configure_line"
} > "$prefix.tmp/SOURCE.txt"
mv "$prefix.tmp" "$prefix"
rm -rf "$work" "$build"
echo "ffmpeg $version built in $(($(date +%s) - start)) s" >"$deps/ffmpeg-7.1-build-time.log"
