#!/bin/sh
# The ffmpeg.exe the Windows program runs (tools/build_mingw_ffmpeg.sh), under Wine, with the
# program's own command lines: it is 7.1 and LGPL, imports only Windows' own DLLs, copies an
# H.264+AAC FLV from stdin to stdout as a pusher and a listener do, pushes it over rtmp and rtmps
# (Schannel) to a Linux listener and, as the ingest listener, takes a push from Linux. Linux's
# ffmpeg makes the input and plays the RTMP peers, Python terminates TLS (all on 127.0.0.1), and
# ffprobe reads what comes out: every packet of both streams must arrive.
#   ffmpeg_exe_test.sh FFMPEG.EXE OBJDUMP
set -eu
exe=$1
objdump=$2
work=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $(basename "$f"):" >&2; cat "$f" >&2; }
  done
  exit 1
}
[ -f "$exe" ] || fail "$exe is missing: tools/build_mingw_ffmpeg.sh builds it (make windows)"
checks=0
pass() { checks=$((checks + 1)); }

# --- What it is: FFmpeg 7.1 (enhanced RTMP needs 6.1 or newer), LGPL, no MinGW DLL to ship.
wine "$exe" -hide_banner -version >"$work/version" 2>"$work/version.err" || fail "-version"
head -n 1 "$work/version" | grep -q '^ffmpeg version 7\.1' || fail "not 7.1: $(head -n 1 "$work/version")"
grep -q -- '--enable-schannel' "$work/version" || fail "built without Schannel"
wine "$exe" -hide_banner -L 2>/dev/null | grep -q 'GNU Lesser General Public' \
  || fail "not under the LGPL"
pass
# Windows' own DLLs only (lower-cased); anything else would have to be shipped beside it.
"$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' >"$work/dlls"
[ -s "$work/dlls" ] || fail "no imports read from $exe"
extra=$(grep -vxE 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll|secur32\.dll|crypt32\.dll|bcrypt\.dll|shell32\.dll|ole32\.dll|psapi\.dll|user32\.dll|advapi32\.dll' \
  "$work/dlls" || true)
[ -z "$extra" ] || fail "imports DLLs Windows does not have: $extra"
pass

# --- A 3 s H.264 + AAC FLV, as OBS would send it.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:d=3 \
  -f lavfi -i sine=frequency=440:d=3 -c:v libx264 -preset ultrafast -g 25 -c:a aac -shortest \
  -f flv "$work/in.flv" 2>"$work/make-input.err" || fail "making the input FLV"

# streams FILE: "codec packets" per stream, then the duration in whole tenths of a second.
streams() {
  ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$1" \
    | tr ',' ' '
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" | awk '{ printf "%d\n", $1 * 10 + 0.5 }'
}
streams "$work/in.flv" >"$work/in.streams"
# same_as_input FILE WHAT: every packet of both streams came through, and the duration with them.
same_as_input() {
  [ -s "$1" ] || fail "$2: nothing written"
  streams "$1" >"$work/out.streams" 2>"$work/probe.err" || fail "$2: ffprobe cannot read it"
  if ! grep -q '^h264 ' "$work/out.streams" || ! grep -q '^aac ' "$work/out.streams"; then
    fail "$2: not H.264 + AAC: $(tr '\n' ' ' <"$work/out.streams")"
  fi
  duration=$(tail -n 1 "$work/out.streams")
  if [ "$duration" -lt 28 ] || [ "$duration" -gt 32 ]; then
    fail "$2: lasts $duration tenths of a second"
  fi
  cmp -s "$work/in.streams" "$work/out.streams" \
    || fail "$2: $(tr '\n' ' ' <"$work/out.streams") != $(tr '\n' ' ' <"$work/in.streams")"
}
# free_port: a loopback port no one holds now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# wait_listening PORT PID WHAT: until a socket listens on PORT (30 s at most). Read from the
# kernel's table, not by connecting: an RTMP listener takes one connection only.
wait_listening() {
  i=0
  hex=$(printf ':%04X' "$1")
  until awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
      END { exit !found }' /proc/net/tcp; do
    i=$((i + 1))
    [ "$i" -le 300 ] || fail "$3: nothing listens on port $1 within 30 s"
    kill -0 "$2" 2>/dev/null || fail "$3: the listener ended early"
    sleep 0.1
  done
}
# wait_for PID WHAT: the process ends (60 s at most), successfully.
wait_for() {
  i=0
  while kill -0 "$1" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -le 600 ] || fail "$2: still running after 60 s"
    sleep 0.1
  done
  wait "$1" || fail "$2: exited with $?"
}

