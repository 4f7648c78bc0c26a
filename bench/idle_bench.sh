#!/usr/bin/env bash
# What the desktop program costs beside a game and OBS, on a desktop of its own (Xvfb, a private
# D-Bus session and keyring). CPU seconds per minute and proportional memory (PSS) of vornell and
# every process it started (the webviews' web and network processes, FFmpeg's listener), by kind,
# each case measured over IDLE_SECONDS:
#   mini       the mini player shown, the settings window never opened (how vornell idles beside OBS)
#   streaming  the same, with a 6 Mbit/s stream coming in at delay 0 and no destination
#   settings   the settings window open on top
#   tray       both windows hidden and the settings window's view let go (vornell in the tray)
# Targets: idle with the settings window closed at most 150 MB PSS in all; tray 0.06 and mini 0.29
# CPU s a minute or less; streaming: the web processes and WebKit's threads in vornell at most 0.3.
# It also times reopening the settings window once its view is gone: from the command to the
# page's first status answer (target: within 1 s).
#
#   bench/idle_bench.sh BUILD_DIR        (writes BUILD_DIR/bench/idle.json)
#   IDLE_SECONDS=300 IDLE_SETTLE_SECONDS=20
#
# Its FFmpeg is the one the Debian package ships when it is built, else Debian's (VORNELL_FFMPEG
# names another). It runs the program with its test hook (to open and close the windows as their
# buttons do), uses the fixed ports 3000 and 1935 and waits until nothing else listens on them.
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"
seconds=${IDLE_SECONDS:-300}
settle=${IDLE_SETTLE_SECONDS:-20}
program_path=$build/tests/app/vornell_with_test_hook
# The FFmpeg the Debian package ships (tools/build_linux_ffmpeg.sh; `make bench` builds it), as an
# installed vornell runs it; Debian's when it has not been built.
if [ -z "${VORNELL_FFMPEG:-}" ] && [ -x "$build/deps/ffmpeg-7.1/ffmpeg" ]; then
  export VORNELL_FFMPEG=$build/deps/ffmpeg-7.1/ffmpeg
fi
echo "FFmpeg: ${VORNELL_FFMPEG:-ffmpeg on PATH ($(command -v ffmpeg))}"

work=$(mktemp -d /tmp/vornell-idle-XXXXXX)
pids=()
cleanup() {
  exec 8>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$src/desktop_session.sh"

hz=$(getconf CLK_TCK)
# The program and every process below it, one PID a line.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 } END {
    print root; n = 1; list[1] = root
    while (n > 0) { p = list[n--]; for (c in parent) if (parent[c] == p) { print c; list[++n] = c } } }'
}
# "PID NAME TICKS" for each process of the tree (user + system CPU ticks).
ticks() {
  local pid
  for pid in $(tree "$1"); do
    [ -r "/proc/$pid/stat" ] || continue
    awk -v pid="$pid" '{ s = $0; sub(/^[^(]*\(/, "", s); name = s; sub(/\).*/, "", name); sub(/^.*\) /, "", s);
      split(s, f, " "); print pid, name, f[12] + f[13] }' "/proc/$pid/stat"
  done
}
pss_mb() {
  local pid total=0 kb
  for pid in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f", kb / 1024 }'
}

declare -A fig
kind_of='{ name = $2; if ($1 == root) name = "vornell"; else if (name ~ /^WebKitWebProc/) name = "web_process";
        else if (name ~ /^WebKitNetwork/) name = "network_process"; else if (name == "ffmpeg") name = "ffmpeg_listener";
        gsub(/[^A-Za-z0-9]/, "_", name) }'
