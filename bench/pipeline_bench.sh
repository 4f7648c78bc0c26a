#!/usr/bin/env bash
# The whole pipeline with real FFmpeg and nginx-rtmp: a 6 Mbit/s encoder, three destinations.
# Measures CPU seconds per minute and peak RSS of the engine, its listener and each pusher at delay 0
# and at 30 s; the same for nginx-rtmp relaying the stream to three pushes; and the latency the engine
# adds at delay 0 against the encoder publishing to the receiver directly.
#
# Two kinds of input, each figure's key starting with its kind:
#   obs_     the main figures: the stream reaches the listener in 4096-byte RTMP chunks, as OBS
#            sends it (an nginx-rtmp front with chunk_size 4096 publishes it on; its own cost is
#            the encoder's, not ours, and is not counted)
#   ffmpeg_  the worst case: FFmpeg's encoder publishes to the listener directly in 128-byte chunks
# relay_ (nginx-rtmp relaying the same job) and latency_ (FFmpeg's encoder, delay 0) have no kind.
# The OBS-like runs and the relay are taken PIPELINE_ROUNDS times (5), in turn; each of their
# figures is the median, the engine's ratios to the relay come with their spread. CPU is the
# scheduler's account of every thread over the steady stream (5 s in to 3 s before the end).
#
#   bench/pipeline_bench.sh BUILD_DIR        (writes BUILD_DIR/bench/pipeline.json)
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"
work=$(mktemp -d /tmp/vornell-pipeline-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

source "$src/desktop_session.sh"  # write_json
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)); }
wait_listening() { for _ in $(seq 200); do listening "$1" && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; return 1; }
# CPU time of a live process in nanoseconds, all its threads (the scheduler's own account, not
# sampled clock ticks).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
# Samples the CPU time of each PID given, then again after SECONDS, and prints "PID CPU_S_PER_MIN"
# lines: the steady stream only, without start-up and connection.
cpu_window() {
  local secs=$1 pid; shift
  declare -A start
  for pid in "$@"; do start[$pid]=$(cpu_ns "$pid"); done
  local t0; t0=$(date +%s%N)
  sleep "$secs"
  local t1; t1=$(date +%s%N)
  for pid in "$@"; do
    awk -v pid="$pid" -v a="${start[$pid]}" -v b="$(cpu_ns "$pid")" -v t="$((t1 - t0))" \
      'BEGIN { printf "%s %.2f\n", pid, (b - a) / t * 60 }'
  done
}
peak_mb() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
children() { ps -o pid= --ppid "$1" | tr -d ' '; }

source "$src/clip.sh"
clip=$(clip_6mbit "$out")

dest_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$dest_port|g" "$src/nginx_dest.conf.in" > "$work/dest.conf"
nginx -p "$work" -c "$work/dest.conf" & pids+=($!)
wait_listening "$dest_port"
dests=("rtmp://127.0.0.1:$dest_port/r1/s" "rtmp://127.0.0.1:$dest_port/r2/s" "rtmp://127.0.0.1:$dest_port/r3/s")

declare -A fig
# run_engine KIND NAME DELAY_MS SECONDS: publishes for SECONDS, samples 3 s before the end.
run_engine() {
  local kind=$1 name=$1_$2 delay=$3 secs=$4 port; port=$(free_port)
  rm -f "$work/ctl-$name"; mkfifo "$work/ctl-$name"
  "$build/bench/engine_host" --port "$port" --delay-ms "$delay" "${dests[@]}" < "$work/ctl-$name" > /dev/null &
  local engine=$!; pids+=($engine)
  exec 7> "$work/ctl-$name"
  wait_listening "$port"
  local publish="rtmp://127.0.0.1:$port/live/app" front=""
  if [ "$kind" = obs ]; then
    local front_port; front_port=$(free_port)
    sed -e "s|@DIR@|$work|g" -e "s|@NAME@|$name|g" -e "s|@FRONT_PORT@|$front_port|g" \
      -e "s|@ENGINE_PORT@|$port|g" "$src/nginx_front.conf.in" > "$work/front-$name.conf"
    nginx -p "$work" -c "$work/front-$name.conf" & front=$!; pids+=($front)
    wait_listening "$front_port"
    publish="rtmp://127.0.0.1:$front_port/live/app"
  fi
  ffmpeg -hide_banner -loglevel error -re -i "$clip" -t "$secs" -c copy -f flv "$publish" &
  local enc=$!; pids+=($enc)
  # Measured from 5 s in (the destinations connected) to 3 s before the end; at 30 s the window
  # holds the first 27 s of waiting as well, as a stream's start does.
  sleep 5
  local cpu; cpu=$(cpu_window $((secs - 8)) "$engine" $(children "$engine"))
  cpu_of() { awk -v pid="$1" '$1 == pid { print $2 }' <<< "$cpu"; }
  fig[${name}_engine_cpu_s_per_min]=$(cpu_of "$engine"); fig[${name}_engine_peak_rss_mb]=$(peak_mb "$engine")
  local i=0 c
  for c in $(children "$engine"); do
    if grep -q -- "-listen" "/proc/$c/cmdline" 2>/dev/null; then
      fig[${name}_listener_cpu_s_per_min]=$(cpu_of "$c"); fig[${name}_listener_peak_rss_mb]=$(peak_mb "$c")
    else
      i=$((i + 1)); fig[${name}_pusher${i}_cpu_s_per_min]=$(cpu_of "$c"); fig[${name}_pusher${i}_peak_rss_mb]=$(peak_mb "$c")
    fi
  done
  wait "$enc" || true
  [ -n "$front" ] && kill "$front" 2>/dev/null
  exec 7>&-
  wait "$engine" || true
}

