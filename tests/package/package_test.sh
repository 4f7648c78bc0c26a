#!/bin/bash
# The Debian package end to end: builds it, installs it with apt, starts the installed
# /usr/bin/vornell on a desktop of its own (Xvfb, a private D-Bus session bus, an unlocked
# gnome-keyring, HOME and the XDG folders in a temporary folder), waits for "UI ready" and the mini
# player window, checks that its FFmpeg listener is the package's own FFmpeg 7.1, sets a preference through the local API (the run-at-startup entry must start
# /usr/bin/vornell), ends it with SIGTERM, purges the package whatever happened and checks that
# nothing of it is left but the user's settings.
#
# Usage: package_test.sh BUILD_DIR APP_ID
# Exit 77 (skipped): not root, or a vornell package this test did not install is present.
set -u
build=$1
app_id=$2

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing a package needs root"; exit 77
fi
if dpkg -s vornell >/dev/null 2>&1; then
  echo "SKIP: a vornell package is installed already; this test leaves it alone"; exit 77
fi

# The program takes the fixed ports 3000 and 1935 and, at start, ends leftover FFmpeg children of an
# earlier vornell: in network and PID namespaces of its own (loopback only) it neither meets nor
# touches other programs on this machine. (Where namespaces are not allowed, e.g. in a container
# without CAP_SYS_ADMIN, it runs as it is: RESOURCE_LOCK port3000 keeps ctest's own tests apart.)
if [ -z "${VORNELL_PACKAGE_TEST_ISOLATED:-}" ] && command -v ip >/dev/null \
   && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --net --pid --fork --mount-proc env VORNELL_PACKAGE_TEST_ISOLATED=1 \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/vornell-package-test.XXXXXX)
pids=()
installed=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cleanup() {
  # Our own children only, newest first, by PID.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  if [ "$installed" = 1 ] && dpkg -s vornell >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vornell >"$work/purge-again.log" 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Polls `$@` every 0.1 s for up to $limit seconds.
eventually() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# --- the package --------------------------------------------------------------------------------
cmake --build "$build" --target vornell package_files >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; echo "FAIL: build"; exit 1; }
# The FFmpeg the package ships (a finished build is kept: at once after `make test` built it).
"$(dirname "$0")/../../tools/build_linux_ffmpeg.sh" "$build/deps" >"$work/ffmpeg.log" 2>&1 \
  || { cat "$work/ffmpeg.log"; echo "FAIL: building FFmpeg"; exit 1; }
rm -f "$build"/vornell_*_amd64.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$build"/vornell_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no build/vornell_*_amd64.deb"; exit 1; }
echo "package: $deb"
# Its own FFmpeg replaces Debian's: no dependency on the ffmpeg package.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ ",$depends," =~ [,\ ]ffmpeg[,\ \(] ]] && fail "the package depends on Debian's ffmpeg"

installed=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAIL: apt-get install"; exit 1
fi
dpkg -L vornell | while read -r f; do [ -f "$f" ] && echo "$f"; done >"$work/files"

desktop=/usr/share/applications/$app_id.desktop
[ -x /usr/lib/vornell/ffmpeg ] || fail "not installed: /usr/lib/vornell/ffmpeg"
for f in /usr/bin/vornell "$desktop" /usr/share/metainfo/$app_id.metainfo.xml \
         /usr/share/doc/vornell/ffmpeg/LICENSE /usr/share/doc/vornell/ffmpeg/SOURCE.txt \
         /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
         /usr/share/icons/hicolor/48x48/apps/$app_id.png \
         /usr/share/icons/hicolor/256x256/apps/$app_id.png; do
  [ -f "$f" ] || fail "not installed: $f"
done
grep -qx "Exec=vornell" "$desktop" || fail "the desktop entry does not start vornell"
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry names another icon"

# --- a desktop of our own -----------------------------------------------------------------------
mkdir -p "$work"/{home,run,config,cache,data}
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config \
  XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
unset WAYLAND_DISPLAY APPDATA
# Nothing listens on port 9: a page's request for anything beyond loopback fails at once.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
  HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
eventually 20 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")

dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus" 2>"$work/dbus.log" &
pids+=($!)
eventually 20 test -s "$work/bus" || { echo "FAIL: dbus-daemon did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")

echo pw | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$work/keyring.env" 2>"$work/keyring.log" &
pids+=($!)
keyring_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
    | grep -q "boolean true"
}
eventually 20 keyring_up || { echo "FAIL: the keyring did not come up"; exit 1; }

