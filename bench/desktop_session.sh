# Sourced by the benchmarks that run the real program: a desktop of their own (Xvfb, a private D-Bus
# session and an unlocked gnome-keyring, HOME and the XDG folders under $work) and small helpers.
# The caller sets `work` (a fresh folder) and `pids` (an array its EXIT trap kills); the program's
# API token is in `token` once start_desktop returns.

listening() { grep -q "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
wait_for() {  # SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
not_listening() { ! listening 3000 && ! listening 1935; }

# One HTTP request to the program's API over bash's /dev/tcp; prints the body.
api() {  # METHOD PATH [BODY]
  local body=${3:-} reply
  exec 9<>/dev/tcp/127.0.0.1/3000
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nx-vornell-token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "$token" "${#body}" "$body" >&9
  reply=$(timeout 10 cat <&9 || true)
  exec 9<&-
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

start_desktop() {
  mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data"
  mkdir -m 700 "$work/run"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config \
    XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
  export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost
  unset WAYLAND_DISPLAY
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
  pids+=($!)
  wait_for 20 test -s "$work/display"
  export DISPLAY=:$(cat "$work/display")
  dbus-daemon --session --nofork --nopidfile --print-address=1 > "$work/bus" 2> /dev/null &
  pids+=($!)
  wait_for 20 test -s "$work/bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets > /dev/null 2>&1 &
  pids+=($!)
  wait_for 20 sh -c "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'"
  token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf %s "$token" | secret-tool store --label=app:api_token.vornell service vornell account app:api_token
}

# Writes the associative array `fig` as a flat JSON object to FILE (numbers, else null).
write_json() {  # FILE
  {
    echo "{"
    local n=0 total=${#fig[@]} k v sep spread_pattern='^\[[-0-9., ]+\]$'  # [lowest, highest]
    for k in $(printf '%s\n' "${!fig[@]}" | sort); do
      n=$((n + 1)); sep=","; [ "$n" -eq "$total" ] && sep=""
      v=${fig[$k]}; [[ "$v" =~ ^-?[0-9.]+$ || "$v" =~ $spread_pattern ]] || v=null
      echo "  \"$k\": $v$sep"
    done
    echo "}"
  } > "$1"
}