run_relay() {
  local relay_port relay enc
  relay_port=$(free_port)
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$dest_port|g" -e "s|@RELAY_PORT@|$relay_port|g" \
    "$src/nginx_relay.conf.in" > "$work/relay.conf"
  nginx -p "$work" -c "$work/relay.conf" & relay=$!; pids+=($relay)
  wait_listening "$relay_port"
  ffmpeg -hide_banner -loglevel error -re -i "$clip" -t 40 -c copy -f flv "rtmp://127.0.0.1:$relay_port/live/s" & enc=$!; pids+=($enc)
  sleep 5
  fig[relay_nginx_cpu_s_per_min]=$(cpu_window 32 "$relay" | awk '{ print $2 }'); fig[relay_nginx_peak_rss_mb]=$(peak_mb "$relay")
  wait "$enc" || true
  kill -QUIT "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
}

# The main figures (OBS-like input) and the relay they are compared with are taken in rounds, one
# of each after the other, so that each ratio compares runs under the same conditions; every figure
# is the median over the rounds, and the engine's ratios give their spread [lowest, highest].
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
rounds=${PIPELINE_ROUNDS:-5}
declare -A taken
for round in $(seq "$rounds"); do
  echo "round $round of $rounds: obs input, delay 0 (40 s), delay 30 s (65 s), nginx-rtmp relay (40 s)..."
  run_engine obs delay0 0 40
  run_engine obs delay30 30000 65
  run_relay
  for d in obs_delay0 obs_delay30; do
    fig[${d}_engine_cpu_ratio_to_relay]=$(ratio "${fig[${d}_engine_cpu_s_per_min]}" "${fig[relay_nginx_cpu_s_per_min]}")
  done
  for k in "${!fig[@]}"; do taken[$k]+="${fig[$k]} "; done
done
for k in "${!taken[@]}"; do fig[$k]=$(median <<< "${taken[$k]}"); done
for d in obs_delay0 obs_delay30; do
  k=${d}_engine_cpu_ratio_to_relay
  fig[${k}_spread]="[$(tr ' ' '\n' <<< "${taken[$k]}" | grep . | sort -g | sed -n '1p;$p' | paste -sd, | sed 's/,/, /')]"
done
fig[pipeline_rounds]=$rounds

echo "ffmpeg input (the worst case), delay 0: 40 s, then delay 30 s: 65 s..."
run_engine ffmpeg delay0 0 40
run_engine ffmpeg delay30 30000 65

