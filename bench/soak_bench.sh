#!/usr/bin/env bash
# Soak: the real program (build/vornell) on a desktop of its own (Xvfb, a private D-Bus session and
# an unlocked gnome-keyring) streams a looped 1.6 Mbit/s clip at a delay to an nginx-rtmp destination
# that is stopped and started again every SOAK_FLAP_SECONDS, for SOAK_SECONDS. The program's resident
# memory, open descriptors, threads and children are taken once the stream has settled and again at
# the end (with the destination up and its pusher back); flat is the goal.
#
#   bench/soak_bench.sh BUILD_DIR        (writes BUILD_DIR/bench/soak.json)
#   SOAK_SECONDS=600 SOAK_FLAP_SECONDS=20 SOAK_DOWN_SECONDS=5 SOAK_DELAY_MS=10000
#
# It uses the program's fixed ports 3000 and 1935 and waits until nothing else listens on them.
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"
seconds=${SOAK_SECONDS:-600}
flap_every=${SOAK_FLAP_SECONDS:-20}
down_for=${SOAK_DOWN_SECONDS:-5}
delay_ms=${SOAK_DELAY_MS:-10000}

work=$(mktemp -d /tmp/vornell-soak-XXXXXX)
pids=()
nginx_pid=
cleanup() {
  for p in "${pids[@]}" $nginx_pid; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}" $nginx_pid; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$src/desktop_session.sh"

# The program's figures: resident MB, descriptors, threads, children, FFmpeg children.
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
children() { ps -o pid= --ppid "$1" | wc -l; }
ffmpeg_children() { ps -o comm= --ppid "$1" | grep -c '^ffmpeg$' || true; }

clip=$out/soak-clip.flv
if [ ! -f "$clip" ]; then
  echo "encoding a 10 s 360p30 clip to loop (once)..."
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast \
    -tune zerolatency -g 30 -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv "$clip"
fi

start_desktop
mkdir -p "$work/nginx/logs"

# The destination.
dest_port=$((20000 + RANDOM % 20000))
while listening "$dest_port"; do dest_port=$((20000 + RANDOM % 20000)); done
sed -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$dest_port|g" "$src/nginx_dest.conf.in" > "$work/nginx/dest.conf"
start_nginx() {
  nginx -p "$work/nginx" -c "$work/nginx/dest.conf" 2>> "$work/nginx/stderr" &
  nginx_pid=$!
  wait_for 10 listening "$dest_port"
}
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}
start_nginx

echo "waiting for ports 3000 and 1935 to be free..."
wait_for 600 not_listening || { echo "ports 3000/1935 stay in use" >&2; exit 1; }
"$build/vornell" > "$work/vornell.out" 2> "$work/vornell.err" &
program=$!
pids+=($program)
wait_for 60 grep -q 'UI ready at http://127.0.0.1:3000' "$work/vornell.out" ||
  { echo "the program did not start:" >&2; cat "$work/vornell.err" >&2; exit 1; }
api POST /api/destinations "{\"name\":\"soak\",\"platform\":\"custom\",\"url\":\"rtmp://127.0.0.1:$dest_port/r1\",\"key\":\"soak\",\"input\":\"horizontal\",\"cloaked\":false}" > /dev/null
api POST /api/delay "{\"delay_ms\":$delay_ms}" > /dev/null
wait_for 20 listening 1935
ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$clip" -c copy -f flv \
  rtmp://127.0.0.1:1935/live/app 2> "$work/encoder.log" &
pids+=($!)
delayed() { api GET /api/status | grep -q '"mode":"vornell"'; }
wait_for 60 delayed || { echo "the stream never reached its delay" >&2; api GET /api/status >&2; exit 1; }
pusher_back() { [ "$(ffmpeg_children "$program")" -eq 2 ]; }
wait_for 30 pusher_back
# Settled once the protective buffer (60 s by default) is full: from then on the history the program
# holds stays the same size.
buffer_full() {
  api GET /api/status | awk -F'[,:]' '{ for (i = 1; i < NF; i++) { if ($i == "\"buffer_filled_secs\"") f = $(i + 1);
    if ($i == "\"protective_buffer_secs\"") p = $(i + 1) } } END { exit !(p > 0 && f >= p) }'
}
echo "waiting for the protective buffer to fill..."
wait_for 330 buffer_full || echo "the protective buffer did not fill" >&2
sleep 5

declare -A fig
take() {  # WHEN
  fig[rss_mb_$1]=$(rss_mb "$program")
  fig[fds_$1]=$(fds "$program")
  fig[threads_$1]=$(threads "$program")
  fig[children_$1]=$(children "$program")
  fig[ffmpeg_children_$1]=$(ffmpeg_children "$program")
}
take start
rss_max=${fig[rss_mb_start]}
starts_before=$(grep -c 'Destination started: soak' "$work/vornell.out" || true)

echo "soak: ${seconds} s at a ${delay_ms} ms delay, the destination away for ${down_for} s every ${flap_every} s..."
begin=$(date +%s)
flaps=0
while [ $(($(date +%s) - begin)) -lt "$seconds" ]; do
  sleep $((flap_every - down_for))
  stop_nginx
  flaps=$((flaps + 1))
  sleep "$down_for"
  start_nginx
  rss_max=$(awk -v a="$rss_max" -v b="$(rss_mb "$program")" 'BEGIN { print (b > a ? b : a) }')
  kill -0 "$program" 2>/dev/null || { echo "the program ended during the soak" >&2; exit 1; }
done
# The end is taken like the start: the destination up and its pusher back (the longest back-off
# between attempts is 30 s).
wait_for 45 pusher_back || echo "the pusher did not come back within 45 s" >&2
sleep 5
take end
fig[duration_s]=$(($(date +%s) - begin))
fig[flaps]=$flaps
fig[rss_mb_max]=$rss_max
fig[pusher_starts]=$(($(grep -c 'Destination started: soak' "$work/vornell.out" || true) - starts_before))
fig[api_answers_end]=$(api GET /api/status | grep -c '"is_connected":true' || true)

kill "$program"
for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done

printf '\nvornell soak (%s s, delay %s ms, destination away %s s of every %s s)\n' \
  "${fig[duration_s]}" "$delay_ms" "$down_for" "$flap_every"
printf '%-26s %12s %12s\n' "program" "start" "end"
for k in rss_mb fds threads children ffmpeg_children; do
  printf '%-26s %12s %12s\n' "$k" "${fig[${k}_start]}" "${fig[${k}_end]}"
done
printf '%-26s %12s\n' "rss_mb_max" "${fig[rss_mb_max]}" "flaps" "${fig[flaps]}" \
  "pusher_starts" "${fig[pusher_starts]}" "api_answers_end" "${fig[api_answers_end]}"

write_json "$out/soak.json"
cat "$out/soak.json"
