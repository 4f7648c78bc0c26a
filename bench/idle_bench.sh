#!/usr/bin/env bash
# Idle cost of the desktop program: no stream, on a desktop of its own (Xvfb, a private D-Bus session
# and keyring). CPU seconds per minute of vornell and every process it started (the webviews' web
# and network processes), each case measured over IDLE_SECONDS, and their proportional memory (PSS):
#   mini  the mini player shown, the settings window hidden (how vornell idles beside OBS)
#   tray  both windows hidden (vornell in the tray)
# Targets: all processes together at most 0.5 CPU s per minute (mini) and 0.1 (tray).
#
#   bench/idle_bench.sh BUILD_DIR        (writes BUILD_DIR/bench/idle.json)
#   IDLE_SECONDS=300 IDLE_SETTLE_SECONDS=20
#
# It runs the program with its test hook (to close the mini player as its own button does), uses the
# fixed ports 3000 and 1935 and waits until nothing else listens on them.
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"
seconds=${IDLE_SECONDS:-300}
settle=${IDLE_SETTLE_SECONDS:-20}
program_path=$build/tests/app/vornell_with_test_hook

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
# measure CASE: CPU per minute of each process (by kind: vornell, web_process, network_process,
# ffmpeg_listener) and of all together over `seconds`, as CASE_KIND_cpu_s_per_min and
# CASE_all_cpu_s_per_min; CASE_pss_mb.
measure() {
  local name=$1 before after
  before=$(ticks "$program")
  sleep "$seconds"
  after=$(ticks "$program")
  fig[${name}_pss_mb]=$(pss_mb "$program")
  local line
  while read -r line; do
    local key=${line%% *} value=${line#* }
    fig[${name}_${key}_cpu_s_per_min]=$value
  done < <(awk -v hz="$hz" -v secs="$seconds" -v root="$program" '
      NR == FNR { start[$1] = $3; next }
      { name = $2; if ($1 == root) name = "vornell"; else if (name ~ /^WebKitWebProc/) name = "web_process";
        else if (name ~ /^WebKitNetwork/) name = "network_process"; else if (name == "ffmpeg") name = "ffmpeg_listener";
        gsub(/[^A-Za-z0-9]/, "_", name); used = $3 - ($1 in start ? start[$1] : 0)
        cpu[name] += used; total += used }
      END { for (n in cpu) printf "%s %.2f\n", n, cpu[n] / hz / secs * 60
            printf "all %.2f\n", total / hz / secs * 60 }' <(echo "$before") <(echo "$after"))
}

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
echo '{"id":1,"window":"main","invoke":"mini_close"}' >&8
wait_for 10 grep -q '\[test-hook\] {"id":1,' "$work/vornell.out"
sleep 5
echo "idle with both windows hidden: ${seconds} s..."
measure tray

printf '\nvornell idle (no stream; %s s per case)\n' "$seconds"
printf '%-40s %12s %12s\n' "CPU s per minute" "mini shown" "all hidden"
for k in $(printf '%s\n' "${!fig[@]}" | grep '^mini_.*_cpu_s_per_min$' | sed -e 's/^mini_//' -e 's/_cpu_s_per_min$//' | sort); do
  [ "$k" = all ] && continue
  printf '%-40s %12s %12s\n' "$k" "${fig[mini_${k}_cpu_s_per_min]:-?}" "${fig[tray_${k}_cpu_s_per_min]:-?}"
done
printf '%-40s %12s %12s\n' "all processes (targets 0.5 / 0.1)" "${fig[mini_all_cpu_s_per_min]}" "${fig[tray_all_cpu_s_per_min]}"
printf '%-40s %12s %12s\n' "PSS of all processes, MB" "${fig[mini_pss_mb]}" "${fig[tray_pss_mb]}"
write_json "$out/idle.json"
echo "figures written to $out/idle.json"