# --- the installed program ----------------------------------------------------------------------
settings=$XDG_CONFIG_HOME/vornell/settings.json
mini_player() { xdotool search --onlyvisible --name '^vornell$' 2>/dev/null | head -n 1; }
has_mini_player() { [ -n "$(mini_player)" ]; }
# POST /api/prefs with the token $1 and the body $2; prints the status line.
post_prefs() {
  exec 7<>/dev/tcp/127.0.0.1/3000 || return
  printf 'POST /api/prefs HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nx-vornell-token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "${#2}" "$2" >&7
  head -n 1 <&7 | tr -d '\r'
  exec 7<&-
}
run_program() {
  /usr/bin/vornell </dev/null >"$work/vornell.out" 2>"$work/vornell.err" &
  vornell=$!
  pids+=($vornell)
  if ! eventually 60 grep -q "UI ready at http://127.0.0.1:3000" "$work/vornell.out"; then
    fail "no 'UI ready' line"
  elif ! eventually 60 has_mini_player; then
    fail "no mini player window"
  else
    # Docks match the window to the installed entry by its class.
    local window class wm_class
    window=$(mini_player)
    class=$(xprop -id "$window" WM_CLASS)
    wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
    echo "mini player $window: $class"
    [[ $class == *"\"$wm_class\""* ]] || fail "WM_CLASS is not '$wm_class': $class"
  fi
  # The FFmpeg it runs is the package's own, new enough for HEVC and AV1 (no notice about it).
  grep -qx "\[vornell\] FFmpeg resolved to: /usr/lib/vornell/ffmpeg" "$work/vornell.out" \
    || fail "FFmpeg was not resolved to /usr/lib/vornell/ffmpeg"
  grep -q "FFmpeg version: 7\.1" "$work/vornell.out" || fail "no 'FFmpeg version: 7.1' line"
  grep -q "needs FFmpeg 6.1" "$work/vornell.out" "$work/vornell.err" && fail "a notice about an old FFmpeg"
  listener_runs_ours() {
    local child
    for child in $(ps -o pid= --ppid "$vornell"); do
      [ "$(readlink "/proc/$child/exe")" = /usr/lib/vornell/ffmpeg ] && return 0
    done
    return 1
  }
  eventually 20 listener_runs_ours || fail "no FFmpeg listener from /usr/lib/vornell/ffmpeg"
  # A preference through the local API (its token is in the keyring): the settings file is written
  # and the run-at-startup entry names the installed program.
  local token="" status=""
  get_token() { token=$(secret-tool lookup service vornell account app:api_token 2>/dev/null); [ -n "$token" ]; }
  if ! eventually 30 get_token; then
    fail "no API token in the keyring"
  else
    status=$(post_prefs "$token" '{"run_at_startup":true}')
    [[ $status == "HTTP/1.1 200"* ]] || fail "POST /api/prefs answered: $status"
    eventually 10 test -f "$settings" || fail "no settings file at $settings"
    local entry=$XDG_CONFIG_HOME/autostart/vornell.desktop
    grep -qx 'Exec="/usr/bin/vornell"' "$entry" 2>/dev/null \
      || fail "the run-at-startup entry does not start /usr/bin/vornell: $(cat "$entry" 2>&1)"
  fi

  kill -TERM "$vornell"
  # Ended once it is gone, or a zombie waiting for us.
  ended() { case $(ps -o stat= -p "$vornell" 2>/dev/null) in "" | Z*) return 0 ;; esac; return 1; }
  eventually 30 ended || fail "vornell did not end on SIGTERM"
  wait "$vornell" 2>/dev/null
  if [ "$failures" != 0 ]; then
    echo "--- vornell output"; cat "$work/vornell.out"
    echo "--- errors"; tail -n 40 "$work/vornell.err"
  fi
}

# Ports 3000 (API) and 1935 (ingest) are fixed; another program on them would make the start fail.
# (0BB8 and 078F in /proc/net/tcp, state 0A: listening.)
ports_free() { ! awk '$4 == "0A" && $2 ~ /:(0BB8|078F)$/ { found = 1 } END { exit !found }' /proc/net/tcp; }
ran=0
if eventually 300 ports_free; then
  run_program
  ran=1
else
  fail "port 3000 or 1935 is in use by another program"
fi

# --- removal ------------------------------------------------------------------------------------
if DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vornell >"$work/purge.log" 2>&1; then
  installed=0
else
  cat "$work/purge.log"; fail "apt-get purge"
fi
dpkg -s vornell >/dev/null 2>&1 && fail "dpkg still knows the package"
while read -r f; do
  [ -e "$f" ] && fail "left after purge: $f"
done <"$work/files"
[ -s "$work/files" ] || fail "the package listed no files"
for f in /usr/bin/vornell /usr/lib/vornell "$desktop" /usr/share/metainfo/$app_id.metainfo.xml; do
  [ -e "$f" ] && fail "left after purge: $f"
done
ls /usr/share/icons/hicolor/*/apps/"$app_id".* 2>/dev/null | sed 's/^/left after purge: /' \
  | grep . && fail "icons left after purge"
if [ "$ran" = 1 ] && [ ! -f "$settings" ]; then fail "the purge took the user's settings"; fi

[ "$failures" = 0 ] && echo "PASS" && exit 0
exit 1