# Per thread of vornell itself: "TID NAME TICKS", so that WebKit's threads in our process can be told
# from the engine's (ours are named: ingest, playout, commands, chatbot ...).
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '{ s = $0; sub(/^[^(]*\(/, "", s); name = s; sub(/\).*/, "", name); sub(/^.*\) /, "", s);
      split(s, f, " "); gsub(/ /, "_", name); print tid, name, f[12] + f[13] }' "$task/stat" 2>/dev/null || true
  done
}
# measure CASE: CPU per minute of each kind of process (vornell, web_process, network_process,
# ffmpeg_listener) and of all together over `seconds`, as CASE_KIND_cpu_s_per_min and
# CASE_all_cpu_s_per_min; CASE_webkit_threads_cpu_s_per_min for vornell's threads that are not
# ours; CASE_pss_mb in all and CASE_KIND_pss_mb by kind.
measure() {
  local name=$1 before after threads_before threads_after
  before=$(ticks "$program")
  threads_before=$(thread_ticks "$program")
  sleep "$seconds"
  after=$(ticks "$program")
  threads_after=$(thread_ticks "$program")
  fig[${name}_pss_mb]=$(pss_mb "$program")
  local line
  while read -r line; do
    local key=${line%% *} value=${line#* }
    fig[${name}_${key}_cpu_s_per_min]=$value
  done < <(awk -v hz="$hz" -v secs="$seconds" -v root="$program" '
      NR == FNR { start[$1] = $3; next }
      '"$kind_of"'
      { used = $3 - ($1 in start ? start[$1] : 0); cpu[name] += used; total += used }
      END { for (n in cpu) printf "%s %.2f\n", n, cpu[n] / hz / secs * 60
            printf "all %.2f\n", total / hz / secs * 60 }' <(echo "$before") <(echo "$after"))
  # WebKit's threads in our process: every thread but the UI thread (the process's own name) and
  # the ones we name (ingest, playout, ffmpeg-log, commands, chatbot, api, keyring ...).
  fig[${name}_webkit_threads_cpu_s_per_min]=$(awk -v hz="$hz" -v secs="$seconds" '
      NR == FNR { start[$1] = $3; next }
      $2 ~ /^(vornell.*|ingest.*|playout.*|ffmpeg-.*|commands.*|chatbot|api|api-lan|keyring)$/ { next }
      { total += $3 - ($1 in start ? start[$1] : 0) }
      END { printf "%.2f", total / hz / secs * 60 }' <(echo "$threads_before") <(echo "$threads_after"))
  fig[${name}_ui_thread_cpu_s_per_min]=$(awk -v hz="$hz" -v secs="$seconds" -v root="$program" '
      NR == FNR { start[$1] = $3; next }
      $1 == root { total += $3 - ($1 in start ? start[$1] : 0) }
      END { printf "%.2f", total / hz / secs * 60 }' <(echo "$threads_before") <(echo "$threads_after"))
  while read -r line; do
    fig[${name}_${line%% *}_pss_mb]=${line#* }
  done < <(for pid in $(tree "$program"); do
      kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
      awk -v pid="$pid" -v kb="${kb:-0}" '{ s = $0; sub(/^[^(]*\(/, "", s); sub(/\).*/, "", s); print pid, s, kb }' \
        "/proc/$pid/stat" 2>/dev/null || true
    done | awk -v root="$program" '
      '"$kind_of"'
      { mb[name] += $3 / 1024 }
      END { for (n in mb) printf "%s %.1f\n", n, mb[n] }')
}
hook_id=0
# hook WINDOW COMMAND [ARGS_JSON]: runs a page command through the test hook and waits for its answer.
hook() {
  hook_id=$((hook_id + 1))
  printf '{"id":%d,"window":"%s","invoke":"%s","args":%s}\n' "$hook_id" "$1" "$2" "${3:-{\}}" >&8
  wait_for 20 grep -q "\[test-hook\] {\"id\":$hook_id," "$work/vornell.out"
}
# eval_in WINDOW BODY: runs BODY as an async function in the page; prints nothing, waits for it.
eval_in() {
  hook_id=$((hook_id + 1))
  printf '{"id":%d,"window":"%s","eval":%s}\n' "$hook_id" "$1" "$(printf '%s' "$2" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" >&8
  wait_for 20 grep -q "\[test-hook\] {\"id\":$hook_id," "$work/vornell.out"
}

source "$src/clip.sh"
clip=$(clip_6mbit "$out")

start_desktop
echo "waiting for ports 3000 and 1935 to be free..."
wait_for 600 not_listening || { echo "ports 3000/1935 stay in use" >&2; exit 1; }
mkfifo "$work/hook"
"$program_path" < "$work/hook" > "$work/vornell.out" 2> "$work/vornell.err" &
program=$!
pids+=($program)
exec 8> "$work/hook"
wait_for 60 grep -q 'UI ready at http://127.0.0.1:3000' "$work/vornell.out" ||
  { echo "the program did not start:" >&2; cat "$work/vornell.err" >&2; exit 1; }
sleep "$settle"

echo "idle with the mini player shown: ${seconds} s..."
measure mini

echo "streaming at delay 0 with the mini player shown (6 Mbit/s, no destination): ${seconds} s..."
ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$clip" -c copy -f flv \
  rtmp://127.0.0.1:1935/live/app &
encoder=$!
pids+=($encoder)
wait_for 30 sh -c "curl -s http://127.0.0.1:3000/api/sd/status | grep -q '\"is_connected\":true'"
# What a streamer has for hours: the protective buffer full (60 s by default). While it fills, the
# mini player's fill count changes every second, and so does what it is sent.
wait_for 120 sh -c "curl -s http://127.0.0.1:3000/api/sd/status |
  python3 -c 'import json,sys; s = json.load(sys.stdin); sys.exit(s[\"buffer_filled_secs\"] < s[\"protective_buffer_secs\"])'" ||
  { echo "the protective buffer did not fill" >&2; exit 1; }
sleep 5
measure streaming
kill "$encoder" 2>/dev/null || true
wait "$encoder" 2>/dev/null || true
wait_for 30 sh -c "curl -s http://127.0.0.1:3000/api/sd/status | grep -q '\"is_connected\":false'"

echo "settings window open: ${seconds} s..."
hook main show_settings_window '{"page":"settings"}'
sleep 5
measure settings

echo "both windows hidden, the settings window's view let go: ${seconds} s..."
hook settings close_settings_window
hook main mini_close
wait_for 60 grep -q 'Settings window released' "$work/vornell.out"
sleep 5
measure tray

# Reopening the settings window: from the command to its page's first status answer.
reopen_start=$(date +%s%N)
hook main show_settings_window '{"page":"streams"}'
eval_in settings "await new Promise((done) => { const t = setInterval(() => {
  if (document.getElementById('appVersion').textContent) { clearInterval(t); done(); } }, 10); });
  const r = await fetch('http://127.0.0.1:3000/api/sd/status'); return r.status;"
fig[reopen_settings_ms]=$(( ($(date +%s%N) - reopen_start) / 1000000 ))

cases="mini streaming settings tray"
printf '\nvornell on the desktop (%s s per case)\n' "$seconds"
printf '%-34s' "CPU s per minute"; for c in $cases; do printf ' %10s' "$c"; done; echo
for k in $(printf '%s\n' "${!fig[@]}" | grep '_cpu_s_per_min$' | sed -E 's/^(mini|streaming|settings|tray)_//; s/_cpu_s_per_min$//' | sort -u); do
  printf '%-34s' "$k"; for c in $cases; do printf ' %10s' "${fig[${c}_${k}_cpu_s_per_min]:--}"; done; echo
done
printf '%-34s' "PSS, MB"; echo
for k in $(printf '%s\n' "${!fig[@]}" | grep '_pss_mb$' | sed -E 's/^(mini|streaming|settings|tray)_//; s/^pss_mb$/all/; s/_pss_mb$//' | sort -u); do
  printf '  %-32s' "$k"; for c in $cases; do
    key=${c}_${k}_pss_mb; [ "$k" = all ] && key=${c}_pss_mb
    printf ' %10s' "${fig[$key]:--}"; done; echo
done
printf 'reopening the settings window: %s ms (target 1000)\n' "${fig[reopen_settings_ms]}"
write_json "$out/idle.json"
echo "figures written to $out/idle.json"
