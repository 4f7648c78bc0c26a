#!/bin/bash
# Takes obs-example.png: a real screenshot of OBS Studio's Settings → Stream page with the Server set to
# vornell's local ingest. Needs Debian's obs-studio, xvfb, xdotool and imagemagick (not part of the
# build: the screenshot is committed). The clicks are positions in OBS 29's default layout on a
# 1280x900 screen.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(dirname "$here")/obs-example.png
work=$(mktemp -d)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
conf=$XDG_CONFIG_HOME/obs-studio
mkdir -p "$conf/basic/profiles/vornell" "$conf/basic/scenes"
cat > "$conf/global.ini" <<'INI'
[General]
FirstRun=false
LastVersion=486539266
EnableAutoUpdates=false
[Basic]
Profile=vornell
ProfileDir=vornell
SceneCollection=vornell
SceneCollectionFile=vornell
INI
printf '[General]\nName=vornell\n' > "$conf/basic/profiles/vornell/basic.ini"
cat > "$conf/basic/profiles/vornell/service.json" <<'JSON'
{"settings":{"server":"rtmp://127.0.0.1:1935/live","key":"","use_auth":false,"bwtest":false},"type":"rtmp_custom"}
JSON

display=:57
Xvfb $display -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
obs_pid=
cleanup() {
  [ -n "$obs_pid" ] && kill "$obs_pid" 2>/dev/null || true
  sleep 1
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 1
export DISPLAY=$display
obs --disable-shutdown-check --disable-updater >"$work/obs.log" 2>&1 &
obs_pid=$!
sleep 12
xdotool mousemove 980 650 click 1   # Controls → Settings
sleep 3
xdotool mousemove 108 69 click 1    # Stream
sleep 2
window=$(xdotool search --name '^Settings$' | head -1)
import -window "$window" "$out"
echo "wrote $out"
