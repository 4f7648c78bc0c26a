#!/bin/sh
# A stream carried end to end by the installed Windows program under Wine, in a fresh prefix of
# its own (BUILD/wine-stream/prefix, its own wineserver, stopped by its PID at the end): the
# installer that tools/make_windows_package.sh makes from this build installs silently; the
# installed vornell.exe starts with the installed ffmpeg.exe beside it (Wine has no WebView2
# runtime: engine, local API and tray only); Linux's FFmpeg plays the clip in real time and the
# test's RTMP client publishes it to the Windows listener on 127.0.0.1:1935 as OBS would, and
# nginx-rtmp on Linux records what arrives, directly over rtmp and over rtmps through a stunnel
# front (TLS by Schannel under Wine).
#   - at a 5 s delay a 16 s stream arrives whole at both destinations, the delayed tail included;
#   - a raise and a skip to live during a second stream, through the token-free routes;
#   - killing vornell.exe ends every ffmpeg.exe it started (its job object).
# It prints the figures: seconds recorded, CPU seconds of vornell.exe and of its ffmpeg.exe
# processes under Wine over the 16 s stream.
#   wine_stream_test.sh BUILD
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "$1")
work="$build/wine-stream"
# vornell's own ports: the local API and the encoder's listener.
api=http://127.0.0.1:3000
ingest=rtmp://127.0.0.1:1935/live/app

for input in "$build/vornell.exe" "$build/deps/ffmpeg/ffmpeg.exe"; do
  if [ ! -f "$input" ]; then
    echo "SKIPPED: $input is missing (make windows builds it)"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work/package" "$work/nginx/rec" "$work/nginx/logs" "$work/certs"
"$root/tools/make_windows_package.sh" "$build" "$work/package" >/dev/null
setup=$(find "$work/package" -name 'vornell-*-setup.exe')

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A message box would wait for a click nobody gives: the program writes it to its log instead.
export VORNELL_TEST_ALERTS_TO_LOG=1
mkdir -p "$WINEPREFIX"
wineserver -p -f &
server=$!
pids=
passed=
stop() {
  for p in $pids; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  # Whatever of the prefix still runs (vornell.exe, ffmpeg.exe after a failure) ends with it.
  wineserver -k 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  [ -z "$passed" ] || rm -rf "$work"
}
trap stop EXIT
timeout 300 wineboot -i >/dev/null 2>&1

failures=0
checks=0
check() {  # check DESCRIPTION COMMAND...
  description=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}
