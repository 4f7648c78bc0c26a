#!/usr/bin/env bash
# Local API under load: wrk on GET /api/status with the token for 10 s against the real server
# (api_test_server on a private keyring), then the engine benchmark's playout lateness, idle and again
# while that load runs.
#
#   bench/api_bench.sh BUILD_DIR        (writes BUILD_DIR/bench/api.json)
set -euo pipefail
build=$(realpath "${1:-build}")
out=$build/bench
mkdir -p "$out"
work=$(mktemp -d /tmp/vornell-api-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# A private Secret Service for the server's token (never the user's keyring).
mkdir -m 700 "$work/home" "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 > "$work/bus"
pids+=("$(sed -n 2p "$work/bus")")
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

"$build/tests/api/api_test_server" --settings-dir "$work/settings" --port 0 --connected \
  > "$work/server.out" 2> "$work/server.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '^api token: ' "$work/server.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$work/server.out")
token=$(sed -n 's/^api token: //p' "$work/server.out")
url=http://127.0.0.1:$port/api/status

# wrk prints latencies with their unit (us, ms, s); the figures are kept in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
  printf "%.3f", (u == "us" ? n / 1000 : u == "s" ? n * 1000 : n) }'; }
wrk_args=(-t2 -c16 --latency -H "x-vornell-token: $token" "$url")

echo "wrk: GET /api/status with the token, 2 threads, 16 connections, 10 s..."
wrk -d10s "${wrk_args[@]}" > "$work/wrk.txt"
rps=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.txt")
p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$work/wrk.txt")")
p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$work/wrk.txt")")
errors=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$work/wrk.txt")

lateness() { sed -n "s/.*\"lateness_ms_$1\": \([0-9.e+-]*\).*/\1/p" "$2"; }
late_seconds=10
echo "engine benchmark, idle (lateness over ${late_seconds} s)..."
"$build/bench/engine_bench" "$work/engine-idle.json" --lateness-seconds $late_seconds > /dev/null
echo "engine benchmark while wrk loads the API..."
wrk -d600s "${wrk_args[@]}" > /dev/null 2>&1 &
load=$!
pids+=($load)
sleep 1
"$build/bench/engine_bench" "$work/engine-load.json" --lateness-seconds $late_seconds > /dev/null
kill "$load" 2>/dev/null || true

cat > "$out/api.json" <<JSON
{
  "status_requests_per_sec": ${rps},
  "status_latency_ms_p50": ${p50},
  "status_latency_ms_p99": ${p99},
  "status_non_2xx": ${errors:-0},
  "playout_lateness_ms_p50_idle": $(lateness p50 "$work/engine-idle.json"),
  "playout_lateness_ms_p99_idle": $(lateness p99 "$work/engine-idle.json"),
  "playout_lateness_ms_max_idle": $(lateness max "$work/engine-idle.json"),
  "playout_lateness_ms_p50_api_load": $(lateness p50 "$work/engine-load.json"),
  "playout_lateness_ms_p99_api_load": $(lateness p99 "$work/engine-load.json"),
  "playout_lateness_ms_max_api_load": $(lateness max "$work/engine-load.json")
}
JSON

printf '%-46s %12s\n' "vornell local API benchmark" "value"
printf '%-46s %12s\n' "GET /api/status requests/s (wrk, 10 s)" "$rps"
printf '%-46s %9s ms\n' "GET /api/status latency p50" "$p50"
printf '%-46s %9s ms\n' "GET /api/status latency p99" "$p99"
printf '%-46s %9s ms\n' "playout lateness p99, idle" "$(lateness p99 "$work/engine-idle.json")"
printf '%-46s %9s ms\n' "playout lateness p99, under API load" "$(lateness p99 "$work/engine-load.json")"
printf '%-46s %9s ms\n' "playout lateness max, idle" "$(lateness max "$work/engine-idle.json")"
printf '%-46s %9s ms\n' "playout lateness max, under API load" "$(lateness max "$work/engine-load.json")"
echo "written to $out/api.json"
