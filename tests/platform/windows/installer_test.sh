#!/bin/sh
# The Windows distribution under Wine, in a fresh prefix of its own (BUILD/wine-install/prefix,
# with its own wineserver, stopped by its PID at the end): the installer that
# tools/make_windows_package.sh makes from this build installs silently, per user; the files, the
# Start-menu entry and the Apps & features entry are in place; the installed ffmpeg.exe runs. The
# self-update hands the installer on (as the updater does once the signature holds): vornell.exe
# and ffmpeg.exe are replaced together while ffmpeg.exe runs, a zip copy stays a zip copy, a broken
# installer fails the update and changes nothing. Then the uninstaller runs silently: the program's
# folder and its Run value are gone, the settings stay.
#   installer_test.sh BUILD PACKAGE_TEST_TOOL
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "$1")
tool=$(realpath "$2")
work="$build/wine-install"

rm -rf "$work"
mkdir -p "$work/package"
"$root/tools/make_windows_package.sh" "$build" "$work/package" >/dev/null
setup=$(find "$work/package" -name 'vornell-*-setup.exe')
zip=$(find "$work/package" -name 'vornell-*-windows-x64.zip')
python3 -m zipfile -e "$zip" "$work/unpacked"
packaged=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko pop-ups, and no menu entries on the Linux desktop for the Start-menu entry the
# installer makes (winemenubuilder would write them into the user's home).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineserver -p -f &
server=$!
running=
stop() {
  [ -z "$running" ] || { kill "$running" 2>/dev/null || true; wait "$running" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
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
win() { timeout 120 wine "$@"; }
# A Windows folder of the prefix ("%LOCALAPPDATA%") as a Linux path.
folder() { winepath -u "$(win cmd /c "echo $1" | tr -d '\r')"; }
reg_value() {  # reg_value KEY NAME: the value's data, or fails when there is none
  win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep .
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\vornell'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
same_pair() {  # same_pair DIR: vornell.exe and ffmpeg.exe in DIR are the packaged ones
  cmp -s "$1/vornell.exe" "$packaged/vornell.exe" && cmp -s "$1/ffmpeg.exe" "$packaged/ffmpeg.exe"
}

# --- install, silently, per user
win "$setup" /S
dir="$(folder '%LOCALAPPDATA%')/Programs/vornell"
windir=$(win winepath -w "$dir" | tr -d '\r')
check "installer exits 0 and leaves the program in %LOCALAPPDATA%\\Programs\\vornell" same_pair "$dir"
for file in README.txt uninstall.exe licences/vornell.txt licences/ffmpeg-LICENSE.txt \
    licences/ffmpeg-SOURCE.txt licences/libsodium.txt licences/gcc-runtime.txt licences/GPL-3.txt \
    licences/mingw-w64-runtime.txt; do
  check "installed: $file" test -s "$dir/$file"
done
check "Start-menu entry" \
  test -f "$(folder '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/vornell.lnk"
check "Apps & features entry with the uninstaller" \
  test "$(reg_value "$uninstall_key" UninstallString)" = "\"$windir\\uninstall.exe\""
check "Apps & features entry: install location" \
  test "$(reg_value "$uninstall_key" InstallLocation)" = "$windir"
check "installed ffmpeg.exe runs -version" \
  sh -c "timeout 120 wine \"\$1\" -hide_banner -version | grep -q '^ffmpeg version'" - "$dir/ffmpeg.exe"

# --- the self-update runs the verified installer: both programs replaced, ffmpeg.exe while it runs
mkfifo "$work/ffmpeg-in"
wine "$dir/ffmpeg.exe" -hide_banner -loglevel quiet -f flv -i pipe:0 -c copy -f flv pipe:1 \
  <"$work/ffmpeg-in" >/dev/null 2>&1 &
running=$!
exec 3>"$work/ffmpeg-in"
printf stale > "$dir/vornell.exe"
check "update with the installer succeeds while ffmpeg.exe runs" \
  win "$tool" update "$windir\\vornell.exe" "$(win winepath -w "$setup" | tr -d '\r')"
check "update replaced vornell.exe and ffmpeg.exe as a pair" same_pair "$dir"
check "the running ffmpeg.exe was set aside" test -f "$dir/ffmpeg.exe.old"
check "the installer file is removed after the update" test ! -e "$dir/vornell-update-setup.exe"
exec 3>&-
wait "$running" || true
running=

# A zip copy is updated in place and stays a zip copy.
portable="$WINEPREFIX/drive_c/portable vornell"
cp -r "$packaged" "$portable"
printf stale > "$portable/vornell.exe"
printf stale > "$portable/ffmpeg.exe"
check "update of a zip copy succeeds" \
  win "$tool" update 'C:\portable vornell\vornell.exe' "$(win winepath -w "$setup" | tr -d '\r')"
check "update of a zip copy replaced the pair" same_pair "$portable"
check "a zip copy gets no uninstaller" test ! -e "$portable/uninstall.exe"
check "a zip copy's update leaves the installed copy's entry" \
  test "$(reg_value "$uninstall_key" InstallLocation)" = "$windir"

# A broken installer (cut short: its own integrity check fails) fails the update, changes nothing.
head -c "$(($(wc -c <"$setup") - 100000))" "$setup" > "$work/broken-setup.exe"
printf stale > "$portable/vornell.exe"
check "a broken installer fails the update" sh -c \
  "! timeout 120 wine \"\$1\" update 'C:\\portable vornell\\vornell.exe' \"\$2\" 2>\"\$3\"" - \
  "$tool" "$(win winepath -w "$work/broken-setup.exe" | tr -d '\r')" "$work/broken.err"
check "the broken installer's failure is reported" grep -q 'the installer failed' "$work/broken.err"
check "a broken installer leaves the files as they were" \
  sh -c '[ "$(cat "$1")" = stale ]' - "$portable/vornell.exe"

# --- uninstall, silently: the program goes, the settings stay
settings="$(folder '%APPDATA%')/vornell"
mkdir -p "$settings"
echo '{"delay_seconds": 5}' > "$settings/settings.json"
check "the program's run-at-startup entry is written" win "$tool" autostart "$windir\\vornell.exe"
check "Run value present before uninstalling" \
  test "$(reg_value "$run_key" vornell)" = "\"$windir\\vornell.exe\""
# The uninstaller copies itself to %TEMP% and runs from there, so the first process ends at once.
win "$dir/uninstall.exe" /S
for _ in $(seq 1 120); do
  [ -e "$dir" ] || break
  sleep 0.5
done
check "uninstall removes the program's folder" test ! -e "$dir"
check "uninstall keeps the settings" test -s "$settings/settings.json"
check "uninstall removes the Run value" test -z "$(reg_value "$run_key" vornell || true)"
check "uninstall removes the Apps & features entry" \
  sh -c "! timeout 120 wine reg query '$uninstall_key' >/dev/null 2>&1"
check "uninstall removes the Start-menu entry" \
  test ! -e "$(folder '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/vornell.lnk"
check "uninstall leaves a zip copy alone" test -f "$portable/ffmpeg.exe"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