# --- Stream copy from stdin to stdout through Wine's pipes, as a pusher reads its input and the
# listener writes its output (binary: a CR LF translation would break the FLV).
wine "$exe" -hide_banner -loglevel warning -fflags flush_packets -f flv -i pipe:0 -c copy \
  -f flv pipe:1 <"$work/in.flv" >"$work/piped.flv" 2>"$work/pipe.err" || fail "pipe:0 -> pipe:1"
same_as_input "$work/piped.flv" "pipe:0 -> pipe:1"
pass

# --- A pusher's exact command line (tls_verify is always given) to a Linux RTMP listener.
port=$(free_port)
ffmpeg -hide_banner -loglevel warning -listen 1 -i "rtmp://127.0.0.1:$port/live/app" -c copy \
  -f flv "$work/received.flv" </dev/null 2>"$work/linux-listener.err" &
listener=$!
pids="$pids $listener"
wait_listening "$port" "$listener" "push to Linux"
wine "$exe" -hide_banner -loglevel warning -fflags flush_packets -f flv -i pipe:0 -c copy \
  -tls_verify 1 -f flv "rtmp://127.0.0.1:$port/live/app" <"$work/in.flv" 2>"$work/pusher.err" \
  || fail "the push over RTMP"
wait_for "$listener" "the Linux listener"
same_as_input "$work/received.flv" "RTMP push to Linux"
pass

# --- The same push over rtmps: TLS by Schannel, to a TLS terminator in front of a Linux listener.
# Wine's Schannel completes the handshake without checking the certificate chain (Windows' checks
# that, against the certificates it trusts), so a self-signed certificate does here.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>"$work/openssl.err" || fail "openssl"
cat >"$work/tls.py" <<'PY'
import socket, ssl, sys, threading
cert, key, port, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = socket.create_server(("127.0.0.1", port))
def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
client, _ = server.accept()
tls = ctx.wrap_socket(client, server_side=True)
print(tls.version(), flush=True)
plain = socket.create_connection(("127.0.0.1", target))
back = threading.Thread(target=pump, args=(plain, tls))
back.start()
pump(tls, plain)
back.join()
PY
port=$(free_port)
tls_port=$(free_port)
[ "$tls_port" != "$port" ] || tls_port=$(free_port)
ffmpeg -hide_banner -loglevel warning -listen 1 -i "rtmp://127.0.0.1:$port/live/app" -c copy \
  -f flv "$work/received-tls.flv" </dev/null 2>"$work/linux-listener.err" &
listener=$!
pids="$pids $listener"
python3 "$work/tls.py" "$work/cert.pem" "$work/key.pem" "$tls_port" "$port" \
  >"$work/tls.out" 2>"$work/tls.err" &
terminator=$!
pids="$pids $terminator"
wait_listening "$port" "$listener" "rtmps push"
wait_listening "$tls_port" "$terminator" "rtmps push"
wine "$exe" -hide_banner -loglevel warning -fflags flush_packets -f flv -i pipe:0 -c copy \
  -tls_verify 1 -f flv "rtmps://127.0.0.1:$tls_port/live/app" <"$work/in.flv" 2>"$work/pusher.err" \
  || fail "the push over rtmps"
wait_for "$listener" "the Linux listener behind TLS"
grep -q '^TLSv1\.[23]$' "$work/tls.out" || fail "no TLS 1.2 or 1.3 handshake: $(cat "$work/tls.out")"
same_as_input "$work/received-tls.flv" "rtmps push to Linux"
pass

# --- The ingest listener's exact command line, taking a push from Linux (as from OBS).
port=$(free_port)
wine "$exe" -hide_banner -loglevel warning -fflags flush_packets -rw_timeout 10000000 -listen 1 \
  -i "rtmp://127.0.0.1:$port/live/app" -c copy -f flv pipe:1 </dev/null \
  >"$work/ingested.flv" 2>"$work/ingest-listener.err" &
listener=$!
pids="$pids $listener"
wait_listening "$port" "$listener" "ingest listener"
ffmpeg -hide_banner -loglevel error -re -i "$work/in.flv" -c copy -f flv \
  "rtmp://127.0.0.1:$port/live/app" </dev/null 2>"$work/linux-pusher.err" \
  || fail "the Linux push to the ingest listener"
wait_for "$listener" "the ingest listener"
same_as_input "$work/ingested.flv" "RTMP ingest from Linux"
pass

echo "ffmpeg.exe under Wine: $checks checks passed"