# fatal MESSAGE: what follows cannot run; the program's log helps to see why.
fatal() {
  echo "FAILED: $*" >&2
  [ ! -f "${log:-}" ] || { echo "--- vornell.log:" >&2; tail -n 40 "$log" >&2; }
  echo "$((checks - failures)) passed, $((failures + 1)) failed"
  exit 1
}
win() { timeout 120 wine "$@"; }
folder() { winepath -u "$(win cmd /c "echo $1" | tr -d '\r')"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() {  # listening PORT: a socket listens on 127.0.0.1:PORT (read from the kernel's table)
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
    END { exit !found }' /proc/net/tcp
}
wait_until() {  # wait_until SECONDS COMMAND...: COMMAND succeeds within SECONDS
  deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
status() { curl -s --max-time 5 "$api/api/sd/status"; }
# post ROUTE BODY: a Stream Deck route, as the plug-in sends it (JSON, no Origin, no token).
post() { curl -s --max-time 5 -H 'content-type: application/json' -d "$2" "$api/api/sd/$1"; }
field() {  # field NAME JSON: one field of a status answer
  printf '%s' "$2" | python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" \
    2>/dev/null || true
}
status_is() { [ "$(field "$1" "$(status)")" = "$2" ]; }
video_seconds() {  # video_seconds FILE: the span of its video timestamps
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" \
    | awk 'NR == 1 { first = $1 } { last = $1 } END { printf "%.2f\n", last - first }'
}
video_packets() {
  ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1"
}
# frame_hashes FILE: the MD5 of each video packet's bytes, one a line. Every hop copies the
# stream, so the packets that arrive are the clip's, byte for byte.
frame_hashes() {
  ffmpeg -hide_banner -loglevel error -i "$1" -map 0:v -c copy -f framemd5 - | awk -F', *' '/^0,/ { print $6 }'
}
# whole FILE: the clip's every video frame is in FILE, in order, none twice; else says which are
# missing, counted from the start and from the end.
whole() {
  frame_hashes "$1" >"$1.frames"
  cmp -s "$work/clip16.frames" "$1.frames" && return 0
  awk 'NR == FNR { got[$1] = 1; next } { n++; if (!($1 in got)) { missing++; if (!first) first = n; last = n } }
    END { printf "%d of %d frames missing, the first at %d, the last at %d\n", missing, n, first, last }' \
    "$1.frames" "$work/clip16.frames" >&2
  return 1
}
recording() {  # recording KEY: the one recording nginx made of KEY
  set -- "$work"/nginx/rec/"$1"-*.flv
  [ "$#" -eq 1 ] && [ -f "$1" ] && echo "$1"
}
# The Linux processes of this prefix running PROGRAM (Wine shows the Windows command line).
prefix_processes() {
  for p in $(pgrep -f "$1" || true); do
    { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" \
      && echo "$p"
  done
}
# sample_cpu FILE PROGRAM: appends "PID TICKS" (user + system) for each of the prefix's processes
# running PROGRAM; cpu_used FILE gives the seconds they used between their first and last sample,
# counting processes that started after the first sample from their start.
sample_cpu() {
  for p in $(prefix_processes "$2"); do
    awk -v p="$p" '{ sub(/.*\) /, ""); print p, $12 + $13 }' "/proc/$p/stat" 2>/dev/null || true
  done >>"$1"
  echo sample >>"$1"
}
cpu_used() {
  awk -v hz="$(getconf CLK_TCK)" '
    $1 == "sample" { samples++; next }
    !($1 in first) { first[$1] = samples == 0 ? $2 : 0 }
    { last[$1] = $2 }
    END { for (p in last) t += last[p] - first[p]; printf "%.2f\n", t / hz }' "$1"
}

# publish CLIP: Linux's FFmpeg plays CLIP in real time (-re) into an RTMP client of the test's own,
# which publishes it to vornell's listener as OBS does: 4096-byte chunks, and at the end
# FCUnpublish and deleteStream, then a FIN, reading what the listener still says until it closes.
# FFmpeg's own RTMP client ends otherwise: it closes its socket right after deleteStream, with
# what the listener has not yet taken still in its send queue. The listener's next bytes-read
# report then meets a closed socket and Linux answers with a reset, which throws that queue away
# and fails the listener's read: the stream's last seconds never arrive. Its 128-byte chunks make
# that queue long under Wine: ffmpeg.exe takes them one small read at a time and falls seconds
# behind on a loaded machine, where with OBS's chunks it keeps up.
rtmp_client=$(cat <<'EOF'
import os, socket, struct, subprocess, sys
from urllib.parse import urlsplit

clip, url = sys.argv[1:3]
where = urlsplit(url)
app, name = where.path.strip("/").split("/")


def amf(value):  # AMF0: None, str, dict or a number
    if value is None:
        return b"\x05"
    if isinstance(value, str):
        return b"\x02" + struct.pack(">H", len(value)) + value.encode()
    if isinstance(value, dict):
        return (b"\x03" + b"".join(struct.pack(">H", len(k)) + k.encode() + amf(v) for k, v in value.items())
                + b"\x00\x00\x09")
    return b"\x00" + struct.pack(">d", value)


class Rtmp:
    def __init__(self, sock):
        self.sock, self.pending, self.out_chunk, self.in_chunk, self.partial = sock, b"", 128, 128, {}

    def take(self, n):
        while len(self.pending) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the listener closed the connection")
            self.pending += data
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def send(self, csid, kind, timestamp, stream, body):  # one message: a full header, then chunks
        head = bytes([csid]) + timestamp.to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([kind])
        parts = [head + struct.pack("<I", stream) + body[:self.out_chunk]]
        parts += [bytes([0xC0 | csid]) + body[i:i + self.out_chunk]
                  for i in range(self.out_chunk, len(body), self.out_chunk)]
        self.sock.sendall(b"".join(parts))

    def command(self, stream, *values):
        self.send(3, 20, 0, stream, b"".join(amf(v) for v in values))

    def message(self):  # the listener's next whole message: (type, body)
        while True:
            first = self.take(1)[0]
            fmt, csid = first >> 6, first & 0x3F
            if csid < 2:
                csid = 64 + int.from_bytes(self.take(csid + 1), "little")
            state = self.partial.setdefault(csid, [0, 0, b""])  # length, type, body so far
            if fmt < 3:
                header = self.take((11, 7, 3)[fmt])
                if fmt < 2:
                    state[0], state[1] = int.from_bytes(header[3:6], "big"), header[6]
                if header[:3] == b"\xff\xff\xff":
                    self.take(4)
            state[2] += self.take(min(self.in_chunk, state[0] - len(state[2])))
            if len(state[2]) == state[0]:
                body, state[2] = state[2], b""
                if state[1] == 1:
                    self.in_chunk = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
                return state[1], body

    def answer(self, first, marker):  # waits for the command that starts with FIRST and holds MARKER
        while True:
            kind, body = self.message()
            if kind == 20 and (body.startswith(amf("_error")) or b".Failed" in body or b".BadName" in body):
                sys.exit("publish refused: %r" % body)
            if kind == 20 and body.startswith(amf(first)) and marker in body:
                return body


sock = socket.create_connection((where.hostname, where.port), timeout=30)
rtmp = Rtmp(sock)
sock.sendall(b"\x03" + bytes(8) + os.urandom(1528))  # C0, C1
sock.sendall(rtmp.take(1 + 1536 + 1536)[1:1537])  # C2 echoes S1
rtmp.send(2, 1, 0, 0, struct.pack(">I", 4096))  # set chunk size
rtmp.out_chunk = 4096
rtmp.command(0, "connect", 1, {"app": app, "type": "nonprivate", "flashVer": "FMLE/3.0 (compatible; FMSc/1.0)",
                               "tcUrl": "rtmp://%s/%s" % (where.netloc, app)})
rtmp.answer("_result", amf(1))
rtmp.command(0, "releaseStream", 2, None, name)
rtmp.command(0, "FCPublish", 3, None, name)
rtmp.command(0, "createStream", 4, None)
stream = int(struct.unpack(">d", rtmp.answer("_result", amf(4))[-8:])[0])
rtmp.command(stream, "publish", 5, None, name, "live")
rtmp.answer("onStatus", b"NetStream.Publish.Start")

# FFmpeg keeps the clip's pace; its tags go out as they come, as RTMP messages of their own type.
encoder = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy",
                            "-flush_packets", "1", "-f", "flv", "pipe:1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
flv = encoder.stdout
if flv.read(9)[:3] != b"FLV":
    sys.exit("ffmpeg wrote no FLV")
while len(flv.read(4)) == 4 and len(header := flv.read(11)) == 11:
    kind, size = header[0], int.from_bytes(header[1:4], "big")
    timestamp = int.from_bytes(header[4:7], "big") | header[7] << 24
    if timestamp >= 0xFFFFFF:
        sys.exit("the clip is too long for this client (no extended timestamps)")
    body = flv.read(size)
    if kind == 18:
        body = amf("@setDataFrame") + body
    rtmp.send({8: 4, 9: 6, 18: 5}[kind], kind, timestamp, stream, body)
if encoder.wait() != 0:
    sys.exit("ffmpeg failed (exit code %d)" % encoder.returncode)

# The end of the stream: what the listener still sends (its bytes-read reports) is read until it
# closes, so no report ever meets a closed socket and its reset.
rtmp.command(0, "FCUnpublish", 6, None, name)
rtmp.command(0, "deleteStream", 7, None, stream)
sock.shutdown(socket.SHUT_WR)
sock.settimeout(60)
while sock.recv(65536):
    pass
sock.close()
EOF
)
# Started with &: exec gives the client the PID the test waits for and ends.
publish() { exec python3 -c "$rtmp_client" "$1" "$ingest" </dev/null 2>"$work/encoder.err"; }

for port in 3000 1935; do
  listening "$port" && fatal "port $port is taken on this machine: vornell needs it"
done

# --- install, silently, into the fresh prefix
check "silent install exits 0" win "$setup" /S
dir="$(folder '%LOCALAPPDATA%')/Programs/vornell"
[ -f "$dir/vornell.exe" ] && [ -f "$dir/ffmpeg.exe" ] || fatal "nothing installed in $dir"
appdata="$(folder '%APPDATA%')/vornell"
log="$appdata/vornell.log"

# --- the destinations: nginx-rtmp recording everything, and a stunnel front for rtmps with a
# certificate for 127.0.0.1 made by a certificate authority of the test's own
nginx_port=$(free_port)
sed -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" "$root/tests/e2e/nginx.conf.in" \
  >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids="$pids $!"
c="$work/certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$c/ca.key" -out "$c/ca.pem" -days 1 \
  -subj /CN=vornell-test-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$c/server.key" -out "$c/server.csr" \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$c/ext"
openssl x509 -req -in "$c/server.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
  -days 1 -extfile "$c/ext" -out "$c/server.pem" 2>/dev/null
tls_port=$(free_port)
cat >"$work/stunnel.conf" <<EOF
foreground = yes
pid =
[rtmps]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$nginx_port
cert = $c/server.pem
key = $c/server.key
EOF
stunnel4 "$work/stunnel.conf" >"$work/stunnel.log" 2>&1 &
pids="$pids $!"
wait_until 10 listening "$nginx_port" || fatal "nginx does not listen"
wait_until 10 listening "$tls_port" || fatal "stunnel does not listen"

# --- the settings, written before the first start: the two destinations, each URL with its
# stream name and no key (the keys would live in Credential Manager)
mkdir -p "$appdata"
cat >"$appdata/settings.json" <<EOF
{
  "keybind_toggle_delay": "Ctrl+Shift+D",
  "keybind_skip_live": "Ctrl+Shift+L",
  "hk_toggle_delay_ms": 30000,
  "overlay_style": "icon",
  "overlay_bg_opacity": 85,
  "overlay_color": "purple",
  "overlay_show_badge": true,
  "overlay_show_popup": false,
  "overlay_show_icon": true,
  "destinations": [
    {"id": "1", "name": "nginx", "platform": "custom", "enabled": true, "input": "horizontal",
     "url": "rtmp://127.0.0.1:$nginx_port/live/rec"},
    {"id": "2", "name": "nginx-tls", "platform": "custom", "enabled": true, "input": "horizontal",
     "url": "rtmps://127.0.0.1:$tls_port/live/tls"}
  ]
}
EOF

# --- the installed program starts: its API answers, its ffmpeg.exe listens for the encoder
wine "$dir/vornell.exe" >"$work/vornell.out" 2>&1 &
pids="$pids $!"
wait_until 60 status_is is_connected False || fatal "vornell.exe's API does not answer"
wait_until 30 listening 1935 || fatal "no ffmpeg.exe listens on 1935"
vornell=$(prefix_processes 'vornell\.exe')
[ "$(echo "$vornell" | wc -w)" -eq 1 ] || fatal "vornell.exe's process not found: '$vornell'"
check "the program runs its engine without WebView2, and says so" \
  wait_until 30 grep -q 'alert: vornell: no windows without WebView2' "$log"
check "the installed ffmpeg.exe is the one used" grep -q 'FFmpeg resolved to: .*Programs.vornell.ffmpeg\.exe' "$log"

# --- a 16 s stream at a 5 s delay arrives whole, the delayed tail included
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 16 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 30 -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv "$work/clip16.flv"
ffmpeg -hide_banner -loglevel error -y -i "$work/clip16.flv" -t 12 -c copy "$work/clip12.flv"
frame_hashes "$work/clip16.flv" >"$work/clip16.frames"
check "the delay is set through the token-free route" \
  test "$(field target_delay_ms "$(post delay '{"delay_ms":5000}')")" = 5000
publish "$work/clip16.flv" &
encoder=$!
pids="$pids $encoder"
wait_until 10 status_is is_connected True || fatal "the stream never came in"
# CPU from the stream's start to the tail's end, sampled every half second.
while kill -0 "$encoder" 2>/dev/null; do
  sample_cpu "$work/cpu-vornell" 'vornell\.exe'
  sample_cpu "$work/cpu-ffmpeg" 'ffmpeg\.exe'
  sleep 0.5
done
wait "$encoder" || fatal "the encoder failed: $(cat "$work/encoder.err")"
check "the encoder is gone, the delayed tail still plays" status_is mode vornell
deadline=$(($(date +%s) + 15))
taken_in=0
until status_is mode disconnected; do
  [ "$(date +%s)" -lt "$deadline" ] || fatal "the tail never ended"
  # What the engine took in (the count is kept until the output ends): tells a loss on the way in
  # from one on the way out.
  n=$(field packets_in "$(status)")
  [ "${n:-0}" -le "$taken_in" ] || taken_in=$n
  sample_cpu "$work/cpu-vornell" 'vornell\.exe'
  sample_cpu "$work/cpu-ffmpeg" 'ffmpeg\.exe'
  sleep 0.5
done
sleep 1  # nginx closes a recording once the pusher's session has ended
rec=$(recording rec) || fatal "nothing (or more than one recording) arrived over rtmp"
tls=$(recording tls) || fatal "nothing (or more than one recording) arrived over rtmps"
rec_s=$(video_seconds "$rec")
tls_s=$(video_seconds "$tls")
clip_packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
  "$work/clip16.flv" | awk '{ t += $1 } END { print t }')
echo "the engine took in $taken_in packets of the clip's $clip_packets"
check "the whole 16 s arrived over rtmp, its last 5 s included ($rec_s s)" whole "$rec"
check "the whole 16 s arrived over rtmps through Schannel ($tls_s s)" whole "$tls"
check "the tail's end is in the log" grep -q 'Delayed tail played: output ended' "$log"

# --- a second stream: a raise, then a skip to live, through the token-free routes
mkdir -p "$work/first"
mv "$work"/nginx/rec/* "$work/first/"
publish "$work/clip12.flv" &
encoder=$!
pids="$pids $encoder"
wait_until 10 status_is is_connected True || fatal "the second stream never came in"
sleep 1
check "a raise to 6 s is taken" test "$(field target_delay_ms "$(post delay '{"delay_ms":6000}')")" = 6000
wait_until 10 status_is mode vornell || fatal "the delayed output never started"
sleep 2
skipped_at=$(date +%s)
post skip '{}' >"$work/skip.json" || true
check "the skip is taken (the answer: $(cat "$work/skip.json"))" \
  test "$(field target_delay_ms "$(cat "$work/skip.json")")" = 0
# The skip drops what was held; the protective buffer (kept for a DUMP) fills again at once from
# the newest key frame on, so it is 0 s only for a moment: emptied, it holds no more than the
# seconds since the skip, that group of pictures (1 s) and the rounding of both. Before the skip it
# held the stream's 8 s and more.
live_and_emptied() {
  now=$(status)
  filled=$(field buffer_filled_secs "$now")
  [ "$(field mode "$now")" = live ] && [ "${filled:-99}" -le $(($(date +%s) - skipped_at + 2)) ]
}
check "after the skip the output is live, what was held dropped" wait_until 2 live_and_emptied
wait "$encoder" || fatal "the second encoder failed: $(cat "$work/encoder.err")"
sleep 2
rec=$(recording rec) || fatal "the second stream did not arrive"
aired=$(video_packets "$rec")
# The 12 s clip has 360 frames; the skip drops the 6 s it held, the rest airs.
check "what the skip dropped never aired ($aired of 360 frames)" test "$aired" -lt 240
check "what came before and after the skip aired ($aired of 360 frames)" test "$aired" -gt 90

# --- killing vornell.exe ends every ffmpeg.exe it started
# The listener waits for the next stream and reads no pipe from vornell.exe: only the job ends it.
# After the stream the listener is started again: the kill waits for it.
listener_waits() { listening 1935 && [ -n "$(prefix_processes 'ffmpeg\.exe.* -listen 1 ')" ]; }
check "an ffmpeg.exe listener waits for the encoder before the kill" wait_until 20 listener_waits
kill -KILL $vornell
gone() { [ -z "$(prefix_processes 'ffmpeg\.exe')" ]; }
check "every ffmpeg.exe ends with vornell.exe (its job)" wait_until 10 gone

echo "figure: 16 s at a 5 s delay recorded $rec_s s over rtmp and $tls_s s over rtmps"
echo "figure: CPU under Wine from the 16 s stream's start to its tail's end: vornell.exe" \
  "$(cpu_used "$work/cpu-vornell") s, its ffmpeg.exe listener and pushers $(cpu_used "$work/cpu-ffmpeg") s"
echo "$((checks - failures)) passed, $failures failed"
if [ "$failures" -ne 0 ]; then
  # When the destinations were late: the program's view of the streams, and nginx's sessions.
  { echo "--- vornell.log:"; grep '\[horizontal\]\|Delay set' "$log"
    echo "--- nginx:"; grep 'publish:\|disconnect' "$work/nginx/error.log"; } >&2 || true
  exit 1
fi
passed=1