# Latency: median of (arrival wall clock - publish start - tag timestamp) over video tags after 5 s.
measure_latency() {  # NAME PUBLISH_URL RECEIVER_PORT
  local name=$1 url=$2 rport=$3
  ffmpeg -hide_banner -loglevel error -listen 1 -i "rtmp://127.0.0.1:$rport/live/key" -c copy \
    -flush_packets 1 -f flv pipe:1 2>/dev/null | "$build/bench/flv_arrivals" > "$work/$name.txt" &
  local recv=$!; pids+=($recv)
  wait_listening "$rport"
  local t0; t0=$(date +%s%3N)
  ffmpeg -hide_banner -loglevel error -re -i "$clip" -t 20 -c copy -f flv "$url" || true
  sleep 1
  wait "$recv" 2>/dev/null || true
  awk -v t0="$t0" '$1 >= 5000 { print $2 - t0 - $1 }' "$work/$name.txt" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%d", v[int((NR + 1) / 2)]; else printf "-1" }'
}
echo "latency: direct, then through the engine at delay 0 (20 s each)..."
rport=$(free_port)
fig[latency_direct_ms]=$(measure_latency direct "rtmp://127.0.0.1:$rport/live/key" "$rport")
rport=$(free_port); eport=$(free_port)
mkfifo "$work/ctl-lat"
"$build/bench/engine_host" --port "$eport" --delay-ms 0 "rtmp://127.0.0.1:$rport/live/key" "${dests[@]:0:2}" < "$work/ctl-lat" > /dev/null &
engine=$!; pids+=($engine); exec 7> "$work/ctl-lat"
wait_listening "$eport"
fig[latency_vornell_ms]=$(measure_latency through "rtmp://127.0.0.1:$eport/live/app" "$rport")
exec 7>&-; wait "$engine" || true
fig[latency_added_ms]=$((fig[latency_vornell_ms] - fig[latency_direct_ms]))

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
for d in obs_delay0 obs_delay30 ffmpeg_delay0 ffmpeg_delay30; do
  total_cpu=$(sum "${fig[${d}_engine_cpu_s_per_min]}" "${fig[${d}_listener_cpu_s_per_min]:-0}")
  total_rss=$(sum "${fig[${d}_engine_peak_rss_mb]}" "${fig[${d}_listener_peak_rss_mb]:-0}")
  for i in 1 2 3; do
    total_cpu=$(sum "$total_cpu" "${fig[${d}_pusher${i}_cpu_s_per_min]:-0}")
    total_rss=$(sum "$total_rss" "${fig[${d}_pusher${i}_peak_rss_mb]:-0}")
  done
  fig[${d}_total_cpu_s_per_min]=$total_cpu; fig[${d}_total_peak_rss_mb]=$total_rss
  fig[${d}_cpu_ratio_to_relay]=$(ratio "$total_cpu" "${fig[relay_nginx_cpu_s_per_min]}")
  fig[${d}_rss_ratio_to_relay]=$(ratio "$total_rss" "${fig[relay_nginx_peak_rss_mb]}")
  # The engine's own process against the whole relay job: the target is at most 1. The OBS-like
  # runs have theirs from the rounds above.
  [ -n "${fig[${d}_engine_cpu_ratio_to_relay]:-}" ] ||
    fig[${d}_engine_cpu_ratio_to_relay]=$(ratio "${fig[${d}_engine_cpu_s_per_min]}" "${fig[relay_nginx_cpu_s_per_min]}")
done

printf '\nvornell pipeline benchmark (6 Mbit/s 720p30 encoder, 3 destinations)\n'
printf 'obs_: input in 4096-byte chunks as OBS sends it (main figures); ffmpeg_: 128-byte chunks (worst case)\n'
printf '%-44s %14s %14s\n' "process" "CPU s/min" "peak RSS MB"
for d in obs_delay0 obs_delay30 ffmpeg_delay0 ffmpeg_delay30; do
  for p in engine listener pusher1 pusher2 pusher3 total; do
    printf '%-44s %14s %14s\n' "$d $p" "${fig[${d}_${p}_cpu_s_per_min]:-?}" "${fig[${d}_${p}_peak_rss_mb]:-?}"
  done
  printf '%-44s %14s %14s\n' "$d total / nginx relay" "${fig[${d}_cpu_ratio_to_relay]}x" "${fig[${d}_rss_ratio_to_relay]}x"
  printf '%-44s %14s %s\n' "$d engine alone / nginx relay (<= 1x)" "${fig[${d}_engine_cpu_ratio_to_relay]}x" \
    "${fig[${d}_engine_cpu_ratio_to_relay_spread]:-}"
done
printf '%-44s %14s %14s\n' "nginx-rtmp relay to 3 pushes" "${fig[relay_nginx_cpu_s_per_min]}" "${fig[relay_nginx_peak_rss_mb]}"
printf '\n%-44s %8s ms\n' "latency encoder -> receiver, direct" "${fig[latency_direct_ms]}"
printf '%-44s %8s ms\n' "latency through vornell at delay 0" "${fig[latency_vornell_ms]}"
printf '%-44s %8s ms\n' "added by vornell" "${fig[latency_added_ms]}"

write_json "$out/pipeline.json"
echo "figures written to $out/pipeline.json"
